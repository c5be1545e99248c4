#include "Sftp/client.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "Ssh/kex.h"
#include "Ssh/packet.h"
#include "Ssh/queues.h"
#include "Ssh/session.h"
#include "net/net.h"
#include "net/thread.h"

// ---- SftpSlot ---------------------------------------------------------------

bool SftpSlot::post(SftpCall &c) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!serving_) return false;
  c.state_ = SftpCall::State::kPosted;
  c.next_ = nullptr;
  (last_ != nullptr ? last_->next_ : first_) = &c;
  last_ = &c;
  return true;
}

bool SftpSlot::wait(SftpCall &c, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                           [&] { return c.state_ == SftpCall::State::kDone; });
}

bool SftpSlot::taken(SftpCall &c) {
  std::lock_guard<std::mutex> hold(lock_);
  return c.state_ != SftpCall::State::kPosted;
}

SftpCall *SftpSlot::take() {
  std::lock_guard<std::mutex> hold(lock_);
  SftpCall *c = first_;
  if (c == nullptr) return nullptr;
  first_ = c->next_;
  if (first_ == nullptr) last_ = nullptr;
  c->state_ = SftpCall::State::kTaken;
  return c;
}

void SftpSlot::finish(SftpCall &c, uint32_t result) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    c.result = result;
    c.state_ = SftpCall::State::kDone;
  }
  changed_.notify_all();
}

void SftpSlot::close() {
  std::lock_guard<std::mutex> hold(lock_);
  serving_ = false;
}

void sftp_final_call(const SftpRequest &r) {
  SftpAttrib none{};
  void *attrs = r.op_attrs != nullptr ? static_cast<void *>(r.op_attrs) : &none;
  switch (r.op_code) {
    case kSftpOpReadDir:
      if (r.dir_callback != nullptr) r.dir_callback(r.op_context, nullptr);
      break;
    case kSftpOpUpload:
      if (r.read_callback != nullptr) r.read_callback(r.op_context, attrs, -1, 0, 0);
      break;
    case kSftpOpDownload:
      if (r.write_callback != nullptr) r.write_callback(r.op_context, attrs, -1, 0, 0);
      break;
    default:
      break;
  }
}

