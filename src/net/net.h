// net.h: the socket layer. TCP client connections with a cancellable
// connect, bounded sends, non-blocking reads and readiness waits over
// connections and wake objects (a signal another thread raises so that a
// worker's wait returns early).
//
// A NetSocket is used by one worker thread at a time; other threads touch it
// only through net_shutdown and, during a connect, net_abort_connect on the
// PendingConnect slot. Sends never raise SIGPIPE.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>

// NetAddress holds one peer address: the IPv4 marker in word 0 with the
// address (network order) in word 1, or 16 bytes of IPv6 address.
struct NetAddress {
  uint32_t word[4];
};
inline constexpr uint32_t kNetIpv4Marker = 0xD93B3BD9;

inline constexpr uint32_t kNetKindStream = 0xFFFE;
inline constexpr uint32_t kNetKindWake = 0xFFFC;

// Event bits ORed into NetSocket::status as they are seen.
inline constexpr uint8_t kNetWrite = 0x02;
inline constexpr uint8_t kNetClose = 0x20;  // never clears once set

inline constexpr int32_t kNetDefaultConnectTimeout = 120000;  // ms, also the cap
inline constexpr int32_t kNetSendTimeout = 15000;             // ms without progress
inline constexpr int kNetMaxWait = 64;                        // entries net_wait looks at

struct NetSocket {
  int handle = -1;  // -1 in a wake object and after close
  std::atomic<uint8_t> options{0};  // wake object: 1 while signalled
  std::atomic<uint8_t> status{0};
  uint32_t kind = 0;
  int event = -1;  // wake object: its eventfd, -1 while parked (wake.h)
};

// PendingConnect is the cancel slot of a connect, guarded by the layer's
// connect lock. While net_connect runs, marker is kConnectInProgress and
// socket its descriptor (-1 once net_abort_connect cancelled it). When
// net_connect returns, marker is 0 and socket is the connection's descriptor
// on success, -1 on failure. net_abort_connect also sets |cancelled|, which
// stays set: a cancel that comes before net_connect fills the slot (while
// the host name is still being resolved) makes that connect fail at once.
inline constexpr uint32_t kConnectInProgress = 0x5A71D34E;
struct PendingConnect {
  int socket = -1;
  uint32_t marker = 0;
  bool cancelled = false;
};

// net_startup sets up the process-wide state once (the IPv6 probe); every
// operation calls it first. Safe from several threads at once.
void net_startup();
// net_ipv6_available reports the probe's result.
bool net_ipv6_available();
// local_host_name returns this computer's host name (at most 63 chars; ""
// when the system call fails). The text stays valid for the process.
const char *local_host_name();

// net_resolve looks |host| up: 1 stores an IPv4 address, 2 an IPv6 address
// (only when no IPv4 address is listed), 0 fails and stores the IPv4 marker
// with 255.255.255.255.
int net_resolve(NetAddress &out, const char *host);
// net_resolve_with is net_resolve with the IPv6 probe's answer given, so the
// literal rules for hosts without IPv6 can be tested anywhere.
int net_resolve_with(NetAddress &out, const char *host, bool ipv6_available);
// net_resolve_within is net_resolve bounded by |timeout_ms| (0 or less:
// the time is up already). The lookup runs on a thread of its own; one
// still running at the time-out fails the call and finishes unobserved,
// its result dropped.
int net_resolve_within(NetAddress &out, const char *host, int32_t timeout_ms);

// net_connect opens a TCP connection within |timeout_ms| (0 means and values
// above it are capped to kNetDefaultConnectTimeout; negative means 0). A
// refused connect fails at once. While it runs, |pending| (may be null) lets
// net_abort_connect cancel it. Returns the connection (non-blocking,
// close-on-exec, TCP_NODELAY, urgent bytes inline), or nullptr with errno
// saying why (ECONNREFUSED, EHOSTUNREACH, ETIMEDOUT...).
NetSocket *net_connect(const NetAddress &address, uint16_t port, int32_t timeout_ms,
                       PendingConnect *pending);
