// Fuzz target of the SFTP client's reply handling: one listing or download
// run by sftp_session_loop, the worker's own loop, against server bytes
// held in memory. The connection carries no keys; the server's packets
// (the channel's confirmation, the subsystem's success, a VERSION, then the
// fuzzed SFTP stream cut into channel data) lie in the connection's input
// before the loop starts, and a socketpair whose far end sends nothing but
// its end takes what the client writes, so that the loop stops once the
// input is used up. Replies may come in any order, short, stale, foreign,
// cut anywhere or malformed.
//
// Input: one byte choosing the operation (bits 0-1: 0 and 3 a listing, 1 a
// whole download, 2 a download of a range; bit 2: the callback refuses
// part-way; bit 3: a stat runs beside it, posted first), one byte giving the size of the channel data pieces (0: 16
// KiB), the range's offset and length (two big-endian 32-bit words, read
// for every operation), then the SFTP stream. The client numbers its
// requests from 1.
//
// Checks: a listing hands NUL-terminated names and ends with one NULL call,
// nothing after it; a download hands data in file order, within the range,
// makes exactly one final call (0 only for a result of 0) and nothing after
// it, and its progress counts what it handed; every result is an Sftp code,
// the stat's too.
// Seeds (fuzz/corpus/fuzz_sftp_client): a small download, one with an
// out-of-order and a short reply, a range, and a listing of several
// READDIRs in flight.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Sftp/client.h"
#include "Sftp/protocol.h"
#include "Ssh/packet.h"
#include "Ssh/queues.h"
#include "Ssh/session.h"
#include "net/net.h"

