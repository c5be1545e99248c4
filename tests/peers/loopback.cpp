/*
 * Opens listening TCP sockets on loopback and records the outcome in members instead of throwing.
 * Both constructors bind through bind_loopback, which reads back the port the kernel assigned, and
 * bounded waits go through wait_for. One listener hands out connections on request; the other
 * parks a connection in its own accept queue so that later connects stay pending. The destructors
 * close whatever descriptors are still held.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// bind_loopback binds |fd| to |port| (0: a free one) of the loopback
// address of its family and returns the port, or 0.
uint16_t bind_loopback(int fd, int family, uint16_t port = 0) {
  sockaddr_storage address{};
  socklen_t len;
  if (family == AF_INET6) {
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&address);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_loopback;
    sin6->sin6_port = htons(port);
    len = sizeof *sin6;
  } else {
    auto *sin = reinterpret_cast<sockaddr_in *>(&address);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin->sin_port = htons(port);
    len = sizeof *sin;
  }
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), len) != 0) return 0;
  // getsockname reads len as the buffer size and overwrites it, so it is set to the full storage
  // again.
  len = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &len) != 0) return 0;
  return family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port)
                            : ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
}

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  // POLLERR or POLLHUP can wake poll without being asked for; alone they count as failure.
  return poll(&p, 1, timeout_ms) == 1 && (p.revents & events) != 0;
}

}  // namespace

LoopbackListener::LoopbackListener(int backlog, int family, uint16_t port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return;
  }
  int one = 1;
  // Allows a fixed |port| to be bound again while connections of an earlier run linger in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  port_ = bind_loopback(fd, family, port);
  if (port_ == 0 || listen(fd, backlog) != 0) {
    // The message is built before close, which may change errno.
    error_ = "cannot listen on loopback port " + std::to_string(port) +
             " (a port below 1024 needs root, and it must be free): " + std::strerror(errno);
    close(fd);
    return;
  }
  fd_ = fd;
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) close(fd_);
}

int LoopbackListener::accept_one(int timeout_ms) {
  if (fd_ < 0 || !wait_for(fd_, POLLIN, timeout_ms)) return -1;
  return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

UnansweredListener::UnansweredListener() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return;
  port_ = bind_loopback(listener_, AF_INET);
  // ok() looks at filler_ alone, so an early return leaves it false while the destructor still
  // closes listener_.
  if (port_ == 0 || listen(listener_, 0) != 0) return;

  int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (filler < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port_);
  int error = 0;
  socklen_t len = sizeof error;
  // A non-blocking connect normally reports EINPROGRESS. The socket turns writable on failure as
  // well as success, so SO_ERROR decides which it was.
  const bool connected =
      (connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 ||
       errno == EINPROGRESS) &&
      wait_for(filler, POLLOUT, 5000) &&
      getsockopt(filler, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  // The listener turns readable once the filler sits in its accept queue;
  // only then is the queue known to be full.
  if (!connected || !wait_for(listener_, POLLIN, 5000)) {
    close(filler);
    return;
  }
  filler_ = filler;
}

UnansweredListener::~UnansweredListener() {
  if (filler_ >= 0) close(filler_);
  if (listener_ >= 0) close(listener_);
}
