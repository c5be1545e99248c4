#include "Ssh/session.h"

#include <algorithm>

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
// Longest wait of a pass: Break, Close and the server's keep-alives are
// seen within it even when nothing else happens.
constexpr int32_t kPassWaitMs = 500;
// The brake waits this long for a writer to let go of send_lock, then tries
// again in the next pass.
constexpr uint32_t kBrakeTakeMs = 100;

constexpr char kTerminalType[] = "xterm";
constexpr uint32_t kTerminalColumns = 80;
constexpr uint32_t kTerminalRows = 24;
// VERASE 127, IUTF8 1, input and output speed 921,600, TTY_OP_END.
constexpr uint8_t kTerminalModes[] = {
    3,   0, 0,    0,    127,  //
    42,  0, 0,    0,    1,    //
    128, 0, 0x0e, 0x10, 0,    //
    129, 0, 0x0e, 0x10, 0,    //
    0,
};
static_assert(sizeof kTerminalModes == 21);





void input_request_reply(SshConn &conn, int type, uint32_t, void *) {
  Reader r(conn.incoming_packet);
  uint32_t channel = 0;
  if (!r.get_u32(channel)) return packet_integrity_error(conn);
  session_check_end(conn, r);
  if (type == SSH_MSG_CHANNEL_FAILURE) {
    conn.request_state = 2;
    conn_fail(conn, SSH_CHANNEL_FAILURE);
  } else {
    conn.request_state = 1;
  }
}

// input_open_confirmation takes the channel and asks for the terminal and
// the shell, each awaited before the next; a refusal ends the session.
void input_open_confirmation(SshConn &conn, int, uint32_t, void *) {
  if (!session_take_confirmation(conn) || conn.error_code != 0) return;

  session_start_request(conn, "pty-req", true);
  Buffer &b = conn.outgoing_packet;
  buffer_put_cstring(b, kTerminalType);
  buffer_put_int(b, kTerminalColumns);
  buffer_put_int(b, kTerminalRows);
  buffer_put_int(b, 0);
  buffer_put_int(b, 0);
  buffer_put_string(b, kTerminalModes, sizeof kTerminalModes);
  packet_send(conn);
  session_await_reply(conn);
  if (conn.error_code != 0) return;

  session_start_request(conn, "shell", true);
  packet_send(conn);
  session_await_reply(conn);
  if (conn.error_code != 0) return;
  conn.interactive = true;
  conn.request_state = 1;
}

void input_open_failure(SshConn &conn, int, uint32_t, void *) {
  Reader r(conn.incoming_packet);
  uint32_t channel = 0, reason = 0;
  std::string_view description, language;
  bool ok = r.get_u32(channel) && r.get_u32(reason);
  if (ok && (conn.compat & SSH_BUG_OPENFAILSHORT) == 0)
    ok = r.get_string(description) && r.get_string(language);
  conn_fail(conn, SSH_CHANNEL_FAILURE);
  if (!ok) return packet_integrity_error(conn);
  session_check_end(conn, r);
}

void input_data(SshConn &conn, int, uint32_t, void *) {
  Reader r(conn.incoming_packet);
  uint32_t channel = 0;
  std::string_view data;
  if (!r.get_u32(channel) || !r.get_string(data)) return packet_integrity_error(conn);
  const auto *bytes = reinterpret_cast<const uint8_t *>(data.data());
  // The data goes in before the integrity check: what the server sent stays
  // readable even when the message turns out malformed.
  if (!queues_deliver(*conn.queues, bytes, static_cast<uint32_t>(data.size())))
    conn_fail(conn, SSH_OUT_OF_MEMORY);
  session_check_end(conn, r);
}

// input_extended_data drops the bytes (stderr of a pty session is rare and
// has no stream of its own here) but counts them as read, or the window
// they took would never come back.
void input_extended_data(SshConn &conn, int, uint32_t, void *) {
  Reader r(conn.incoming_packet);
  uint32_t channel = 0, code = 0;
  std::string_view data;
  if (!r.get_u32(channel) || !r.get_u32(code) || !r.get_string(data)) return packet_integrity_error(conn);
  session_check_end(conn, r);
  SessionQueues &q = *conn.queues;
  SemaphoreLock lock(q.recv_lock);
  q.consumed += static_cast<uint32_t>(data.size());
}

