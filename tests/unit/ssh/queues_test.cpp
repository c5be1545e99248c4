#include "Ssh/queues.h"

#include <gtest/gtest.h>

#include "net/net.h"

// The wake-up handshake between a Write (queues_wake) and the worker
// (queues_wake_seen, then a look at the queue). Whatever a Write does
// around the worker's two steps, the flag is up only while the wake object
// is signalled, so the Write after it wakes the worker.
namespace {

struct Wake {
  Wake() : w(wake_new()) {}
  ~Wake() { wake_free(w); }
  Wake(const Wake &) = delete;
  Wake &operator=(const Wake &) = delete;
  bool signalled() const {
    NetSocket *entries[] = {w};
    return net_wait(entries, 1, 0) == 0;
  }
  NetSocket *w;
};

void write_now(SessionQueues &q, NetSocket *wake) { queues_wake(q, wake); }

TEST(QueuesWake, FlagIsUpOnlyWhileTheWakeObjectIsSignalled) {
  struct Case {
    const char *name;
    bool before;   // a Write before the worker's steps (the one it woke for)
    bool between;  // a Write between clearing the object and lowering the flag
  };
  const Case cases[] = {
      {"a Write woke the worker", true, false},
      {"a Write between the worker's two steps", true, true},
      {"the worker's steps with no Write pending", false, false},
      {"only a Write between the steps", false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SessionQueues q;
    Wake wake;
    ASSERT_NE(wake.w, nullptr);
    if (c.before) queues_wake(q, wake.w);
    queues_wake_seen(q, wake.w, c.between ? write_now : nullptr);
    if (q.wake_pending.load()) {
      EXPECT_TRUE(wake.signalled()) << "the flag is up with no signal behind it";
    }
    // The Write after the worker looked at the queue must wake it.
    queues_wake(q, wake.w);
    EXPECT_TRUE(wake.signalled()) << "a later Write would wait for the worker's time-out";
  }
}

// A run of Writes costs one signal until the worker has seen it.
TEST(QueuesWake, ARunOfWritesSignalsOnce) {
  SessionQueues q;
  Wake wake;
  ASSERT_NE(wake.w, nullptr);
  queues_wake(q, wake.w);
  queues_wake(q, wake.w);
  EXPECT_TRUE(wake.signalled());
  wake_clear(wake.w);
  queues_wake(q, wake.w);
  EXPECT_FALSE(wake.signalled()) << "a Write signalled though one was pending";
  queues_wake_seen(q, wake.w);
  EXPECT_FALSE(q.wake_pending.load());
  queues_wake(q, wake.w);
  EXPECT_TRUE(wake.signalled());
}

}  // namespace
