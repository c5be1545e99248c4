/*
 * Checks how a TCP connect ends: made, refused, timed out or cancelled from another thread. Local
 * listeners supply the far end, and net_connect returns a socket or null. Most tests pass a
 * PendingConnect, the state that net_connect shares with net_abort_connect; once the connect is
 * over its marker is back at 0, and its socket is the connected handle or -1. Elapsed time is
 * bounded to tell a prompt end from a time-out.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "loopback.h"
#include "net/net.h"
#include "net_test_util.h"

namespace {

// A port that refuses: bound, so nobody else takes it, but not listening.
struct RefusingPort {
  RefusingPort() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The address leaves the port at 0, so the kernel picks a free one and getsockname reads it
    // back. On failure port stays 0, which the test asserts against.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~RefusingPort() { close(fd); }
  int fd;
  uint16_t port = 0;
};

TEST(ConnectTest, RefusedFailsAtOnce) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port, 0);
  PendingConnect slot;
  const uint32_t start = tick_count();
  EXPECT_EQ(net_connect(loopback_address(), refusing.port, 30000, &slot), nullptr);
  EXPECT_LT(elapsed_ms(start), 5000);
  EXPECT_EQ(slot.marker, 0u);
  EXPECT_EQ(slot.socket, -1);
}

TEST(ConnectTest, ListenerThatNeverAcceptsStillConnects) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  PendingConnect slot;
  NetSocket *s = net_connect(loopback_address(), listener.port(), 5000, &slot);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->kind, kNetKindStream);
  EXPECT_EQ(s->status.load(), kNetWrite);
  sockaddr_in peer{};
  socklen_t peer_len = sizeof peer;
  ASSERT_EQ(getpeername(s->handle, reinterpret_cast<sockaddr *>(&peer), &peer_len), 0);
  EXPECT_EQ(ntohs(peer.sin_port), listener.port());
  EXPECT_EQ(slot.marker, 0u);
  EXPECT_EQ(slot.socket, s->handle);

  // The handle has to be non-blocking, closed on exec and free of Nagle's delay for small writes;
  // net_connect sets this up, not the caller.
  EXPECT_NE(fcntl(s->handle, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(s->handle, F_GETFD) & FD_CLOEXEC, 0);
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(getsockopt(s->handle, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);

  // The connect is over: a late cancel finds nothing to do.
  EXPECT_EQ(net_abort_connect(&slot), 0);
  EXPECT_EQ(net_is_closed(s), 0);
  EXPECT_EQ(net_close(s), 1);
}

TEST(ConnectTest, ConnectsOverIpv6) {
  if (!net_ipv6_available()) GTEST_SKIP() << "no IPv6 on this host";
  LoopbackListener listener(8, AF_INET6);
  if (!listener.ok()) GTEST_SKIP() << "no ::1 on this host";
  NetAddress address{};
  ASSERT_EQ(net_resolve(address, "::1"), 2);
  NetSocket *s = net_connect(address, listener.port(), 5000, nullptr);
  ASSERT_NE(s, nullptr);
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  ASSERT_EQ(getpeername(s->handle, reinterpret_cast<sockaddr *>(&peer), &peer_len), 0);
  EXPECT_EQ(peer.ss_family, AF_INET6);
  EXPECT_EQ(net_close(s), 1);
}

TEST(ConnectTest, UnansweredConnectEndsAtTheTimeOut) {
  UnansweredListener unanswered;
  ASSERT_TRUE(unanswered.ok());
  PendingConnect slot;
  const uint32_t start = tick_count();
  EXPECT_EQ(net_connect(loopback_address(), unanswered.port(), 1000, &slot), nullptr);
  const int32_t elapsed = elapsed_ms(start);
  // The lower bound shows that the whole second was waited for, the upper one that the wait ended
  // by itself.
  EXPECT_GE(elapsed, 1000);
  EXPECT_LT(elapsed, 5000);
  EXPECT_EQ(slot.marker, 0u);
  EXPECT_EQ(slot.socket, -1);
}

TEST(ConnectTest, NegativeTimeOutGivesUpAtOnce) {
  UnansweredListener unanswered;
  ASSERT_TRUE(unanswered.ok());
  const uint32_t start = tick_count();
  // A negative time-out is neither the longest wait, as 0 is, nor an error that hangs: the call
  // returns null within a second.
  EXPECT_EQ(net_connect(loopback_address(), unanswered.port(), -5, nullptr), nullptr);
  EXPECT_LT(elapsed_ms(start), 1000);
}

// Time-out 0 means the longest wait, so the connect is still pending when
// the cancel comes, and the cancel ends it promptly.
TEST(ConnectTest, AbortCancelsAPendingConnect) {
  UnansweredListener unanswered;
  ASSERT_TRUE(unanswered.ok());
  PendingConnect slot;
  std::atomic<bool> returned{false};
  std::atomic<uint32_t> returned_at{0};
  // The start value is neither null nor a real socket, so the null checked at the end has to come
  // from net_connect.
  NetSocket *result = reinterpret_cast<NetSocket *>(1);
  std::thread connector([&] {
    result = net_connect(loopback_address(), unanswered.port(), 0, &slot);
    returned_at.store(tick_count());
    returned.store(true);
  });
  sleep_ms(1200);
  EXPECT_FALSE(returned.load());
  int aborted = 0;
  const uint32_t abort_start = tick_count();
  // A 0 means that nothing was cancelled, so the call is repeated every 10 ms until it gives 1,
  // the connect has returned or 5 s are over. The join comes before result is read, as it is a
  // plain pointer written by the other thread.
  while (!returned.load() && (aborted = net_abort_connect(&slot)) == 0 && elapsed_ms(abort_start) < 5000) {
    sleep_ms(10);
  }
  connector.join();
  EXPECT_EQ(aborted, 1);
  EXPECT_EQ(result, nullptr);
  EXPECT_LT(static_cast<int32_t>(returned_at.load() - abort_start), 2000);
  EXPECT_EQ(slot.marker, 0u);
  EXPECT_EQ(slot.socket, -1);
  EXPECT_EQ(net_abort_connect(&slot), 0);
}

// A cancel that comes before the connect starts (while the caller is still
// resolving the host name) is kept, and the connect then fails at once.
TEST(ConnectTest, AbortBeforeTheConnectIsNotLost) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  PendingConnect slot;
  // The return value is 0 although the cancel is remembered in the slot. The listener would
  // accept, so the null below can only come from that earlier cancel.
  EXPECT_EQ(net_abort_connect(&slot), 0) << "no connect was in progress";
  EXPECT_EQ(net_connect(loopback_address(), listener.port(), 5000, &slot), nullptr);
  EXPECT_EQ(slot.socket, -1);
  EXPECT_EQ(net_abort_connect(nullptr), 0);
}

}  // namespace