void input_eof(SshConn &conn, int, uint32_t, void *) {
  Reader r(conn.incoming_packet);
  uint32_t channel = 0;
  if (!r.get_u32(channel)) return packet_integrity_error(conn);
  session_check_end(conn, r);
}

void input_close(SshConn &conn, int, uint32_t, void *) {
  Reader r(conn.incoming_packet);
  uint32_t channel = 0;
  if (!r.get_u32(channel)) return packet_integrity_error(conn);
  session_check_end(conn, r);
  if (conn.local_id >= 0) {
    session_send_word(conn, SSH_MSG_CHANNEL_EOF, static_cast<uint32_t>(conn.remote_id));
    conn.local_id = -1;
  }
  if (conn.remote_id >= 0) {
    session_send_word(conn, SSH_MSG_CHANNEL_CLOSE, static_cast<uint32_t>(conn.remote_id));
    conn.remote_id = -1;
  }
  conn_fail(conn, session_ending_code(conn));
}

void input_window_adjust(SshConn &conn, int, uint32_t, void *) {
  Reader r(conn.incoming_packet);
  uint32_t channel = 0, add = 0;
  if (!r.get_u32(channel) || !r.get_u32(add)) return packet_integrity_error(conn);
  session_check_end(conn, r);
  conn.remote_window =
      add > UINT32_MAX - conn.remote_window ? UINT32_MAX : conn.remote_window + add;
}

// input_channel_request keeps the exit status for the end of the session
// (output may still follow it) and refuses every other request.
void input_channel_request(SshConn &conn, int, uint32_t, void *) {
  Reader r(conn.incoming_packet);
  uint32_t channel = 0;
  std::string_view request;
  uint8_t want_reply = 0;
  if (!r.get_u32(channel)) return packet_integrity_error(conn);
  if (!r.get_string(request) || !r.get_u8(want_reply)) return;
  const bool exit_status = request == "exit-status";
  if (exit_status) {
    uint32_t status = 0;
    if (!r.get_u32(status)) return packet_integrity_error(conn);
    session_check_end(conn, r);
    if (!conn.exit_status_seen) conn.exit_status_tick = tick_count();
    conn.exit_status_seen = true;
    conn.exit_status = status;
  }
  if (want_reply != 0)
    session_send_word(conn, exit_status ? SSH_MSG_CHANNEL_SUCCESS : SSH_MSG_CHANNEL_FAILURE,
                      static_cast<uint32_t>(conn.remote_id));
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

  uint32_t brake_level() const { return conn.interactive ? kBrakeInteractive : kBrakeBulk; }

  // drain cuts queued caller bytes into CHANNEL_DATA while the server's
  // window takes them; a shut window leaves them queued. It stops once the
  // keys are due for renewal, so that the pass starts the exchange before
  // more data goes out under them.
  void drain() {
    while (conn.error_code == 0 && buffer_len(conn.output) < kDrainBatch &&
           packet_need_rekeying(conn) == 0) {
      uint8_t *at = nullptr;
      uint32_t n = 0;
      {
        SemaphoreLock lock(q.send_lock);
        n = std::min(
            {buffer_len(q.send_queue), conn.max_packet_size, kChannelDataMax, conn.remote_window});
        if (n == 0) return;
        at = packet_reserve_payload(conn, kChannelDataHeaderLen + n);
        if (at == nullptr) return conn_fail(conn, SSH_OUT_OF_MEMORY);
        buffer_get(q.send_queue, at + kChannelDataHeaderLen, n);
      }
      packet_start(conn, SSH_MSG_CHANNEL_DATA);
      buffer_put_int(conn.outgoing_packet, static_cast<uint32_t>(conn.remote_id));
      buffer_put_int(conn.outgoing_packet, n);
      // The reservation already holds the bytes; appending only commits them.
      if (buffer_append_space(conn.outgoing_packet, n) != at + kChannelDataHeaderLen)
        return conn_fail(conn, SSH_OUT_OF_MEMORY);
      packet_send(conn);
      conn.remote_window -= n;
      // Packets go to the socket a batch at a time: one write per packet
      // costs more than the packet itself.
      if (buffer_len(conn.output) >= kDrainBatch) packet_write_wait(conn);
    }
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

  // wait_and_read waits for the server, a Write or the end of the pass's
  // time, then reads what the socket holds.
  void wait_and_read() {
    int32_t wait = kPassWaitMs;
    if (conn.exit_status_seen) {
      const uint32_t waited = tick_count() - conn.exit_status_tick;
      if (waited >= kExitOutputGraceMs) return conn_fail(conn, session_ending_code(conn));
      wait = std::min(wait, static_cast<int32_t>(kExitOutputGraceMs - waited));
    }
    const int ready = net_wait_io(conn.socket, conn.wake, false, wait);
    if (ready & kNetReadyWake) {
      queues_wake_seen(q, conn.wake);
    }
    if ((ready & kNetReadyRead) == 0) return;
    if (packet_read_socket(conn, 0) < 0)
      conn_fail(conn, conn.exit_status_seen ? session_ending_code(conn) : uint32_t{SSH_CONNECTION_LOST});
  }

  void run() {
    for (;;) {
      dispatch_run(conn, 1, nullptr, nullptr);
      if (conn.error_code == 0) {
        // Between our KEXINIT and the end of the exchange the packet layer
        // would only hold new data back.
        const bool rekeying = conn.kex != nullptr && conn.kex->done == 0;
        if (!rekeying && !brake) drain();
        return_window();
        apply_brake();
        if (!rekeying && conn.kex != nullptr && packet_need_rekeying(conn) != 0)
          kex_send_kexinit(conn, *conn.kex);
      }
      packet_write_wait(conn);
      if (conn.error_code != 0) break;
      wait_and_read();
    }
    if (brake) q.send_lock.release();
  }
};

}  // namespace

