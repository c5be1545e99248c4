/*
 * Passes received bytes to callers and wakes the worker, signalling on transitions: an event when
 * its count leaves zero, the wake object when the flag goes up.
 */
#include "Ssh/queues.h"

#include <algorithm>

namespace {
// Compact the receive queue once this much has been read from its front.
constexpr uint32_t kRecvCompactAt = 32768;
}  // namespace

bool queues_deliver(SessionQueues &q, const uint8_t *data, uint32_t len) {
  SemaphoreLock lock(q.recv_lock);
  Buffer &b = q.recv_queue;
  uint32_t before = buffer_len(b);
  buffer_compact(b, kRecvCompactAt);
  // A refusal returns before line_count or either event changes.
  if (!buffer_append(b, data, len)) {
    b.refused = false;
    return false;
  }
  const auto lines = static_cast<int32_t>(std::count(data, data + len, uint8_t{'\n'}));
  if (lines > 0) {
    // With line_count 0, "a\nb\n" sets the event once and leaves the count at 2.
    if (q.line_count == 0) q.line_event.set();
    q.line_count += lines;
  }
  if (before == 0 && len > 0) q.data_event.set();
  return true;
}

uint32_t queues_recv_len(SessionQueues &q) {
  SemaphoreLock lock(q.recv_lock);
  return buffer_len(q.recv_queue);
}

void queues_wake(SessionQueues &q, NetSocket *wake) {
  // exchange returns the old flag, so of several racing Writes one signals.
  if (!q.wake_pending.exchange(true)) wake_signal(wake);
}

void queues_wake_seen(SessionQueues &q, NetSocket *wake,
                      void (*between)(SessionQueues &, NetSocket *)) {
  wake_clear(wake);
  if (between != nullptr) between(q, wake);
  q.wake_pending.store(false);
}