namespace {

// Window added once the subsystem answered, beyond the channel's own.
constexpr uint32_t kSftpExtraWindow = 0x20000;
// A version-0 server's blocks are smaller.
constexpr uint32_t kSftpVersion0Block = 20480;
// Idle waits of the request service: Break, Close and the server's
// keep-alives are seen within them.
constexpr int32_t kIdleWaitMs = 3000;
constexpr int32_t kRekeyWaitMs = 100;
// The setup's waits look at the socket this long at a time.
constexpr int32_t kSetupStepMs = 500;
// Blocks of messages taken before their window goes back to the server.
constexpr uint32_t kWindowReturnBlocks = 4;
// Output held back while replies are taken goes out once it is this large:
// small READs and window adjusts share a write, while each 32 KiB WRITE
// leaves at once so that the server never waits for a second one (holding
// two back cost uploads about 6 %).
constexpr uint32_t kFlushLevel = 0x8000;

constexpr char kLangVariable[] = "LANG";
constexpr char kLangValue[] = "de_DE.UTF-8";

SftpConn &sftp_of(SshConn &conn) { return *conn.sftp; }

void input_open_confirmation(SshConn &conn, int, uint32_t, void *) {
  if (!session_take_confirmation(conn)) return;
  SftpConn &sc = sftp_of(conn);
  sc.block_size = std::min(sc.block_size, conn.max_packet_size);
  conn.request_state = 1;
}


// input_data takes channel data: under direct_read it is only marked for
// take_message, which takes it from the packet in place; otherwise it is
// queued in sftp_input.
void input_data(SshConn &conn, int, uint32_t, void *) {
  SftpConn &sc = sftp_of(conn);
  Reader r(conn.incoming_packet);
  std::string_view data;
  if (!session_take_data(conn, r, false, data)) return;
  session_check_end(conn, r);
  if (conn.error_code != 0 || data.empty()) return;
  sc.data_arrived = 1;
  sc.quiet_since = tick_count();
  if (sc.direct_read != 0) {
    sc.in_place = data;
    return;
  }
  if (!buffer_append(sc.sftp_input, data.data(), static_cast<uint32_t>(data.size())))
    conn_fail(conn, SSH_OUT_OF_MEMORY);
}

// input_extended_data drops the subsystem's error output, counting it as
// taken so that its window comes back.
void input_extended_data(SshConn &conn, int, uint32_t, void *) {
  Reader r(conn.incoming_packet);
  std::string_view data;
  if (!session_take_data(conn, r, true, data)) return;
  session_check_end(conn, r);
  sftp_of(conn).pending_consumed += static_cast<uint32_t>(data.size());
}


// return_window gives the bytes of the messages taken so far back to the
// server once they make kWindowReturnBlocks blocks. Every adjustment is a
// packet the server must decrypt and handle: at one per half block (one
// per reply of a download) chacha20-poly1305 downloads ran 2-8 % slower,
// and the window (1 MiB and more) never runs short of the 128 KiB held.
void return_window(SftpConn &sc) {
  sc.consumed += sc.pending_consumed;
  sc.pending_consumed = 0;
  if (sc.consumed < kWindowReturnBlocks * sc.block_size || sc.conn->channel != ChannelState::kOpen) return;
  session_give_window(*sc.conn, sc.consumed);
  sc.consumed = 0;
}

bool rekeying(const SshConn &conn) { return conn.kex != nullptr && conn.kex->done == 0; }

// maybe_rekey starts new keys when the packet counts call for them.
void maybe_rekey(SshConn &conn) {
  if (conn.kex != nullptr && !rekeying(conn) && packet_need_rekeying(conn) != 0)
    kex_send_kexinit(conn, *conn.kex);
}

// time_out breaks the session with 9: a message may have left in part or
// an answer is overdue.
void time_out(SftpConn &sc) {
  sc.stop_result = SFTP_TIMEOUT;
  conn_fail(*sc.conn, SSH_CONNECTION_LOST);
  net_shutdown(sc.conn->socket);
}

// serve_socket writes what is queued, runs the keep-alive and waits up to
// |wait_ms| for the socket or |wake|, reading what came (for dispatch_run
// to decode).
void serve_socket(SftpConn &sc, NetSocket *wake, SessionQueues *queues, int32_t wait_ms) {
  SshConn &conn = *sc.conn;
  wait_ms = session_keepalive(conn, wait_ms);
  if (!sftp_flush(sc)) return;
  // A server whose subsystem ended gets a little time to close the
  // channel, then the session ends all the same.
  wait_ms = session_grace_wait(conn, wait_ms);
  if (conn.error_code != 0) return;
  // A busy connection is read at once, the wait coming only when nothing
  // was there: one call per pass, no look at the socket's queue first.
  bool woken = false;
  const int32_t got = packet_read_or_wake(conn, wake, wait_ms, &woken);
  if (woken && queues != nullptr) queues_wake_seen(*queues, wake);
  if (got < 0) conn_fail(conn, SSH_CONNECTION_LOST);
}

// take_message returns the next whole SFTP message that has arrived, from
// its type byte on, and its length; nullptr when more bytes must be read
// first or the connection stopped (an over-long message stops it with 5).
// The message stays valid until the next call or the next socket read.
const uint8_t *take_message(SftpConn &sc, uint32_t &len) {
  SshConn &conn = *sc.conn;
  for (;;) {
    if (conn.error_code != 0) return nullptr;
    uint32_t n = 0;
    switch (sftp_frame(buffer_ptr(sc.sftp_input), buffer_len(sc.sftp_input), n)) {
      case SftpFrame::kComplete: {
        const uint8_t *msg = buffer_ptr(sc.sftp_input) + 4;
        buffer_consume(sc.sftp_input, n + 4);
        if (buffer_len(sc.sftp_input) == 0) buffer_clear(sc.sftp_input);
        sc.pending_consumed += n + 4;
        len = n;
        return msg;
      }
      case SftpFrame::kTooLong:
        if (conn.error_code == 0) sc.stop_result = SFTP_BAD_MESSAGE;
        conn_fail(conn, SSH_FX_BAD_MESSAGE);
        net_shutdown(conn.socket);
        return nullptr;
      case SftpFrame::kIncomplete:
        break;
    }
    // More bytes are needed. With nothing buffered, the next channel data
    // is looked at where it lies: a message it holds whole is used there,
    // so decoding stops after the packet that holds it.
    buffer_compact(sc.sftp_input, sc.block_size);
    sc.direct_read = buffer_len(sc.sftp_input) == 0 ? 1 : 0;
    sc.in_place = {};
    sc.data_arrived = 0;
    dispatch_run(conn, 1, &sc.data_arrived, nullptr);
    sc.direct_read = 0;
    if (conn.error_code != 0 || sc.data_arrived == 0) return nullptr;
    if (sc.in_place.empty()) continue;
    const auto *data = reinterpret_cast<const uint8_t *>(sc.in_place.data());
    const auto size = static_cast<uint32_t>(sc.in_place.size());
    sc.in_place = {};
    if (sftp_frame(data, size, n) == SftpFrame::kComplete) {
      // The rest of the data goes to sftp_input now, before the packet it
      // lies in is overwritten; the message itself stays in the packet.
      if (size > n + 4 && !buffer_append(sc.sftp_input, data + n + 4, size - n - 4)) {
        conn_fail(conn, SSH_OUT_OF_MEMORY);
        return nullptr;
      }
      sc.pending_consumed += n + 4;
      len = n;
      return data + 4;
    }
    if (!buffer_append(sc.sftp_input, data, size)) {
      conn_fail(conn, SSH_OUT_OF_MEMORY);
      return nullptr;
    }
  }
}

// await serves the connection until |ready| holds (it decodes what
// arrived); false when the connection stopped or, breaking the session
// with 9, |timeout_ms| passed first. The setup's one wait.
template <typename Ready>
bool await(SftpConn &sc, uint32_t timeout_ms, Ready ready) {
  SshConn &conn = *sc.conn;
  const uint32_t start = tick_count();
  for (;;) {
    if (ready()) return true;
    if (conn.error_code != 0) return false;
    const uint32_t waited = tick_count() - start;
    if (waited >= timeout_ms) {
      time_out(sc);
      return false;
    }
    maybe_rekey(conn);
    serve_socket(sc, nullptr, nullptr,
                 static_cast<int32_t>(std::min<uint32_t>(timeout_ms - waited, kSetupStepMs)));
  }
}

// open_subsystem opens the channel, asks for the subsystem and exchanges
// INIT and VERSION. Failures set error_code.
void open_subsystem(SftpConn &sc) {
  SshConn &conn = *sc.conn;
  session_dispatch_init(conn);
  dispatch_set(conn, SSH_MSG_CHANNEL_DATA, input_data);
  dispatch_set(conn, SSH_MSG_CHANNEL_EXTENDED_DATA, input_extended_data);
  dispatch_set(conn, SSH_MSG_CHANNEL_OPEN_CONFIRMATION, input_open_confirmation);

  sc.max_requests = kSftpMaxRequests;
  session_open_channel(conn);
  if (conn.error_code != 0) return;

  session_start_request(conn, "env", false);
  buffer_put_cstring(conn.outgoing_packet, kLangVariable);
  buffer_put_cstring(conn.outgoing_packet, kLangValue);
  packet_send(conn);

  session_start_request(conn, "subsystem", true);
  buffer_put_cstring(conn.outgoing_packet, "sftp");
  packet_send(conn);
  session_await_reply(conn);
  if (conn.error_code != 0) return;

  buffer_clear(sc.request);
  if (!sftp_put_init(sc.request)) return conn_fail(conn, SSH_OUT_OF_MEMORY);
  const uint32_t init_len = buffer_len(sc.request);
  if (!await(sc, kSftpSendWaitMs, [&] {
        dispatch_run(conn, 1, nullptr, nullptr);
        return conn.remote_window >= init_len;
      })) {
    return;
  }
  sftp_send_request(sc, buffer_ptr(sc.request), init_len);
  uint32_t len = 0;
  const uint8_t *msg = nullptr;
  sc.quiet_since = tick_count();
  if (!await(sc, sc.op_timeout, [&] { return (msg = take_message(sc, len)) != nullptr; })) return;
  uint32_t version = 0;
  if (!sftp_parse_version(msg, len, version)) return conn_fail(conn, SSH_CANT_INIT);
  if (version == 0 && sc.block_size > kSftpVersion0Block) {
    sc.block_size = kSftpVersion0Block;
    conn.max_packet_size = std::min(conn.max_packet_size, kSftpVersion0Block);
  }
  sc.version = version;
  sc.next_id = 1;
  conn.interactive = true;
  session_give_window(conn, kSftpExtraWindow);
  sftp_flush(sc);
}

// ---- Operations of one request --------------------------------------------

// name_of answers REALPATH and READLINK with the first name of |reply| in
// the call's text; a name that does not fit gives |too_long|.
uint32_t name_of(SftpCall &call, const SftpReply &reply, uint32_t too_long) {
  SftpNames names;
  SftpName name;
  if (!sftp_parse_name(reply, names)) return sftp_failure_of(reply);
  if (!sftp_next_name(names, name)) return SSH_FX_BAD_MESSAGE;
  if (name.filename.size() + 1 > kSftpResultText) return too_long;
  std::memcpy(call.text, name.filename.data(), name.filename.size());
  call.text[name.filename.size()] = '\0';
  call.text_length = static_cast<uint32_t>(name.filename.size());
  return 0;
}

// OneRequest is an operation of one request, of the type its code names,
// and its reply: the attribute, directory, link and name operations.
struct OneRequest : SftpOp {
  using SftpOp::SftpOp;

