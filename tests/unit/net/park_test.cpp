// Parked waits: a wake object that gave its eventfd back is still woken by
// everything that ends a wait (a signal from another thread, bytes, the
// peer's close, net_shutdown, the time-out), through the poller thread; a
// signal raised while it switches is never lost; one whose eventfd cannot
// be made again keeps working parked; a forked child serves its parked
// waits with a poller of its own; the poller ends once nothing is parked.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "proc_self.h"
#include "net/net.h"
#include "net/wake.h"
#include "net_test_util.h"

extern char **environ;

namespace {

// A wait that its trigger must end. What ends it late, at its time-out,
// was lost: the loops read once more after a time-out, so a lost wake-up
// shows only in when the wait returned.
constexpr int32_t kLongWaitMs = 10000;
constexpr int32_t kLostAfterMs = kLongWaitMs / 2;
constexpr const char *kLimitChildVar = "BRISK_PARK_LIMIT_CHILD";

// A connection, its peer's end as a plain descriptor, and a wake object
// that parks at the first wait of kParkMinWaitMs or more.
class ParkedTest : public LoopbackConnection {
 protected:
  void SetUp() override {
    park_after_ = wake_set_park_after(0);
    LoopbackConnection::SetUp();
  }
  void TearDown() override {
    LoopbackConnection::TearDown();
    wake_set_park_after(park_after_);
  }

  // park lets one wait time out: the object gives its eventfd back.
  void park() {
    char byte;
    bool woken = true;
    ASSERT_EQ(net_recv_or_wake(s_, wake_, &byte, 1, kParkMinWaitMs + 10, &woken), 0);
    ASSERT_FALSE(woken);
    ASSERT_EQ(wake_parked(wake_), 1);
  }
  void peer_send(const char *text) {
    ASSERT_EQ(send(peer_, text, std::strlen(text), MSG_NOSIGNAL), static_cast<ssize_t>(std::strlen(text)));
  }
  // later runs |act| on another thread after a pause, by when the wait
  // has most likely begun (either order must work).
  std::thread later(std::function<void()> act) {
    return std::thread([act = std::move(act)] {
      sleep_ms(100);
      act();
    });
  }

