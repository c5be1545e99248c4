// loopback.h: listening sockets on the loopback interface for tests that
// need a peer without a real server. Plain sockets only, so the helpers do
// not depend on the layer under test.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

// LoopbackListener listens on a free port of 127.0.0.1 (or ::1 for
// AF_INET6), or on |port| when a test needs a well-known one (a family's
// default port). It accepts only when asked to. When the socket cannot be
// set up, ok() is false and error() says why.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 8, int family = AF_INET, uint16_t port = 0);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener &) = delete;
  LoopbackListener &operator=(const LoopbackListener &) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string &error() const { return error_; }
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  // accept_one waits up to |timeout_ms| for a connection and returns its
  // descriptor (the caller closes it), or -1.
  int accept_one(int timeout_ms = 5000);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string error_;
};

// UnansweredListener is a port on 127.0.0.1 where a connect neither succeeds
// nor fails: it stays pending until the listener is destroyed (then it is
// refused).
//
// Linux drops an incoming SYN while the listener's accept queue is full.
// With a backlog of 0 the queue holds one connection; this helper parks one
// connection of its own there and never accepts it, so every further SYN is
// dropped and the connecting side retransmits it (after 1 s, 3 s, 7 s, ...)
// for as long as tcp_syn_retries allows, about two minutes by default. It
// needs no privileges and no traffic outside loopback.
class UnansweredListener {
 public:
  UnansweredListener();
  ~UnansweredListener();
  UnansweredListener(const UnansweredListener &) = delete;
  UnansweredListener &operator=(const UnansweredListener &) = delete;

  // ok is false when the queue could not be filled; the port is then unusable.
  bool ok() const { return filler_ >= 0; }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
};
