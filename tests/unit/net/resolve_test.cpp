#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "net/net.h"
#include "net/resolve.h"
#include "slow_resolve.h"

namespace {

struct LiteralCase {
  const char *text;
  Ipv6Literal kind;
  // Set just for kMapped rows; the other rows leave it empty, and the test then demands that the
  // view stays empty too.
  const char *dotted = "";
};

// Googletest finds this overload through the namespace of its argument; without it a failing
// parameter would be printed as raw bytes.
void PrintTo(const LiteralCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class Ipv6LiteralTest : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(Ipv6LiteralTest, Classifies) {
  const LiteralCase &c = GetParam();
  std::string_view dotted;
  EXPECT_EQ(classify_ipv6_literal(c.text, &dotted), c.kind);
  EXPECT_EQ(dotted, c.dotted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Ipv6LiteralTest,
    ::testing::Values(
        LiteralCase{"::", Ipv6Literal::kAny}, LiteralCase{"[::]", Ipv6Literal::kAny},
        LiteralCase{"0:0:0:0:0:0:0:0", Ipv6Literal::kAny},
        LiteralCase{"::1", Ipv6Literal::kLoopback}, LiteralCase{"[::1]", Ipv6Literal::kLoopback},
        LiteralCase{"0000:0:0:0:0:0:0:0001", Ipv6Literal::kLoopback},
        LiteralCase{"::ffff:10.1.2.3", Ipv6Literal::kMapped, "10.1.2.3"},
        LiteralCase{"[::ffff:10.1.2.3]", Ipv6Literal::kMapped, "10.1.2.3"},
        LiteralCase{"0:0:0:0:0:FFFF:255.255.255.0", Ipv6Literal::kMapped, "255.255.255.0"},
        LiteralCase{"fe80::1", Ipv6Literal::kOther}, LiteralCase{"::2", Ipv6Literal::kOther},
        LiteralCase{"1::", Ipv6Literal::kOther}, LiteralCase{"2001:db8::8:800:200c:417a", Ipv6Literal::kOther},
        LiteralCase{"1:2:3:4:5:6:7:8", Ipv6Literal::kOther},
        // The mapped form counts only when written with its dotted part.
        LiteralCase{"::ffff:a01:203", Ipv6Literal::kOther},
        LiteralCase{"::10.1.2.3", Ipv6Literal::kOther},
        LiteralCase{"localhost", Ipv6Literal::kNotLiteral},
        LiteralCase{"10.1.2.3", Ipv6Literal::kNotLiteral},
        LiteralCase{"cafe", Ipv6Literal::kNotLiteral},
        LiteralCase{"[localhost]", Ipv6Literal::kNotLiteral},
        LiteralCase{"", Ipv6Literal::kNotLiteral}, LiteralCase{":::", Ipv6Literal::kNotLiteral},
        LiteralCase{"1::2::3", Ipv6Literal::kNotLiteral},
        LiteralCase{"1:2:3:4:5:6:7", Ipv6Literal::kNotLiteral},
        LiteralCase{"1:2:3:4:5:6:7:8:9", Ipv6Literal::kNotLiteral},
        LiteralCase{"1:2:3:4::5:6:7:8", Ipv6Literal::kNotLiteral},
        LiteralCase{"12345::", Ipv6Literal::kNotLiteral}, LiteralCase{"g::", Ipv6Literal::kNotLiteral},
        LiteralCase{":1", Ipv6Literal::kNotLiteral}, LiteralCase{"1:", Ipv6Literal::kNotLiteral},
        LiteralCase{"[::1", Ipv6Literal::kNotLiteral}, LiteralCase{"::1]", Ipv6Literal::kNotLiteral},
        LiteralCase{"::ffff:256.1.2.3", Ipv6Literal::kNotLiteral},
        LiteralCase{"::ffff:1.2.3", Ipv6Literal::kNotLiteral},
        LiteralCase{"::ffff:1.2.3.4.5", Ipv6Literal::kNotLiteral},
        LiteralCase{"::ffff:1..3.4", Ipv6Literal::kNotLiteral},
        LiteralCase{"::ffff:1.2.3.4:5", Ipv6Literal::kNotLiteral},
        LiteralCase{"1:2:3:4:5:6:7:1.2.3.4", Ipv6Literal::kNotLiteral}));

NetAddress ipv4(const char *dotted) {
  NetAddress a{};
  a.word[0] = kNetIpv4Marker;
  a.word[1] = inet_addr(dotted);
  return a;
}

// Compares the words an IPv4 address does not use as well; ipv4() zeroes them, so the resolver
// must do the same.
bool same(const NetAddress &a, const NetAddress &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct ResolveCase {
  const char *host;
  // 1 means that an IPv4 address was stored, 0 that the lookup failed.
  int result;
  const char *ipv4;  // the address stored for result 1 and 0
};

void PrintTo(const ResolveCase &c, std::ostream *os) { *os << '"' << c.host << '"'; }

class ResolveWithoutIpv6Test : public ::testing::TestWithParam<ResolveCase> {};

// Numeric texts and "localhost" never leave the machine.
TEST_P(ResolveWithoutIpv6Test, MapsLiteralsToIpv4) {
  const ResolveCase &c = GetParam();
  NetAddress out{};
  EXPECT_EQ(net_resolve_with(out, c.host, false), c.result);
  EXPECT_TRUE(same(out, ipv4(c.ipv4)));
}

// Only IPv6 texts with an IPv4 counterpart succeed: loopback, the any address and the mapped form.
// fe80::1 is a valid literal but has none, so it fails like the empty text.
INSTANTIATE_TEST_SUITE_P(
    Table, ResolveWithoutIpv6Test,
    ::testing::Values(ResolveCase{"::1", 1, "127.0.0.1"}, ResolveCase{"[::1]", 1, "127.0.0.1"},
                      ResolveCase{"::", 1, "0.0.0.0"},
                      ResolveCase{"::ffff:10.1.2.3", 1, "10.1.2.3"},
                      ResolveCase{"[::ffff:10.1.2.3]", 1, "10.1.2.3"},
                      ResolveCase{"fe80::1", 0, "255.255.255.255"},
                      ResolveCase{"[fe80::1]", 0, "255.255.255.255"},
                      ResolveCase{"127.0.0.1", 1, "127.0.0.1"},
                      ResolveCase{"10.20.30.40", 1, "10.20.30.40"},
                      ResolveCase{"localhost", 1, "127.0.0.1"},
                      ResolveCase{"", 0, "255.255.255.255"}));

TEST(ResolveTest, NullHostFails) {
  NetAddress out{};
  EXPECT_EQ(net_resolve(out, nullptr), 0);
  EXPECT_TRUE(same(out, ipv4("255.255.255.255")));
}

TEST(ResolveTest, EmptyHostFails) {
  // Starting from a real address shows that a failure overwrites what the caller had there.
  NetAddress out = ipv4("1.2.3.4");
  EXPECT_EQ(net_resolve(out, ""), 0);
  EXPECT_TRUE(same(out, ipv4("255.255.255.255")));
}

TEST(ResolveTest, LocalhostGivesIpv4) {
  NetAddress out{};
  EXPECT_EQ(net_resolve(out, "localhost"), 1);
  EXPECT_TRUE(same(out, ipv4("127.0.0.1")));
  EXPECT_EQ(net_resolve(out, "127.0.0.1"), 1);
  EXPECT_TRUE(same(out, ipv4("127.0.0.1")));
}

TEST(ResolveTest, Ipv6LiteralWithIpv6) {
  NetAddress out{};
  ASSERT_EQ(net_resolve_with(out, "::1", true), 2);
  NetAddress expected{};
  // The 16 bytes are already in network order; whatever else NetAddress holds must be zero in the
  // result.
  std::memcpy(expected.word, &in6addr_loopback, 16);
  EXPECT_TRUE(same(out, expected));
}

// A bounded lookup gives up at its time-out, however long the resolver
// takes, and resolves as net_resolve does when the time suffices.
TEST(ResolveTest, BoundedLookupEndsAtItsTimeOut) {
  using Clock = std::chrono::steady_clock;
  NetAddress out{};
  auto t0 = Clock::now();
  EXPECT_EQ(net_resolve_within(out, peers::kSlowHost, 300), 0);
  // Returning at least 200 ms before the slow host would have answered tells a real time-out from
  // a lookup that simply finished. kSlowResolve must therefore exceed 500 ms, the 300 ms limit
  // plus this margin.
  EXPECT_LT(Clock::now() - t0, peers::kSlowResolve - std::chrono::milliseconds(200));
  EXPECT_TRUE(same(out, ipv4("255.255.255.255")));

  EXPECT_EQ(net_resolve_within(out, peers::kSlowHost, 20000), 1);
  EXPECT_TRUE(same(out, ipv4("127.0.0.1")));
  // With no time left even a numeric address, which needs no lookup, is refused.
  EXPECT_EQ(net_resolve_within(out, "127.0.0.1", 0), 0) << "no time left";
  EXPECT_EQ(net_resolve_within(out, nullptr, 1000), 0);
}

TEST(ResolveTest, LocalHostNameIsTerminatedAndStable) {
  const char *name = local_host_name();
  ASSERT_NE(name, nullptr);
  EXPECT_LT(std::strlen(name), 64u);
  // Compares the pointers, not the texts: a second call must return the same storage.
  EXPECT_EQ(local_host_name(), name);
}

}  // namespace
