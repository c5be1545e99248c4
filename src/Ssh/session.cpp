#include "Ssh/session.h"

#include <algorithm>
#include <string_view>

#include "Ssh/buffer.h"
#include "Ssh/compat.h"
#include "Ssh/kex.h"
#include "Ssh/packet.h"
#include "Ssh/queues.h"
#include "brisklink.h"
#include "net/net.h"

namespace {

// Output waiting for the socket above which writers are held back.
constexpr uint32_t kBrakeInteractive = 16384;
constexpr uint32_t kBrakeBulk = 0x20000;
// Encoded channel data written to the socket at once.
constexpr uint32_t kDrainBatch = 65536;
// The wait of a pass once the session went quiet. Every host action wakes
// the worker (Write, a size change, EOF, Break, a Read that frees window;
// Close and Break shut the socket), the server's bytes end the wait, and
// keep-alives bound it; so an idle session's wait doubles from here up to
// kIdlePassMaxMs: ten thousand idle sessions must not wake twenty thousand
// times a second.
constexpr int32_t kPassWaitMs = 500;
constexpr int32_t kIdlePassMaxMs = 8000;
// A data packet this long or longer holds the reader's wake-up back (bulk
// output: sshd's terminal sends 4-8 KiB pieces, pipes 32 KiB); a shorter
// one, an echo or a prompt, wakes it at once.
constexpr uint32_t kHoldWakeFrom = 2048;
// The wait of a pass while a wake-up is held back: the next piece of a
// stream comes well within it, and the reader is woken when none did.
constexpr int32_t kHeldWaitMs = 1;
// A wake-up is held this long at most: a stream whose pieces come just
// within the short wait but slowly would otherwise keep it until
// kWakeBatch bytes were in.
constexpr uint32_t kHeldMaxMs = 2;
// Bytes the socket gathers before it ends a wait while a wake-up is held:
// a quarter of the reader's batch, two full packets.
constexpr int32_t kHeldReadBatch = static_cast<int32_t>(kWakeBatch / 4);
// Output up to this much (window adjustments, replies) goes out while a
// wake-up is held; before writing more, which can wait for the socket, the
// reader is woken.
constexpr uint32_t kHeldWriteMax = 1024;
// The brake waits this long for a writer to let go of send_lock, then tries
// again in the next pass.
constexpr uint32_t kBrakeTakeMs = 100;

// Bytes kept of an exit signal's name and message: real ones are short,
// and the rest of a longer one tells nothing.
constexpr size_t kExitSignalKept = 64;
constexpr size_t kExitTextKept = 1024;

constexpr char kKeepAliveRequest[] = "keepalive@openssh.com";
// VERASE 127, IUTF8 1, input and output speed 921,600, TTY_OP_END.
constexpr uint8_t kTerminalModes[] = {
    3,   0, 0,    0,    127,  //
    42,  0, 0,    0,    1,    //
    128, 0, 0x0e, 0x10, 0,    //
    129, 0, 0x0e, 0x10, 0,    //
    0,
};
static_assert(sizeof kTerminalModes == 21);

// input_request_reply takes the answer to the request awaited. Only the
// requests the session cannot go without (pty, shell, exec, subsystem) want
// one; an answer nobody waits for is passed over.
void input_request_reply(SshConn &conn, int type, uint32_t, void *) {
  Reader r(conn.incoming_packet);
  if (!session_recipient(conn, r)) return;
  session_check_end(conn, r);
  if (!conn.awaiting_reply || conn.error_code != 0) return;
  if (type == SSH_MSG_CHANNEL_FAILURE) {
    conn.request_state = 2;
    conn_fail(conn, SSH_CHANNEL_FAILURE);
  } else {
    conn.request_state = 1;
  }
}

// put_size appends the terminal's size as pty-req and window-change carry
// it (characters, then pixels: none) and notes the change count it is of.
void put_size(SshConn &conn) {
  conn.size_changes_sent = conn.control.size_changes.load();
  const uint64_t size = conn.control.size.load();
  Buffer &b = conn.outgoing_packet;
  buffer_put_int(b, static_cast<uint32_t>(size >> 32));
  buffer_put_int(b, static_cast<uint32_t>(size));
  buffer_put_int(b, 0);
  buffer_put_int(b, 0);
}

// input_open_confirmation takes the channel and asks for the terminal, the
// environment and the shell or command. The terminal and the shell or
// command are awaited, and a refusal of either ends the session; "env"
// wants no answer (OpenSSH's own client asks the same way), so a server
// that refuses a variable goes on without it.
void input_open_confirmation(SshConn &conn, int, uint32_t, void *) {
  if (!session_take_confirmation(conn) || conn.error_code != 0) return;
  const SessionSetup &setup = conn.setup;

  if (setup.pty) {
    session_start_request(conn, "pty-req", true);
    Buffer &b = conn.outgoing_packet;
    buffer_put_cstring(b, setup.term.c_str());
    put_size(conn);
    buffer_put_string(b, kTerminalModes, sizeof kTerminalModes);
    packet_send(conn);
    session_await_reply(conn);
    if (conn.error_code != 0) return;
  }

  for (const auto &[name, value] : setup.env) {
    session_start_request(conn, "env", false);
    buffer_put_cstring(conn.outgoing_packet, name.c_str());
    buffer_put_string(conn.outgoing_packet, value.data(), static_cast<uint32_t>(value.size()));
    packet_send(conn);
  }

  session_start_request(conn, setup.exec ? "exec" : "shell", true);
  if (setup.exec)
    buffer_put_string(conn.outgoing_packet, setup.command.data(),
                      static_cast<uint32_t>(setup.command.size()));
  packet_send(conn);
  session_await_reply(conn);
  if (conn.error_code != 0) return;
  // A terminal session is typed into: its output is kept short.
  conn.interactive = setup.pty;
  conn.request_state = 1;
}

void input_open_failure(SshConn &conn, int, uint32_t, void *) {
  Reader r(conn.incoming_packet);
  if (!session_recipient(conn, r, ChannelState::kOpening)) return;
  conn.channel = ChannelState::kClosed;
  uint32_t reason = 0;
  std::string_view description, language;
  bool ok = r.get_u32(reason);
  if (ok && (conn.compat & SSH_BUG_OPENFAILSHORT) == 0)
    ok = r.get_string(description) && r.get_string(language);
  conn_fail(conn, SSH_CHANNEL_FAILURE);
  if (!ok) return packet_integrity_error(conn);
  session_check_end(conn, r);
}

void input_data(SshConn &conn, int, uint32_t, void *) {
  Reader r(conn.incoming_packet);
  std::string_view data;
  if (!session_take_data(conn, r, false, data)) return;
  const auto *bytes = reinterpret_cast<const uint8_t *>(data.data());
  // The data goes in before the integrity check: what the server sent stays
  // readable even when the message turns out malformed.
  const auto n = static_cast<uint32_t>(data.size());
  if (!queues_deliver(*conn.queues, bytes, n, n >= kHoldWakeFrom))
    conn_fail(conn, SSH_OUT_OF_MEMORY);
  session_check_end(conn, r);
}

// input_extended_data takes the command's stderr as the setup says: kept
// apart, merged with the data, or dropped. Dropped bytes count as read at
// once, or the window they took would never come back; queued ones give it
// back as the host reads them.
void input_extended_data(SshConn &conn, int, uint32_t, void *) {
  Reader r(conn.incoming_packet);
  std::string_view data;
  if (!session_take_data(conn, r, true, data)) return;
  session_check_end(conn, r);
  SessionQueues &q = *conn.queues;
  const auto *bytes = reinterpret_cast<const uint8_t *>(data.data());
  const auto n = static_cast<uint32_t>(data.size());
  bool queued = true;
  switch (conn.setup.stderr_mode) {
    case 1:
      queued = queues_deliver(q, bytes, n);
      break;
    case 2:
      queued = queues_deliver_err(q, bytes, n);
      break;
    default: {
      SemaphoreLock lock(q.recv_lock);
      q.consumed += n;
      break;
    }
  }
  if (!queued) conn_fail(conn, SSH_OUT_OF_MEMORY);
}

void input_eof(SshConn &conn, int, uint32_t, void *) {
  Reader r(conn.incoming_packet);
  if (!session_recipient(conn, r)) return;
  session_check_end(conn, r);
}

// input_close answers the server's CLOSE and ends the session: the server
// has sent all it will.
void input_close(SshConn &conn, int, uint32_t, void *) {
  Reader r(conn.incoming_packet);
  if (!session_recipient(conn, r)) return;
  session_check_end(conn, r);
  conn.channel = ChannelState::kClosed;
  // One EOF per channel: the host's may have gone out already.
  if (!conn.eof_sent) session_send_word(conn, SSH_MSG_CHANNEL_EOF, conn.remote_id);
  conn.eof_sent = true;
  session_send_word(conn, SSH_MSG_CHANNEL_CLOSE, conn.remote_id);
  conn_fail(conn, session_ending_code(conn));
}

void input_window_adjust(SshConn &conn, int, uint32_t, void *) {
  Reader r(conn.incoming_packet);
  uint32_t add = 0;
  if (!session_recipient(conn, r)) return;
  if (!r.get_u32(add)) return packet_integrity_error(conn);
  session_check_end(conn, r);
  conn.remote_window =
      add > UINT32_MAX - conn.remote_window ? UINT32_MAX : conn.remote_window + add;
}

// read_exit reads the fields of "exit-status" or "exit-signal" into
// conn.exit; false when they are malformed.
bool read_exit(SshConn &conn, Reader &r, bool signal) {
  ChannelExit &e = conn.exit;
  std::lock_guard<std::mutex> hold(conn.exit_lock);
  if (!signal) {
    uint32_t status = 0;
    if (!r.get_u32(status)) return false;
    e.status = status;
    e.status_seen = true;
  } else {
    std::string_view name, message, language;
    uint8_t core = 0;
    if (!r.get_string(name) || !r.get_u8(core) || !r.get_string(message) || !r.get_string(language))
      return false;
    e.signal_seen = true;
    e.signal = name.substr(0, kExitSignalKept);
    e.core_dumped = core != 0;
    e.message = message.substr(0, kExitTextKept);
  }
  return r.at_end();
}

// input_channel_request keeps the exit status or signal for the end of the
// session (output may still follow them) and refuses every other request.
void input_channel_request(SshConn &conn, int, uint32_t, void *) {
  Reader r(conn.incoming_packet);
  std::string_view request;
  uint8_t want_reply = 0;
  if (!session_recipient(conn, r)) return;
  if (!r.get_string(request) || !r.get_u8(want_reply)) return;
  const bool exit = request == "exit-status" || request == "exit-signal";
  if (exit) {
    const bool first = !conn.exit.seen();
    if (!read_exit(conn, r, request == "exit-signal")) return packet_integrity_error(conn);
    if (first) conn.exit.grace_from = tick_count();
  }
  if (want_reply != 0)
    session_send_word(conn, exit ? SSH_MSG_CHANNEL_SUCCESS : SSH_MSG_CHANNEL_FAILURE,
                      conn.remote_id);
}

void input_global_request(SshConn &conn, int, uint32_t, void *) {
  Reader r(conn.incoming_packet);
  std::string_view name;
  uint8_t want_reply = 0;
  if (!r.get_string(name) || !r.get_u8(want_reply) || want_reply == 0) return;
  packet_start(conn, SSH_MSG_REQUEST_FAILURE);
  packet_send(conn);
}

void input_ignore(SshConn &, int, uint32_t, void *) {}

// Pass is the state of the loop between its passes.
struct Pass {
  SshConn &conn;
  SessionQueues &q;
  bool brake = false;  // the loop holds send_lock to hold writers back
  // The pass sent all the caller's bytes there were: what comes next, an
  // answer (an echo) or the next Write, is not there yet, so the wait
  // comes before the read, which would find nothing. A transfer the
  // window holds back reads first: the server's adjustment may be in.
  bool sent_data = false;
  // When the pass last saw no wake-up held (tick_count).
  uint32_t held_since = 0;
  // The wait of the next quiet pass (kPassWaitMs, doubling while idle).
  int32_t idle_wait = kPassWaitMs;