  bool build(uint32_t id) {
    const char *path = r.op_path != nullptr ? r.op_path : "";
    const char *path2 = r.op_path2 != nullptr ? r.op_path2 : "";
    const auto type = static_cast<uint8_t>(r.op_code);
    switch (r.op_code) {
      case kSftpOpSetStat:
      case kSftpOpMkdir:
        return sftp_put_request(sc.request, type, id, path, *r.op_attrs);
      case kSftpOpRename:
      case kSftpOpSymLink:
        return sftp_put_request(sc.request, type, id, std::string_view(path), std::string_view(path2));
      default:
        return sftp_put_request(sc.request, type, id, path);
    }
  }

  bool known() const {
    switch (r.op_code) {
      case kSftpOpStat:
      case kSftpOpSetStat:
      case kSftpOpRemove:
      case kSftpOpMkdir:
      case kSftpOpRmdir:
      case kSftpOpRealPath:
      case kSftpOpRename:
      case kSftpOpReadLink:
        return true;
      case kSftpOpSymLink:
        return sc.version >= 3;
      default:
        return false;
    }
  }

  bool pump() override {
    if (!known()) {
      settle(SFTP_OP_UNSUPPORTED);
      return false;
    }
    const SftpSend s = ask([&](uint32_t id) { return build(id); });
    // Only an over-long path refuses a request this small.
    if (s == SftpSend::kRefused) settle(SSH_FX_BAD_MESSAGE);
    return s == SftpSend::kSent;
  }

