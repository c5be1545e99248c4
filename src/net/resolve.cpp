// resolve.cpp: host text → NetAddress.
#include "net/resolve.h"

#include <netdb.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "net/net.h"
#include "net/thread.h"

namespace {

// An RFC 4291 address has eight 16-bit groups.
constexpr int kGroups = 8;

bool parse_hex_group(std::string_view token, uint16_t *out) {
  if (token.empty() || token.size() > 4) return false;
  uint16_t value = 0;
  for (char c : token) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    value = static_cast<uint16_t>(value << 4 | digit);
  }
  *out = value;
  return true;
}

// parse_dotted accepts exactly four decimal numbers of 1-3 digits, each at
// most 255, separated by three dots.
bool parse_dotted(std::string_view token, uint8_t out[4]) {
  int part = 0;
  int digits = 0;
  int value = 0;
  for (char c : token) {
    if (c == '.') {
      if (digits == 0 || part == 3) return false;
      out[part++] = static_cast<uint8_t>(value);
      digits = 0;
      value = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
      value = value * 10 + (c - '0');
      if (value > 255) return false;
    } else {
      return false;
    }
  }
  if (digits == 0 || part != 3) return false;
  out[3] = static_cast<uint8_t>(value);
  return true;
}

void store_ipv4(NetAddress &out, uint32_t network_order) {
  out.word[0] = kNetIpv4Marker;
  out.word[1] = network_order;
  out.word[2] = 0;
  out.word[3] = 0;
}

int fail(NetAddress &out) {
  store_ipv4(out, htonl(INADDR_NONE));
  return 0;
}

}  // namespace

Ipv6Literal classify_ipv6_literal(std::string_view text, std::string_view *dotted) {
  std::string_view body = text;
  if (body.size() >= 2 && body.front() == '[' && body.back() == ']') {
    body = body.substr(1, body.size() - 2);
  }

  uint16_t groups[kGroups];
  int count = 0;
  int gap = -1;  // group index where "::" stands
  std::string_view dotted_part;
  size_t i = 0;
  if (body.starts_with("::")) {
    gap = 0;
    i = 2;
  } else if (body.empty() || body.front() == ':') {
    return Ipv6Literal::kNotLiteral;
  }
  while (i < body.size()) {
    size_t colon = body.find(':', i);
    if (colon == std::string_view::npos) colon = body.size();
    std::string_view token = body.substr(i, colon - i);
    if (token.find('.') != std::string_view::npos) {
      // The dotted form spells the last two groups and ends the text.
      uint8_t v4[4];
      if (colon != body.size() || count > kGroups - 2 || !parse_dotted(token, v4)) {
        return Ipv6Literal::kNotLiteral;
      }
      groups[count++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
      dotted_part = token;
      break;
    }
    if (count == kGroups || !parse_hex_group(token, &groups[count])) {
      return Ipv6Literal::kNotLiteral;
    }
    ++count;
    i = colon;
    if (i == body.size()) break;
    if (i + 1 < body.size() && body[i + 1] == ':') {
      if (gap >= 0) return Ipv6Literal::kNotLiteral;  // a second "::"
      gap = count;
      i += 2;
    } else if (++i == body.size()) {
      return Ipv6Literal::kNotLiteral;  // a trailing single colon
    }
  }
  // "::" stands for at least one zero group.
  if (gap < 0 ? count != kGroups : count > kGroups - 1) return Ipv6Literal::kNotLiteral;

  uint16_t full[kGroups] = {};
  if (gap < 0) {
    std::memcpy(full, groups, sizeof full);
  } else {
    std::memcpy(full, groups, gap * sizeof(uint16_t));
    int tail = count - gap;
    std::memcpy(full + kGroups - tail, groups + gap, tail * sizeof(uint16_t));
  }

  bool leading_zero[kGroups + 1];  // leading_zero[k]: groups [0, k) are all 0
  leading_zero[0] = true;
  for (int k = 0; k < kGroups; ++k) leading_zero[k + 1] = leading_zero[k] && full[k] == 0;

  if (leading_zero[kGroups]) return Ipv6Literal::kAny;
  if (leading_zero[kGroups - 1] && full[kGroups - 1] == 1) return Ipv6Literal::kLoopback;
  if (leading_zero[5] && full[5] == 0xffff && !dotted_part.empty()) {
    if (dotted) *dotted = dotted_part;
    return Ipv6Literal::kMapped;
  }
  return Ipv6Literal::kOther;
}

int net_resolve_with(NetAddress &out, const char *host, bool ipv6_available) {
  if (host == nullptr || *host == '\0') return fail(out);

  const char *text = host;
  char mapped[16];  // a dotted IPv4 part has at most 15 characters
  if (!ipv6_available) {
    std::string_view dotted;
    switch (classify_ipv6_literal(host, &dotted)) {
      case Ipv6Literal::kNotLiteral:
        break;
      case Ipv6Literal::kAny:
        store_ipv4(out, htonl(INADDR_ANY));
        return 1;
      case Ipv6Literal::kLoopback:
        store_ipv4(out, htonl(INADDR_LOOPBACK));
        return 1;
      case Ipv6Literal::kMapped:
        std::memcpy(mapped, dotted.data(), dotted.size());
        mapped[dotted.size()] = '\0';
        text = mapped;
        break;
      case Ipv6Literal::kOther:
        return fail(out);
    }
  }

  // One entry per address is enough; without a socket type each address
  // comes back once for every protocol.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  if (getaddrinfo(text, nullptr, &hints, &list) != 0) return fail(out);
  int result = 0;
  for (const addrinfo *p = list; p != nullptr; p = p->ai_next) {
    if (p->ai_addr == nullptr) continue;
    if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(sockaddr_in)) {
      store_ipv4(out, reinterpret_cast<const sockaddr_in *>(p->ai_addr)->sin_addr.s_addr);
      result = 1;
      break;
    }
    // An IPv6 address serves only until an IPv4 address turns up.
    if (p->ai_family == AF_INET6 && p->ai_addrlen >= sizeof(sockaddr_in6) && ipv6_available &&
        result == 0) {
      std::memcpy(out.word, &reinterpret_cast<const sockaddr_in6 *>(p->ai_addr)->sin6_addr, 16);
      result = 2;
    }
  }
  freeaddrinfo(list);
  return result != 0 ? result : fail(out);
}