namespace {

void require(bool ok) {
  if (!ok) abort();
}

// Larger inputs would let the client write more than the socketpair holds.
constexpr size_t kMaxInput = 16384;
constexpr size_t kHeader = 10;
constexpr uint32_t kServerChannel = 9;
constexpr uint32_t kServerWindow = 0x200000;
// Small blocks keep downloads of many READs within a small input.
constexpr uint32_t kServerMaxPacket = 2048;
constexpr size_t kDefaultPiece = 16384;
constexpr uint8_t kRefuseBit = 0x4;
constexpr uint8_t kBesideBit = 0x8;

void put_u32(std::string &out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
}

uint32_t get_u32(const uint8_t *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// packet frames |payload| as a packet without keys.
std::string packet(const std::string &payload) {
  size_t padding = 8 - (5 + payload.size()) % 8;
  if (padding < 4) padding += 8;
  std::string wire;
  put_u32(wire, static_cast<uint32_t>(1 + payload.size() + padding));
  wire += static_cast<char>(padding);
  wire += payload;
  wire.append(padding, '\0');
  return wire;
}

std::string channel_data(const uint8_t *data, size_t size) {
  std::string p(1, static_cast<char>(SSH_MSG_CHANNEL_DATA));
  put_u32(p, 0);
  put_u32(p, static_cast<uint32_t>(size));
  p.append(reinterpret_cast<const char *>(data), size);
  return packet(p);
}

// server_bytes is what the server says: the channel set-up, the VERSION
// and the stream in pieces.
std::string server_bytes(const uint8_t *stream, size_t size, size_t piece) {
  std::string confirm(1, static_cast<char>(SSH_MSG_CHANNEL_OPEN_CONFIRMATION));
  put_u32(confirm, 0);
  put_u32(confirm, kServerChannel);
  put_u32(confirm, kServerWindow);
  put_u32(confirm, kServerMaxPacket);
  std::string success(1, static_cast<char>(SSH_MSG_CHANNEL_SUCCESS));
  put_u32(success, 0);
  std::string version;
  put_u32(version, 5);
  version += static_cast<char>(SSH_FXP_VERSION);
  put_u32(version, 3);
  std::string out = packet(confirm) + packet(success) +
                    channel_data(reinterpret_cast<const uint8_t *>(version.data()), version.size());
  for (size_t at = 0; at < size; at += piece) out += channel_data(stream + at, std::min(piece, size - at));
  return out;
}

struct Seen {
  bool refuse = false;
  uint64_t next = 0;       // where the next data must start
  uint64_t limit = 0;      // the range's end
  uint64_t handed = 0;     // bytes taken
  int calls = 0;
  int finals = 0;
  int32_t final_status = 1;
};

int32_t BRISKLINK_CALL on_data(void *context, const void *data, int32_t length, uint32_t offset_low,
                               uint32_t offset_high) {
  auto &s = *static_cast<Seen *>(context);
  require(s.finals == 0);
  if (length <= 0) {
    ++s.finals;
    s.final_status = length;
    return 0;
  }
  require(data != nullptr);
  const uint64_t offset = uint64_t{offset_high} << 32 | offset_low;
  require(offset == s.next && offset + static_cast<uint64_t>(length) <= s.limit);
  if (s.refuse && ++s.calls == 2) return length - 1;
  s.next += static_cast<uint64_t>(length);
  s.handed += static_cast<uint64_t>(length);
  return length;
}

int32_t BRISKLINK_CALL on_name(void *context, const SftpDirEntry *entry) {
  auto &s = *static_cast<Seen *>(context);
  require(s.finals == 0);
  if (entry == nullptr) {
    ++s.finals;
    return 0;
  }
  require(entry->filename != nullptr && entry->longname != nullptr);
  require(std::strlen(entry->filename) < kSftpMaxMessage && std::strlen(entry->longname) < kSftpMaxMessage);
  return s.refuse && ++s.calls == 2 ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kHeader || size > kMaxInput) return 0;
  const uint8_t op = data[0] & 0x3;
  const size_t piece = data[1] == 0 ? kDefaultPiece : data[1];
  const uint32_t range_offset = get_u32(data + 2);
  const uint32_t range_length = get_u32(data + 6);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  shutdown(fds[1], SHUT_WR);  // the client reads the end once the input is used up

  NetSocket socket;
  socket.handle = fds[0];
  socket.kind = kNetKindStream;
  SessionQueues queues;
  SshConn conn;
  SftpConn sc;
  SftpSlot slot;
  conn.socket = &socket;
  conn.queues = &queues;
  packet_set_connection(conn);
  require(sftp_conn_init(sc, conn));
  sc.op_timeout = 1000;
  sc.pacing = false;
  const std::string in = server_bytes(data + kHeader, size - kHeader, piece);
  require(buffer_append(conn.input, in.data(), static_cast<uint32_t>(in.size())));

  Seen seen;
  seen.refuse = (data[0] & kRefuseBit) != 0;
  SftpAttrib attrs{};
  SftpRequest r;
  r.op_context = &seen;
  if (op == 1 || op == 2) {
    r.op_code = kSftpOpDownload;
    r.op_path = "/f";
    r.write_callback = on_data;
    r.op_attrs = &attrs;
    if (op == 2) {
      r.op_offset = range_offset;
      r.op_size = range_length;
    }
    seen.next = op == 2 ? range_offset : 0;
    seen.limit = op == 2 ? uint64_t{range_offset} + range_length : UINT64_MAX;
  } else {
    r.op_code = kSftpOpReadDir;
    r.op_path = "/d";
    r.dir_callback = on_name;
  }
  SftpAttrib stat_attrs{};
  SftpCall beside;
  beside.request.op_code = kSftpOpStat;
  beside.request.op_path = "/s";
  beside.request.op_attrs = &stat_attrs;
  if ((data[0] & kBesideBit) != 0) require(slot.post(beside));
  SftpCall call;
  call.request = r;
  require(slot.post(call));
  require(sftp_session_loop(sc, slot, nullptr, queues) != 0);
  if ((data[0] & kBesideBit) != 0) require(slot.wait(beside, 0) && beside.result <= SFTP_CANT_LOGIN);

  require(slot.wait(call, 0));
  const uint32_t result = call.result;
  require(result <= SFTP_CANT_LOGIN);
  require(seen.finals == 1);
  if (r.op_code == kSftpOpDownload) {
    require((seen.final_status == 0) == (result == SFTP_OK));
    require(static_cast<uint64_t>(sc.done_bytes.load()) == seen.handed);
  }

  packet_close(conn);
  close(fds[0]);
  close(fds[1]);
  return 0;
}
