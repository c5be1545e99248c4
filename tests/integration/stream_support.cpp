#include "stream_support.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace stream_test {

#define BIND_FAMILY(P, T)                                                                   \
  Family {                                                                                  \
    #P, [] { return static_cast<void *>(P##Create()); },                                    \
        [](void *h, const char *host, int32_t port, const char *u, const char *p,           \
           int32_t t) { return P##Connect(static_cast<T *>(h), host, port, u, p, t); },     \
        [](void *h, uint32_t t, int32_t l) { return P##Wait(static_cast<T *>(h), t, l); },  \
        [](void *h, int32_t *l) { return P##ReadCount(static_cast<T *>(h), l); },           \
        [](void *h) { return P##WriteCount(static_cast<T *>(h)); },                         \
        [](void *h, void *b, int32_t n) { return P##Read(static_cast<T *>(h), b, n); },     \
        [](void *h, const void *b, int32_t n) { return P##Write(static_cast<T *>(h), b, n); }, \
        [](void *h) { return P##IsConnected(static_cast<T *>(h)); },                        \
        [](void *h) { P##Break(static_cast<T *>(h)); },                                     \
        [](void *h) { return P##Close(static_cast<T *>(h)); },                              \
  }

const Family kRaw = BIND_FAMILY(Raw, RawSession);
const Family kTelnet = BIND_FAMILY(Telnet, TelnetSession);

std::string read_until(const Family &f, void *h, const std::string &want, milliseconds timeout) {
  std::string got;
  auto deadline = Clock::now() + timeout;
  while (got.find(want) == std::string::npos && Clock::now() < deadline) {
    f.wait(h, 100, 0);
    char buf[4096];
    int32_t n = f.read(h, buf, sizeof buf);
    if (n < 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

bool wait_until(const std::function<bool()> &done, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return done();
    std::this_thread::sleep_for(milliseconds{5});
  }
  return true;
}

FixedPortListener::FixedPortListener(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return;
  }
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char *step = "bind";
  bool ok = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  if (ok) {
    step = "listen";
    ok = listen(fd_, 4) == 0;
  }
  if (!ok) {
    error_ = "cannot " + std::string(step) + " 127.0.0.1:" + std::to_string(port) +
             " (a port below 1024 needs root, and it must be free): " + std::strerror(errno);
    close(fd_);
    fd_ = -1;
  }
}

FixedPortListener::~FixedPortListener() {
  if (fd_ >= 0) close(fd_);
}

int FixedPortListener::accept_one(milliseconds timeout) {
  if (fd_ < 0) return -1;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
  return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace stream_test