  void on_reply(const SftpReply &reply) override {
    if (!step_reply(reply)) return;
    uint32_t status = 0;
    switch (r.op_code) {
      case kSftpOpStat:
        return settle(sftp_parse_attrs(reply, *r.op_attrs) ? 0 : sftp_failure_of(reply));
      case kSftpOpRealPath:
        return settle(name_of(call, reply, SFTP_WRONG_BUFFER_SIZE));
      case kSftpOpReadLink:
        return settle(name_of(call, reply, SFTP_FAILURE));
      default:
        return settle(sftp_parse_status(reply, status) ? status : uint32_t{SSH_FX_BAD_MESSAGE});
    }
  }
};

// ---- Directory listing -----------------------------------------------------

struct Listing : SftpOp {
  using SftpOp::SftpOp;
  enum class Phase { kOpen, kRead, kClose };
  Phase phase = Phase::kOpen;
  SftpHandle handle;
  uint32_t in_flight[kSftpMaxReaddirs] = {};
  uint32_t count = 0;
  bool more = true;
  bool calling = true;  // the callback has not asked to stop
  bool first = true;    // no READDIR answered yet
  uint32_t failure = 0;
  std::string filename, longname;

  bool take_id(uint32_t id) {
    for (uint32_t i = 0; i < count; ++i) {
      if (in_flight[i] == id) {
        in_flight[i] = in_flight[--count];
        return true;
      }
    }
    return false;
  }

