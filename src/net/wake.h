// wake.h: the inside of wake objects, for the waits in net.cpp.
//
// A wake object holds an eventfd while its worker is busy, so that a wait
// is one poll over the socket and the eventfd. A worker that has gone a
// second (wake_set_park_after) without a byte or a signal gives the eventfd
// back within its next wait of kParkMinWaitMs or more (it parks): from then on
// its waits sleep on the object's event (a futex word), which wake_signal,
// and the library's one poller thread (watching the socket in an epoll set
// for the time of the wait) end. The first wait that brings bytes or a
// signal makes a new eventfd; when that fails (no descriptor left) the
// object stays parked, which serves every wait as well, a little slower.
// So ten thousand idle sessions hold one descriptor each, not two.
//
// Only the thread that waits on the object parks it or takes the eventfd
// back (one waiter at a time, as with a socket); it reads |event| without
// the lock, since nobody else changes it. wake_signal and wake_clear, from
// any thread, take the lock, so a signal is never lost in the switch and
// never written to a descriptor that was closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "net/net.h"
#include "net/thread.h"

inline constexpr int32_t kParkMinWaitMs = 50;  // shorter waits expect an answer soon

struct WakeObject : NetSocket {
  std::mutex lock;
  Event ready;                             // parked waits sleep on it
  std::atomic<uint32_t> socket_events{0};  // what the poller saw (EPOLL* bits)
  // The waiting thread's own:
  uint32_t active_at = 0;      // tick of the last byte or signal seen
  uint32_t remake_failed = 0;  // tick of the last eventfd that could not be made
  bool remake_failing = false;
};

inline WakeObject *as_wake(NetSocket *s) {
  return s != nullptr && s->kind == kNetKindWake ? static_cast<WakeObject *>(s) : nullptr;
}

// WaitStep is what one wait saw: |rc| as poll's (above 0 something is
// ready, 0 the time-out, below 0 an error with errno), the socket's events
// in poll's bits, and whether the wake object was signalled.
struct WaitStep {
  int rc = 0;
  short revents = 0;
  bool woken = false;
};

// wait_step waits up to |ms| (0: looks only) for |events| (poll's bits) on
// stream |s| (may be null: the wake object alone) or for |w|'s signal (may
// be null), parking |w| first when it has been idle long enough (|now| is
// the caller's tick_count). A wait that would pass that moment ends there
// (as a time-out), for the caller's next step to park. Signal
// interruptions count as the time-out.
WaitStep wait_step(NetSocket *s, short events, WakeObject *w, int32_t ms, uint32_t now);

// wake_unpark makes a parked object's eventfd again (a failure leaves it
// parked and is not tried again for a while).
void wake_unpark(WakeObject *w, uint32_t now);

// wake_note_active records that the waiting thread read bytes or saw a
// signal at |now|: the object stays unparked, or takes an eventfd again.
inline void wake_note_active(WakeObject *w, uint32_t now) {
  if (w == nullptr) return;
  w->active_at = now;
  if (w->event < 0) wake_unpark(w, now);
}
