// thread.h: worker threads, manual-reset events and counting semaphores.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

// Platform priorities of the ladder, high to low, plus idle.
inline constexpr int kPriorityTimeCritical = 15;
inline constexpr int kPriorityHighest = 2;
inline constexpr int kPriorityAboveNormal = 1;
inline constexpr int kPriorityNormal = 0;
inline constexpr int kPriorityBelowNormal = -1;
inline constexpr int kPriorityLowest = -2;
inline constexpr int kPriorityIdle = -15;

// thread_priority_for maps the caller's priority and an offset to the new
// thread's priority: with offset 0 the caller's, but never above
// above-normal.
int thread_priority_for(int caller_priority, int offset);
// priority_from_nice / nice_from_priority translate between the ladder and
// Linux nice values.
int priority_from_nice(int nice_value);
int nice_from_priority(int priority);

// thread_start runs entry(argument) on a new detached thread with the given
// stack size and a priority derived from the caller's (applied where the
// system permits). Returns a non-zero id, or 0 when no thread runs (a stack
// size of 0 gives 0).
uint64_t thread_start(void (*entry)(void *), size_t stack_size, void *argument,
                      int priority_offset);

// A wait time-out that never expires.
inline constexpr uint32_t kWaitForever = 0xFFFFFFFF;

// Event is a manual-reset event: it stays set until reset. It is one word
// waited on with futex calls, not a mutex and condition variable: a data
// stream sets it for nearly every delivery and a reader waits on it as
// often, and there the condition variable cost three system calls per
// hand-over (the broadcast, the wait, and the wake-up the woken waiter's
// re-locking owes the mutex) where this costs the wait and its wake-up.
class Event {
 public:
  void set();
  void reset();
  bool is_set();
  // wait returns true when the event is (or becomes) set within |timeout_ms|
  // (kWaitForever: no limit), measured on the steady clock.
  bool wait(uint32_t timeout_ms);

 private:
  // kClear, kSet, or kWaited: clear with a waiter asleep on the word (or
  // about to be), which a set must wake.
  static constexpr uint32_t kClear = 0, kSet = 1, kWaited = 2;
  std::atomic<uint32_t> state_{kClear};
};

// event_new returns a new event, not set, or nullptr when memory is short.
Event *event_new();

// Semaphore is a counting semaphore with a maximum; used with an initial
// count of 1 as a lock that any thread may release.
class Semaphore {
 public:
  explicit Semaphore(uint32_t initial = 1, uint32_t maximum = 0x70000000)
      : count_(initial), max_(maximum) {}
  void acquire();
  // acquire_for takes one count if it is (or becomes) available within
  // |timeout_ms| (kWaitForever: no limit); false when the time ran out.
  bool acquire_for(uint32_t timeout_ms);
  // release adds 1 unless the count is at its maximum; false then.
  bool release();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint32_t count_;
  uint32_t max_;
};

// SemaphoreLock holds a Semaphore for a scope.
class SemaphoreLock {
 public:
  explicit SemaphoreLock(Semaphore &s) : s_(s) { s_.acquire(); }
  ~SemaphoreLock() { s_.release(); }
  SemaphoreLock(const SemaphoreLock &) = delete;
  SemaphoreLock &operator=(const SemaphoreLock &) = delete;

 private:
  Semaphore &s_;
};
