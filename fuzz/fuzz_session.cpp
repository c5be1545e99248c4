// Fuzz target of the shell session's channel handlers: server messages run
// through ssh_session_loop, the dispatcher an Ssh handle's worker runs,
// with plain packets (no keys) on one end of a socketpair whose server end
// has nothing more to say once the input is used up.
//
// Input: one byte of flags (bit 0: the harness plays the channel's set-up
// first, with the next twelve bytes as the server's channel number, window
// and maximum packet; bit 1: the host has queued bytes to send; bit 2:
// stderr is kept apart, else merged when bit 3 is set; bit 4: a command on
// pipes instead of the shell on a terminal; bit 5: the host has sent its
// end of file), then messages, each a two-byte length and the payload from
// its type byte on. Checks that the loop ends with a code, that no more
// reaches the host than the window we granted (both streams together) and
// nothing before the open was confirmed, that our window never grows past
// what we offered, that every channel message we sent names the server's
// channel, and that we sent at most one EOF and no data after it. Seeds (fuzz/corpus/fuzz_session):
// data, extended data, window adjustments, EOF and CLOSE, exit-status and
// exit-signal, requests and refusals, with and without the set-up.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Ssh/buffer.h"
#include "Ssh/conn.h"
#include "Ssh/packet.h"
#include "Ssh/queues.h"
#include "Ssh/session.h"
#include "net/net.h"

namespace {

constexpr uint8_t kPlaySetup = 1;
constexpr uint8_t kHostWrites = 2;
constexpr uint8_t kStderrApart = 4;
constexpr uint8_t kStderrMerged = 8;
constexpr uint8_t kExecOnPipes = 16;
constexpr uint8_t kHostShut = 32;
constexpr size_t kSetupBytes = 12;
// Few enough that what the client sends in reply, even a byte a packet,
// fits the socket's buffer: nobody reads the other end meanwhile.
constexpr uint32_t kHostBytes = 2000;

void require(bool ok) {
  if (!ok) abort();
}

uint32_t be32_at(const uint8_t *p) { return get_be32(p); }

std::string be32(uint32_t v) {
  uint8_t b[4];
  put_be32(b, v);
  return std::string(reinterpret_cast<char *>(b), 4);
}

// frame wraps a payload as a plain packet.
void frame(std::string &wire, const std::string &payload) {
  size_t padding = 8 - (5 + payload.size()) % 8;
  if (padding < 4) padding += 8;
  wire += be32(static_cast<uint32_t>(1 + payload.size() + padding));
  wire += static_cast<char>(padding);
  wire += payload;
  wire.append(padding, '\0');
}

// check_sent parses what the client wrote and requires its channel
// messages to name |remote_id|.
void check_sent(const std::string &sent, uint32_t remote_id, bool confirmed) {
  bool eof = false;
  for (size_t at = 0; at + 5 <= sent.size();) {
    const auto *p = reinterpret_cast<const uint8_t *>(sent.data() + at);
    const uint32_t len = be32_at(p);
    require(len >= 2 && at + 4 + len <= sent.size());
    const uint8_t padding = p[4];
    require(padding + 1u < len);
    const uint8_t type = p[5];
    if (type >= SSH_MSG_CHANNEL_WINDOW_ADJUST && type <= SSH_MSG_CHANNEL_FAILURE) {
      require(confirmed && len - 1 - padding >= 5);
      require(be32_at(p + 6) == remote_id);
      require(!eof || type != SSH_MSG_CHANNEL_DATA);
      if (type == SSH_MSG_CHANNEL_EOF) {
        require(!eof);
        eof = true;
      }
    }
    at += 4 + len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  ++data;
  --size;

  std::string wire;
  if (flags & kPlaySetup) {
    if (size < kSetupBytes) return 0;
    frame(wire, std::string(1, char(SSH_MSG_CHANNEL_OPEN_CONFIRMATION)) + be32(kSessionOwnChannel) +
                    std::string(reinterpret_cast<const char *>(data), kSetupBytes));
    const int replies = (flags & kExecOnPipes) ? 1 : 2;
    for (int i = 0; i < replies; ++i) frame(wire, std::string(1, char(SSH_MSG_CHANNEL_SUCCESS)) + be32(kSessionOwnChannel));
    data += kSetupBytes;
    size -= kSetupBytes;
  }
  while (size >= 2) {
    const size_t n = std::min<size_t>(size_t{data[0]} << 8 | data[1], size - 2);
    frame(wire, std::string(reinterpret_cast<const char *>(data + 2), n));
    data += 2 + n;
    size -= 2 + n;
  }

  int fds[2];
  require(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  // The server has said all it will: our reads end, our writes still land.
  shutdown(fds[1], SHUT_WR);
  NetSocket socket;
  socket.handle = fds[0];
  socket.kind = kNetKindStream;

  SessionQueues queues;
  require(buffer_init(queues.send_queue) && buffer_init(queues.recv_queue));
  if (flags & kHostWrites) {
    uint8_t *at = buffer_append_space(queues.send_queue, kHostBytes);
    require(at != nullptr);
    for (uint32_t i = 0; i < kHostBytes; ++i) at[i] = static_cast<uint8_t>(i);
  }
  queues.send_shut = (flags & kHostShut) != 0;
  uint32_t remote_id = 0;
  bool confirmed = false;
  {
    SshConn conn;
    conn.socket = &socket;
    conn.queues = &queues;
    conn.setup.stderr_mode = (flags & kStderrApart) ? 2 : (flags & kStderrMerged) ? 1 : 0;
    if (flags & kExecOnPipes) conn.setup = {.exec = true, .command = "true", .pty = false,
                                            .stderr_mode = conn.setup.stderr_mode};
    packet_set_connection(conn);
    require(conn.initialized && buffer_append(conn.input, wire.data(), static_cast<uint32_t>(wire.size())));

    const uint32_t code = ssh_session_loop(conn);
    require(code != 0 && code == conn.error_code);
    confirmed = conn.channel == ChannelState::kOpen || conn.channel == ChannelState::kClosed;
    remote_id = conn.remote_id;
    require(conn.local_window <= kSessionInitialWindow);
    packet_close(conn);
  }
  const uint32_t delivered = buffer_len(queues.recv_queue) + buffer_len(queues.err_queue);
  require(delivered <= kSessionInitialWindow);
  require(delivered == 0 || confirmed);

  std::string sent;
  char buf[65536];
  for (ssize_t n; (n = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) sent.append(buf, static_cast<size_t>(n));
  check_sent(sent, remote_id, confirmed);

  close(fds[0]);
  close(fds[1]);
  return 0;
}
