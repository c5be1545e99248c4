// net.cpp: TCP client connections and readiness waits on poll(2), over
// connections and wake objects (wake.cpp).
#include "net/net.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "net/wake.h"

namespace {

std::once_flag g_startup;
std::atomic<bool> g_ipv6_available{true};
// Guards every PendingConnect slot. Never held across a wait.
std::mutex g_connect_lock;

std::once_flag g_host_name_once;
char g_host_name[64];

// The connect loop looks at the cancel slot and the clock this often.
constexpr int32_t kConnectSlice = 200;
// net_send waits at most this long for writability before it sends again.
constexpr int kSendWaitStep = 250;
// net_send stops once the deadline is this close.
constexpr int32_t kSendDeadlineMargin = 100;

constexpr short kCloseEvents = POLLHUP | POLLERR | POLLRDHUP | POLLNVAL;

// note_events ORs what poll reported into the socket's status bits.
void note_events(NetSocket *s, short revents) {
  uint8_t bits = 0;
  if (revents & POLLOUT) bits |= kNetWrite;
  if (revents & kCloseEvents) bits |= kNetClose;
  if (bits != 0) s->status.fetch_or(bits);
}

// poll_socket polls one connection for |events| and records what it saw.
// Returns the reported events, 0 on time-out or interruption, -1 on error.
int poll_socket(NetSocket *s, short events, int timeout_ms) {
  pollfd p{s->handle, events, 0};
  int rc = poll(&p, 1, timeout_ms);
  if (rc < 0) return errno == EINTR ? 0 : -1;
  if (rc == 0) return 0;
  note_events(s, p.revents);
  return p.revents;
}

int unread_bytes(int fd) {
  int count = 0;
  if (ioctl(fd, FIONREAD, &count) < 0) return 0;
  return count;
}

bool is_stream(const NetSocket *s) {
  return s != nullptr && s->kind == kNetKindStream && s->handle >= 0;
}

int32_t elapsed_since(uint32_t start) { return static_cast<int32_t>(tick_count() - start); }

void build_sockaddr(const NetAddress &address, uint16_t port, sockaddr_storage *out,
                    socklen_t *len) {
  std::memset(out, 0, sizeof *out);
  if (address.word[0] == kNetIpv4Marker) {
    auto *sin = reinterpret_cast<sockaddr_in *>(out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    sin->sin_addr.s_addr = address.word[1];
    *len = sizeof *sin;
  } else {
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, address.word, 16);
    *len = sizeof *sin6;
  }
}

// The outcome of the wait for a non-blocking connect.
enum class ConnectWait { kConnected, kFailed };

ConnectWait wait_for_connect(int fd, int32_t timeout_ms, uint32_t start,
                             PendingConnect *pending) {
  const int slice = timeout_ms > kConnectSlice ? kConnectSlice : timeout_ms;
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int rc = poll(&p, 1, slice);
    if (rc < 0 && errno != EINTR) return ConnectWait::kFailed;
    if (rc > 0) {
      // Writable or failed: SO_ERROR tells which, so a refusal ends at once.
      int error = 0;
      socklen_t len = sizeof error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0 || error != 0) {
        if (error != 0) errno = error;
        return ConnectWait::kFailed;
      }
      return (p.revents & POLLOUT) ? ConnectWait::kConnected : ConnectWait::kFailed;
    }
    if (pending != nullptr) {
      std::lock_guard<std::mutex> lock(g_connect_lock);
      if (pending->socket != fd) return ConnectWait::kFailed;
    }
    if (elapsed_since(start) >= timeout_ms) {
      errno = ETIMEDOUT;
      return ConnectWait::kFailed;
    }
  }
}

