// thread.cpp: worker threads with a derived priority, manual-reset events and
// counting semaphores.
#include "net/thread.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <new>

namespace {

// The priority ladder from high to low; a caller below its last rung is
// treated as idle.
constexpr int kLadder[] = {kPriorityTimeCritical, kPriorityHighest,     kPriorityAboveNormal,
                           kPriorityNormal,       kPriorityBelowNormal, kPriorityLowest};
constexpr int kLadderSize = sizeof kLadder / sizeof kLadder[0];
// One rung of the ladder is worth this much of the offset.
constexpr int64_t kRungWeight = 73;

struct StartBlock {
  void (*entry)(void *);
  void *argument;
  int nice_value;
};

void *trampoline(void *raw) {
  StartBlock *block = static_cast<StartBlock *>(raw);
  void (*entry)(void *) = block->entry;
  void *argument = block->argument;
  const int nice_value = block->nice_value;
  delete block;
  // Linux keeps a nice value per thread. Raising our priority above the
  // caller's needs privileges we rarely have: then the inherited one stays.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice_value);
  entry(argument);
  return nullptr;
}

int caller_priority() {
  errno = 0;
  int nice_value = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (nice_value == -1 && errno != 0) return kPriorityNormal;
  return priority_from_nice(nice_value);
}

}  // namespace

int thread_priority_for(int caller, int offset) {
  int rung = kLadderSize;
  for (int i = 0; i < kLadderSize; ++i) {
    if (kLadder[i] <= caller) {
      rung = i;
      break;
    }
  }
  const int64_t q = offset + kRungWeight * (3 - rung);
  if (q >= 38) return kPriorityAboveNormal;
  if (q >= -36) return kPriorityNormal;
  if (q >= -109) return kPriorityBelowNormal;
  if (q >= -182) return kPriorityLowest;
  return kPriorityIdle;
}

// Each ladder priority owns the nice values nearer to its own than to its
// neighbours'.
int priority_from_nice(int nice_value) {
  if (nice_value <= -15) return kPriorityTimeCritical;  // -20
  if (nice_value <= -8) return kPriorityHighest;        // -10
  if (nice_value <= -3) return kPriorityAboveNormal;    // -5
  if (nice_value <= 2) return kPriorityNormal;          // 0
  if (nice_value <= 7) return kPriorityBelowNormal;     // 5
  if (nice_value <= 14) return kPriorityLowest;         // 10
  return kPriorityIdle;                                 // 19
}

int nice_from_priority(int priority) {
  if (priority >= kPriorityTimeCritical) return -20;
  if (priority >= kPriorityHighest) return -10;
  if (priority == kPriorityAboveNormal) return -5;
  if (priority == kPriorityNormal) return 0;
  if (priority == kPriorityBelowNormal) return 5;
  if (priority > kPriorityIdle) return 10;
  return 19;
}

uint64_t thread_start(void (*entry)(void *), size_t stack_size, void *argument,
                      int priority_offset) {
  if (stack_size == 0 || entry == nullptr) return 0;
  const int nice_value = nice_from_priority(thread_priority_for(caller_priority(), priority_offset));

  auto *block = new (std::nothrow) StartBlock{entry, argument, nice_value};
  if (block == nullptr) return 0;

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete block;
    return 0;
  }
  const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, stack_size < minimum ? minimum : stack_size);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, trampoline, block);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete block;
    return 0;
  }
  // pthread_t is the address of the thread's descriptor: never 0.
  return static_cast<uint64_t>(thread);
}

namespace {

long futex(std::atomic<uint32_t> &word, int op, uint32_t value, const timespec *timeout) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), op | FUTEX_PRIVATE_FLAG, value,
                 timeout, nullptr, 0);
}

}  // namespace

void Event::set() {
  // Setting it again wakes nobody, and costs no write to the shared word.
  if (state_.load() == kSet) return;
  if (state_.exchange(kSet) == kWaited) futex(state_, FUTEX_WAKE, INT32_MAX, nullptr);
}

void Event::reset() {
  // A waited word is clear already, and its waiters stay announced.
  uint32_t set = kSet;
  state_.compare_exchange_strong(set, kClear);
}

bool Event::is_set() { return state_.load() == kSet; }

bool Event::wait(uint32_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    uint32_t s = state_.load();
    if (s == kSet) return true;
    // Announce the wait before sleeping: a set between the two then finds
    // kWaited and wakes, or the sleep sees the word changed and returns.
    if (s == kClear && !state_.compare_exchange_strong(s, kWaited)) continue;
    if (timeout_ms == kWaitForever) {
      futex(state_, FUTEX_WAIT, kWaited, nullptr);
      continue;
    }
    const auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) return state_.load() == kSet;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    futex(state_, FUTEX_WAIT, kWaited, &t);
  }
}

Event *event_new() { return new (std::nothrow) Event; }

void Semaphore::acquire() { (void)acquire_for(kWaitForever); }

bool Semaphore::acquire_for(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto available = [this] { return count_ > 0; };
  if (timeout_ms == kWaitForever) {
    cv_.wait(lock, available);
  } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), available)) {
    return false;
  }
  --count_;
  return true;
}

bool Semaphore::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ >= max_) return false;
  ++count_;
  cv_.notify_one();
  return true;
}
