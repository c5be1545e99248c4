// plain_ssh_server.h: the server's end of an SSH connection on which no
// keys are ever in force, for unit tests of the layers above the packet
// protocol: it frames and parses plain packets on one end of a
// socketpair. Header-only, plain sockets, nothing of the layer under test.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plain_ssh {

using Packets = std::vector<std::string>;

inline constexpr int kReadTimeoutMs = 20000;
// An unknown message type: the client answers it with UNIMPLEMENTED at once.
inline constexpr char kProbeType = '\xc8';
inline constexpr char kUnimplemented = 3;

inline uint32_t be32(const char *p) {
  const auto *b = reinterpret_cast<const uint8_t *>(p);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}
inline std::string u32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
inline std::string str(const std::string &text) { return u32(static_cast<uint32_t>(text.size())) + text; }
inline std::string msg(uint8_t type, const std::string &body = "") {
  return static_cast<char>(type) + body;
}
// Server is the scripted end: it frames and parses plain packets.
struct Server {
  int fd = -1;

  void send(const std::string &payload) const {
    size_t padding = 8 - (5 + payload.size()) % 8;
    if (padding < 4) padding += 8;
    const std::string wire = u32(static_cast<uint32_t>(1 + payload.size() + padding)) +
                             static_cast<char>(padding) + payload + std::string(padding, '\0');
    ASSERT_EQ(::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL), ssize_t(wire.size()));
  }

  bool read_exact(char *out, size_t n, int timeout_ms) const {
    while (n > 0) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      const ssize_t got = recv(fd, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  // read returns the payload of the client's next packet (type byte first),
  // or nullopt at the end of the stream or the time-out.
  std::optional<std::string> read(int timeout_ms = kReadTimeoutMs) const {
    char head[4];
    if (!read_exact(head, 4, timeout_ms)) return std::nullopt;
    const uint32_t len = be32(head);
    std::string rest(len, '\0');
    if (len < 2 || !read_exact(rest.data(), len, kReadTimeoutMs)) return std::nullopt;
    const size_t padding = static_cast<uint8_t>(rest[0]);
    if (padding + 1 > len) return std::nullopt;
    return rest.substr(1, len - 1 - padding);
  }

  std::string expect() const {
    std::optional<std::string> p = read();
    EXPECT_TRUE(p.has_value()) << "the client sent nothing";
    return p.value_or("");
  }

  // probe returns what the client sent before it answered a probe: all it
  // had produced up to the pass that handled the probe.
  Packets probe() const {
    send(std::string(1, kProbeType));
    Packets before;
    for (;;) {
      std::optional<std::string> p = read();
      if (!p) {
        ADD_FAILURE() << "no answer to the probe";
        return before;
      }
      if (!p->empty() && p->front() == kUnimplemented) return before;
      before.push_back(*p);
    }
  }
  // settled returns what the client sent in the passes that ran after the
  // bytes already given to it: two probes, so a whole pass lies between.
  Packets settled() const {
    Packets all = probe();
    for (std::string &p : probe()) all.push_back(std::move(p));
    return all;
  }
  // rest returns what is left on the wire once the client has stopped.
  Packets rest() const {
    Packets all;
    while (std::optional<std::string> p = read(0)) all.push_back(*p);
    return all;
  }
};

}  // namespace plain_ssh