  uint32_t brake_level() const { return conn.interactive ? kBrakeInteractive : kBrakeBulk; }

  // drain cuts queued caller bytes into CHANNEL_DATA while the server's
  // window takes them; a shut window leaves them queued. It stops once the
  // keys are due for renewal, so that the pass starts the exchange before
  // more data goes out under them.
  void drain() {
    bool sent = false;
    while (conn.error_code == 0 && buffer_len(conn.output) < kDrainBatch &&
           packet_need_rekeying(conn) == 0) {
      if (buffer_len(q.send_taken) == 0 && !take_queue(sent)) return;
      if (conn.eof_sent) return;
      const uint32_t n =
          std::min({buffer_len(q.send_taken), conn.max_packet_size, kChannelDataMax, conn.remote_window});
      if (n == 0) return;
      uint8_t *at = packet_reserve_payload(conn, kChannelDataHeaderLen + n);
      if (at == nullptr) return conn_fail(conn, SSH_OUT_OF_MEMORY);
      buffer_get(q.send_taken, at + kChannelDataHeaderLen, n);
      q.send_taken_len.store(buffer_len(q.send_taken));
      packet_start(conn, SSH_MSG_CHANNEL_DATA);
      buffer_put_int(conn.outgoing_packet, conn.remote_id);
      buffer_put_int(conn.outgoing_packet, n);
      // The reservation already holds the bytes; appending only commits them.
      if (buffer_append_space(conn.outgoing_packet, n) != at + kChannelDataHeaderLen)
        return conn_fail(conn, SSH_OUT_OF_MEMORY);
      packet_send(conn);
      conn.remote_window -= n;
      sent = true;
      // Packets go to the socket a batch at a time: one write per packet
      // costs more than the packet itself.
      if (buffer_len(conn.output) >= kDrainBatch) write_out();
    }
  }

