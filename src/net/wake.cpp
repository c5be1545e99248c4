// wake.cpp: wake objects, and the parked waits that let an idle one give
// its eventfd back (see wake.h): one epoll set and one poller thread for
// the whole library, started on the first park and ended once nothing has
// been parked for kPollerLingerMs.
#include "net/wake.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <vector>

#include "net/thread.h"

static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLERR == POLLERR && EPOLLHUP == POLLHUP &&
                  EPOLLRDHUP == POLLRDHUP,
              "epoll's readiness bits are poll's");

namespace {

std::atomic<int32_t> g_park_after_ms{1000};
// The poller ends once nothing has been parked for this long, so a host
// that closed everything keeps no thread of ours; a host whose sessions
// park and wake now and then does not start one each time.
constexpr uint32_t kPollerLingerMs = 2000;
constexpr int kPollerTickMs = 1000;
constexpr int kPollerBatch = 64;
constexpr size_t kPollerStack = 64 * 1024;
// A parked object whose eventfd could not be made tries again after this.
constexpr uint32_t kRemakeRetryMs = 1000;
// Without a poller (none could be started), a parked wait on a socket
// looks at the signal this often while it polls the socket.
constexpr int32_t kNoPollerSliceMs = 10;

// Poller is the library-wide epoll set. A parked wait registers its socket
// (one-shot) under a slot that names the waiting object; the slot's
// generation tells an event of a registration that has ended from one of
// the slot's next use. The poller touches an object only under |lock|,
// and a wait ends its registration under |lock| before it returns, so the
// object is never touched after its wait (nor after wake_free).
struct Poller {
  struct Slot {
    WakeObject *wake = nullptr;
    uint32_t generation = 0;
  };
  std::mutex lock;
  int epoll = -1;
  bool running = false;
  uint32_t parked = 0;      // objects without an eventfd
  uint32_t idle_since = 0;  // tick when |parked| last fell to 0
  std::vector<Slot> slots;
  std::vector<uint32_t> free_slots;
};

Poller &poller();

// After fork the child has the parent's epoll set (shared with the parent,
// whose poller would take the child's events) and no poller thread: it
// forgets both and starts its own on its first parked wait.
void before_fork() { poller().lock.lock(); }
void after_fork_parent() { poller().lock.unlock(); }
void after_fork_child() {
  Poller &p = poller();
  if (p.epoll >= 0) close(p.epoll);
  p.epoll = -1;
  p.running = false;
  // Registrations belonged to waits of threads the child does not have.
  p.slots.clear();
  p.free_slots.clear();
  p.lock.unlock();
}

Poller &poller() {
  // Never destroyed: workers and the poller may still run while the host's
  // static objects go at exit.
  static Poller *p = [] {
    auto *made = new Poller;
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    return made;
  }();
  return *p;
}

void poller_main(void *argument) {
  const int epoll = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  pthread_setname_np(pthread_self(), "brisk-poller");
  Poller &p = poller();
  epoll_event events[kPollerBatch];
  for (;;) {
    const int n = epoll_wait(epoll, events, kPollerBatch, kPollerTickMs);
    std::lock_guard<std::mutex> guard(p.lock);
    for (int i = 0; i < n; ++i) {
      const uint64_t key = events[i].data.u64;
      const auto index = static_cast<uint32_t>(key);
      if (index >= p.slots.size()) continue;
      const Poller::Slot &slot = p.slots[index];
      if (slot.wake == nullptr || slot.generation != static_cast<uint32_t>(key >> 32)) continue;
      slot.wake->socket_events.fetch_or(events[i].events);
      slot.wake->ready.set();
    }
    if (p.parked == 0 && tick_count() - p.idle_since >= kPollerLingerMs) {
      p.running = false;
      close(epoll);
      p.epoll = -1;
      return;
    }
  }
}

// ensure_poller starts the poller (and its set) if it is not running;
// false when either cannot be made. Called under the poller's lock.
bool ensure_poller(Poller &p) {
  if (p.running) return true;
  if (p.epoll < 0) p.epoll = epoll_create1(EPOLL_CLOEXEC);
  if (p.epoll < 0) return false;
  if (thread_start(poller_main, kPollerStack, reinterpret_cast<void *>(static_cast<intptr_t>(p.epoll)), 0) ==
      0) {
    close(p.epoll);
    p.epoll = -1;
    return false;
  }
  p.running = true;
  return true;
}

void note_unparked(Poller &p) {
  std::lock_guard<std::mutex> guard(p.lock);
  if (--p.parked == 0) p.idle_since = tick_count();
}

// park gives the eventfd back; false (and nothing changed) when no poller
// can serve the parked waits.
bool park(WakeObject *w) {
  Poller &p = poller();
  {
    std::lock_guard<std::mutex> guard(p.lock);
    if (!ensure_poller(p)) return false;
    ++p.parked;
  }
  int event;
  {
    std::lock_guard<std::mutex> guard(w->lock);
    event = w->event;
    w->event = -1;
  }
  // No signal writes to it any more: the number may be reused now.
  close(event);
  return true;
}

// Registration is a socket in the poller's set for the time of one wait.
// The set's system calls are made outside the poller's lock, which ten
// thousand parked workers share: the set stays while the object is parked
// (the poller ends only when nothing is), and an event for the slot that
// the poller took before the removal finds the object still waiting.
class Registration {
 public:
  Registration(WakeObject *w, int fd, short events) : fd_(fd) {
    Poller &p = poller();
    epoll_event e{};
    e.events = static_cast<uint32_t>(events) | EPOLLONESHOT;
    uint32_t index;
    {
      std::lock_guard<std::mutex> guard(p.lock);
      if (!ensure_poller(p)) return;
      if (!p.free_slots.empty()) {
        index = p.free_slots.back();
        p.free_slots.pop_back();
      } else {
        index = static_cast<uint32_t>(p.slots.size());
        p.slots.emplace_back();
      }
      Poller::Slot &slot = p.slots[index];
      slot.wake = w;
      ++slot.generation;
      e.data.u64 = (static_cast<uint64_t>(slot.generation) << 32) | index;
      epoll_ = p.epoll;
    }
    index_ = static_cast<int64_t>(index);
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0) {
      release();
      index_ = -1;
    }
  }
  ~Registration() {
    if (index_ < 0) return;
    (void)epoll_ctl(epoll_, EPOLL_CTL_DEL, fd_, nullptr);
    release();
  }
  Registration(const Registration &) = delete;
  Registration &operator=(const Registration &) = delete;

