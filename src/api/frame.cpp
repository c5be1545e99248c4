#include "api/frame.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "brisklink.h"

namespace {

void copy_credential(char (&out)[kCredentialStore + 1], const char *in, size_t max) {
  size_t n = std::min({std::strlen(in), max, kCredentialStore});
  std::memcpy(out, in, n);
  out[n] = '\0';
}

// wake_waiters lets every Wait on the handle return: the session ended.
void wake_waiters(StreamSession &s) {
  SemaphoreLock lock(s.recv_lock);
  s.line_event.set();
  s.data_event.set();
}

void worker_main(void *argument) {
  auto *s = static_cast<StreamSession *>(argument);
  s->family.run(*s);
  Semaphore &api = s->family.api_lock();
  {
    SemaphoreLock lock(api);
    int32_t expected = kStateConnected;
    s->state.compare_exchange_strong(expected, kStateEnded);
  }
  wake_waiters(*s);
  // The record stays until the handle is closed too, and until every
  // export inside it has returned.
  session_release(s);
}

// connect_failed finishes a Connect that could not complete: the handle is
// left Failed unless Close came meanwhile. The wake object stays with the
// record: Break and Close may be signalling it right now.
int32_t connect_failed(StreamSession *s, int32_t code) {
  SemaphoreLock lock(s->family.api_lock());
  if (s->state.load() < kStateConnected) s->state.store(kStateFailed);
  return code;
}

}  // namespace