  // take_queue takes what the callers queued, all of it in one swap; false
  // when they queued nothing, after sending the EOF they asked for once
  // everything they wrote went out.
  bool take_queue(bool sent) {
    SemaphoreLock lock(q.send_lock);
    if (buffer_len(q.send_queue) == 0) {
      sent_data = sent;
      if (q.send_shut && !conn.eof_sent) {
        conn.eof_sent = true;
        session_send_word(conn, SSH_MSG_CHANNEL_EOF, conn.remote_id);
      }
      return false;
    }
    // The callers get storage of the initial size back, not none (an idle
    // pass freed it): a typed key must not grow a queue from nothing.
    if (q.send_taken.capacity == 0) (void)buffer_init(q.send_taken);
    std::swap(q.send_queue, q.send_taken);
    q.send_taken_len.store(buffer_len(q.send_taken));
    return true;
  }

  // write_out writes the output, first waking a reader whose wake-up is
  // held when the write may wait for the socket.
  void write_out() {
    if (buffer_len(conn.output) > kHeldWriteMax) queues_release_wake(q);
    packet_write_wait(conn);
  }

  void return_window() {
    uint32_t consumed = 0;
    {
      SemaphoreLock lock(q.recv_lock);
      if (q.consumed <= kWindowAdjustAfter) return;
      consumed = q.consumed;
      q.consumed = 0;
    }
    session_give_window(conn, consumed);
  }