  bool ok() const { return index_ >= 0; }

 private:
  void release() {
    Poller &p = poller();
    std::lock_guard<std::mutex> guard(p.lock);
    p.slots[static_cast<size_t>(index_)].wake = nullptr;
    p.free_slots.push_back(static_cast<uint32_t>(index_));
  }

  int fd_;
  int epoll_ = -1;
  int64_t index_ = -1;
};

// sleep_parked sleeps on the object until it is signalled, the poller saw
// the socket or |ms| passed. The object's event is one futex word: an
// idle pass of ten thousand parked sessions cost the whole process twice
// the CPU of their polls with a condition variable and its mutex.
void sleep_parked(WakeObject *w, int32_t ms) {
  // A set after the reset, by a signal or the poller, ends the wait.
  w->ready.reset();
  if (w->options.load() == 1 || w->socket_events.load() != 0) return;
  w->ready.wait(static_cast<uint32_t>(ms));
}

// parked_wait is wait_step for a parked object.
WaitStep parked_wait(NetSocket *s, short events, WakeObject *w, int32_t ms) {
  WaitStep step;
  // A look without waiting is one poll. A wait does not look first: the
  // registration reports what is ready already, through the poller, and an
  // idle pass is one system call cheaper.
  if (s != nullptr && ms <= 0) {
    pollfd now{s->handle, events, 0};
    if (poll(&now, 1, 0) > 0) step.revents = now.revents;
  }
  step.woken = w->options.load() == 1;
  if (step.revents != 0 || step.woken || ms <= 0) {
    step.rc = step.revents != 0 || step.woken ? 1 : 0;
    return step;
  }

  if (s == nullptr) {
    sleep_parked(w, ms);
  } else {
    w->socket_events.store(0);
    Registration registered(w, s->handle, events);
    if (registered.ok()) {
      sleep_parked(w, ms);
    } else {
      // No poller could be started (a child after fork that may start no
      // thread, say): poll the socket in slices, looking at the signal
      // between them.
      const uint32_t start = tick_count();
      for (int32_t left = ms; left > 0 && w->options.load() != 1;
           left = ms - static_cast<int32_t>(tick_count() - start)) {
        pollfd p{s->handle, events, 0};
        const int rc = poll(&p, 1, left < kNoPollerSliceMs ? left : kNoPollerSliceMs);
        if (rc < 0 && errno != EINTR) return {-1, 0, false};
        if (rc > 0) {
          w->socket_events.store(static_cast<uint16_t>(p.revents));
          break;
        }
      }
    }
  }
  // The registration has ended: the poller adds nothing any more.
  step.revents = static_cast<short>(w->socket_events.exchange(0) & 0xFFFF);
  step.woken = w->options.load() == 1;
  step.rc = step.revents != 0 || step.woken ? 1 : 0;
  return step;
}

}  // namespace