void set_option(int fd, int level, int name, int value) {
  // Each option only tunes the connection; it works without them.
  (void)setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

void net_startup() {
  std::call_once(g_startup, [] {
    int probe = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (probe < 0) {
      g_ipv6_available.store(false);
    } else {
      close(probe);
    }
  });
}

bool net_ipv6_available() {
  net_startup();
  return g_ipv6_available.load();
}

const char *local_host_name() {
  std::call_once(g_host_name_once, [] {
    net_startup();
    char name[sizeof g_host_name];
    if (gethostname(name, sizeof name) == 0) {
      name[sizeof name - 1] = '\0';  // a truncated name need not be terminated
      std::memcpy(g_host_name, name, sizeof name);
    }
  });
  return g_host_name;
}

NetSocket *net_connect(const NetAddress &address, uint16_t port, int32_t timeout_ms,
                       PendingConnect *pending) {
  net_startup();
  sockaddr_storage peer;
  socklen_t peer_len = 0;
  build_sockaddr(address, port, &peer, &peer_len);

  // The socket stays non-blocking for its whole life: every wait is a poll.
  int fd = socket(peer.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (pending != nullptr) {
    std::lock_guard<std::mutex> lock(g_connect_lock);
    // A cancel that came before the slot was filled (during name
    // resolution) must not be lost.
    if (pending->cancelled) {
      close(fd);
      return nullptr;
    }
    pending->socket = fd;
    pending->marker = kConnectInProgress;
  }

  if (timeout_ms == 0 || timeout_ms > kNetDefaultConnectTimeout) {
    timeout_ms = kNetDefaultConnectTimeout;
  } else if (timeout_ms < 0) {
    timeout_ms = 0;
  }

  const uint32_t start = tick_count();
  ConnectWait outcome = ConnectWait::kFailed;
  if (connect(fd, reinterpret_cast<const sockaddr *>(&peer), peer_len) == 0) {
    outcome = ConnectWait::kConnected;
  } else if (errno == EINPROGRESS || errno == EINTR) {
    outcome = wait_for_connect(fd, timeout_ms, start, pending);
  }

  if (pending != nullptr) {
    std::lock_guard<std::mutex> lock(g_connect_lock);
    // A cancel shut the socket down and left it to us to close; either way
    // the descriptor is ours again once the marker is clear.
    if (pending->socket != fd) outcome = ConnectWait::kFailed;
    pending->marker = 0;
    if (outcome != ConnectWait::kConnected) pending->socket = -1;
  }
  if (outcome != ConnectWait::kConnected) {
    const int why = errno;
    close(fd);
    errno = why;
    return nullptr;
  }

  auto *s = new (std::nothrow) NetSocket;
  if (s == nullptr) {
    if (pending != nullptr) {
      std::lock_guard<std::mutex> lock(g_connect_lock);
      pending->socket = -1;
    }
    close(fd);
    return nullptr;
  }
  s->handle = fd;
  s->status.store(kNetWrite);
  s->kind = kNetKindStream;

  // Interactive shells send single keystrokes: don't hold them back.
  set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  // Urgent bytes stay in the byte stream (Telnet's Synch), so that the
  // unread count and what a read returns always agree.
  set_option(fd, SOL_SOCKET, SO_OOBINLINE, 1);
  return s;
}

int32_t net_send(NetSocket *s, const void *data, int32_t len) {
  if (!is_stream(s) || data == nullptr || len < 1) return 0;
  const auto *bytes = static_cast<const uint8_t *>(data);
  int32_t sent = 0;
  uint32_t last_progress = tick_count();
  while (sent < len) {
    int32_t n = net_send_some(s, bytes + sent, len - sent);
    if (n < 0) break;
    if (n > 0) {
      sent += n;
      last_progress = tick_count();
      continue;
    }
    // The time-out counts from the last byte that went out, so a slow peer
    // that keeps reading is served however long the whole send takes.
    if (elapsed_since(last_progress) >= kNetSendTimeout - kSendDeadlineMargin) break;
    if (poll_socket(s, POLLOUT | POLLRDHUP, kSendWaitStep) < 0) break;
  }
  return sent;
}

int32_t net_send_some(NetSocket *s, const void *data, int32_t len) {
  if (!is_stream(s) || (s->status.load() & kNetClose)) return -1;
  if (data == nullptr || len < 1) return 0;
  ssize_t n = send(s->handle, data, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return static_cast<int32_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    s->status.fetch_and(static_cast<uint8_t>(~kNetWrite));
    return net_is_closed(s) ? -1 : 0;
  }
  s->status.fetch_or(kNetClose);
  return -1;
}

namespace {

// recv_now takes what the socket holds without waiting: the byte count,
// 0 when nothing is there yet, -1 once the connection is closed (recv hands
// over what the peer sent before it closed, then 0).
int32_t recv_now(NetSocket *s, void *buffer, int32_t capacity) {
  ssize_t n = recv(s->handle, buffer, static_cast<size_t>(capacity), MSG_DONTWAIT);
  if (n > 0) return static_cast<int32_t>(n);
  if (n == 0 || (s->status.load() & kNetClose) != 0 ||
      (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    s->status.fetch_or(kNetClose);
    return -1;
  }
  return 0;
}

}  // namespace

int32_t net_recv(NetSocket *s, void *buffer, int32_t capacity, int32_t timeout_ms) {
  if (s == nullptr) return -1;
  if (timeout_ms < 0 || buffer == nullptr || capacity < 1) return net_is_closed(s) ? -1 : 0;
  if (!is_stream(s)) return -1;

  // The read comes first and the wait only when nothing is there: a busy
  // connection costs one system call per read, not two.
  const uint32_t start = tick_count();
  for (;;) {
    if (int32_t n = recv_now(s, buffer, capacity); n != 0) return n;
    const int32_t remaining = timeout_ms - elapsed_since(start);
    if (remaining < 1) return 0;
    if (poll_socket(s, POLLIN | POLLRDHUP, remaining) < 0) return -1;
  }
}

int32_t net_recv_or_wake(NetSocket *s, NetSocket *wake, void *buffer, int32_t capacity,
                         int32_t timeout_ms, bool *woken, bool wait_first) {
  *woken = false;
  if (!is_stream(s) || buffer == nullptr || capacity < 1) return -1;
  WakeObject *w = as_wake(wake);
  const uint32_t start = tick_count();
  uint32_t now = start;
  bool readable = false;  // the last wait said so
  bool read = !wait_first || timeout_ms < 1;
  for (;; read = true) {
    if (int32_t n = read ? recv_now(s, buffer, capacity) : 0; n != 0) {
      if (n > 0) wake_note_active(w, now);
      return n;
    }
    if (w != nullptr && w->options.load() == 1) {
      *woken = true;
      wake_note_active(w, now);
      return 0;
    }
    const int32_t remaining = timeout_ms - static_cast<int32_t>(now - start);
    if (remaining < 1) return 0;
    // Readable with nothing to read (urgent data already consumed, say)
    // would fire again at once: look again after a short pause.
    if (readable) sleep_ms(1);
    const WaitStep step = wait_step(s, POLLIN | POLLRDHUP, w, remaining, now);
    if (step.rc < 0) return -1;
    now = tick_count();
    readable = step.rc > 0 && (step.revents & (POLLIN | kCloseEvents)) != 0;
    if (step.rc > 0) note_events(s, step.revents);
    if (step.woken && !readable) {
      *woken = true;
      wake_note_active(w, now);
      return 0;
    }
  }
}

namespace {

// wait_alone is net_wait on one wake object: the wait a worker makes while
// a prompt waits for the host's answer, which may take minutes, so it parks.
int wait_alone(WakeObject *w, int32_t timeout_ms) {
  const uint32_t start = tick_count();
  for (uint32_t now = start;; now = tick_count()) {
    if (w->options.load() == 1) {
      wake_note_active(w, now);
      return 0;
    }
    const int32_t left = timeout_ms - static_cast<int32_t>(now - start);
    if (left <= 0) return -1;
    const WaitStep step = wait_step(nullptr, 0, w, left, now);
    if (step.rc < 0) return -1;
    if (step.woken) {
      wake_note_active(w, tick_count());
      return 0;
    }
  }
}

}  // namespace

int net_wait(NetSocket *const *entries, int count, int32_t timeout_ms) {
  if (entries == nullptr || count < 0 || timeout_ms < 0) return -1;
  if (count == 0) {
    sleep_ms(static_cast<uint32_t>(timeout_ms));
    return -1;
  }
  count = std::min(count, kNetMaxWait);
  if (WakeObject *w = count == 1 ? as_wake(entries[0]) : nullptr) return wait_alone(w, timeout_ms);

  pollfd fds[kNetMaxWait];
  int index[kNetMaxWait];
  int watched = 0;
  // Parked wake objects whose eventfd could not be made again: their flag
  // is looked at between slices of the poll.
  int flag_only[kNetMaxWait];
  int flagged = 0;
  int ready = -1;  // lowest index found ready
  for (int i = 0; i < count; ++i) {
    NetSocket *e = entries[i];
    if (e == nullptr) continue;
    if (WakeObject *w = as_wake(e)) {
      if (w->options.load() == 1) {
        if (ready < 0) ready = i;
        continue;
      }
      if (w->event < 0) wake_unpark(w, tick_count());
      if (w->event < 0) {
        flag_only[flagged++] = i;
        continue;
      }
      fds[watched] = {w->event, POLLIN, 0};
    } else if (is_stream(e)) {
      if ((e->status.load() & kNetClose) || unread_bytes(e->handle) > 0) {
        if (ready < 0) ready = i;
        continue;
      }
      fds[watched] = {e->handle, POLLIN | POLLRDHUP, 0};
    } else {
      continue;  // released or not an object of ours
    }
    index[watched++] = i;
  }
  // Only an entry before the one already ready could change the answer.
  if (ready >= 0) {
    while (watched > 0 && index[watched - 1] > ready) --watched;
    if (watched == 0) return ready;
  }

  constexpr int32_t kFlagSliceMs = 10;
  const uint32_t start = tick_count();
  int32_t wait = ready >= 0 ? 0 : timeout_ms;
  for (;;) {
    int rc = poll(fds, static_cast<nfds_t>(watched), flagged > 0 ? std::min(wait, kFlagSliceMs) : wait);
    if (rc < 0 && errno != EINTR) return ready;
    for (int k = 0; k < flagged; ++k) {
      if (entries[flag_only[k]]->options.load() == 1 && (ready < 0 || flag_only[k] < ready)) ready = flag_only[k];
    }
    if (rc == 0 && flagged == 0) return ready;
    for (int k = 0; rc > 0 && k < watched; ++k) {
      if (fds[k].revents == 0) continue;
      --rc;
      NetSocket *e = entries[index[k]];
      bool now_ready;
      if (e->kind == kNetKindWake) {
        now_ready = (fds[k].revents & POLLIN) != 0;
      } else {
        note_events(e, fds[k].revents);
        now_ready = (e->status.load() & kNetClose) || unread_bytes(e->handle) > 0;
      }
      if (now_ready) {
        if (ready < 0 || index[k] < ready) ready = index[k];
      } else {
        // Readiness with nothing to read would fire again at once: leave
        // this entry out for the rest of the call.
        fds[k].fd = -1;
      }
    }
    if (ready >= 0) return ready;
    wait = timeout_ms - elapsed_since(start);
    if (wait <= 0) return -1;
  }
}

int net_wait_io(NetSocket *s, NetSocket *wake, bool want_write, int32_t timeout_ms) {
  if (!is_stream(s) || timeout_ms < 0) return 0;
  WakeObject *w = as_wake(wake);
  const uint32_t start = tick_count();
  uint32_t now = start;
  int32_t wait = timeout_ms;
  for (;;) {
    int ready = 0;
    if (w != nullptr && w->options.load() == 1) ready |= kNetReadyWake;
    if ((s->status.load() & kNetClose) || unread_bytes(s->handle) > 0) ready |= kNetReadyRead;
    // The wake flag says what polling the wake object would; without a
    // write to wait for, the poll has nothing to add.
    if (ready != 0 && !want_write) {
      wake_note_active(w, now);
      return ready;
    }
    if (ready != 0) wait = 0;
    const auto events = static_cast<short>(POLLIN | POLLRDHUP | (want_write ? POLLOUT : 0));
    const WaitStep step = wait_step(s, events, w, wait, now);
    if (step.rc < 0) return ready;
    now = tick_count();
    if (step.rc > 0) {
      note_events(s, step.revents);
      if (step.revents & POLLOUT) ready |= kNetReadyWrite;
      if (step.revents & kCloseEvents) ready |= kNetReadyRead;
      if ((step.revents & POLLIN) && unread_bytes(s->handle) > 0) ready |= kNetReadyRead;
      if (step.woken) ready |= kNetReadyWake;
    }
    if (ready != 0) {
      wake_note_active(w, now);
      return ready;
    }
    wait = timeout_ms - static_cast<int32_t>(now - start);
    if (wait <= 0) return 0;
    // Readable with nothing to read (urgent data already consumed, say)
    // would fire again at once: look again after a short pause.
    if (step.rc > 0) sleep_ms(1);
  }
}

bool net_set_read_batch(NetSocket *s, int32_t bytes) {
  if (!is_stream(s) || bytes < 1) return false;
  const int value = bytes;
  return setsockopt(s->handle, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0;
}

int net_is_closed(NetSocket *s) {
  if (!is_stream(s)) return 1;
  if (s->status.load() & kNetClose) return 1;
  if (poll_socket(s, POLLRDHUP, 0) < 0) return 1;
  return (s->status.load() & kNetClose) ? 1 : 0;
}

int net_shutdown(NetSocket *s) {
  if (!is_stream(s)) return 0;
  return shutdown(s->handle, SHUT_RDWR) == 0 ? 1 : 0;
}

int net_close(NetSocket *s) {
  if (s == nullptr || s->kind != kNetKindStream) return 0;
  if (s->handle >= 0) {
    shutdown(s->handle, SHUT_RDWR);
    close(s->handle);
    s->handle = -1;
  }
  s->kind = 0;
  delete s;
  return 1;
}

int net_abort_connect(PendingConnect *pending) {
  if (pending == nullptr) return 0;
  std::lock_guard<std::mutex> lock(g_connect_lock);
  pending->cancelled = true;
  if (pending->marker != kConnectInProgress || pending->socket == -1) return 0;
  // The connecting thread still polls this descriptor: wake it and leave the
  // closing to it, since a closed number can be reused at once.
  shutdown(pending->socket, SHUT_RDWR);
  pending->socket = -1;
  return 1;
}

uint32_t tick_count() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  return static_cast<uint32_t>(ms);
}

void sleep_ms(uint32_t ms) {
  timespec request{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  timespec remaining;
  while (nanosleep(&request, &remaining) < 0 && errno == EINTR) request = remaining;
}
