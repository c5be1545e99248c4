// resolve.h: the textual IPv6-literal rules net_resolve applies on a host
// without IPv6, kept apart from the lookup so they can be tested as a pure
// function.
#pragma once

#include <string_view>

// Ipv6Literal is what a host text is as an IPv6 literal (RFC 4291 text form:
// eight groups of 1-4 hex digits, at most one "::", optionally the last two
// groups written as a dotted IPv4 part; optionally in square brackets).
enum class Ipv6Literal {
  kNotLiteral,  // a name or a dotted IPv4 address: resolve it unchanged
  kAny,         // all groups zero ("::"): IPv4 0.0.0.0
  kLoopback,    // all zero but a last group of 1 ("::1"): IPv4 127.0.0.1
  kMapped,      // ::ffff:a.b.c.d: resolve the dotted part alone
  kOther,       // any other IPv6 literal: unusable without IPv6
};

// classify_ipv6_literal classifies |text|. For kMapped it points |*dotted| at
// the dotted IPv4 part inside |text| (without the closing bracket; at most
// 15 characters); otherwise |*dotted| is left alone. |dotted| may be null.
Ipv6Literal classify_ipv6_literal(std::string_view text, std::string_view *dotted);
