// net_test_util.h: small helpers shared by the socket layer's tests.
#pragma once

#include <arpa/inet.h>

#include "net/net.h"

inline NetAddress loopback_address() {
  NetAddress a{};
  a.word[0] = kNetIpv4Marker;
  a.word[1] = htonl(INADDR_LOOPBACK);
  return a;
}

// elapsed_ms is the time since |start| (a tick_count value).
inline int32_t elapsed_ms(uint32_t start) { return static_cast<int32_t>(tick_count() - start); }