void session_release(StreamSession *s) {
  if (s->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s;
}

StreamSession::~StreamSession() {
  if (NetSocket *sock = socket.exchange(nullptr)) net_close(sock);
  if (wake != nullptr) wake_free(wake);
  wake = nullptr;
  OPENSSL_cleanse(user, sizeof user);
  OPENSSL_cleanse(password, sizeof password);
  // The Buffers wipe their storage as they go.
}

namespace {

bool credential_fits(const StreamFamily &f, const char *text) {
  return text == nullptr || !f.refuse_long_credentials || std::strlen(text) <= f.credential_max;
}

void store_credentials(StreamSession *s, const char *user, const char *password) {
  const size_t max = s->family.credential_max;
  if (user != nullptr) {
    copy_credential(s->user, user, max);
  } else {
    s->no_user = true;
  }
  if (password != nullptr) {
    copy_credential(s->password, password, max);
  } else {
    s->no_password = true;
  }
}

// finish_connect ends a Connect that reached the server: the family's log-in
// (when it has one) on this thread, then Connected and the worker. The
// socket is stored and visible to Break and Close.
int32_t finish_connect(StreamSession *s) {
  const FrameCodes &codes = s->family.codes;
  Semaphore &api = s->family.api_lock();
  const int32_t login = s->family.login != nullptr ? s->family.login(*s) : 0;
  {
    SemaphoreLock lock(api);
    const int32_t stop = s->stop_code.load();
    if (s->state.load() == kStateClosing) {
      return stop == codes.user_break ? codes.user_break : codes.closed_during_connect;
    }
    bool failed = login != 0 || stop != 0;
    if (!failed) {
      s->state.store(kStateConnected);
      // A Break that saw Connecting has stored its code by now, or it sees
      // Connected and ends the session itself (then the worker must run to
      // release the record at Close).
      int32_t connected = kStateConnected;
      failed = s->stop_code.load() != 0 && s->state.compare_exchange_strong(connected, kStateFailed);
    }
    if (failed) {
      // Break may be shutting the socket down right now: it stays until
      // the record is released.
      net_shutdown(s->socket.load());
      s->state.store(kStateFailed);
      return s->stop_code.load() == codes.user_break ? codes.user_break : login;
    }
  }

  // The worker is an owner from before it runs.
  s->owners.fetch_add(1);
  if (thread_start(worker_main, kWorkerStack, s, 0) != 0) {
    return s->stop_code.load() == codes.user_break ? codes.user_break : 0;
  }

  // No worker serves the connection, so Connect must not report success.
  s->owners.fetch_sub(1);  // never the last: this Connect is an owner
  SemaphoreLock lock(api);
  if (s->state.load() != kStateClosing) s->state.store(kStateFailed);
  return codes.no_resource;
}

}  // namespace

int32_t stream_connect(StreamSession *s, const char *host, int32_t port, const char *user,
                       const char *password, int32_t timeout_ms) {
  if (s == nullptr) return RAW_WRONG_PARAMETER;
  SessionHold hold(s);
  const FrameCodes &codes = s->family.codes;
  if (port < 0 || port > 0xFFFF || !credential_fits(s->family, user) ||
      !credential_fits(s->family, password)) {
    return codes.wrong_parameter;
  }
  Semaphore &api = s->family.api_lock();
  {
    SemaphoreLock lock(api);
    if (s->state.load() != kStateIdle) return codes.already_open;
    // Break and Close signal it once they see Connecting: it is in place
    // before and stays until the record goes.
    s->wake = wake_new();
    if (s->wake == nullptr) {
      s->state.store(kStateFailed);
      return codes.no_resource;
    }
    net_startup();
    s->state.store(kStateConnecting);
  }

  // The time-out bounds the whole Connect: what resolving takes is not
  // left for the TCP connect, nor either's time for the family's login.
  if (timeout_ms <= 0 || timeout_ms > kNetDefaultConnectTimeout) timeout_ms = kNetDefaultConnectTimeout;
  s->connect_timeout_ms = timeout_ms;
  s->connect_deadline = NetDeadline::after(timeout_ms);

  // Resolving and connecting run without the lock, so Break and Close can
  // cancel them.
  auto stopped_or = [&](int32_t code) {
    return s->stop_code.load() == codes.user_break ? codes.user_break : code;
  };
  NetAddress address;
  if (host == nullptr ||
      net_resolve_within(address, host, s->connect_deadline.left_ms(timeout_ms)) == 0) {
    const int32_t code = connect_failed(s, stopped_or(codes.cant_resolve));
    errno = 0;  // a lookup has no system error: the host tells it apart by that
    return code;
  }
  if (port == 0) port = s->family.default_port;
  s->host = host;
  s->port = static_cast<uint16_t>(port);
  const int32_t left = s->connect_deadline.left_ms(timeout_ms);
  NetSocket *sock =
      left > 0 ? net_connect(address, static_cast<uint16_t>(port), left, &s->pending) : nullptr;
  if (sock == nullptr) {
    // The host is told why the TCP connect failed through errno.
    const int why = left > 0 ? errno : ETIMEDOUT;
    const int32_t code = connect_failed(s, stopped_or(codes.cant_connect));
    errno = why;
    return code;
  }

  {
    SemaphoreLock lock(api);
    if (s->state.load() == kStateClosing) {
      net_close(sock);
      return codes.closed_during_connect;
    }
    // A Break after the connect completed cancels it all the same.
    if (s->stop_code.load() == codes.user_break) {
      net_close(sock);
      s->state.store(kStateFailed);
      return codes.user_break;
    }
    store_credentials(s, user, password);
    if (!buffer_init(s->send_queue) || !buffer_init(s->recv_queue)) {
      net_close(sock);
      s->state.store(kStateFailed);
      return codes.no_resource;
    }
    s->socket.store(sock);
  }
  return finish_connect(s);
}

namespace {

// A Wait looks at the session's stop code this often, so that it ends when
// the session stops.
constexpr uint32_t kWaitSliceMs = 5000;

int32_t closed_result(const StreamSession *s) {
  const FrameCodes &c = s->family.codes;
  return s->stop() == c.user_break ? -c.user_break : -c.connection_lost;
}

}  // namespace

int32_t stream_wait(StreamSession *s, uint32_t timeout_ms, int32_t line) {
  if (s == nullptr) return 0;
  SessionHold hold(s);
  int32_t st = s->state.load();
  if (st != kStateConnected && st != kStateEnded) return 0;
  // Where a stopped session makes Wait fail, bytes still queued are still
  // worth a data wait.
  auto stopped = [&] {
    if (!s->family.reports_stop || s->stop() == 0) return false;
    return line != 0 || queues_unread(*s) == 0;
  };
  if (stopped()) return 0;
  Event &e = line ? s->line_event : s->data_event;
  const bool forever = timeout_ms == BRISKLINK_INFINITE;
  const uint32_t start = tick_count();
  bool fired = false;
  uint32_t left = timeout_ms;
  for (;;) {
    fired = e.wait(forever ? kWaitSliceMs : std::min(left, kWaitSliceMs));
    if (fired || s->stop() != 0 || s->state.load() >= kStateClosing) break;
    if (!forever) {
      const uint32_t elapsed = tick_count() - start;
      if (elapsed >= timeout_ms) break;
      left = timeout_ms - elapsed;
    }
  }
  if (!fired || s->state.load() >= kStateClosing) return 0;
  return stopped() ? 0 : 1;
}

int32_t stream_read_count(StreamSession *s, int32_t *line_length) {
  if (line_length != nullptr) *line_length = 0;
  if (s == nullptr) return -RAW_WRONG_PARAMETER;
  SessionHold hold(s);
  int32_t st = s->state.load();
  if (st != kStateConnected && st != kStateEnded) return -s->family.codes.connection_lost;
  SemaphoreLock lock(s->recv_lock);
  uint32_t n = buffer_len(s->recv_queue);
  // Bytes the server sent before the session stopped are still delivered;
  // the stop shows once they are read.
  if (n == 0 && s->family.reports_stop && s->stop() != 0) return -s->stop();
  if (line_length != nullptr && s->line_count > 0) {
    *line_length = buffer_find_byte(s->recv_queue, '\n', static_cast<int32_t>(n));
  }
  return static_cast<int32_t>(n);
}

int32_t stream_write_count(StreamSession *s) {
  if (s == nullptr) return -RAW_WRONG_PARAMETER;
  SessionHold hold(s);
  if (s->state.load() != kStateConnected) return -s->family.codes.connection_lost;
  if (int32_t stop = s->stop(); stop != 0) return -stop;
  SemaphoreLock lock(s->send_lock);
  return static_cast<int32_t>(buffer_len(s->send_queue) + s->send_taken_len.load());
}

namespace {

// read_queue is stream_read on recv_queue, or on err_queue when |err|
// (which counts no lines).
int32_t read_queue(StreamSession *s, void *buffer, int32_t size, bool err) {
  if (s == nullptr) return -RAW_WRONG_PARAMETER;
  SessionHold hold(s);
  const FrameCodes &codes = s->family.codes;
  int32_t st = s->state.load();
  if (st < kStateConnected) {
    return s->stop() == codes.user_break ? -codes.user_break : -codes.not_connected;
  }
  if (st > kStateEnded) return closed_result(s);
  if (size < 1) return size == 0 ? 0 : -codes.wrong_parameter;
  if (buffer == nullptr) return -codes.wrong_parameter;

  uint32_t taken;
  bool wake_worker = false;
  {
    SemaphoreLock lock(s->recv_lock);
    Buffer &q = err ? s->err_queue : s->recv_queue;
    taken = std::min(static_cast<uint32_t>(size), buffer_len(q));
    if (taken > 0) {
      const uint8_t *from = buffer_ptr(q);
      std::memcpy(buffer, from, taken);
      if (!err) {
        const int32_t lines = queues_count_lines(from, taken);
        s->line_count = std::max(0, s->line_count - lines);
      }
      buffer_consume(q, taken);
      buffer_compact(q, kQueueCompactAt);
      wake_worker = s->consumed < kConsumedWakeAt && s->consumed + taken >= kConsumedWakeAt;
      s->consumed += taken;
    }
    // Once the session ended, the events stay set: a Wait must not sleep on
    // a connection that will bring nothing more.
    if (s->state.load() == kStateConnected) {
      if (s->line_count == 0) s->line_event.reset();
      if (buffer_len(s->recv_queue) == 0 && buffer_len(s->err_queue) == 0) s->data_event.reset();
    }
  }
  if (wake_worker && s->state.load() == kStateConnected) queues_wake(*s, s->wake);
  if (taken == 0) {
    if (s->state.load() >= kStateEnded) return -codes.connection_lost;
    if (int32_t stop = s->stop(); stop != 0) return -stop;
  }
  return static_cast<int32_t>(taken);
}

// reserve_doubling makes the send queue grow by as much as it holds (up
// to a megabyte a step) when |length| more bytes would make it grow at
// all. Left to itself it grows by little more than each block, and every
// step copies it into fresh memory and wipes the old: a writer filling
// the queue to its limit in 256 KiB blocks paid 32 steps, some 46,000
// page faults, inside a 256 MiB upload. A step the limit refuses leaves
// the queue as it was, for the block's own append to try.
void reserve_doubling(Buffer &queue, uint32_t length) {
  if (uint64_t{queue.end} + length < queue.capacity || queue.offset > queue.capacity / 2) return;
  const uint32_t room = std::max(length, std::min(queue.capacity, kBufferMaxAppend));
  if (buffer_append_space(queue, room) != nullptr) {
    buffer_consume_end(queue, room);
  } else {
    queue.refused = false;
  }
}

}  // namespace

int32_t stream_read(StreamSession *s, void *buffer, int32_t size) {
  return read_queue(s, buffer, size, false);
}

int32_t stream_read_err(StreamSession *s, void *buffer, int32_t size) {
  return read_queue(s, buffer, size, true);
}

int32_t stream_write(StreamSession *s, const void *data, int32_t length) {
  if (s == nullptr) return -RAW_WRONG_PARAMETER;
  SessionHold hold(s);
  const FrameCodes &codes = s->family.codes;
  if (length < 0 || static_cast<uint32_t>(length) > kWriteMax) return -codes.wrong_parameter;
  if (s->state.load() != kStateConnected) return closed_result(s);
  if (int32_t stop = s->stop(); stop != 0) return -stop;
  if (length == 0) return 0;
  if (data == nullptr) return -codes.wrong_parameter;
  {
    SemaphoreLock lock(s->send_lock);
    if (s->send_shut) return -codes.send_shut;
    reserve_doubling(s->send_queue, static_cast<uint32_t>(length));
    // One append takes at most kBufferMaxAppend; a block that does not fit
    // the queue whole is taken back, so it is never queued in part.
    const auto *p = static_cast<const uint8_t *>(data);
    uint32_t left = static_cast<uint32_t>(length);
    uint32_t queued = 0;
    while (left > 0) {
      uint32_t piece = std::min(left, kBufferMaxAppend);
      if (!buffer_append(s->send_queue, p + queued, piece)) {
        buffer_consume_end(s->send_queue, queued);
        s->send_queue.refused = false;
        return -codes.wrong_parameter;
      }
      queued += piece;
      left -= piece;
    }
  }
  queues_wake(*s, s->wake);
  return length;
}

int32_t stream_is_connected(StreamSession *s) {
  if (s == nullptr) return 0;
  SessionHold hold(s);
  return s->state.load() == kStateConnected && s->stop() == 0 ? 1 : 0;
}

void stream_break(StreamSession *s) {
  if (s == nullptr) return;
  SessionHold hold(s);
  const int32_t user_break = s->family.codes.user_break;
  int32_t st = s->state.load();
  if (st == kStateConnecting) {
    s->stop_code.store(user_break);
    net_abort_connect(&s->pending);
    // A log-in on Connect's thread waits on the socket: end it.
    if (NetSocket *sock = s->socket.load()) net_shutdown(sock);
    // Connect may have moved on to Connected meanwhile.
    st = s->state.load();
  }
  if (st == kStateConnected) {
    // Only Connected moves to Ended here: a Close that got in first keeps
    // its Closing, which the worker needs in order to release the record.
    if (s->state.compare_exchange_strong(st, kStateEnded)) {
      s->stop_code.store(user_break);
      net_shutdown(s->socket.load());
      wake_waiters(*s);
    }
  }
}

int32_t stream_close(StreamSession *s) {
  if (s == nullptr) return 0;
  NetSocket *wake;
  {
    SemaphoreLock lock(s->family.api_lock());
    const int32_t st = s->state.load();
    // The handle lets go once only.
    if (st == kStateClosing) return 1;
    if (st == kStateConnecting) net_abort_connect(&s->pending);
    if (NetSocket *sock = s->socket.load()) net_shutdown(sock);
    s->state.store(kStateClosing);
    wake = s->wake;
  }
  // Waits still inside return now, and a worker waiting on its wake object
  // alone (a prompt) looks up.
  wake_waiters(*s);
  if (wake != nullptr) wake_signal(wake);
  session_release(s);
  return 1;
}
