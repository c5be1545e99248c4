#include "Sftp/client.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "Ssh/kex.h"
#include "Ssh/packet.h"
#include "Ssh/queues.h"
#include "Ssh/session.h"
#include "net/net.h"
#include "net/thread.h"

// ---- SftpSlot ---------------------------------------------------------------

bool SftpSlot::post(const SftpRequest &r) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!serving_ || state_ == State::kPosted || state_ == State::kTaken) return false;
  request_ = r;
  state_ = State::kPosted;
  return true;
}

bool SftpSlot::wait(uint32_t timeout_ms, uint32_t &result) {
  std::unique_lock<std::mutex> hold(lock_);
  if (!changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                         [&] { return state_ == State::kDone; })) {
    return false;
  }
  result = result_;
  state_ = State::kEmpty;
  return true;
}

bool SftpSlot::take(SftpRequest &out) {
  std::lock_guard<std::mutex> hold(lock_);
  if (state_ != State::kPosted) return false;
  out = request_;
  state_ = State::kTaken;
  return true;
}

void SftpSlot::finish(uint32_t result) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    result_ = result;
    state_ = State::kDone;
  }
  changed_.notify_all();
}

bool SftpSlot::close(SftpRequest &untaken) {
  std::lock_guard<std::mutex> hold(lock_);
  serving_ = false;
  if (state_ != State::kPosted) return false;
  untaken = request_;
  state_ = State::kTaken;
  return true;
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
// The waits for window and replies look at the socket this long at a time.
constexpr int32_t kWindowStepMs = 500;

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
// sftp_get_message, which takes it from the packet in place; otherwise it
// is queued in sftp_input.
void input_data(SshConn &conn, int, uint32_t, void *) {
  SftpConn &sc = sftp_of(conn);
  Reader r(conn.incoming_packet);
  std::string_view data;
  if (!session_take_data(conn, r, false, data)) return;
  session_check_end(conn, r);
  if (conn.error_code != 0 || data.empty()) return;
  sc.data_arrived = 1;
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
// server once they make half a block.
void return_window(SftpConn &sc) {
  sc.consumed += sc.pending_consumed;
  sc.pending_consumed = 0;
  if (sc.consumed < sc.block_size / 2 || sc.conn->channel != ChannelState::kOpen) return;
  session_give_window(*sc.conn, sc.consumed);
  sc.consumed = 0;
}

bool rekeying(const SshConn &conn) { return conn.kex != nullptr && conn.kex->done == 0; }

// maybe_rekey starts new keys when the packet counts call for them.
void maybe_rekey(SshConn &conn) {
  if (conn.kex != nullptr && !rekeying(conn) && packet_need_rekeying(conn) != 0)
    kex_send_kexinit(conn, *conn.kex);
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
  if (!sftp_send(sc, kSftpSendWaitMs)) return;
  uint32_t len = 0;
  const uint8_t *msg = sftp_get_message(sc, len);
  if (msg == nullptr) return;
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

// ---- Replies with an expected id ------------------------------------------

// read_reply takes the answer to request |id|, skipping late answers to
// abandoned requests: 0 with |reply|, 7 when none can be read, 5 for a
// message too short to be a reply.
uint32_t read_reply(SftpConn &sc, uint32_t id, SftpReply &reply) {
  for (;;) {
    uint32_t len = 0;
    const uint8_t *msg = sftp_get_message(sc, len);
    if (msg == nullptr) return sftp_stop_result(sc);
    if (!sftp_parse_reply(msg, len, reply)) return SSH_FX_BAD_MESSAGE;
    if (!sftp_skip_reply(id, reply.id)) return 0;
  }
}

// ask sends the request that |build| appends to sc.request under a new id
// and takes its answer into |reply|: 0, or the result that stopped it.
template <typename Build>
uint32_t ask(SftpConn &sc, SftpReply &reply, Build build) {
  const uint32_t id = sftp_new_id(sc);
  buffer_clear(sc.request);
  if (!build(id)) {
    buffer_clear(sc.request);
    sc.request.refused = false;
    // Only an over-long path refuses a request this small.
    return SSH_FX_BAD_MESSAGE;
  }
  if (!sftp_send(sc, kSftpSendWaitMs)) {
    const uint32_t stop = sftp_stop_result(sc);
    return stop != 0 ? stop : SSH_FX_FAILURE;
  }
  return read_reply(sc, id, reply);
}

// failure_of is the result of a reply other than the one asked for: a
// server's failure status passes through; anything else, a status of
// success included (it carries none of the fields asked for), is 5.
uint32_t failure_of(const SftpReply &reply) {
  uint32_t status = 0;
  if (sftp_parse_status(reply, status) && status != SSH_FX_OK) return status;
  return SSH_FX_BAD_MESSAGE;
}

// status_request is a request of |type| with |fields| answered by a status:
// the server's status, or 5 for another reply.
template <typename... Fields>
uint32_t status_request(SftpConn &sc, uint8_t type, const Fields &...fields) {
  SftpReply reply;
  if (uint32_t rc = ask(sc, reply, [&](uint32_t id) {
        return sftp_put_request(sc.request, type, id, fields...);
      })) {
    return rc;
  }
  uint32_t status = 0;
  return sftp_parse_status(reply, status) ? status : uint32_t{SSH_FX_BAD_MESSAGE};
}

// name_request answers REALPATH and READLINK with the first name of the
// reply in result_text; a name that does not fit gives |too_long|.
uint32_t name_request(SftpConn &sc, uint8_t type, std::string_view path, uint32_t too_long) {
  sc.result_text[0] = '\0';
  sc.result_length = 0;
  SftpReply reply;
  if (uint32_t rc = ask(sc, reply, [&](uint32_t id) {
        return sftp_put_request(sc.request, type, id, path);
      })) {
    return rc;
  }
  SftpNames names;
  SftpName name;
  if (!sftp_parse_name(reply, names)) return failure_of(reply);
  if (!sftp_next_name(names, name)) return SSH_FX_BAD_MESSAGE;
  if (name.filename.size() + 1 > kSftpResultText) return too_long;
  std::memcpy(sc.result_text, name.filename.data(), name.filename.size());
  sc.result_text[name.filename.size()] = '\0';
  sc.result_length = static_cast<uint32_t>(name.filename.size());
  return 0;
}

// ---- Directory listing -----------------------------------------------------

// Listing is one listing's state.
struct Listing {
  Listing(SftpConn &c, const SftpRequest &req) : sc(c), r(req) {}
  SftpConn &sc;
  const SftpRequest &r;
  uint32_t in_flight[kSftpMaxReaddirs] = {};
  uint32_t count = 0;
  bool more = true;
  bool calling = true;  // the callback has not asked to stop
  uint32_t result = 0;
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
    if (result == 0) result = code;
    more = false;
  }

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

  // read_one takes one reply; false when none can be read.
  bool read_one() {
    uint32_t len = 0;
    const uint8_t *msg = sftp_get_message(sc, len);
    SftpReply reply;
    if (msg == nullptr) {
      fail(sftp_stop_result(sc));
      return false;
    }
    if (!sftp_parse_reply(msg, len, reply)) {
      fail(SSH_FX_BAD_MESSAGE);
      return false;
    }
    sc.activity = 1;
    if (!take_id(reply.id)) {
      fail(SSH_FX_BAD_MESSAGE);
      return false;
    }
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
    return true;
  }

  uint32_t run() {
    SftpReply reply;
    SftpHandle handle;
    const uint32_t rc = ask(sc, reply, [&](uint32_t id) {
      return sftp_put_request(sc.request, SSH_FXP_OPENDIR, id, r.op_path);
    });
    if (rc != 0 || !sftp_parse_handle(reply, handle)) {
      r.dir_callback(r.op_context, nullptr);
      const uint32_t stop = sftp_stop_result(sc);
      return stop != 0 ? stop : uint32_t{SFTP_CANT_OPEN_FILE};
    }
    sc.activity = 1;
    bool readable = true;
    bool first = true;
    while (readable && sftp_stop_result(sc) == 0) {
      // The first answer comes before more are asked for: an empty
      // directory costs one READDIR.
      if (more && count < kSftpMaxReaddirs && !(first && count > 0)) {
        const uint32_t next = sftp_new_id(sc);
        buffer_clear(sc.request);
        if (!sftp_put_request(sc.request, SSH_FXP_READDIR, next, handle.view())) {
          fail(SSH_FX_FAILURE);
        } else if (!sftp_send(sc, sc.op_timeout)) {
          break;
        } else {
          in_flight[count++] = next;
        }
        continue;
      }
      if (count == 0) break;
      first = false;
      readable = read_one();
    }
    // Replies still due are read so that the next request starts clean.
    while (readable && count > 0 && sftp_stop_result(sc) == 0) readable = read_one();
    if (sftp_stop_result(sc) == 0 && readable) sftp_close_handle(sc, handle);
    r.dir_callback(r.op_context, nullptr);
    if (uint32_t stop = sftp_stop_result(sc); stop != 0) return stop;
    return result;
  }
};

uint32_t run_request(SftpConn &sc, const SftpRequest &r) {
  const char *path = r.op_path != nullptr ? r.op_path : "";
  const char *path2 = r.op_path2 != nullptr ? r.op_path2 : "";
  switch (r.op_code) {
    case kSftpOpDownload:
      return sftp_download(sc, r);
    case kSftpOpUpload:
      return sftp_upload(sc, r);
    case kSftpOpStat:
      return sftp_stat(sc, path, false, *r.op_attrs);
    case kSftpOpSetStat:
      return status_request(sc, SSH_FXP_SETSTAT, path, *r.op_attrs);
    case kSftpOpReadDir:
      return Listing{sc, r}.run();
    case kSftpOpRemove:
      return status_request(sc, SSH_FXP_REMOVE, path);
    case kSftpOpMkdir:
      return status_request(sc, SSH_FXP_MKDIR, path, *r.op_attrs);
    case kSftpOpRmdir:
      return status_request(sc, SSH_FXP_RMDIR, path);
    case kSftpOpRealPath:
      return name_request(sc, SSH_FXP_REALPATH, path, SFTP_WRONG_BUFFER_SIZE);
    case kSftpOpRename:
      return status_request(sc, SSH_FXP_RENAME, path, path2);
    case kSftpOpReadLink:
      return name_request(sc, SSH_FXP_READLINK, path, SFTP_FAILURE);
    case kSftpOpSymLink:
      if (sc.version < 3) return SFTP_OP_UNSUPPORTED;
      return status_request(sc, SSH_FXP_SYMLINK, path, path2);
    default:
      return SFTP_OP_UNSUPPORTED;
  }
}

// serve_idle handles what the server sends between requests and waits for
// the next request, the socket or the end of |wait_ms|.
void serve_idle(SftpConn &sc, NetSocket *wake, SessionQueues &queues, int32_t wait_ms) {
  SshConn &conn = *sc.conn;
  dispatch_run(conn, 1, nullptr, nullptr);
  wait_ms = session_keepalive(conn, wait_ms);
  if (!sftp_flush(sc)) return;
  // A server whose subsystem ended gets a little time to close the
  // channel, then the session ends all the same.
  wait_ms = session_grace_wait(conn, wait_ms);
  if (conn.error_code != 0) return;
  const int ready = net_wait_io(conn.socket, wake, false, wait_ms);
  if (ready & kNetReadyWake) queues_wake_seen(queues, wake);
  if ((ready & kNetReadyRead) != 0 && packet_read_socket(conn, 0) < 0)
    conn_fail(conn, SSH_CONNECTION_LOST);
}

}  // namespace

bool sftp_conn_init(SftpConn &sc, SshConn &conn) {
  sc.conn = &conn;
  conn.sftp = &sc;
  sc.block_size = kSftpBlockSize;
  return buffer_init(sc.sftp_input) && buffer_init(sc.request);
}

uint32_t sftp_new_id(SftpConn &sc) { return sc.next_id++; }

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

namespace {

// serve_until serves the connection until |ready| holds, decoding what
// arrives (and stopping after a packet that sets |*done|, when given, so
// that data it holds in place is not overwritten). It returns false when
// the connection stopped, or when |timeout_ms| passed without |ready|:
// the session is then broken with 9, since a message may have left in
// part or an answer is overdue.
template <typename Ready>
bool serve_until(SftpConn &sc, uint32_t timeout_ms, const int32_t *done, Ready ready) {
  SshConn &conn = *sc.conn;
  const uint32_t start = tick_count();
  for (;;) {
    dispatch_run(conn, 1, done, nullptr);
    if (conn.error_code != 0) return false;
    maybe_rekey(conn);
    const int32_t keepalive_wait = session_keepalive(conn, kWindowStepMs);
    if (!sftp_flush(sc)) return false;
    if (ready()) return true;
    const uint32_t waited = tick_count() - start;
    if (waited >= timeout_ms) {
      sc.stop_result = SFTP_TIMEOUT;
      conn_fail(conn, SSH_CONNECTION_LOST);
      net_shutdown(conn.socket);
      return false;
    }
    const int32_t step =
        static_cast<int32_t>(std::min<uint32_t>(timeout_ms - waited, static_cast<uint32_t>(keepalive_wait)));
    if ((net_wait_io(conn.socket, nullptr, false, step) & kNetReadyRead) != 0 &&
        packet_read_socket(conn, 0) < 0) {
      conn_fail(conn, SSH_CONNECTION_LOST);
      return false;
    }
  }
}

}  // namespace

bool sftp_wait_window(SftpConn &sc, uint32_t need, uint32_t timeout_ms) {
  return serve_until(sc, timeout_ms, nullptr, [&] { return sc.conn->remote_window >= need; });
}

bool sftp_send(SftpConn &sc, uint32_t timeout_ms) {
  SshConn &conn = *sc.conn;
  const uint8_t *at = buffer_ptr(sc.request);
  uint32_t left = buffer_len(sc.request);
  if (sc.request.refused) return false;
  while (left > 0) {
    if (!sftp_wait_window(sc, 1, timeout_ms)) return false;
    const uint32_t n = std::min({left, conn.max_packet_size, conn.remote_window});
    packet_start(conn, SSH_MSG_CHANNEL_DATA);
    buffer_put_int(conn.outgoing_packet, conn.remote_id);
    buffer_put_string(conn.outgoing_packet, at, n);
    packet_send(conn);
    conn.remote_window -= n;
    at += n;
    left -= n;
  }
  return conn.error_code == 0;
}

const uint8_t *sftp_get_message(SftpConn &sc, uint32_t &len) {
  SshConn &conn = *sc.conn;
  return_window(sc);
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
    // is looked at where it lies: a message it holds whole is used there.
    buffer_compact(sc.sftp_input, sc.block_size);
    sc.direct_read = buffer_len(sc.sftp_input) == 0 ? 1 : 0;
    sc.in_place = {};
    sc.data_arrived = 0;
    // The wait counts from the last data: a reply that comes in pieces,
    // or a transfer that moves, is never overdue.
    const bool arrived = serve_until(sc, sc.op_timeout, &sc.data_arrived, [&] { return sc.data_arrived != 0; });
    sc.direct_read = 0;
    if (!arrived) return nullptr;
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

uint32_t sftp_open(SftpConn &sc, std::string_view path, uint32_t pflags, const SftpAttrib &attrs,
                   SftpHandle &handle) {
  SftpReply reply;
  if (uint32_t rc = ask(sc, reply, [&](uint32_t id) {
        return sftp_put_open(sc.request, id, path, pflags, attrs);
      })) {
    return rc;
  }
  return sftp_parse_handle(reply, handle) ? 0 : failure_of(reply);
}

uint32_t sftp_close_handle(SftpConn &sc, const SftpHandle &handle) {
  return status_request(sc, SSH_FXP_CLOSE, handle.view());
}

uint32_t sftp_stat(SftpConn &sc, std::string_view path, bool follow, SftpAttrib &attrs) {
  attrs = SftpAttrib{};
  // A version-0 server knows LSTAT only.
  const uint8_t type = follow && sc.version != 0 ? SSH_FXP_STAT : SSH_FXP_LSTAT;
  SftpReply reply;
  if (uint32_t rc = ask(sc, reply, [&](uint32_t id) {
        return sftp_put_request(sc.request, type, id, path);
      })) {
    return rc;
  }
  return sftp_parse_attrs(reply, attrs) ? 0 : failure_of(reply);
}

uint32_t sftp_fsetstat(SftpConn &sc, const SftpHandle &handle, const SftpAttrib &attrs) {
  return status_request(sc, SSH_FXP_FSETSTAT, handle.view(), attrs);
}

uint32_t sftp_session_loop(SftpConn &sc, SftpSlot &slot, NetSocket *wake, SessionQueues &queues) {
  SshConn &conn = *sc.conn;
  if (conn.error_code == 0) open_subsystem(sc);
  // From here the exports' time-outs bound every wait: a reply may take
  // as long as they allow.
  conn.read_timeout_ms = 0;
  while (conn.error_code == 0) {
    maybe_rekey(conn);
    SftpRequest r;
    if (slot.take(r)) {
      const uint32_t result = run_request(sc, r);
      sftp_flush(sc);
      slot.finish(result);
      continue;
    }
    serve_idle(sc, wake, queues, rekeying(conn) ? kRekeyWaitMs : kIdleWaitMs);
  }
  // A request posted while the session stopped (before the subsystem
  // opened, say) is answered with the reason it stopped: 10 after a Break.
  SftpRequest untaken;
  if (slot.close(untaken)) {
    sftp_final_call(untaken);
    slot.finish(sftp_stop_result(sc));
  }
  packet_write_wait(conn);
  return conn.error_code;
}