  int32_t park_after_ = 0;
};

enum class Trigger { kSignal, kBytes, kPeerClose, kShutdown, kTimeOut };
enum class Waiter { kRecvOrWake, kWaitIo, kWakeAlone };

struct ParkCase {
  Waiter waiter;
  Trigger trigger;
  int expected;  // net_recv_or_wake's count, net_wait_io's bits, net_wait's index
  bool woken;    // net_recv_or_wake only
  bool parked_after;
};

void PrintTo(const ParkCase &c, std::ostream *os) {
  static const char *waiters[] = {"net_recv_or_wake", "net_wait_io", "net_wait on the wake alone"};
  static const char *triggers[] = {"signal", "bytes", "peer close", "net_shutdown", "time-out"};
  *os << waiters[static_cast<int>(c.waiter)] << " ended by " << triggers[static_cast<int>(c.trigger)];
}

class ParkedWaitTest : public ParkedTest, public ::testing::WithParamInterface<ParkCase> {};

// Bytes and signals bring the eventfd back; a wait that only timed out
// leaves the object parked.
TEST_P(ParkedWaitTest, EndsAsAnUnparkedWaitWould) {
  const ParkCase &c = GetParam();
  park();
  std::thread trigger;
  switch (c.trigger) {
    case Trigger::kSignal: trigger = later([this] { wake_signal(wake_); }); break;
    case Trigger::kBytes: trigger = later([this] { peer_send("abc"); }); break;
    case Trigger::kPeerClose:
      trigger = later([this] {
        close(peer_);
        peer_ = -1;
      });
      break;
    case Trigger::kShutdown: trigger = later([this] { net_shutdown(s_); }); break;
    case Trigger::kTimeOut: break;
  }
  const int32_t timeout = c.trigger == Trigger::kTimeOut ? 300 : kLongWaitMs;
  const uint32_t start = tick_count();
  char buffer[16] = {};
  bool woken = false;
  switch (c.waiter) {
    case Waiter::kRecvOrWake:
      EXPECT_EQ(net_recv_or_wake(s_, wake_, buffer, sizeof buffer, timeout, &woken), c.expected);
      EXPECT_EQ(woken, c.woken);
      if (c.trigger == Trigger::kBytes) {
        EXPECT_STREQ(buffer, "abc");
      }
      break;
    case Waiter::kWaitIo: EXPECT_EQ(net_wait_io(s_, wake_, false, timeout), c.expected); break;
    case Waiter::kWakeAlone: EXPECT_EQ(net_wait(&wake_, 1, timeout), c.expected); break;
  }
  if (c.trigger != Trigger::kTimeOut) {
    EXPECT_LT(elapsed_ms(start), kLostAfterMs) << "the wake-up was lost";
  }
  if (trigger.joinable()) trigger.join();
  EXPECT_EQ(wake_parked(wake_), c.parked_after ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParkedWaitTest,
    ::testing::Values(ParkCase{Waiter::kRecvOrWake, Trigger::kSignal, 0, true, false},
                      ParkCase{Waiter::kRecvOrWake, Trigger::kBytes, 3, false, false},
                      ParkCase{Waiter::kRecvOrWake, Trigger::kPeerClose, -1, false, true},
                      ParkCase{Waiter::kRecvOrWake, Trigger::kShutdown, -1, false, true},
                      ParkCase{Waiter::kRecvOrWake, Trigger::kTimeOut, 0, false, true},
                      ParkCase{Waiter::kWaitIo, Trigger::kSignal, kNetReadyWake, false, false},
                      ParkCase{Waiter::kWaitIo, Trigger::kBytes, kNetReadyRead, false, false},
                      ParkCase{Waiter::kWaitIo, Trigger::kPeerClose, kNetReadyRead, false, false},
                      ParkCase{Waiter::kWaitIo, Trigger::kShutdown, kNetReadyRead, false, false},
                      ParkCase{Waiter::kWaitIo, Trigger::kTimeOut, 0, false, true},
                      ParkCase{Waiter::kWakeAlone, Trigger::kSignal, 0, false, false},
                      ParkCase{Waiter::kWakeAlone, Trigger::kTimeOut, -1, false, true}));

// Every round's wait starts with an eventfd and parks at once while
// another thread signals at a random moment around the switch; a lost
// signal would leave the wait to its time-out. The eventfd made again must
// carry a signal that came while parked, for the next poll to see it.
TEST_F(ParkedTest, ASignalAroundTheSwitchIsNeverLost) {
  std::mt19937 random(12345);
  constexpr int kRounds = 1500;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(wake_parked(wake_), 0) << "round " << round;
    const unsigned spin = random() % 20000;
    std::thread signaller([this, spin] {
      std::atomic<unsigned> i{0};
      while (i.fetch_add(1, std::memory_order_relaxed) < spin) {
      }
      wake_signal(wake_);
    });
    bool woken = false;
    const uint32_t start = tick_count();
    if (round % 2 == 0) {
      char byte;
      EXPECT_EQ(net_recv_or_wake(s_, wake_, &byte, 1, kLongWaitMs, &woken), 0);
    } else {
      woken = net_wait_io(s_, wake_, false, kLongWaitMs) == kNetReadyWake;
    }
    signaller.join();
    if (!woken || elapsed_ms(start) >= kLostAfterMs) {
      ADD_FAILURE() << "round " << round << " of " << kRounds << ": the signal was lost";
      break;
    }
    pollfd p{wake_->event, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) {
      ADD_FAILURE() << "round " << round << ": the eventfd made again does not show the signal";
      break;
    }
    wake_clear(wake_);
  }
}

// Run again in a child process (its own test filter) whose descriptor
// limit leaves no room for a new eventfd once the object has parked.
TEST_F(ParkedTest, KeepsWorkingWhenItsEventfdCannotBeMadeAgain) {
  if (std::getenv(kLimitChildVar) == nullptr) {
    std::vector<std::string> env_text;
    for (char **e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kLimitChildVar) + "=1");
    std::vector<char *> env;
    for (auto &e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string filter = "--gtest_filter=ParkedTest.KeepsWorkingWhenItsEventfdCannotBeMadeAgain";
    char exe[] = "/proc/self/exe";
    char *argv[] = {exe, filter.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, exe, nullptr, nullptr, argv, env.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's test failed (its output is above)";
    return;
  }

  park();
  // UndefinedBehaviorSanitizer checks a thread object's type the first
  // time with a pipe of its own: let it do that while it still can.
  later([] {}).join();
  // The lowest free number becomes the limit: nothing new can be opened.
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_LT(eventfd(0, 0), 0);
  ASSERT_EQ(errno, EMFILE);

  // Each wait must be ended by its trigger, not run to its time-out.
  const auto in_time = [](uint32_t start) { return elapsed_ms(start) < kLostAfterMs; };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    char buffer[8] = {};
    bool woken = false;
    std::thread t = later([this] { wake_signal(wake_); });
    uint32_t start = tick_count();
    EXPECT_EQ(net_recv_or_wake(s_, wake_, buffer, sizeof buffer, kLongWaitMs, &woken), 0);
    EXPECT_TRUE(woken);
    EXPECT_TRUE(in_time(start));
    t.join();
    EXPECT_EQ(wake_parked(wake_), 1);
    wake_clear(wake_);

    t = later([this] { peer_send("x"); });
    start = tick_count();
    EXPECT_EQ(net_recv_or_wake(s_, wake_, buffer, sizeof buffer, kLongWaitMs, &woken), 1);
    EXPECT_TRUE(in_time(start));
    t.join();

    t = later([this] { wake_signal(wake_); });
    start = tick_count();
    EXPECT_EQ(net_wait_io(s_, wake_, false, kLongWaitMs), kNetReadyWake);
    EXPECT_TRUE(in_time(start));
    t.join();
    wake_clear(wake_);

    t = later([this] { wake_signal(wake_); });
    start = tick_count();
    EXPECT_EQ(net_wait(&wake_, 1, kLongWaitMs), 0);
    EXPECT_TRUE(in_time(start));
    t.join();
    wake_clear(wake_);

    NetSocket *both[] = {s_, wake_};
    t = later([this] { wake_signal(wake_); });
    start = tick_count();
    EXPECT_EQ(net_wait(both, 2, kLongWaitMs), 1);
    EXPECT_TRUE(in_time(start));
    t.join();
    wake_clear(wake_);

    EXPECT_EQ(net_recv_or_wake(s_, wake_, buffer, sizeof buffer, 100, &woken), 0);
    EXPECT_FALSE(woken);
    EXPECT_EQ(wake_parked(wake_), 1);
  }
}

// The child has the parent's epoll set but not its poller thread: a poller
// that took the child's registrations into the parent's set would leave
// the child's wait to its time-out.
TEST_F(ParkedTest, AForkedChildServesItsParkedWaitsWithAPollerOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer stops a child that starts a thread after a multi-threaded fork";
#endif
  park();
  ASSERT_TRUE(net_poller_running());
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char buffer[8] = {};
    bool woken = false;
    const uint32_t start = tick_count();
    const int32_t n = net_recv_or_wake(s_, wake_, buffer, sizeof buffer, kLongWaitMs, &woken);
    _exit(n == 4 && std::memcmp(buffer, "kids", 4) == 0 && elapsed_ms(start) < kLostAfterMs ? 0 : 1);
  }
  sleep_ms(200);
  peer_send("kids");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A parked object holds no descriptor; once none is parked (the last one
// freed while parked) the poller and its epoll set go.
TEST_F(ParkedTest, ParkedObjectsHoldNoDescriptorAndThePollerEndsAfterThem) {
  park();
  ASSERT_TRUE(net_poller_running());
  NetSocket *second = wake_new();
  ASSERT_NE(second, nullptr);
  const int with_eventfd = peers::open_descriptors();
  EXPECT_EQ(net_wait(&second, 1, kParkMinWaitMs + 10), -1);
  EXPECT_EQ(wake_parked(second), 1);
  EXPECT_EQ(peers::open_descriptors(), with_eventfd - 1);
  const int before_end = peers::open_descriptors();

  EXPECT_EQ(wake_free(second), 1);
  EXPECT_EQ(wake_free(wake_), 1);
  wake_ = nullptr;
  const uint32_t start = tick_count();
  while (net_poller_running() && elapsed_ms(start) < 10000) sleep_ms(20);
  EXPECT_FALSE(net_poller_running());
  EXPECT_EQ(peers::open_descriptors(), before_end - 1);  // the epoll set
}

}  // namespace
