/*
 * Exercises the socket layer's send, receive, wait, wake and shutdown calls over a real loopback
 * TCP connection that the fixture sets up for each connection test. One end is the NetSocket s_,
 * the other the raw descriptor peer_, and wake_ can interrupt a wait on s_. Zero time-out reads of
 * fresh data first let until_local confirm arrival. Tests of blocking calls have a helper thread
 * act after a pause, and several also check elapsed time, since a late result can look right.
 * Helpers are joined before the fixture tears the connection down.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "net/net.h"
#include "net_test_util.h"

namespace {

// A connection made by net_connect with the accepted end as a plain
// descriptor the test drives.
class ConnectionTest : public LoopbackConnection {
 protected:
  void peer_send(const char *text, size_t len) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a fatal SIGPIPE.
    // A failed ASSERT leaves only this helper, so the calling test runs on.
    ASSERT_EQ(send(peer_, text, len, MSG_NOSIGNAL), static_cast<ssize_t>(len));
  }
  // until_local waits (plain poll, outside the layer) until our end reports
  // |events|, so a test of a zero time-out does not race the loopback.
  void until_local(short events) {
    pollfd p{s_->handle, events, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
  }
};

TEST_F(ConnectionTest, BytesBothWays) {
  EXPECT_EQ(net_send(s_, "hello", 5), 5);
  char got[16] = {};
  ASSERT_EQ(recv(peer_, got, sizeof got, 0), 5);
  EXPECT_STREQ(got, "hello");

  peer_send("world!", 6);
  char buffer[16] = {};
  // The receive returns with the 6 bytes that are there instead of waiting to fill 16. The zeroed,
  // larger buffer supplies the terminator EXPECT_STREQ needs.
  EXPECT_EQ(net_recv(s_, buffer, sizeof buffer, 5000), 6);
  EXPECT_STREQ(buffer, "world!");
  // Nothing more within a short time-out.
  EXPECT_EQ(net_recv(s_, buffer, sizeof buffer, 50), 0);
}

TEST_F(ConnectionTest, RecvHandsOverBytesSentBeforeTheClose) {
  peer_send("abc", 3);
  close(peer_);
  // TearDown closes peer_ unless it is negative, so this prevents a second close of the same
  // number.
  peer_ = -1;
  // The end of the stream comes after the three bytes, so once POLLRDHUP shows, both are in place
  // for the zero time-out reads below.
  until_local(POLLRDHUP);
  char buffer[16] = {};
  EXPECT_EQ(net_recv(s_, buffer, sizeof buffer, 0), 3);
  EXPECT_STREQ(buffer, "abc");
  // With the data drained the result is -1, which keeps a closed connection distinct from 0,
  // nothing yet.
  EXPECT_EQ(net_recv(s_, buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(net_is_closed(s_), 1);
  EXPECT_EQ(net_recv(s_, buffer, sizeof buffer, -1), -1);
}

TEST_F(ConnectionTest, RecvReadsNoMoreThanTheCapacity) {
  peer_send("0123456789", 10);
  until_local(POLLIN);
  char buffer[4];
  // Ten bytes through a capacity of 4 come out as 4, 4 and 2, then 0 because the peer is still
  // open.
  EXPECT_EQ(net_recv(s_, buffer, 4, 0), 4);
  EXPECT_EQ(net_recv(s_, buffer, 4, 0), 4);
  EXPECT_EQ(net_recv(s_, buffer, 4, 0), 2);
  EXPECT_EQ(net_recv(s_, buffer, 4, 0), 0);
}

TEST_F(ConnectionTest, SendOfNothingTouchesNothing) {
  EXPECT_EQ(net_send(s_, "x", 0), 0);
  EXPECT_EQ(net_send(nullptr, "x", 1), 0);
  char c;
  // MSG_DONTWAIT makes an empty socket give -1 at once; a plain recv would block here, as nothing
  // was sent.
  EXPECT_EQ(recv(peer_, &c, 1, MSG_DONTWAIT), -1);
}

// Several megabytes overrun the socket buffers, so the send has to wait for
// the reader again and again.
TEST_F(ConnectionTest, LargeSendArrivesWhole) {
  std::vector<uint8_t> data(4 << 20);
  // i * 7 alone repeats every 256 bytes; adding i / 251 breaks that, so byte 256 is 1 where byte 0
  // is 0, and a lost or repeated block shows.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  std::vector<uint8_t> got;
  // The reader needs its own thread because net_send does not return until the data is taken. Only
  // this thread touches got until the join.
  std::thread reader([&] {
    uint8_t chunk[65536];
    while (got.size() < data.size()) {
      ssize_t n = recv(peer_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.insert(got.end(), chunk, chunk + n);
    }
  });
  EXPECT_EQ(net_send(s_, data.data(), static_cast<int32_t>(data.size())),
            static_cast<int32_t>(data.size()));
  reader.join();
  EXPECT_TRUE(got == data);
}

TEST_F(ConnectionTest, SendAfterShutdownStopsWithoutSigpipe) {
  EXPECT_EQ(net_shutdown(s_), 1);
  char data[100] = {};
  // Reaching the check is part of the test, since an unhandled SIGPIPE would kill the process.
  EXPECT_LT(net_send(s_, data, sizeof data), 100);
  EXPECT_EQ(net_is_closed(s_), 1);
}

struct WaitCase {
  int unread;          // bytes the peer sent before the wait
  bool wake_signalled;
  int32_t timeout_ms;
  // Index into {s_, wake_}: 0 for the socket, 1 for the wake object, -1 for a time-out.
  int expected;
};

// GoogleTest finds this by argument-dependent lookup and uses it to name the case in failure
// messages.
void PrintTo(const WaitCase &c, std::ostream *os) {
  *os << c.unread << " unread, wake " << (c.wake_signalled ? "signalled" : "quiet");
}

class WaitTest : public ConnectionTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitTest, ReturnsTheLowestReadyEntry) {
  const WaitCase &c = GetParam();
  if (c.unread > 0) {
    peer_send("0123456789abcdef", static_cast<size_t>(c.unread));
    // With both entries meant to be ready, bytes still in flight would let the wait answer 1 for
    // the wake object instead of 0.
    until_local(POLLIN);
  }
  if (c.wake_signalled) wake_signal(wake_);
  NetSocket *entries[] = {s_, wake_};
  const uint32_t start = tick_count();
  EXPECT_EQ(net_wait(entries, 2, c.timeout_ms), c.expected);
  const int32_t elapsed = elapsed_ms(start);
  if (c.expected >= 0) {
    EXPECT_LT(elapsed, c.timeout_ms / 2);  // at once, not at the time-out
  } else {
    // For the 100 ms case this accepts 95 up to 2100 ms, leaving room for a busy machine.
    EXPECT_GE(elapsed, c.timeout_ms - 5);
    EXPECT_LT(elapsed, c.timeout_ms + 2000);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WaitTest,
                         ::testing::Values(WaitCase{10, true, 5000, 0}, WaitCase{10, false, 5000, 0},
                                           WaitCase{0, true, 5000, 1}, WaitCase{0, false, 100, -1}));

TEST_F(ConnectionTest, WaitNeverClearsAWakeObject) {
  // The null entry is passed over but keeps its place, so the wake object is reported as 2.
  NetSocket *entries[] = {nullptr, s_, wake_};
  wake_signal(wake_);
  EXPECT_EQ(net_wait(entries, 3, 1000), 2);
  EXPECT_EQ(net_wait(entries, 3, 1000), 2);
  wake_clear(wake_);
  EXPECT_EQ(net_wait(entries, 3, 0), -1);
}

TEST_F(ConnectionTest, WaitSeesBytesArrivingDuringTheWait) {
  std::thread sender([&] {
    sleep_ms(100);
    send(peer_, "z", 1, MSG_NOSIGNAL);
  });
  NetSocket *entries[] = {wake_, s_};
  EXPECT_EQ(net_wait(entries, 2, 10000), 1);
  sender.join();
  char c = 0;
  EXPECT_EQ(net_recv(s_, &c, 1, 0), 1);
  EXPECT_EQ(c, 'z');
}

TEST_F(ConnectionTest, WakeSignalFromAnotherThreadEndsTheWait) {
  // Either order passes: a signal raised before the wait begins stays up until wake_clear.
  std::thread signaller([&] {
    sleep_ms(100);
    wake_signal(wake_);
  });
  NetSocket *entries[] = {s_, wake_};
  const uint32_t start = tick_count();
  EXPECT_EQ(net_wait(entries, 2, 10000), 1);
  EXPECT_LT(elapsed_ms(start), 5000);
  signaller.join();
}

// Break and Close shut the socket down from a caller thread while the
// worker waits on it.
TEST_F(ConnectionTest, ShutdownFromAnotherThreadEndsTheWait) {
  std::thread breaker([&] {
    sleep_ms(100);
    EXPECT_EQ(net_shutdown(s_), 1);
  });
  NetSocket *entries[] = {s_, wake_};
  const uint32_t start = tick_count();
  // A shut-down socket counts as ready, hence index 0; the read afterwards tells the close from
  // data.
  EXPECT_EQ(net_wait(entries, 2, 10000), 0);
  EXPECT_LT(elapsed_ms(start), 5000);
  breaker.join();
  char buffer[8];
  EXPECT_EQ(net_recv(s_, buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(net_is_closed(s_), 1);
}

TEST_F(ConnectionTest, ShutdownFromAnotherThreadEndsARecv) {
  std::thread breaker([&] {
    sleep_ms(100);
    net_shutdown(s_);
  });
  char buffer[8];
  const uint32_t start = tick_count();
  EXPECT_EQ(net_recv(s_, buffer, sizeof buffer, 10000), -1);
  EXPECT_LT(elapsed_ms(start), 5000);
  breaker.join();
}

// Waiting before the first read changes when the read comes, never what
// it gets: bytes already there, bytes arriving during the wait, a wake
// signal, and a zero time-out (which reads at once).
TEST_F(ConnectionTest, RecvOrWakeWaitingFirstLosesNothing) {
  for (const bool wait_first : {false, true}) {
    SCOPED_TRACE(wait_first ? "wait first" : "read first");
    char buffer[16] = {};
    // Starts true so that the first call has to set it to false itself.
    bool woken = true;
    peer_send("here", 4);
    until_local(POLLIN);
    EXPECT_EQ(net_recv_or_wake(s_, wake_, buffer, sizeof buffer, 0, &woken, wait_first), 4);
    EXPECT_FALSE(woken);
    peer_send("soon", 4);
    EXPECT_EQ(net_recv_or_wake(s_, wake_, buffer, sizeof buffer, 5000, &woken, wait_first), 4);
    EXPECT_EQ(std::string(buffer, 4), "soon");
    std::thread sender([&] {
      sleep_ms(50);
      peer_send("late", 4);
    });
    EXPECT_EQ(net_recv_or_wake(s_, wake_, buffer, sizeof buffer, 5000, &woken, wait_first), 4);
    EXPECT_EQ(std::string(buffer, 4), "late");
    sender.join();
    wake_signal(wake_);
    EXPECT_EQ(net_recv_or_wake(s_, wake_, buffer, sizeof buffer, 5000, &woken, wait_first), 0);
    EXPECT_TRUE(woken);
    // Without this the second pass would begin with the signal still raised.
    wake_clear(wake_);
  }
}

// A batch lets a wait sleep through the bytes short of it, never through a
// close, and never hides the bytes from a read.
TEST_F(ConnectionTest, ReadBatchHoldsTheWaitNotTheRead) {
  char buffer[8192] = {};
  bool woken = false;
  ASSERT_TRUE(net_set_read_batch(s_, 4096));
  peer_send("short", 5);
  // The wait outlasts the five bytes and ends by the signal.
  std::thread waker([&] {
    sleep_ms(50);
    wake_signal(wake_);
  });
  // Five bytes are short of the 4096 batch, so the signal ends the wait: 0 with woken true, and
  // the bytes stay queued for the plain net_recv below.
  EXPECT_EQ(net_recv_or_wake(s_, wake_, buffer, sizeof buffer, 5000, &woken, true), 0);
  waker.join();
  EXPECT_TRUE(woken);
  wake_clear(wake_);
  EXPECT_EQ(net_recv(s_, buffer, sizeof buffer, 0), 5);
  const std::string batch(4096, 'b');
  std::thread sender([&] { peer_send(batch.data(), batch.size()); });
  EXPECT_EQ(net_recv_or_wake(s_, wake_, buffer, sizeof buffer, 5000, &woken, true), 4096);
  sender.join();
  ASSERT_TRUE(net_set_read_batch(s_, 1));
  peer_send("x", 1);
  EXPECT_EQ(net_recv_or_wake(s_, wake_, buffer, sizeof buffer, 5000, &woken, true), 1);
  ASSERT_TRUE(net_set_read_batch(s_, 4096));
  peer_send("tail", 4);
  close(peer_);
  peer_ = -1;
  // Four bytes never fill the batch; the close ends the wait, the bytes are delivered first, and
  // only the next call gives -1.
  EXPECT_EQ(net_recv_or_wake(s_, wake_, buffer, sizeof buffer, 5000, &woken, true), 4);
  EXPECT_EQ(net_recv_or_wake(s_, wake_, buffer, sizeof buffer, 5000, &woken, true), -1);
  EXPECT_FALSE(net_set_read_batch(nullptr, 4096));
  EXPECT_FALSE(net_set_read_batch(wake_, 4096));
}

// The parameterized tests register as Table/WaitTest, so this plain suite does not clash with
// their fixture.
TEST(WaitTest, CountZeroSleepsTheTimeOut) {
  NetSocket *entries[1] = {nullptr};
  const uint32_t start = tick_count();
  EXPECT_EQ(net_wait(entries, 0, 50), -1);
  EXPECT_GE(elapsed_ms(start), 45);
  EXPECT_EQ(net_wait(nullptr, 1, 0), -1);
  EXPECT_EQ(net_wait(entries, -1, 0), -1);
  EXPECT_EQ(net_wait(entries, 1, -1), -1);
}

TEST(WakeTest, KindsAreChecked) {
  NetSocket *w = wake_new();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->kind, kNetKindWake);
  EXPECT_EQ(w->handle, -1);
  // The socket calls refuse a wake object with 0 and leave it allocated, which is why wake_free
  // can still return 1 for it at the end.
  EXPECT_EQ(net_close(w), 0);
  EXPECT_EQ(net_shutdown(w), 0);
  EXPECT_EQ(net_is_closed(w), 1);
  wake_signal(nullptr);
  wake_clear(nullptr);
  EXPECT_EQ(wake_free(nullptr), 0);
  EXPECT_EQ(wake_free(w), 1);
}

TEST(TickTest, SleepAdvancesTheTick) {
  const uint32_t start = tick_count();
  sleep_ms(30);
  EXPECT_GE(elapsed_ms(start), 29);
}

}  // namespace
