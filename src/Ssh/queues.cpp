#include "Ssh/queues.h"

#include <cstring>

namespace {
// Compact the receive queue once this much has been read from its front.
constexpr uint32_t kRecvCompactAt = 32768;

uint32_t unread(const SessionQueues &q) { return buffer_len(q.recv_queue) + buffer_len(q.err_queue); }

// append_received appends to |b| under recv_lock (held) and sets
// data_event when neither queue held bytes before or a wake-up is owed,
// unless |hold| defers it (see queues_deliver).
bool append_received(SessionQueues &q, Buffer &b, const uint8_t *data, uint32_t len, bool hold) {
  const bool empty = unread(q) == 0;
  buffer_compact(b, kRecvCompactAt);
  if (!buffer_append(b, data, len)) {
    b.refused = false;
    return false;
  }
  if (len == 0 || !(empty || q.wake_owed)) return true;
  q.wake_owed = hold && unread(q) < kWakeBatch;
  if (!q.wake_owed) q.data_event.set();
  return true;
}

}  // namespace

int32_t queues_count_lines(const uint8_t *data, uint32_t len) {
  int32_t lines = 0;
  const uint8_t *end = data + len;
  while (data != end) {
    const auto *lf = static_cast<const uint8_t *>(std::memchr(data, '\n', static_cast<size_t>(end - data)));
    if (lf == nullptr) break;
    ++lines;
    data = lf + 1;
  }
  return lines;
}

bool queues_deliver(SessionQueues &q, const uint8_t *data, uint32_t len, bool hold) {
  SemaphoreLock lock(q.recv_lock);
  if (!append_received(q, q.recv_queue, data, len, hold)) return false;
  const int32_t lines = queues_count_lines(data, len);
  if (lines > 0) {
    if (q.line_count == 0) q.line_event.set();
    q.line_count += lines;
  }
  return true;
}

bool queues_deliver_err(SessionQueues &q, const uint8_t *data, uint32_t len) {
  SemaphoreLock lock(q.recv_lock);
  return append_received(q, q.err_queue, data, len, false);
}

bool queues_wake_held(SessionQueues &q) {
  SemaphoreLock lock(q.recv_lock);
  return q.wake_owed;
}

void queues_release_wake(SessionQueues &q) {
  SemaphoreLock lock(q.recv_lock);
  if (q.wake_owed && unread(q) > 0) q.data_event.set();
  q.wake_owed = false;
}

uint32_t queues_unread(SessionQueues &q) {
  SemaphoreLock lock(q.recv_lock);
  return unread(q);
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
