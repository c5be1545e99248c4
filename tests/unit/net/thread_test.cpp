#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "net/net.h"
#include "net/thread.h"

namespace {

struct PriorityCase {
  int caller;
  int offset;
  int expected;
};

void PrintTo(const PriorityCase &c, std::ostream *os) {
  *os << "caller " << c.caller << " offset " << c.offset;
}

class PriorityTest : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(PriorityTest, FollowsTheLadder) {
  const PriorityCase &c = GetParam();
  EXPECT_EQ(thread_priority_for(c.caller, c.offset), c.expected);
}

// A rung is 73 units wide, so 219 is three rungs. From a normal caller, -37 to -109 gives below
// normal and -110 to -182 gives lowest. The last two rows use offsets near the limits of int,
// where the sum must stop at the ends of the ladder and not wrap.
INSTANTIATE_TEST_SUITE_P(
    Table, PriorityTest,
    ::testing::Values(
        // Offset 0: the caller's own priority, capped at above normal.
        PriorityCase{kPriorityTimeCritical, 0, kPriorityAboveNormal},
        PriorityCase{kPriorityHighest, 0, kPriorityAboveNormal},
        PriorityCase{kPriorityAboveNormal, 0, kPriorityAboveNormal},
        PriorityCase{kPriorityNormal, 0, kPriorityNormal},
        PriorityCase{kPriorityBelowNormal, 0, kPriorityBelowNormal},
        PriorityCase{kPriorityLowest, 0, kPriorityLowest},
        PriorityCase{kPriorityIdle, 0, kPriorityIdle},
        // Values between the rungs take the next rung down.
        PriorityCase{31, 0, kPriorityAboveNormal}, PriorityCase{7, 0, kPriorityAboveNormal},
        PriorityCase{-3, 0, kPriorityIdle},
        // The band edges, from a normal caller (q = offset).
        PriorityCase{kPriorityNormal, 38, kPriorityAboveNormal},
        PriorityCase{kPriorityNormal, 37, kPriorityNormal},
        PriorityCase{kPriorityNormal, -36, kPriorityNormal},
        PriorityCase{kPriorityNormal, -37, kPriorityBelowNormal},
        PriorityCase{kPriorityNormal, -109, kPriorityBelowNormal},
        PriorityCase{kPriorityNormal, -110, kPriorityLowest},
        PriorityCase{kPriorityNormal, -182, kPriorityLowest},
        PriorityCase{kPriorityNormal, -183, kPriorityIdle},
        // An offset moves whole rungs: idle + 3 rungs is normal.
        PriorityCase{kPriorityIdle, 219, kPriorityNormal},
        PriorityCase{kPriorityTimeCritical, -219, kPriorityNormal},
        PriorityCase{kPriorityNormal, 2000000000, kPriorityAboveNormal},
        PriorityCase{kPriorityIdle, -2000000000, kPriorityIdle}));

// Nice values run the opposite way to priorities. Only these seven pairs convert exactly in both
// directions, as the nice values between them share a rung.
TEST(NiceTest, LadderPrioritiesRoundTrip) {
  const struct {
    int priority;
    int nice_value;
  } anchors[] = {{kPriorityTimeCritical, -20}, {kPriorityHighest, -10}, {kPriorityAboveNormal, -5},
                 {kPriorityNormal, 0},         {kPriorityBelowNormal, 5}, {kPriorityLowest, 10},
                 {kPriorityIdle, 19}};
  for (const auto &a : anchors) {
    EXPECT_EQ(nice_from_priority(a.priority), a.nice_value) << a.priority;
    EXPECT_EQ(priority_from_nice(a.nice_value), a.priority) << a.nice_value;
  }
}

TEST(NiceTest, HigherNiceNeverMeansHigherPriority) {
  // Stops at 18 so that n + 1 stays within the nice range, which ends at 19.
  for (int n = -20; n < 19; ++n) EXPECT_GE(priority_from_nice(n), priority_from_nice(n + 1)) << n;
}

// Keeps what a started thread reports alive for as long as either side
// holds it, since nobody joins a started thread.
struct Report {
  Event done;
  std::atomic<int> runs{0};
  // The initial 0 is also a valid nice value, so it means something only once done is set.
  std::atomic<int> nice_value{0};
  void *argument = nullptr;
};

// Takes over the heap-allocated holder: it copies the shared pointer, then frees the holder. The
// copy keeps the report alive until the worker returns, even if the test has given up by then.
void record_run(void *raw) {
  auto *holder = static_cast<std::shared_ptr<Report> *>(raw);
  std::shared_ptr<Report> report = *holder;
  delete holder;
  errno = 0;
  // On Linux a thread id given with PRIO_PROCESS selects that one thread, not the whole process.
  report->nice_value.store(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
  report->runs.fetch_add(1);
  // Must come last, because the waiting test reads the stored values as soon as this wakes it.
  report->done.set();
}

uint64_t start_reporting(const std::shared_ptr<Report> &report, size_t stack_size) {
  auto *holder = new std::shared_ptr<Report>(report);
  uint64_t id = thread_start(record_run, stack_size, holder, 0);
  // An id of 0 means that no worker will run to free the holder, so it is freed here; otherwise it
  // belongs to the worker.
  if (id == 0) delete holder;
  return id;
}

TEST(ThreadStartTest, RunsTheEntryWithItsArgument) {
  auto report = std::make_shared<Report>();
  EXPECT_NE(start_reporting(report, 64 * 1024), 0u);
  ASSERT_TRUE(report->done.wait(10000));
  EXPECT_EQ(report->runs.load(), 1);
}

TEST(ThreadStartTest, TinyStackIsRaisedToTheMinimum) {
  auto report = std::make_shared<Report>();
  // The pthread library refuses stacks below PTHREAD_STACK_MIN, so a start that succeeds shows
  // that 1024 was raised.
  EXPECT_NE(start_reporting(report, 1024), 0u);
  EXPECT_TRUE(report->done.wait(10000));
}

TEST(ThreadStartTest, ZeroStackStartsNothing) {
  auto report = std::make_shared<Report>();
  EXPECT_EQ(start_reporting(report, 0), 0u);
  // The short wait catches a worker that runs although the start reported failure.
  EXPECT_FALSE(report->done.wait(100));
}

// Lowering a priority needs no privilege, so every caller at normal or below
// can be checked: the worker ends up at the caller's ladder rung.
TEST(ThreadStartTest, WorkerTakesTheCallersRung) {
  // Nice 3 lies between normal (0) and below normal (5) and takes the lower rung, so its worker
  // runs at 5.
  const struct {
    int caller_nice;
    int worker_nice;
  } cases[] = {{0, 0}, {3, 5}, {5, 5}, {10, 10}, {19, 19}};
  errno = 0;
  const int own_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  for (const auto &c : cases) {
    if (c.caller_nice < own_nice) continue;  // would need a privilege
    auto report = std::make_shared<Report>();
    // A raised nice value cannot be lowered again without privilege, so it is set on a thread that
    // ends with the case. A failed ASSERT leaves only the lambda; the wait below then fails as
    // well.
    std::thread caller([&] {
      ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), c.caller_nice), 0);
      EXPECT_NE(start_reporting(report, 64 * 1024), 0u);
    });
    caller.join();
    ASSERT_TRUE(report->done.wait(10000));
    EXPECT_EQ(report->nice_value.load(), c.worker_nice) << "caller nice " << c.caller_nice;
  }
}