int net_resolve(NetAddress &out, const char *host) {
  net_startup();
  return net_resolve_with(out, host, net_ipv6_available());
}

namespace {

// Lookup is one lookup that net_resolve_within hands to a thread. The
// caller and the thread both hold it; the last to let go frees it, so a
// caller that gave up waiting leaves the thread nothing dangling.
struct Lookup {
  std::string host;
  bool ipv6 = false;
  NetAddress address{};
  int result = 0;
  Event done;  // address and result are written before it is set
  std::atomic<int> holders{2};
};

void let_go(Lookup *lookup) {
  if (lookup->holders.fetch_sub(1) == 1) delete lookup;
}

void run_lookup(void *arg) {
  auto *lookup = static_cast<Lookup *>(arg);
  lookup->result = net_resolve_with(lookup->address, lookup->host.c_str(), lookup->ipv6);
  lookup->done.set();
  let_go(lookup);
}

// getaddrinfo's own needs, with room for the NSS modules it loads.
constexpr size_t kLookupStack = 256 * 1024;

}  // namespace

int net_resolve_within(NetAddress &out, const char *host, int32_t timeout_ms) {
  net_startup();
  if (host == nullptr || timeout_ms <= 0) return fail(out);
  Lookup *lookup = new (std::nothrow) Lookup;
  if (lookup == nullptr) return fail(out);
  try {
    lookup->host = host;
  } catch (const std::bad_alloc &) {
    delete lookup;
    return fail(out);
  }
  lookup->ipv6 = net_ipv6_available();
  if (thread_start(run_lookup, kLookupStack, lookup, 0) == 0) {
    delete lookup;
    return fail(out);
  }
  int result = 0;
  if (lookup->done.wait(static_cast<uint32_t>(timeout_ms))) {
    out = lookup->address;
    result = lookup->result;
  } else {
    fail(out);
  }
  let_go(lookup);
  return result;
}
