// transfer.cpp: the two bulk transfers, each with several requests in
// flight: uploads send WRITEs whose data the caller's callback places
// straight into the outgoing packet, downloads send READs and hand the
// data to the caller's callback in file order.
#include <algorithm>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "Sftp/client.h"
#include "Ssh/packet.h"
#include "Ssh/session.h"
#include "net/net.h"
#include "net/thread.h"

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
// failure, and draining what is still in flight after one.
struct Transfer {
  explicit Transfer(SftpConn &c) : sc(c) {}
  SftpConn &sc;
  SftpHandle handle;
  uint32_t result = 0;
  bool failed = false;

  void fail(uint32_t code) {
    if (!failed) result = code != 0 ? code : uint32_t{SFTP_FAILURE};
    failed = true;
  }

  // next_reply takes the next reply, or fails the transfer.
  bool next_reply(SftpReply &reply) {
    uint32_t len = 0;
    const uint8_t *msg = sftp_get_message(sc, len);
    if (msg == nullptr) {
      fail(sftp_stop_result(sc));
      return false;
    }
    if (!sftp_parse_reply(msg, len, reply)) {
      fail(SFTP_BAD_MESSAGE);
      return false;
    }
    sc.activity = 1;
    return true;
  }

  // drain reads the replies of |count| requests left in flight after a
  // failure, so that the next request starts clean; after a lost
  // connection or a broken stream there is nothing to read.
  void drain(size_t count) {
    if (sftp_stop_result(sc) != 0 || result == SFTP_BAD_MESSAGE) return;
    for (; count > 0 && sftp_stop_result(sc) == 0; --count) {
      uint32_t len = 0;
      const uint8_t *msg = sftp_get_message(sc, len);
      if (msg == nullptr || len < 9) return;
    }
  }

  // finish closes the handle and settles the result: the close's status
  // counts when nothing failed before.
  uint32_t finish() {
    if (sftp_stop_result(sc) == 0) {
      const uint32_t closed = sftp_close_handle(sc, handle);
      if (!failed) result = closed;
    }
    if (uint32_t stop = sftp_stop_result(sc); stop != 0) return stop;
    return result;
  }
};

// ---- Upload -----------------------------------------------------------------

struct Write {
  uint32_t id;
  uint32_t len;
};

struct Upload : Transfer {
  const SftpRequest &r;
  std::vector<Write> flight;
  uint64_t position = 0;
  uint64_t end = 0;
  bool sized = false;
  bool reading = true;

  Upload(SftpConn &c, const SftpRequest &req) : Transfer(c), r(req) {}

  // chunk_limit is the longest data a WRITE may carry so that the whole
  // message fits one channel data message of the server's maximum size.
  uint32_t chunk_limit(uint32_t fields) const {
    const uint32_t max_packet = sc.conn->max_packet_size;
    if (max_packet <= fields) return 0;
    uint32_t limit = std::min(sc.block_size, max_packet - fields);
    if (limit < sc.block_size && limit >= kChunkUnit) limit -= limit % kChunkUnit;
    return limit;
  }

  // send_write sends the next chunk; false when reading has stopped.
  bool send_write() {
    SshConn &conn = *sc.conn;
    const uint32_t fields = kWriteFields + handle.len;
    uint32_t want = chunk_limit(fields);
    if (want == 0) {
      fail(SFTP_FAILURE);
      return false;
    }
    if (sized) want = static_cast<uint32_t>(std::min<uint64_t>(want, end - position));
    if (!sftp_wait_window(sc, fields + std::min(want, kMinChunk), sc.op_timeout)) {
      fail(sftp_stop_result(sc));
      return false;
    }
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
    if (got == 0) return false;
    const auto n = static_cast<uint32_t>(got);
    const uint32_t id = sftp_new_id(sc);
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
    flight.push_back({id, n});
    position += n;
    if (!sized) sc.total_bytes += n;
    if (!sftp_flush(sc)) {
      fail(sftp_stop_result(sc));
      return false;
    }
    if (sc.pacing.load()) sleep_ms(n < kPaceShortBelow ? kPaceShortMs : std::min(kPaceMaxMs, n / 1024));
    return !sized || position < end;
  }

  void read_reply() {
    SftpReply reply;
    if (!next_reply(reply)) return;
    auto it = std::find_if(flight.begin(), flight.end(), [&](const Write &w) { return w.id == reply.id; });
    uint32_t status = 0;
    if (it == flight.end() || !sftp_parse_status(reply, status)) return fail(SFTP_BAD_MESSAGE);
    const uint32_t len = it->len;
    flight.erase(it);
    if (status != SSH_FX_OK) return fail(status);
    sc.done_bytes += len;
  }

