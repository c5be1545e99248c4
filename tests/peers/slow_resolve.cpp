/*
 * Puts a getaddrinfo in front of the C library's, which delays one host name, counts lookups of
 * another and passes everything on to the real function.
 */
#include "slow_resolve.h"

#include <dlfcn.h>
#include <netdb.h>

#include <cstring>
#include <thread>

namespace peers {

const char *const kSlowHost = "slow-resolve.brisklink.test";
const char *const kCountedHost = "counted-resolve.brisklink.test";
std::atomic<int> counted_lookups{0};

}  // namespace peers

extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char *node,
                                                                  const char *service,
                                                                  const addrinfo *hints,
                                                                  addrinfo **res) {
  using Fn = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
  // RTLD_NEXT finds the next definition after this one; a plain call would recurse. The static is
  // set once, even with concurrent lookups.
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr && std::strcmp(node, peers::kSlowHost) == 0) {
    std::this_thread::sleep_for(peers::kSlowResolve);
    node = "127.0.0.1";
  } else if (node != nullptr && std::strcmp(node, peers::kCountedHost) == 0) {
    // Counted before the real call, so the count rises while that lookup is still running.
    peers::counted_lookups.fetch_add(1);
    node = "127.0.0.1";
  }
  return real(node, service, hints, res);
}