  void fail(uint32_t code) {
    if (failure == 0) failure = code;
    more = false;
  }

  // over makes the final call and ends the listing with |rc|.
  void over(uint32_t rc) {
    r.dir_callback(r.op_context, nullptr);
    settle(rc);
  }
  void stop() override { r.dir_callback(r.op_context, nullptr); }

  void deliver(SftpNames &names) {
    SftpName name;
    while (calling && sftp_next_name(names, name)) {
      filename.assign(name.filename);
      longname.assign(name.longname);
      const SftpDirEntry entry{filename.c_str(), longname.c_str(), name.attrs};
      if (r.dir_callback(r.op_context, &entry) != 0) {
        calling = false;
        fail(SFTP_USER_BREAK);
      }
    }
  }

  // The handle is closed once the last answer came, so that none is left
  // for a handle the server may reuse.
  void check_read_end() {
    if (!more && count == 0) phase = Phase::kClose;
  }

  bool pump() override {
    SftpSend s = SftpSend::kLater;
    switch (phase) {
      case Phase::kOpen:
        s = ask([&](uint32_t id) { return sftp_put_request(sc.request, SSH_FXP_OPENDIR, id, r.op_path); });
        if (s == SftpSend::kRefused) over(SFTP_CANT_OPEN_FILE);
        break;
      case Phase::kRead: {
        // The first answer comes before more are asked for: an empty
        // directory costs one READDIR.
        if (!more || count >= kSftpMaxReaddirs || (first && count > 0)) return false;
        uint32_t id = 0;
        s = send(id, [&](uint32_t next) {
          return sftp_put_request(sc.request, SSH_FXP_READDIR, next, handle.view());
        });
        if (s == SftpSend::kSent) in_flight[count++] = id;
        if (s == SftpSend::kRefused) {
          fail(SSH_FX_FAILURE);
          check_read_end();
        }
        break;
      }
      case Phase::kClose:
        s = ask([&](uint32_t id) { return sftp_put_request(sc.request, SSH_FXP_CLOSE, id, handle.view()); });
        if (s == SftpSend::kRefused) over(failure);
        break;
    }
    return s == SftpSend::kSent;
  }

  void on_reply(const SftpReply &reply) override {
    if (phase == Phase::kOpen) {
      if (!step_reply(reply)) return;
      if (!sftp_parse_handle(reply, handle)) return over(SFTP_CANT_OPEN_FILE);
      phase = Phase::kRead;
      return;
    }
    if (phase == Phase::kClose && step_reply(reply)) return over(failure);
    if (!take_id(reply.id)) return;
    first = false;
    uint32_t status = 0;
    SftpNames names;
    if (sftp_parse_status(reply, status)) {
      more = false;
      if (status != SSH_FX_EOF) fail(status);
    } else if (sftp_parse_name(reply, names)) {
      if (names.count == 0) more = false;
      deliver(names);
    } else {
      fail(SSH_FX_BAD_MESSAGE);
    }
    check_read_end();
  }
};

SftpOp *new_op(SftpConn &sc, SftpCall &call) {
  switch (call.request.op_code) {
    case kSftpOpDownload:
      return sftp_new_download(sc, call);
    case kSftpOpUpload:
      return sftp_new_upload(sc, call);
    case kSftpOpReadDir:
      return new (std::nothrow) Listing(sc, call);
    default:
      return new (std::nothrow) OneRequest(sc, call);
  }
}

// ---- The worker's service --------------------------------------------------

thread_local const SftpConn *serving_conn = nullptr;

// Worker holds the operations running and moves them on.
struct Worker {
  SftpConn &sc;
  SftpSlot &slot;
  std::vector<std::unique_ptr<SftpOp>> active;
  size_t turn = 0;  // where the next round of pumps starts

  // admit starts calls posted, as many as may run.
  bool admit() {
    bool any = false;
    while (active.size() < kSftpMaxActive) {
      SftpCall *c = slot.take();
      if (c == nullptr) break;
      any = true;
      SftpOp *op = new_op(sc, *c);
      if (op == nullptr) {
        sftp_final_call(c->request);
        slot.finish(*c, SFTP_NO_RESOURCE);
        continue;
      }
      active.emplace_back(op);
    }
    return any;
  }