  uint32_t run() {
    sc.done_bytes = 0;
    sc.total_bytes = 0;
    // The OPEN carries the permissions only. Times (and owner) come in an
    // FSETSTAT once every byte is written: a file that failed half-way
    // must not look like the source to a later resume or a sync by size
    // and time. Its size is never sent, for the same reason: the server
    // would pad a short file with zeros.
    SftpAttrib open_attrs{};
    open_attrs.flags = SSH_FILEXFER_ATTR_PERMISSIONS;
    open_attrs.permissions = kDefaultFileMode;
    SftpAttrib done_attrs{};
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
    const uint64_t offset = r.op_offset > 0 ? static_cast<uint64_t>(r.op_offset) : 0;
    sized = r.op_size >= 0;
    end = sized ? offset + static_cast<uint64_t>(r.op_size) : 0;
    void *final_attrs = r.op_attrs != nullptr ? static_cast<void *>(r.op_attrs) : &open_attrs;

    const uint32_t pflags =
        SSH_FXF_WRITE | SSH_FXF_CREAT | (offset == 0 ? SSH_FXF_TRUNC : 0);
    if (sftp_open(sc, r.op_path, pflags, open_attrs, handle) != 0) {
      r.read_callback(r.op_context, final_attrs, -1, 0, 0);
      const uint32_t stop = sftp_stop_result(sc);
      return stop != 0 ? stop : uint32_t{SFTP_CANT_CREATE_FILE};
    }
    sc.total_bytes = sized ? static_cast<int64_t>(end - offset) : 0;
    sc.activity = 1;
    position = offset;
    reading = !sized || position < end;
    const size_t limit = flight_limit(sc);
    bool first = true;
    while (!failed && (reading || !flight.empty())) {
      if (sftp_stop_result(sc) != 0) {
        fail(sftp_stop_result(sc));
        break;
      }
      // The first WRITE is answered before more follow: a refusal costs
      // one request.
      if (reading && flight.size() < limit && !(first && !flight.empty())) {
        reading = send_write();
        continue;
      }
      first = false;
      read_reply();
    }
    drain(flight.size());
    if (r.op_attrs != nullptr && !failed && sftp_stop_result(sc) == 0) sftp_fsetstat(sc, handle, done_attrs);
    const uint32_t rc = finish();
    r.read_callback(r.op_context, final_attrs, rc == 0 ? 0 : -1, 0, 0);
    return rc;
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
  const SftpRequest &r;
  std::vector<Read> flight;
  std::map<uint64_t, Held> held;
  uint64_t next = 0;    // position of the next READ
  uint64_t expect = 0;  // position of the next byte for the callback
  uint64_t end = 0;
  bool sized = true;

  Download(SftpConn &c, const SftpRequest &req) : Transfer(c), r(req) {}

  void send_read(uint32_t block) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(block, end - next));
    const uint32_t id = sftp_new_id(sc);
    buffer_clear(sc.request);
    if (!sftp_put_read(sc.request, id, handle.view(), next, n)) return fail(SFTP_FAILURE);
    if (!sftp_send(sc, sc.op_timeout) || !sftp_flush(sc)) return fail(sftp_stop_result(sc));
    flight.push_back({id, next, n, false});
    next += n;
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
    sc.done_bytes += len;
    if (!sized) sc.total_bytes += len;
    if (len < asked) restart();
  }

  void read_reply() {
    SftpReply reply;
    if (!next_reply(reply)) return;
    auto it = std::find_if(flight.begin(), flight.end(), [&](const Read &q) { return q.id == reply.id; });
    if (it == flight.end()) return fail(SFTP_BAD_MESSAGE);
    const Read q = *it;
    flight.erase(it);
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

  uint32_t run() {
    sc.done_bytes = 0;
    sc.total_bytes = 0;
    SftpAttrib own{};
    SftpAttrib &attrs = r.op_attrs != nullptr ? *r.op_attrs : own;
    if (uint32_t rc = sftp_stat(sc, r.op_path, true, attrs); rc != 0) {
      r.write_callback(r.op_context, nullptr, -1, 0, 0);
      return rc;
    }
    // The range: a file without a size is read until its end.
    const uint64_t offset = r.op_offset > 0 ? static_cast<uint64_t>(r.op_offset) : 0;
    sized = (attrs.flags & SSH_FILEXFER_ATTR_SIZE) != 0 || r.op_size >= 0;
    uint64_t length = r.op_size >= 0 ? static_cast<uint64_t>(r.op_size) : UINT64_MAX - offset;
    if (attrs.flags & SSH_FILEXFER_ATTR_SIZE) {
      // A file now shorter than the part already fetched has changed: going
      // on would leave the caller a file longer than the remote one.
      if (offset > attrs.size) {
        r.write_callback(r.op_context, &attrs, -1, 0, 0);
        return SFTP_EOF;
      }
      length = std::min(length, attrs.size - offset);
    }
    end = offset + length;
    sc.total_bytes = sized ? static_cast<int64_t>(length) : 0;
    sc.activity = 1;

    SftpAttrib none{};
    if (sftp_open(sc, r.op_path, SSH_FXF_READ, none, handle) != 0) {
      r.write_callback(r.op_context, &attrs, -1, 0, 0);
      const uint32_t stop = sftp_stop_result(sc);
      return stop != 0 ? stop : uint32_t{SFTP_CANT_CREATE_FILE};
    }
    uint32_t block = sc.block_size;
    if ((block & 0xFF) > 0xE0) block -= 32;
    next = expect = offset;
    const size_t limit = flight_limit(sc);
    bool first = true;
    while (!failed) {
      if (sftp_stop_result(sc) != 0) {
        fail(sftp_stop_result(sc));
        break;
      }
      // The first READ is answered before the pipeline fills.
      if (next < end && flight.size() < limit && !(first && !flight.empty())) {
        send_read(block);
        continue;
      }
      if (flight.empty()) break;
      first = false;
      read_reply();
    }
    drain(flight.size());
    const uint32_t rc = finish();
    r.write_callback(r.op_context, &attrs, rc == 0 ? 0 : -1, 0, 0);
    return rc;
  }
};

}  // namespace

uint32_t sftp_upload(SftpConn &sc, const SftpRequest &r) { return Upload(sc, r).run(); }

uint32_t sftp_download(SftpConn &sc, const SftpRequest &r) { return Download(sc, r).run(); }
