// transfer.cpp: the two bulk transfers, each an operation of the worker
// with several requests in flight: uploads send WRITEs whose data the
// caller's callback places straight into the outgoing packet, downloads
// send READs and hand the data to the caller's callback in file order.
// Each goes through its steps (STAT for a download, OPEN, the data,
// FSETSTAT for an upload with attributes, CLOSE) as their replies come.
#include <algorithm>
#include <ctime>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "Sftp/client.h"
#include "Ssh/packet.h"
#include "Ssh/session.h"
#include "net/net.h"

namespace {

// Never more requests in flight than this, whatever max_requests says.
constexpr uint32_t kFlightLimit = 31;
constexpr uint32_t kDefaultFileMode = 0664;
// A WRITE's fields before its data, handle excluded: length word, type, id,
// handle length, offset, data length.
constexpr uint32_t kWriteFields = 4 + 1 + 4 + 4 + 8 + 4;
// Chunks cut to fit a window or a small maximum packet stay multiples of
// this, kind to the server's disk.
constexpr uint32_t kChunkUnit = 512;
// The smallest window worth a WRITE.
constexpr uint32_t kMinChunk = 1024;
// Upload pacing: a pause after each WRITE, longer for longer ones.
constexpr uint32_t kPaceShortMs = 3;
constexpr uint32_t kPaceShortBelow = 4096;
constexpr uint32_t kPaceMaxMs = 25;

uint32_t low_half(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t high_half(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

uint32_t flight_limit(const SftpConn &sc) { return std::clamp<uint32_t>(sc.max_requests, 1, kFlightLimit); }

// Transfer is what both directions share: the open handle, the first
// failure, and the close that ends them.
struct Transfer : SftpOp {
  using SftpOp::SftpOp;
  SftpHandle handle;
  uint32_t failure = 0;
  bool failed = false;

  void fail(uint32_t code) {
    if (!failed) failure = code != 0 ? code : uint32_t{SFTP_FAILURE};
    failed = true;
  }

  // final_call is the callback's final call.
  virtual void final_call(bool ok) = 0;
  void stop() override { final_call(false); }
  // over makes the final call and ends the transfer with |rc|.
  void over(uint32_t rc) {
    final_call(rc == 0);
    settle(rc);
  }

  // ask_close sends the CLOSE; closed takes its status, which counts when
  // nothing failed before. Replies still due for the data are dropped.
  bool ask_close() {
    const SftpSend s =
        ask([&](uint32_t id) { return sftp_put_request(sc.request, SSH_FXP_CLOSE, id, handle.view()); });
    if (s == SftpSend::kRefused) closed(SSH_FX_BAD_MESSAGE);
    return s == SftpSend::kSent;
  }
  void closed(uint32_t status) {
    if (!failed) failure = status;
    over(failure);
  }
  void closed(const SftpReply &reply) {
    uint32_t status = 0;
    closed(sftp_parse_status(reply, status) ? status : uint32_t{SSH_FX_BAD_MESSAGE});
  }

  void add_done(uint32_t n) {
    if (progress()) sc.done_bytes += n;
  }
  void add_total(uint32_t n) {
    if (progress()) sc.total_bytes += n;
  }
  void set_total(int64_t n) {
    if (progress()) sc.total_bytes = n;
  }
};

enum class Phase { kStat, kOpen, kMove, kSetStat, kClose };

// ---- Upload -----------------------------------------------------------------

struct Write {
  uint32_t id;
  uint32_t len;
};

struct Upload : Transfer {
  Phase phase = Phase::kOpen;
  std::vector<Write> flight;
  SftpAttrib open_attrs{};
  SftpAttrib done_attrs{};
  void *final_attrs = nullptr;
  uint64_t offset = 0;
  uint64_t position = 0;
  uint64_t end = 0;
  bool sized = false;
  bool reading = true;
  bool first = true;  // no WRITE answered yet

  Upload(SftpConn &c, SftpCall &call) : Transfer(c, call) {
    take_progress();
    // The OPEN carries the permissions only. Times (and owner) come in an
    // FSETSTAT once every byte is written: a file that failed half-way
    // must not look like the source to a later resume or a sync by size
    // and time. Its size is never sent, for the same reason: the server
    // would pad a short file with zeros.
    open_attrs.flags = SSH_FILEXFER_ATTR_PERMISSIONS;
    open_attrs.permissions = kDefaultFileMode;
    if (r.op_attrs != nullptr) {
      const SftpAttrib &a = *r.op_attrs;
      if (a.flags & SSH_FILEXFER_ATTR_PERMISSIONS) open_attrs.permissions = a.permissions;
      done_attrs = a;
      done_attrs.flags = (a.flags & SSH_FILEXFER_ATTR_UIDGID) | SSH_FILEXFER_ATTR_PERMISSIONS |
                         SSH_FILEXFER_ATTR_ACMODTIME;
      done_attrs.permissions = open_attrs.permissions;
      if ((a.flags & SSH_FILEXFER_ATTR_ACMODTIME) == 0)
        done_attrs.atime = done_attrs.mtime = static_cast<uint32_t>(std::time(nullptr));
    }
    offset = r.op_offset > 0 ? static_cast<uint64_t>(r.op_offset) : 0;
    sized = r.op_size >= 0;
    end = sized ? offset + static_cast<uint64_t>(r.op_size) : 0;
    final_attrs = r.op_attrs != nullptr ? static_cast<void *>(r.op_attrs) : &open_attrs;
  }

  void final_call(bool ok) override { r.read_callback(r.op_context, final_attrs, ok ? 0 : -1, 0, 0); }

  // chunk_limit is the longest data a WRITE may carry so that the whole
  // message fits one channel data message of the server's maximum size.
  uint32_t chunk_limit(uint32_t fields) const {
    const uint32_t max_packet = sc.conn->max_packet_size;
    if (max_packet <= fields) return 0;
    uint32_t limit = std::min(sc.block_size, max_packet - fields);
    if (limit < sc.block_size && limit >= kChunkUnit) limit -= limit % kChunkUnit;
    return limit;
  }

  // send_write sends the next chunk when the window has room for it.
  bool send_write() {
    SshConn &conn = *sc.conn;
    const uint32_t fields = kWriteFields + handle.len;
    uint32_t want = chunk_limit(fields);
    if (want == 0) {
      fail(SFTP_FAILURE);
      return false;
    }
    if (sized) want = static_cast<uint32_t>(std::min<uint64_t>(want, end - position));
    if (!may_send() || !window_ready(fields + std::min(want, kMinChunk))) return false;
    uint32_t chunk = std::min(want, conn.remote_window - fields);
    if (chunk < want && chunk >= kChunkUnit) chunk -= chunk % kChunkUnit;

    // The callback writes straight into the packet, where the data goes.
    uint8_t *at = packet_reserve_payload(conn, kChannelDataHeaderLen + fields + chunk);
    if (at == nullptr) {
      fail(SFTP_FAILURE);
      return false;
    }
    uint8_t *data = at + kChannelDataHeaderLen + fields;
    const int32_t got = r.read_callback(r.op_context, data, static_cast<int32_t>(chunk),
                                        low_half(position), high_half(position));
    if (got < 0 || static_cast<uint32_t>(got) > chunk) {
      fail(SFTP_PERMISSION_DENIED);
      return false;
    }
    if (got == 0) {
      // A source that ends before the size it promised must not pass for
      // a whole copy.
      if (sized) fail(SFTP_EOF);
      reading = false;
      return false;
    }
    const auto n = static_cast<uint32_t>(got);
    const uint32_t id = sc.next_id;
    Buffer &b = conn.outgoing_packet;
    packet_start(conn, SSH_MSG_CHANNEL_DATA);
    buffer_put_int(b, static_cast<uint32_t>(conn.remote_id));
    buffer_put_int(b, fields + n);
    buffer_put_int(b, fields - 4 + n);
    buffer_put_char(b, SSH_FXP_WRITE);
    buffer_put_int(b, id);
    buffer_put_string(b, handle.bytes, handle.len);
    buffer_put_int(b, high_half(position));
    buffer_put_int(b, low_half(position));
    buffer_put_int(b, n);
    // The reservation already holds the bytes; appending commits them.
    if (buffer_append_space(b, n) != data) {
      fail(SFTP_FAILURE);
      return false;
    }
    packet_send(conn);
    conn.remote_window -= fields + n;
    sent(id);
    flight.push_back({id, n});
    position += n;
    if (!sized) add_total(n);
    reading = !sized || position < end;
    // The pause keeps a slow server's disk from falling behind; the other
    // operations go on meanwhile.
    if (sc.pacing.load())
      not_before = (tick_count() + (n < kPaceShortBelow ? kPaceShortMs : std::min(kPaceMaxMs, n / 1024))) | 1;
    return true;
  }

  // check_move_end goes on to the attributes or the close once every WRITE
  // was answered, or at once after a failure.
  void check_move_end() {
    if (phase != Phase::kMove || (!failed && (reading || !flight.empty()))) return;
    phase = r.op_attrs != nullptr && !failed ? Phase::kSetStat : Phase::kClose;
  }

  bool pump() override {
    SftpSend s = SftpSend::kLater;
    switch (phase) {
      case Phase::kOpen: {
        // Only an upload without an offset starts the file afresh; one
        // given 0 writes over the file's start and keeps the rest.
        const uint32_t pflags = SSH_FXF_WRITE | SSH_FXF_CREAT | (r.op_offset < 0 ? SSH_FXF_TRUNC : 0);
        s = ask([&](uint32_t id) { return sftp_put_open(sc.request, id, r.op_path, pflags, open_attrs); });
        if (s == SftpSend::kRefused) over(SFTP_CANT_CREATE_FILE);
        break;
      }
      case Phase::kMove: {
        // The first WRITE is answered before more follow: a refusal costs
        // one request.
        bool sent_one = false;
        if (reading && flight.size() < flight_limit(sc) && !(first && !flight.empty())) sent_one = send_write();
        check_move_end();
        return sent_one;
      }
      case Phase::kSetStat:
        s = ask([&](uint32_t id) {
          return sftp_put_request(sc.request, SSH_FXP_FSETSTAT, id, handle.view(), done_attrs);
        });
        if (s == SftpSend::kRefused) phase = Phase::kClose;
        break;
      case Phase::kStat:
      case Phase::kClose:
        return ask_close();
    }
    return s == SftpSend::kSent;
  }

  void on_reply(const SftpReply &reply) override {
    if (step_reply(reply)) {
      switch (phase) {
        case Phase::kOpen:
          if (!sftp_parse_handle(reply, handle)) return over(SFTP_CANT_CREATE_FILE);
          set_total(sized ? static_cast<int64_t>(end - offset) : 0);
          position = offset;
          reading = !sized || position < end;
          phase = Phase::kMove;
          return check_move_end();
        case Phase::kSetStat:
          phase = Phase::kClose;
          return;
        default:
          return closed(reply);
      }
    }
    auto it = std::find_if(flight.begin(), flight.end(), [&](const Write &w) { return w.id == reply.id; });
    if (it == flight.end()) return;
    first = false;
    const uint32_t len = it->len;
    flight.erase(it);
    uint32_t status = 0;
    if (!sftp_parse_status(reply, status)) {
      fail(SFTP_BAD_MESSAGE);
    } else if (status != SSH_FX_OK) {
      fail(status);
    } else {
      add_done(len);
    }
    check_move_end();
  }
};

// ---- Download ---------------------------------------------------------------

struct Read {
  uint32_t id;
  uint64_t position;
  uint32_t len;
  bool stale;  // its data is no longer wanted (a short reply came before)
};

// Held is data that came before the data in front of it.
struct Held {
  std::string data;
  uint32_t asked;
};

struct Download : Transfer {
  Phase phase = Phase::kStat;
  std::vector<Read> flight;
  std::map<uint64_t, Held> held;
  SftpAttrib own{};
  SftpAttrib &attrs;
  uint64_t next = 0;    // position of the next READ
  uint64_t expect = 0;  // position of the next byte for the callback
  uint64_t end = 0;
  uint32_t block = 0;
  bool sized = true;
  bool first = true;  // no READ answered yet

  Download(SftpConn &c, SftpCall &call) : Transfer(c, call), attrs(r.op_attrs != nullptr ? *r.op_attrs : own) {
    take_progress();
  }

  // Until the STAT was answered there is no attribute record to hand.
  void final_call(bool ok) override {
    r.write_callback(r.op_context, phase == Phase::kStat ? nullptr : &attrs, ok ? 0 : -1, 0, 0);
  }

  bool send_read() {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(block, end - next));
    uint32_t id = 0;
    const SftpSend s = send(id, [&](uint32_t at) { return sftp_put_read(sc.request, at, handle.view(), next, n); });
    if (s == SftpSend::kRefused) fail(SFTP_FAILURE);
    if (s != SftpSend::kSent) return false;
    flight.push_back({id, next, n, false});
    next += n;
    return true;
  }

  // restart gives up the requests in flight after a short reply and asks
  // again from the first byte not delivered.
  void restart() {
    for (Read &q : flight) q.stale = true;
    held.clear();
    next = expect;
  }

  // deliver hands data at |expect| to the callback.
  void deliver(const char *data, uint32_t len, uint32_t asked) {
    if (len == 0) {
      // No byte where bytes were asked for: the file ends here.
      end = std::min(end, expect);
      return;
    }
    const int32_t taken = r.write_callback(r.op_context, data, static_cast<int32_t>(len),
                                           low_half(expect), high_half(expect));
    if (taken != static_cast<int32_t>(len)) return fail(SFTP_WRITE_ERROR);
    expect += len;
    add_done(len);
    if (!sized) add_total(len);
    if (len < asked) restart();
  }

  void take_data(const SftpReply &reply, const Read &q) {
    uint32_t status = 0;
    std::string_view data;
    if (sftp_parse_status(reply, status)) {
      if (q.stale) return;
      if (status != SSH_FX_EOF) return fail(status);
      end = std::min(end, q.position);
      return;
    }
    if (!sftp_parse_data(reply, q.len, data)) return fail(SFTP_BAD_MESSAGE);
    if (q.stale || q.position >= end) return;
    if (q.position != expect) {
      held[q.position] = Held{std::string(data), q.len};
      return;
    }
    deliver(data.data(), static_cast<uint32_t>(data.size()), q.len);
    while (!failed && !held.empty() && held.begin()->first == expect) {
      Held h = std::move(held.begin()->second);
      held.erase(held.begin());
      deliver(h.data.data(), static_cast<uint32_t>(h.data.size()), h.asked);
    }
  }

  void check_move_end() {
    if (phase == Phase::kMove && (failed || (flight.empty() && next >= end))) phase = Phase::kClose;
  }

  // stated takes the attributes and settles the range: a file without a
  // size is read until its end.
  void stated(const SftpReply &reply) {
    attrs = SftpAttrib{};
    if (!sftp_parse_attrs(reply, attrs)) {
      const uint32_t rc = sftp_failure_of(reply);
      attrs = SftpAttrib{};
      return over(rc);
    }
    phase = Phase::kOpen;
    const uint64_t offset = r.op_offset > 0 ? static_cast<uint64_t>(r.op_offset) : 0;
    sized = (attrs.flags & SSH_FILEXFER_ATTR_SIZE) != 0 || r.op_size >= 0;
    uint64_t length = r.op_size >= 0 ? static_cast<uint64_t>(r.op_size) : UINT64_MAX - offset;
    if (attrs.flags & SSH_FILEXFER_ATTR_SIZE) {
      // A file now shorter than the part already fetched has changed: going
      // on would leave the caller a file longer than the remote one.
      if (offset > attrs.size) return over(SFTP_EOF);
      length = std::min(length, attrs.size - offset);
    }
    end = offset + length;
    next = expect = offset;
    set_total(sized ? static_cast<int64_t>(length) : 0);
  }

  bool pump() override {
    SftpSend s = SftpSend::kLater;
    switch (phase) {
      case Phase::kStat: {
        // A version-0 server knows LSTAT only.
        const uint8_t type = sc.version != 0 ? SSH_FXP_STAT : SSH_FXP_LSTAT;
        s = ask([&](uint32_t id) { return sftp_put_request(sc.request, type, id, r.op_path); });
        if (s == SftpSend::kRefused) over(SSH_FX_BAD_MESSAGE);
        break;
      }
      case Phase::kOpen: {
        const SftpAttrib none{};
        s = ask([&](uint32_t id) { return sftp_put_open(sc.request, id, r.op_path, SSH_FXF_READ, none); });
        if (s == SftpSend::kRefused) over(SFTP_CANT_CREATE_FILE);
        break;
      }
      case Phase::kMove: {
        // The first READ is answered before the pipeline fills.
        bool sent_one = false;
        if (next < end && flight.size() < flight_limit(sc) && !(first && !flight.empty())) sent_one = send_read();
        check_move_end();
        return sent_one;
      }
      case Phase::kSetStat:
      case Phase::kClose:
        return ask_close();
    }
    return s == SftpSend::kSent;
  }

  void on_reply(const SftpReply &reply) override {
    if (step_reply(reply)) {
      switch (phase) {
        case Phase::kStat:
          return stated(reply);
        case Phase::kOpen:
          if (!sftp_parse_handle(reply, handle)) return over(SFTP_CANT_CREATE_FILE);
          block = sc.block_size;
          if ((block & 0xFF) > 0xE0) block -= 32;
          phase = Phase::kMove;
          return check_move_end();
        default:
          return closed(reply);
      }
    }
    auto it = std::find_if(flight.begin(), flight.end(), [&](const Read &q) { return q.id == reply.id; });
    if (it == flight.end()) return;
    first = false;
    const Read q = *it;
    flight.erase(it);
    if (!failed) take_data(reply, q);
    check_move_end();
  }
};

}  // namespace

SftpOp *sftp_new_upload(SftpConn &sc, SftpCall &call) { return new (std::nothrow) Upload(sc, call); }

SftpOp *sftp_new_download(SftpConn &sc, SftpCall &call) { return new (std::nothrow) Download(sc, call); }