WaitStep wait_step(NetSocket *s, short events, WakeObject *w, int32_t ms, uint32_t now) {
  if (w != nullptr && w->event >= 0 && ms >= kParkMinWaitMs) {
    const auto after = static_cast<uint32_t>(g_park_after_ms.load(std::memory_order_relaxed));
    const uint32_t idle = now - w->active_at;
    if (idle >= after) {
      (void)park(w);
    } else if (static_cast<uint32_t>(ms) >= after - idle + kParkMinWaitMs) {
      // A long wait (Raw's and Telnet's last 5 s) stops where the object
      // has been idle long enough; the caller's next step parks it.
      ms = static_cast<int32_t>(after - idle);
    }
  }
  if (w != nullptr && w->event < 0) return parked_wait(s, events, w, ms);

  pollfd fds[2] = {{s != nullptr ? s->handle : -1, events, 0}, {w != nullptr ? w->event : -1, POLLIN, 0}};
  WaitStep step;
  step.rc = poll(fds, 2, ms);
  if (step.rc < 0) {
    if (errno == EINTR) step.rc = 0;
    return step;
  }
  step.revents = fds[0].revents;
  step.woken = (fds[1].revents & POLLIN) != 0;
  return step;
}

void wake_unpark(WakeObject *w, uint32_t now) {
  if (w->remake_failing && now - w->remake_failed < kRemakeRetryMs) return;
  const int event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (event < 0) {
    w->remake_failing = true;
    w->remake_failed = now;
    return;
  }
  w->remake_failing = false;
  {
    std::lock_guard<std::mutex> guard(w->lock);
    w->event = event;
    // The eventfd says what the flag says: a signal raised while parked
    // shows in the next poll.
    if (w->options.load() == 1) {
      const uint64_t one = 1;
      (void)!write(event, &one, sizeof one);
    }
  }
  note_unparked(poller());
}

NetSocket *wake_new() {
  net_startup();
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  auto *w = new (std::nothrow) WakeObject;
  if (w == nullptr) {
    close(fd);
    return nullptr;
  }
  w->kind = kNetKindWake;
  w->event = fd;
  w->active_at = tick_count();
  return w;
}

void wake_signal(NetSocket *s) {
  WakeObject *w = as_wake(s);
  if (w == nullptr) return;
  std::lock_guard<std::mutex> guard(w->lock);
  w->options.store(1);
  if (w->event >= 0) {
    const uint64_t one = 1;
    (void)!write(w->event, &one, sizeof one);
  } else {
    w->ready.set();
  }
}

void wake_clear(NetSocket *s) {
  WakeObject *w = as_wake(s);
  if (w == nullptr) return;
  std::lock_guard<std::mutex> guard(w->lock);
  if (w->event >= 0) {
    uint64_t count;
    (void)!read(w->event, &count, sizeof count);
  }
  w->options.store(0);
}

int wake_free(NetSocket *s) {
  WakeObject *w = as_wake(s);
  if (w == nullptr) return 0;
  if (w->event >= 0) {
    close(w->event);
  } else {
    note_unparked(poller());
  }
  w->event = -1;
  w->kind = 0;
  delete w;
  return 1;
}

int32_t wake_set_park_after(int32_t ms) { return g_park_after_ms.exchange(ms < 0 ? 0 : ms); }

int wake_parked(NetSocket *s) {
  WakeObject *w = as_wake(s);
  if (w == nullptr) return 0;
  std::lock_guard<std::mutex> guard(w->lock);
  return w->event < 0 ? 1 : 0;
}

bool net_poller_running() {
  Poller &p = poller();
  std::lock_guard<std::mutex> guard(p.lock);
  return p.running;
}
