#include "Ssh/compat.h"

#include <gtest/gtest.h>

#include "Ssh/conn.h"

namespace {

struct CompatCase {
  const char *version;
  uint32_t flags;
};

// Each case names the row it should land in; rows that a later, wider
// pattern would also take show that the order is kept.
const CompatCase kCases[] = {
    {"OpenSSH_9.1 extra", 0},                 // row 9
    {"OpenSSH_2.1.1", 0x0020C090},            // row 1, third pattern
    {"OpenSSH_2.3.0p1", 0x0020D080},          // row 2 before row 3
    {"OpenSSH_2.3.1", 0x0020D000},            // row 3
    {"OpenSSH_2.5.0p1", 0x0020D000},          // row 4 before row 5
    {"OpenSSH_2.5.1", 0x0020C000},            // row 5
    {"OpenSSH_3.0.2", 0x00200000},            // row 7, second pattern
    {"2.0.12 x", 0x0092227F},                 // row 14
    {"2.0.20 x", 0x0096227F},                 // row 15
    {"2.0.13", 0x0093225F},                   // row 13
    {"2.4", 0x00000010},                      // row 18: exact
    {"2.4.1", 0x00800040},                    // row 19: row 18 has no "*"
    {"2.4 x", 0x00800040},                    // row 19
    {"3.0 SecureCRT 4", 0x00000010},          // row 21
    {"3.0.1", 0x00000040},                    // row 20
    {"Server_Release_0.76", 0},               // no row
    {"MindTerm 2", 0},                        // row 10: "MindTerm" at the start
    {"x MindTerm 2", 0},                      // row 10 found inside
    {"OSU_1.0 x", 0x00000400},                // row 25, second pattern from the start
    {"x OSU_0.5", 0x00000400},                // row 25, first pattern found inside
    {"x OSU_1.0", 0},                         // "OSU_1.0*" is not searched for
    {"Probe-OpenSSH", 0x00400000},            // row 26
    {"1.2.20", 0x00000100},                   // row 23
    {"Foo SSH Compatible Server", 0x00000400},  // row 27
    {"SSH_Version_Mapper", 0x00000800},       // row 28
    {"openssh_9.1", 0},                       // matching is case-sensitive
    {"", 0},
};

TEST(Compat, FirstMatchingRowSetsTheFlags) {
  for (const CompatCase &c : kCases) {
    EXPECT_EQ(compat_flags(c.version), c.flags) << '"' << c.version << '"';
  }
}

TEST(Compat, LeadingStarComparesOnlyWhereItsAnchorFirstOccurs) {
  // "SSH " occurs first where the body does not follow, so the later full
  // match is never looked at.
  EXPECT_EQ(compat_flags("SSH x SSH Compatible Server"), 0u);
  EXPECT_EQ(compat_flags("x SSH Compatible Server"), 0x00000400u);
}

TEST(Compat, FromVersionReplacesTheFlagWord) {
  SshConn conn;
  conn.compat = 0xFFFFFFFF;
  compat_from_version(conn, "2.0.12 x");
  EXPECT_EQ(conn.compat, 0x0092227Fu);
  compat_from_version(conn, "Server_Release_0.76");
  EXPECT_EQ(conn.compat, 0u);
}

}  // namespace
