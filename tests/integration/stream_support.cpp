/*
 * Routes calls on untyped handles to the Raw or Telnet exports through two function tables, and
 * supplies the polling loops that the end-to-end tests wait with. A test picks a table, creates
 * its handle there and passes both to the read loop. Both loops measure their limit on the steady
 * clock.
 */
#include "stream_support.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace stream_test {

// The entries fill Family by position, so their order must match its members. Each lambda captures
// nothing, which lets it convert to a plain function pointer, and casts the handle back to T, so a
// handle must stay with the table that created it.
#define BIND_FAMILY(P, T)                                                                   \
  Family {                                                                                  \
    #P, [] { return static_cast<void *>(P##Create()); },                                    \
        [](void *h, const char *host, int32_t port, const char *u, const char *p,           \
           int32_t t) { return P##Connect(static_cast<T *>(h), host, port, u, p, t); },     \
        [](void *h, uint32_t t, int32_t l) { return P##Wait(static_cast<T *>(h), t, l); },  \
        [](void *h, int32_t *l) { return P##ReadCount(static_cast<T *>(h), l); },           \
        [](void *h) { return P##WriteCount(static_cast<T *>(h)); },                         \
        [](void *h, void *b, int32_t n) { return P##Read(static_cast<T *>(h), b, n); },     \
        [](void *h, const void *b, int32_t n) { return P##Write(static_cast<T *>(h), b, n); }, \
        [](void *h) { return P##IsConnected(static_cast<T *>(h)); },                        \
        [](void *h) { P##Break(static_cast<T *>(h)); },                                     \
        [](void *h) { return P##Close(static_cast<T *>(h)); },                              \
  }

// A namespace-scope const is normally local to its file; the extern declaration in the header
// makes these two linkable from the tests.
const Family kRaw = BIND_FAMILY(Raw, RawSession);
const Family kTelnet = BIND_FAMILY(Telnet, TelnetSession);

// Bytes that arrive behind the wanted text in the same read are returned too, so a later call
// won't see them again.
std::string read_until(const Family &f, void *h, const std::string &want, milliseconds timeout) {
  std::string got;
  auto deadline = Clock::now() + timeout;
  while (got.find(want) == std::string::npos && Clock::now() < deadline) {
    f.wait(h, 100, 0);
    char buf[4096];
    int32_t n = f.read(h, buf, sizeof buf);
    // A negative count ends the loop early with whatever came before it, so callers must check the
    // text itself.
    if (n < 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

bool wait_until(const std::function<bool()> &done, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!done()) {
    // Asking once more at the deadline counts a condition that came true during the last sleep.
    if (Clock::now() >= deadline) return done();
    std::this_thread::sleep_for(milliseconds{5});
  }
  return true;
}

}  // namespace stream_test