  // apply_brake holds writers back while the socket lags behind. The loop
  // never waits for send_lock while it holds it: drain skips meanwhile.
  void apply_brake() {
    const bool full = buffer_len(conn.output) >= brake_level();
    if (full && !brake) {
      brake = q.send_lock.acquire_for(kBrakeTakeMs);
    } else if (!full && brake) {
      q.send_lock.release();
      brake = false;
    }
  }

  // send_size tells the server of a new terminal size (window-change,
  // no answer wanted, as OpenSSH's client sends it).
  void send_size() {
    if (!conn.setup.pty || conn.control.size_changes.load() == conn.size_changes_sent) return;
    session_start_request(conn, "window-change", false);
    put_size(conn);
    packet_send(conn);
  }

  // wait_and_read waits for the server, a Write or the end of the pass's
  // time, then reads what the socket holds.
  void wait_and_read(int32_t wait_ms) {
    bool held = queues_wake_held(q);
    if (!held) {
      held_since = tick_count();
    } else if (tick_count() - held_since >= kHeldMaxMs) {
      queues_release_wake(q);
      held = false;
    }
    const int32_t wait = held ? std::min(session_grace_wait(conn, wait_ms), kHeldWaitMs)
                              : session_grace_wait(conn, wait_ms);
    if (conn.error_code != 0) return queues_release_wake(q);
    // A Write's signal left standing while bytes keep arriving costs
    // nothing: drain looks at the queue in every pass anyway.
    bool woken = false;
    // While the reader's wake-up is held the stream is busy: the socket then
    // wakes the worker only once a batch of bytes is there (the short wait
    // still catches a stream's last piece), so that one pass takes many
    // packets rather than one.
    packet_set_read_batch(conn, held ? kHeldReadBatch : 1);
    const int32_t n = packet_read_or_wake(conn, conn.wake, wait, &woken, sent_data);
    sent_data = false;
    if (woken) queues_wake_seen(q, conn.wake);
    // Nothing came within the short wait: the stream paused or ended.
    if (held && n <= 0) queues_release_wake(q);
    if (n < 0)
      conn_fail(conn, conn.exit.seen() ? session_ending_code(conn) : uint32_t{SSH_CONNECTION_LOST});
    if (n == 0 && !woken && wait >= kPassWaitMs) {
      shrink_idle();
      idle_wait = std::min(idle_wait * 2, kIdlePassMaxMs);
    } else if (n != 0 || woken) {
      idle_wait = kPassWaitMs;
    }
  }

