// slow_resolve.h: a resolver stand-in for tests of what a slow name lookup
// does. A test executable that uses kSlowHost links, ahead of libc's, a
// getaddrinfo under which that one name takes kSlowResolve to resolve (to
// 127.0.0.1), and kCountedHost resolves to it at once, each lookup counted
// in counted_lookups, so that a test knows a Connect has begun; every other
// name goes to the real resolver at once. The library's lookups bind to it
// too, the shared library's included.
#pragma once

#include <atomic>
#include <chrono>

namespace peers {

extern const char *const kSlowHost;
inline constexpr std::chrono::milliseconds kSlowResolve{1500};
extern const char *const kCountedHost;
extern std::atomic<int> counted_lookups;

}  // namespace peers