  // pump lets the operations send in turns of one request each, so that
  // they share the requests in flight. Without |flush| what they sent
  // stays in the output for the caller to write.
  bool pump(bool flush = true) {
    const uint32_t now = tick_count();
    bool any = false;
    sc.window_short = false;
    for (bool sent = true; sent;) {
      sent = false;
      for (size_t i = 0; i < active.size(); ++i) {
        SftpOp &op = *active[(turn + i) % active.size()];
        if (op.done || (op.not_before != 0 && static_cast<int32_t>(op.not_before - now) > 0)) continue;
        op.not_before = 0;
        if (op.pump()) sent = any = true;
      }
    }
    ++turn;
    if (!sc.window_short) sc.window_waiting = false;
    if (any && flush) sftp_flush(sc);
    return any;
  }

  // route hands a reply to the operation whose request it answers.
  void route(const uint8_t *msg, uint32_t len) {
    SftpReply reply;
    if (!sftp_parse_reply(msg, len, reply)) {
      // Without an id it belongs to nobody: the stream is broken.
      sc.stop_result = SFTP_BAD_MESSAGE;
      conn_fail(*sc.conn, SSH_FX_BAD_MESSAGE);
      return;
    }
    sc.replies.fetch_add(1);
    auto it = std::find_if(sc.due.begin(), sc.due.end(), [&](const SftpConn::Due &d) { return d.id == reply.id; });
    if (it == sc.due.end()) {
      // While one request is out, an answer under another id is taken as
      // its answer, unless it lies just behind (a late answer to an
      // abandoned request); with more out it cannot be placed.
      if (sc.due.size() != 1 || sftp_skip_reply(sc.due[0].id, reply.id)) return;
      it = sc.due.begin();
      reply.id = it->id;
    }
    SftpOp *op = it->op;
    *it = sc.due.back();
    sc.due.pop_back();
    if (op == nullptr || op->done) return;
    op->call.activity = 1;
    op->on_reply(reply);
  }

  // answer ends the operation at |i| and answers its call with |rc|; the
  // replies it still awaits are dropped when they come.
  void answer(size_t i, uint32_t rc) {
    SftpOp *op = active[i].get();
    for (SftpConn::Due &d : sc.due) {
      if (d.op == op) d.op = nullptr;
    }
    if (sc.progress_owner == op) sc.progress_owner = nullptr;
    SftpCall &call = op->call;
    if (i + 1 != active.size()) std::swap(active[i], active.back());
    active.pop_back();
    slot.finish(call, rc);
  }

  bool reap() {
    bool any = false;
    for (size_t i = active.size(); i-- > 0;) {
      if (!active[i]->done) continue;
      answer(i, active[i]->result);
      any = true;
    }
    return any;
  }

  // stop answers every call once the session stopped, with the reason.
  void stop() {
    const uint32_t rc = sftp_stop_result(sc);
    while (!active.empty()) {
      SftpOp &op = *active.back();
      if (!op.done) op.stop();
      answer(active.size() - 1, op.done ? op.result : rc);
    }
    slot.close();
    while (SftpCall *c = slot.take()) {
      sftp_final_call(c->request);
      slot.finish(*c, rc);
    }
  }

  // wait_ms is how long the worker may wait for the socket, or -1 when a
  // reply or the window is overdue.
  int32_t wait_ms() const {
    const uint32_t now = tick_count();
    int32_t wait = rekeying(*sc.conn) ? kRekeyWaitMs : kIdleWaitMs;
    const auto until = [&](uint32_t since, uint32_t limit) {
      const uint32_t spent = now - since;
      if (spent >= limit) return false;
      wait = std::min<int32_t>(wait, static_cast<int32_t>(limit - spent));
      return true;
    };
    if (!sc.due.empty() && !until(sc.quiet_since, sc.op_timeout)) return -1;
    if (sc.window_waiting && !until(sc.window_wait_since, sc.op_timeout)) return -1;
    for (const auto &op : active) {
      if (op->not_before != 0) wait = std::clamp<int32_t>(static_cast<int32_t>(op->not_before - now), 0, wait);
    }
    return wait;
  }
};

}  // namespace

SftpOp::~SftpOp() = default;

bool SftpOp::may_send() const { return sc.due.size() < kSftpMaxInFlight; }