  // shrink_idle gives back what a transfer grew once a whole pass went by
  // without a byte or a Write: the packet layer's buffers and the empty
  // queues. Thousands of idle sessions must not each keep the storage of
  // their last burst.
  void shrink_idle() {
    packet_shrink_idle(conn);
    if (!brake) {
      SemaphoreLock lock(q.send_lock);
      buffer_shrink(q.send_queue);
    }
    // An idle session keeps no storage on the worker's side at all.
    if (buffer_len(q.send_taken) == 0) buffer_free(q.send_taken);
    SemaphoreLock lock(q.recv_lock);
    buffer_shrink(q.recv_queue);
    buffer_shrink(q.err_queue);
  }

  void run() {
    for (;;) {
      dispatch_run(conn, 1, nullptr, nullptr);
      int32_t wait = idle_wait;
      if (conn.error_code == 0) {
        // Between our KEXINIT and the end of the exchange the packet layer
        // would only hold new data back.
        const bool rekeying = conn.kex != nullptr && conn.kex->done == 0;
        // A size change goes before the bytes written after it.
        send_size();
        if (!rekeying && !brake) drain();
        return_window();
        apply_brake();
        if (!rekeying && conn.kex != nullptr && packet_need_rekeying(conn) != 0)
          kex_send_kexinit(conn, *conn.kex);
        wait = session_keepalive(conn, wait);
      }
      write_out();
      if (conn.error_code != 0) break;
      wait_and_read(wait);
    }
    queues_release_wake(q);
    if (brake) q.send_lock.release();
  }
};

}  // namespace

uint32_t session_signal_number(std::string_view name) {
  struct Signal {
    std::string_view name;
    uint32_t number;
  };
  static constexpr Signal kSignals[] = {
      {"HUP", 1},  {"INT", 2},   {"QUIT", 3},  {"ILL", 4},   {"ABRT", 6},  {"FPE", 8},  {"KILL", 9},
      {"USR1", 10}, {"SEGV", 11}, {"USR2", 12}, {"PIPE", 13}, {"ALRM", 14}, {"TERM", 15},
  };
  for (const Signal &s : kSignals)
    if (s.name == name) return s.number;
  return 0;
}

uint32_t session_ending_code(const SshConn &conn) {
  const ChannelExit &e = conn.exit;
  if (e.signal_seen) return kSignalCodeBase + session_signal_number(e.signal);
  if (!e.status_seen || e.status == 0) return SSH_CLOSED_BY_REMOTE;
  return std::min(e.status, kMaxExitCode);
}