uint32_t session_ending_code(const SshConn &conn) {
  if (!conn.exit_status_seen || conn.exit_status == 0) return SSH_CLOSED_BY_REMOTE;
  return std::min(conn.exit_status, kMaxExitCode);
}

void session_open_channel(SshConn &conn) {
  packet_start(conn, SSH_MSG_CHANNEL_OPEN);
  buffer_put_cstring(conn.outgoing_packet, "session");
  buffer_put_int(conn.outgoing_packet, kSessionOwnChannel);
  buffer_put_int(conn.outgoing_packet, kSessionInitialWindow);
  buffer_put_int(conn.outgoing_packet, kSshMaxDataPacket);
  packet_send(conn);
  session_await_reply(conn);
}

bool session_take_confirmation(SshConn &conn) {
  Reader r(conn.incoming_packet);
  uint32_t recipient = 0, sender = 0, window = 0, max_packet = 0;
  if (!r.get_u32(recipient) || !r.get_u32(sender) || !r.get_u32(window) || !r.get_u32(max_packet)) {
    packet_integrity_error(conn);
    return false;
  }
  conn.local_id = static_cast<int32_t>(recipient);
  conn.remote_id = static_cast<int32_t>(sender);
  if (max_packet > 0) conn.max_packet_size = max_packet;
  if (window > 0) conn.remote_window = window;
  session_check_end(conn, r);
  return true;
}

void session_start_request(SshConn &conn, const char *request, bool want_reply) {
  packet_start(conn, SSH_MSG_CHANNEL_REQUEST);
  buffer_put_int(conn.outgoing_packet, static_cast<uint32_t>(conn.remote_id));
  buffer_put_cstring(conn.outgoing_packet, request);
  buffer_put_char(conn.outgoing_packet, want_reply ? 1 : 0);
}

void session_give_window(SshConn &conn, uint32_t bytes) {
  packet_start(conn, SSH_MSG_CHANNEL_WINDOW_ADJUST);
  buffer_put_int(conn.outgoing_packet, static_cast<uint32_t>(conn.remote_id));
  buffer_put_int(conn.outgoing_packet, bytes);
  packet_send(conn);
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
  conn.request_state = 0;
  dispatch_run(conn, 0, &conn.request_state, nullptr);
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