bool SftpOp::window_ready(uint32_t need) {
  if (sc.conn->remote_window >= need) return true;
  sc.window_short = true;
  if (!sc.window_waiting) sc.window_wait_since = tick_count();
  sc.window_waiting = true;
  return false;
}

void sftp_send_request(SftpConn &sc, const uint8_t *data, uint32_t len) {
  SshConn &conn = *sc.conn;
  while (len > 0) {
    const uint32_t n = std::min(len, conn.max_packet_size);
    packet_start(conn, SSH_MSG_CHANNEL_DATA);
    buffer_put_int(conn.outgoing_packet, conn.remote_id);
    buffer_put_string(conn.outgoing_packet, data, n);
    packet_send(conn);
    conn.remote_window -= n;
    data += n;
    len -= n;
  }
}

void SftpOp::sent(uint32_t id) {
  if (sc.due.empty()) sc.quiet_since = tick_count();
  sc.due.push_back({id, this});
  sc.window_waiting = false;
  // An id whose answer is still due is not given out again.
  do {
    ++sc.next_id;
  } while (std::any_of(sc.due.begin(), sc.due.end(), [&](const SftpConn::Due &d) { return d.id == sc.next_id; }));
}

void SftpOp::take_progress() {
  sc.progress_owner = this;
  sc.done_bytes = 0;
  sc.total_bytes = 0;
}

uint32_t sftp_failure_of(const SftpReply &reply) {
  uint32_t status = 0;
  if (sftp_parse_status(reply, status) && status != SSH_FX_OK) return status;
  return SSH_FX_BAD_MESSAGE;
}

bool sftp_conn_init(SftpConn &sc, SshConn &conn) {
  sc.conn = &conn;
  conn.sftp = &sc;
  sc.block_size = kSftpBlockSize;
  sc.due.reserve(kSftpMaxInFlight);
  return buffer_init(sc.sftp_input) && buffer_init(sc.request);
}

uint32_t sftp_stop_result(const SftpConn &sc) {
  const uint32_t code = sc.conn->error_code.load();
  if (code == 0) return 0;
  if (sc.stop_result != 0) return sc.stop_result;
  return code == SSH_USER_BREAK ? SFTP_USER_BREAK : SFTP_CONNECTION_LOST;
}

bool sftp_flush(SftpConn &sc) {
  packet_write_wait(*sc.conn);
  return sc.conn->error_code == 0;
}

bool sftp_on_worker(const SftpConn &sc) { return serving_conn == &sc; }

uint32_t sftp_session_loop(SftpConn &sc, SftpSlot &slot, NetSocket *wake, SessionQueues &queues) {
  SshConn &conn = *sc.conn;
  serving_conn = &sc;
  if (conn.error_code == 0) open_subsystem(sc);
  // From here the exports' time-outs bound every wait: a reply may take
  // as long as they allow.
  conn.read_timeout_ms = 0;
  Worker w{sc, slot, {}};
  // A late reply or a shut window counts only once the socket was looked
  // at after the time-out passed: a slow callback is no silence.
  bool looked = false;
  while (conn.error_code == 0) {
    maybe_rekey(conn);
    bool moved = w.admit();
    moved = w.pump() || moved;
    // Each reply may let its operation send again at once, as it would
    // alone, before the next reply is looked at. Window goes back while
    // replies are due. What the replies of one socket read let go out
    // (window and requests) leaves in one write, unless it grows large.
    for (;;) {
      if (!sc.due.empty()) return_window(sc);
      uint32_t len = 0;
      const uint8_t *msg = take_message(sc, len);
      if (msg == nullptr) break;
      w.route(msg, len);
      w.pump(false);
      if (buffer_len(conn.output) >= kFlushLevel) sftp_flush(sc);
      moved = true;
    }
    sftp_flush(sc);
    if (w.reap()) moved = true;
    if (conn.error_code != 0) break;
    if (moved) {
      looked = false;
      continue;
    }
    const int32_t wait = w.wait_ms();
    if (wait < 0 && looked) {
      time_out(sc);
      break;
    }
    serve_socket(sc, wake, &queues, std::max(wait, 0));
    looked = true;
  }
  w.stop();
  packet_write_wait(conn);
  serving_conn = nullptr;
  return conn.error_code;
}