TEST(EventTest, StaysSetUntilReset) {
  Event *e = event_new();
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->is_set());
  EXPECT_FALSE(e->wait(0));
  e->set();
  EXPECT_TRUE(e->wait(0));
  // Would hang if the successful wait before it had consumed the event.
  EXPECT_TRUE(e->wait(kWaitForever));
  EXPECT_TRUE(e->is_set());
  e->reset();
  EXPECT_FALSE(e->wait(20));
  delete e;
}

TEST(EventTest, WaitTimesOut) {
  Event e;
  const uint32_t start = tick_count();
  EXPECT_FALSE(e.wait(100));
  // The unsigned difference stays right when the counter wraps: from 0xFFFFFFF0 to 0x54 is 100 ms.
  // One millisecond is left for rounding.
  EXPECT_GE(static_cast<int32_t>(tick_count() - start), 99);
}

TEST(EventTest, SetFromAnotherThreadWakesAWaiter) {
  Event e;
  std::thread setter([&] {
    // The delay makes it likely that the main thread is already waiting; since the event stays
    // set, the test passes in either order.
    sleep_ms(50);
    e.set();
  });
  EXPECT_TRUE(e.wait(kWaitForever));
  setter.join();
}

// Every sleeper wakes at one set; neither a wait that timed out (leaving
// its announcement behind) nor a reset while they sleep loses the wake-up.
TEST(EventTest, OneSetWakesEveryWaiterAfterATimedOutOne) {
  Event e;
  EXPECT_FALSE(e.wait(10));
  e.reset();
  EXPECT_FALSE(e.is_set());
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (e.wait(10000)) ++woken;
    });
  sleep_ms(50);
  e.reset();
  e.set();
  for (std::thread &t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
  e.reset();
  EXPECT_FALSE(e.wait(0));
}

// Starts at 1 of at most 2. After one acquire the count is 0, two releases bring it to 2, and the
// third is refused without changing it, so exactly two more acquires succeed.
TEST(SemaphoreTest, CountsUpToItsMaximum) {
  Semaphore s(1, 2);
  EXPECT_TRUE(s.acquire_for(0));
  EXPECT_FALSE(s.acquire_for(20));
  EXPECT_TRUE(s.release());
  EXPECT_TRUE(s.release());
  EXPECT_FALSE(s.release());
  s.acquire();
  EXPECT_TRUE(s.acquire_for(0));
  EXPECT_FALSE(s.acquire_for(0));
}

TEST(SemaphoreTest, ReleaseFromAnotherThreadWakesAWaiter) {
  Semaphore s(0);
  std::thread releaser([&] {
    sleep_ms(50);
    s.release();
  });
  EXPECT_TRUE(s.acquire_for(10000));
  releaser.join();
}

TEST(SemaphoreTest, LockReleasesOnScopeExit) {
  // The default count is 1: the lock takes it, and the attempt inside the block finds nothing
  // left.
  Semaphore s;
  {
    SemaphoreLock lock(s);
    EXPECT_FALSE(s.acquire_for(0));
  }
  EXPECT_TRUE(s.acquire_for(0));
}

}  // namespace