// net_send sends all |len| bytes and returns how many went out: fewer when
// the connection closed or kNetSendTimeout passed without progress (a peer
// that keeps reading, however slowly, never times out).
int32_t net_send(NetSocket *s, const void *data, int32_t len);
// net_send_some sends what the connection takes now, without waiting, and
// returns that count (0 when its buffer is full), or -1 when the
// connection is closed or failed.
int32_t net_send_some(NetSocket *s, const void *data, int32_t len);
// net_recv reads what has arrived, waiting up to |timeout_ms| (0: never
// waits). Returns the byte count, 0 when nothing arrived, -1 when the
// connection is closed or failed (after the bytes the peer sent last).
int32_t net_recv(NetSocket *s, void *buffer, int32_t capacity, int32_t timeout_ms);
// net_recv_or_wake is net_recv that also ends its wait when wake object
// |wake| (may be null) is signalled, setting |*woken| (false otherwise).
// The read comes first: a busy connection costs one system call per read,
// with no look at the count of unread bytes nor a poll. With |wait_first|
// and a time-out the wait comes first instead, for a caller that has just
// sent and expects the answer to take a while: the read before it would
// find nothing. A signal is only reported when nothing was read; it is
// never cleared here.
int32_t net_recv_or_wake(NetSocket *s, NetSocket *wake, void *buffer, int32_t capacity,
                         int32_t timeout_ms, bool *woken, bool wait_first = false);
// net_wait waits up to |timeout_ms| until an entry (connections with unread
// bytes or closed, signalled wake objects; null entries skipped) is ready and
// returns the lowest ready index, or -1. It never clears a wake object.
int net_wait(NetSocket *const *entries, int count, int32_t timeout_ms);
// net_wait_io waits up to |timeout_ms| until connection |s| has unread bytes
// or is closed (kNetReadyRead), can take more bytes while |want_write|
// (kNetReadyWrite), or wake object |wake| (may be null) is signalled
// (kNetReadyWake). It returns the bits of what is ready, 0 at the time-out.
// It never clears the wake object.
inline constexpr int kNetReadyRead = 1;
inline constexpr int kNetReadyWrite = 2;
inline constexpr int kNetReadyWake = 4;
int net_wait_io(NetSocket *s, NetSocket *wake, bool want_write, int32_t timeout_ms);
// net_set_read_batch makes the waits on connection |s| end only once
// |bytes| (at least 1) have arrived, or it closed or failed; reads still
// take what is there. True when the connection took it.
bool net_set_read_batch(NetSocket *s, int32_t bytes);
// net_is_closed: 1 when |s| is null, unusable or the peer closed.
int net_is_closed(NetSocket *s);
// net_shutdown shuts both directions down; the handle stays open until
// net_close, so another thread's next operation on it fails cleanly.
int net_shutdown(NetSocket *s);
// net_close closes and frees a connection; 0 when |s| is not one.
int net_close(NetSocket *s);
// net_abort_connect cancels the connect on |pending|: it marks the slot
// cancelled and shuts the socket of a connect in progress down (never closes
// it: the connecting thread still uses the descriptor and closes it itself).
// 1 when a connect in progress was cancelled, else 0.
int net_abort_connect(PendingConnect *pending);

// Wake objects. wake_new returns one (nullptr when no descriptor or memory
// is left); wake_signal raises its signal from any thread, wake_clear takes
// it down, wake_free releases it (0 when |w| is not one). One thread at a
// time waits on it. An object whose waits have seen no byte and no signal
// for a while (wake_set_park_after) gives its eventfd back within its next
// wait of 50 ms or more and is served by the library's poller thread until
// bytes or a signal come (wake.h): an idle session holds its socket alone.
NetSocket *wake_new();
void wake_signal(NetSocket *w);
void wake_clear(NetSocket *w);
int wake_free(NetSocket *w);
// wake_set_park_after sets how long that while is (default 1000 ms; for
// tests) and returns the previous value.
int32_t wake_set_park_after(int32_t ms);
// wake_parked: 1 when |w| is a wake object that holds no descriptor now.
int wake_parked(NetSocket *w);
// net_poller_running: the poller thread of parked waits runs. It starts
// with the first park and ends once nothing has been parked for 2 s.
bool net_poller_running();

// tick_count is a monotonic millisecond clock that wraps at 2^32; compare
// ticks by unsigned difference.
uint32_t tick_count();
void sleep_ms(uint32_t ms);

// NetDeadline is the moment, |ms| after |start| on the tick_count clock, by
// which a whole operation must end, however its steps progress. One left
// at its default (ms 0) is not set and never passes.
struct NetDeadline {
  uint32_t start = 0;
  int32_t ms = 0;

  static NetDeadline after(int32_t ms) { return {tick_count(), ms > 0 ? ms : 0}; }
  bool is_set() const { return ms > 0; }
  // left_ms is the time still left, 0 once it has passed; |unset| for one
  // that is not set.
  int32_t left_ms(int32_t unset) const {
    if (!is_set()) return unset;
    const uint32_t spent = tick_count() - start;
    return spent >= static_cast<uint32_t>(ms) ? 0 : ms - static_cast<int32_t>(spent);
  }
  bool passed() const { return is_set() && left_ms(0) == 0; }
};