int32_t session_grace_wait(SshConn &conn, int32_t wait_ms) {
  ChannelExit &e = conn.exit;
  if (!e.seen()) return wait_ms;
  // With our window shut the server cannot send what it still has: the
  // host is the slow one, and the grace period waits for it.
  if (conn.local_window == 0) e.grace_from = tick_count();
  const uint32_t waited = tick_count() - e.grace_from;
  if (waited >= kExitOutputGraceMs) {
    conn_fail(conn, session_ending_code(conn));
    return 0;
  }
  return std::min(wait_ms, static_cast<int32_t>(kExitOutputGraceMs - waited));
}

bool session_recipient(SshConn &conn, Reader &r, ChannelState state) {
  // Once we disconnected, what the server sent behind the fault is not
  // taken any more.
  if (conn.in_disconnect) return false;
  uint32_t channel = 0;
  if (r.get_u32(channel) && conn.channel == state && channel == conn.local_id) return true;
  // Messages the packet layer still hands over after the session stopped
  // are dropped without a second reason.
  if (conn.error_code == 0) packet_integrity_error(conn);
  return false;
}

bool session_take_data(SshConn &conn, Reader &r, bool extended, std::string_view &data) {
  uint32_t code = 0;
  if (!session_recipient(conn, r)) return false;
  if ((extended && !r.get_u32(code)) || !r.get_string(data) || data.size() > conn.local_window) {
    packet_integrity_error(conn);
    return false;
  }
  conn.local_window -= static_cast<uint32_t>(data.size());
  if (conn.exit.seen()) conn.exit.grace_from = tick_count();
  return true;
}

void session_open_channel(SshConn &conn) {
  conn.local_id = kSessionOwnChannel;
  conn.local_window = kSessionInitialWindow;
  conn.channel = ChannelState::kOpening;
  packet_start(conn, SSH_MSG_CHANNEL_OPEN);
  buffer_put_cstring(conn.outgoing_packet, "session");
  buffer_put_int(conn.outgoing_packet, conn.local_id);
  buffer_put_int(conn.outgoing_packet, conn.local_window);
  buffer_put_int(conn.outgoing_packet, kSshMaxDataPacket);
  packet_send(conn);
  session_await_reply(conn);
}

bool session_take_confirmation(SshConn &conn) {
  Reader r(conn.incoming_packet);
  uint32_t sender = 0, window = 0, max_packet = 0;
  if (!session_recipient(conn, r, ChannelState::kOpening)) return false;
  if (!r.get_u32(sender) || !r.get_u32(window) || !r.get_u32(max_packet)) {
    packet_integrity_error(conn);
    return false;
  }
  conn.channel = ChannelState::kOpen;
  conn.remote_id = sender;
  if (max_packet > 0) conn.max_packet_size = max_packet;
  if (window > 0) conn.remote_window = window;
  session_check_end(conn, r);
  return true;
}

void session_start_request(SshConn &conn, const char *request, bool want_reply) {
  packet_start(conn, SSH_MSG_CHANNEL_REQUEST);
  buffer_put_int(conn.outgoing_packet, conn.remote_id);
  buffer_put_cstring(conn.outgoing_packet, request);
  buffer_put_char(conn.outgoing_packet, want_reply ? 1 : 0);
}

void session_give_window(SshConn &conn, uint32_t bytes) {
  packet_start(conn, SSH_MSG_CHANNEL_WINDOW_ADJUST);
  buffer_put_int(conn.outgoing_packet, conn.remote_id);
  buffer_put_int(conn.outgoing_packet, bytes);
  packet_send(conn);
  // What we grant stays within 32 bits: only what was taken is given back.
  conn.local_window += bytes;
  if (conn.exit.seen()) conn.exit.grace_from = tick_count();
}

void session_check_end(SshConn &conn, const Reader &r) {
  if (!r.at_end()) packet_integrity_error(conn);
}

void session_send_word(SshConn &conn, uint8_t type, uint32_t word) {
  packet_start(conn, type);
  buffer_put_int(conn.outgoing_packet, word);
  packet_send(conn);
}

