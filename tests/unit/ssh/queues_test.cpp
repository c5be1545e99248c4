#include "Ssh/queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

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

// A held-back wake-up of the reader: bulk pieces owe data_event until
// kWakeBatch bytes are unread or the worker pays it; short pieces and
// pieces after the event stands are as before.
TEST(QueuesHeldWake, DataEventIsOwedUntilTheBatchOrTheRelease) {
  const std::vector<uint8_t> piece(8192, 'z');
  struct Case {
    const char *name;
    int held_pieces;       // 8 KiB pieces delivered with the hold
    bool then_short;       // then one byte without it
    bool reader_took_all;  // the reader emptied the queue before the release
    bool set_before_release;
    bool set_after_release;
  };
  const Case cases[] = {
      {"one bulk piece", 1, false, false, false, true},
      {"pieces up to the batch", kWakeBatch / 8192, false, false, true, true},
      {"a short piece after held ones", 2, true, false, true, true},
      {"the reader took the bytes before the release", 1, false, true, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SessionQueues q;
    for (int i = 0; i < c.held_pieces; ++i)
      ASSERT_TRUE(queues_deliver(q, piece.data(), static_cast<uint32_t>(piece.size()), true));
    if (c.then_short) {
      ASSERT_TRUE(queues_deliver(q, piece.data(), 1));
    }
    EXPECT_EQ(q.data_event.is_set(), c.set_before_release);
    EXPECT_EQ(queues_wake_held(q), !c.set_before_release);
    if (c.reader_took_all) buffer_consume(q.recv_queue, buffer_len(q.recv_queue));
    queues_release_wake(q);
    EXPECT_EQ(q.data_event.is_set(), c.set_after_release);
    EXPECT_FALSE(queues_wake_held(q));
  }
}

// A line feed is never held back.
TEST(QueuesHeldWake, LineEventIsNotHeld) {
  std::vector<uint8_t> piece(4096, 'a');
  piece.back() = '\n';
  SessionQueues q;
  ASSERT_TRUE(queues_deliver(q, piece.data(), static_cast<uint32_t>(piece.size()), true));
  EXPECT_TRUE(q.line_event.is_set());
  EXPECT_FALSE(q.data_event.is_set());
}

// The hand-over across threads: the worker delivers held pieces and pays
// the wake-up after each burst as its short wait would; a reader that waits
// on data_event and takes what is there, resetting the event when it
// emptied the queues as Read does, gets every byte in order and never
// waits out its (generous) time-out with bytes unread.
TEST(QueuesHeldWake, ReaderGetsEveryByteAcrossThreads) {
  constexpr uint32_t kPiece = 6000;  // not a divisor of the batch
  constexpr int kBursts = 400;
  constexpr int kPiecesPerBurst = 5;
  constexpr uint64_t kTotal = uint64_t{kPiece} * kBursts * kPiecesPerBurst;
  SessionQueues q;
  std::atomic<bool> stalled{false};
  std::thread worker([&] {
    std::vector<uint8_t> piece(kPiece);
    uint64_t at = 0;
    for (int b = 0; b < kBursts; ++b) {
      for (int i = 0; i < kPiecesPerBurst; ++i) {
        for (uint8_t &x : piece) x = static_cast<uint8_t>(at++ % 251);
        // The window bounds the queue; here the worker waits for room.
        while (queues_recv_len(q) > 4 * kWakeBatch && !stalled.load()) std::this_thread::yield();
        if (stalled.load()) return;
        ASSERT_TRUE(queues_deliver(q, piece.data(), kPiece, true));
      }
      queues_release_wake(q);
    }
  });
  uint64_t got = 0;
  bool in_order = true;
  std::vector<uint8_t> out(100000);
  while (got < kTotal) {
    if (!q.data_event.wait(10000)) {
      stalled.store(true);
      break;
    }
    SemaphoreLock lock(q.recv_lock);
    const uint32_t n = std::min(static_cast<uint32_t>(out.size()), buffer_len(q.recv_queue));
    std::memcpy(out.data(), buffer_ptr(q.recv_queue), n);
    buffer_consume(q.recv_queue, n);
    if (buffer_len(q.recv_queue) == 0) q.data_event.reset();
    for (uint32_t i = 0; i < n; ++i)
      if (out[i] != static_cast<uint8_t>((got + i) % 251)) in_order = false;
    got += n;
  }
  worker.join();
  EXPECT_FALSE(stalled.load()) << "the reader's wake-up was lost with " << (kTotal - got) << " bytes unread";
  EXPECT_EQ(got, kTotal);
  EXPECT_TRUE(in_order);
}

}  // namespace