void session_await_reply(SshConn &conn) {
  const bool outer = conn.awaiting_reply;
  conn.awaiting_reply = true;
  conn.request_state = 0;
  dispatch_run(conn, 0, &conn.request_state, nullptr);
  conn.awaiting_reply = outer;
}

bool session_set_keepalive(SshConn &conn, int32_t seconds, int32_t max_missed) {
  if (seconds < 0 || seconds > kKeepAliveMaxSeconds) return false;
  if (seconds > 0 && (max_missed < 1 || max_missed > kKeepAliveMaxMissed)) return false;
  conn.keepalive = KeepAlive{};
  conn.keepalive.interval_ms = static_cast<uint32_t>(seconds) * 1000;
  conn.keepalive.max_missed = seconds > 0 ? static_cast<uint32_t>(max_missed) : 0;
  return true;
}

int32_t session_keepalive(SshConn &conn, int32_t wait_ms) {
  KeepAlive &k = conn.keepalive;
  if (k.interval_ms == 0 || conn.error_code != 0) return wait_ms;
  const uint32_t now = tick_count();
  if (!k.armed || conn.packets_received != k.heard) {
    k.armed = true;
    k.heard = conn.packets_received;
    k.missed = 0;
    k.since = now;
  }
  if (now - k.since >= k.interval_ms) {
    if (k.missed >= k.max_missed) {
      conn_fail(conn, SSH_CONNECTION_LOST);
      return 0;
    }
    // During a key exchange the server owes us its answers anyway: the
    // interval counts, but nothing is sent into the exchange.
    if (conn.kex == nullptr || conn.kex->done != 0) {
      packet_start(conn, SSH_MSG_GLOBAL_REQUEST);
      buffer_put_cstring(conn.outgoing_packet, kKeepAliveRequest);
      buffer_put_char(conn.outgoing_packet, 1);
      packet_send(conn);
    }
    ++k.missed;
    k.since = now;
  }
  return std::min(wait_ms, static_cast<int32_t>(k.interval_ms - (now - k.since)));
}

void session_dispatch_init(SshConn &conn) {
  dispatch_init(conn, dispatch_protocol_error);
  dispatch_set(conn, SSH_MSG_CHANNEL_CLOSE, input_close);
  dispatch_set(conn, SSH_MSG_CHANNEL_EOF, input_eof);
  dispatch_set(conn, SSH_MSG_CHANNEL_EXTENDED_DATA, input_extended_data);
  dispatch_set(conn, SSH_MSG_CHANNEL_OPEN_FAILURE, input_open_failure);
  dispatch_set(conn, SSH_MSG_CHANNEL_WINDOW_ADJUST, input_window_adjust);
  dispatch_set(conn, SSH_MSG_CHANNEL_REQUEST, input_channel_request);
  dispatch_set(conn, SSH_MSG_GLOBAL_REQUEST, input_global_request);
  dispatch_set(conn, SSH_MSG_KEXINIT, kex_input_kexinit);
  // EXT_INFO belongs before the login's end; a late one is passed over.
  dispatch_set(conn, SSH_MSG_EXT_INFO, input_ignore);
  dispatch_set(conn, SSH_MSG_REQUEST_FAILURE, input_ignore);
  dispatch_set(conn, SSH_MSG_REQUEST_SUCCESS, input_ignore);
  dispatch_set(conn, SSH_MSG_CHANNEL_SUCCESS, input_request_reply);
  dispatch_set(conn, SSH_MSG_CHANNEL_FAILURE, input_request_reply);
}

uint32_t ssh_session_loop(SshConn &conn) {
  if (conn.queues == nullptr) conn_fail(conn, SSH_CANT_INIT);
  if (conn.error_code != 0) return conn.error_code;

  session_dispatch_init(conn);
  dispatch_set(conn, SSH_MSG_CHANNEL_DATA, input_data);
  dispatch_set(conn, SSH_MSG_CHANNEL_OPEN_CONFIRMATION, input_open_confirmation);

  session_open_channel(conn);

  if (conn.error_code == 0) Pass{conn, *conn.queues}.run();
  // A CLOSE answered on the way out (or during the requests) still leaves.
  packet_write_wait(conn);
  return conn.error_code;
}
