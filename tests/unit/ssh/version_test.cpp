/*
 * Tests the SSH identification exchange at three levels: parsing a version line and deciding
 * whether to refuse it, scanning received bytes for that line, and running exchange_identification
 * over a loopback socket. The first two levels work on strings and need no network. In the socket
 * tests a scripted server plays the other side while ClientEnd holds the connection under test.
 * Strings filled in by a server handler are compared after a wait for that handler to finish.
 */
#include "Ssh/version.h"

#include <brisklink.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "Ssh/conn.h"
#include "net/net.h"
#include "peers.h"

namespace {

using namespace std::chrono_literals;

// A part that can't be read is expected as 0 or an empty string, so malformed lines are checked
// through these values and not through an error.
struct ParseCase {
  const char *line;
  uint32_t major, minor;
  const char *software;
};

// What was read before a mismatch is kept: "SSH-2.0x-y" still gives 2.0, only without software. A
// major number too large for 32 bits becomes UINT32_MAX, and the rest of the line is still read.
TEST(Version, ParsesIdentificationLines) {
  const ParseCase cases[] = {
      {"SSH-2.0-OpenSSH_9.1 extra", 2, 0, "OpenSSH_9.1 extra"},
      {"SSH-2.0", 2, 0, ""},
      {"SSH-2.0-", 2, 0, ""},
      {"SSH-1.99-Cisco-1.25", 1, 99, "Cisco-1.25"},
      {"SSH-1.5-old", 1, 5, "old"},
      {"SSH-2", 2, 0, ""},
      {"SSH-2.0x-y", 2, 0, ""},  // no "-" right after the minor number
      {"SSH-x.0-y", 0, 0, ""},
      {"SSH-", 0, 0, ""},
      {"ssh-2.0-lower", 0, 0, ""},
      {"SSH-99999999999999.0-big", UINT32_MAX, 0, "big"},
  };
  for (const ParseCase &c : cases) {
    VersionLine v = parse_version_line(c.line);
    EXPECT_EQ(v.major, c.major) << c.line;
    EXPECT_EQ(v.minor, c.minor) << c.line;
    EXPECT_EQ(v.software, c.software) << c.line;
  }
}

// The verdict depends on the protocol value as well as the line: "SSH-2.0-x" gives SSH_OK with 5
// but SSH_UNKNOWN_VERSION with 1.
TEST(Version, AcceptsProtocol2And199Only) {
  struct {
    const char *line;
    uint8_t protocol;
    uint32_t code;
  } cases[] = {
      {"SSH-2.0-x", 5, SSH_OK},
      {"SSH-1.99-x", 5, SSH_OK},
      {"SSH-2.0-x", 1, SSH_UNKNOWN_VERSION},  // version 2 not enabled
      {"SSH-1.5-x", 5, SSH_VERSION_NOT_SUPPORTED},
      {"SSH-1.98-x", 5, SSH_VERSION_NOT_SUPPORTED},
      {"SSH-3.0-x", 5, SSH_UNKNOWN_VERSION},
      {"SSH-x", 5, SSH_UNKNOWN_VERSION},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(version_refusal(parse_version_line(c.line), c.protocol), c.code) << c.line;
  }
}

// Passes the length explicitly, so a NUL inside the string counts as a byte and doesn't end the
// input.
IdentScan scan(const std::string &bytes) {
  return ident_scan(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

// consumed counts everything through the line's terminator, skipped lines included. For the banner
// row that is 7 + 7 + 11 = 25, which leaves "kex" for the next stage.
TEST(Version, FindsTheLineAndWhereTheBinaryProtocolStarts) {
  struct {
    std::string bytes;
    const char *line;
    size_t consumed;
  } cases[] = {
      {"SSH-2.0-a\r\n", "SSH-2.0-a", 11},
      {"SSH-2.0-a\n\x00\x00\x01", "SSH-2.0-a", 10},
      {"SSH-2.0-a\rX", "SSH-2.0-a", 10},  // a bare CR ends the line too
      {"Hello\r\nBanner\nSSH-2.0-a\r\nkex", "SSH-2.0-a", 25},
      {"\r\nSSH-2.0-a\r\n", "SSH-2.0-a", 13},  // an empty line is skipped
  };
  for (const auto &c : cases) {
    IdentScan s = scan(c.bytes);
    ASSERT_EQ(s.status, IdentStatus::found) << c.bytes;
    EXPECT_EQ(s.line, c.line);
    EXPECT_EQ(s.consumed, c.consumed);
  }
}

// A final CR is not enough, because the next byte may be the LF that belongs to it; reporting the
// line early would leave that LF at the head of the binary data.
TEST(Version, WaitsForTheRestOfALine) {
  for (const char *bytes : {"", "SSH-2.0-a", "Banner\r\nSSH-", "SSH-2.0-a\r"}) {
    EXPECT_EQ(scan(bytes).status, IdentStatus::need_more) << bytes;
  }
}

TEST(Version, KeepsLongLinesWholeUpToTheLimit) {
  // The prefix has 8 characters, so the string has 8 + kMaxIdentLine - 10 = kMaxIdentLine - 2, and
  // CR LF brings it to exactly kMaxIdentLine bytes. The limit therefore includes the terminator.
  std::string longest = "SSH-2.0-" + std::string(kMaxIdentLine - 10, 'v');
  IdentScan s = scan(longest + "\r\n");
  ASSERT_EQ(s.status, IdentStatus::found);
  EXPECT_EQ(s.line.size(), kMaxIdentLine - 2);
  EXPECT_EQ(scan(longest + "v\r\n").status, IdentStatus::too_long);
  // These are kMaxIdentLine bytes with no room left for a terminator, so waiting is pointless.
  // With one byte fewer, a terminator could still fit and the scan asks for more.
  EXPECT_EQ(scan(longest + "vv").status, IdentStatus::too_long);  // no terminator in sight
  EXPECT_EQ(scan(longest + "v").status, IdentStatus::need_more);
}

// The limit itself is allowed; one line beyond it fails even though a valid identification follows
// in the same buffer.
TEST(Version, SkipsABoundedNumberOfOtherLines) {
  std::string lines;
  for (int i = 0; i < kMaxIdentSkippedLines; ++i) lines += "notice " + std::to_string(i) + "\r\n";
  EXPECT_EQ(scan(lines + "SSH-2.0-a\r\n").status, IdentStatus::found);
  EXPECT_EQ(scan(lines + "one more\r\nSSH-2.0-a\r\n").status, IdentStatus::too_many_lines);
}

// ClientEnd is a connection to a scripted server with an SshConn on it.
struct ClientEnd {
  SshConn conn;
  // The checks are EXPECT because GoogleTest's ASSERT macros return from the function and can't be
  // used in a constructor.
  explicit ClientEnd(uint16_t port, int32_t read_timeout_ms = 20000) {
    NetAddress address{};
    EXPECT_EQ(net_resolve(address, "127.0.0.1"), 1);
    conn.socket = net_connect(address, port, 10000, nullptr);
    EXPECT_NE(conn.socket, nullptr);
    conn.read_timeout_ms = read_timeout_ms;
    conn.protocol = 5;
  }
  ~ClientEnd() { net_close(conn.socket); }
  std::string input() const {
    return std::string(reinterpret_cast<const char *>(buffer_ptr(conn.input)),
                       buffer_len(conn.input));
  }
};

TEST(ExchangeIdentification, KeepsTheLineAndHandsOnWhatFollows) {
  // Declared before the server, so it is destroyed after it and the handler's reference stays
  // valid.
  std::string client_line;
  const std::string long_software(300, 's');
  peers::ScriptedServer server([&](peers::Conn &c) {
    // Split inside the CR LF: the LF must not become the binary protocol's.
    c.write("Welcome\r\nSSH-2.0-" + long_software + "\r");
    std::this_thread::sleep_for(50ms);
    // The explicit length keeps the NUL bytes. The LF completes the earlier CR, and the four bytes
    // after it must stay in conn.input.
    c.write(std::string("\n\x00\x00\x01\x0c", 5), 10s);
    client_line = c.read_until("\n", 10s);
  });
  ClientEnd client(server.port());
  ASSERT_EQ(exchange_identification(client.conn), 0);
  EXPECT_EQ(client.conn.error_code, 0u);
  EXPECT_EQ(client.conn.server_version_string, "SSH-2.0-" + long_software);
  EXPECT_EQ(client.conn.client_version_string, kClientVersionString);
  EXPECT_EQ(client.input(), std::string("\x00\x00\x01\x0c", 4));
  ASSERT_TRUE(server.wait_connections(1, 10s));
  // Ends the client's side, then polls for up to 200 * 50 ms = 10 s so that the handler has stored
  // client_line before it is compared.
  net_shutdown(client.conn.socket);
  for (int i = 0; i < 200 && server.finished() < 1; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(client_line, std::string(kClientVersionString) + "\n");
}

// A refusal returns 2 and sends nothing. The 3.0 row also expects a non-zero compat, so a refused
// version doesn't imply a cleared field.
TEST(ExchangeIdentification, RefusesVersionsWithoutSendingItsLine) {
  struct {
    const char *server_line;
    int result;
    uint32_t code;
    uint32_t compat;
  } cases[] = {
      {"SSH-1.5-old\r\n", 2, SSH_VERSION_NOT_SUPPORTED, 0},
      {"SSH-3.0-2.0.12 x\r\n", 2, SSH_UNKNOWN_VERSION, 0x0092227F},
      {"SSH-1.99-2.4\r\n", 0, SSH_OK, 0x00000010},
  };
  for (const auto &c : cases) {
    std::string received;
    peers::ScriptedServer server([&](peers::Conn &conn) {
      conn.write(c.server_line);
      received = conn.read_some(2s);
    });
    {
      // The inner scope closes the client's socket before the wait for the handler begins.
      ClientEnd client(server.port());
      EXPECT_EQ(exchange_identification(client.conn), c.result) << c.server_line;
      EXPECT_EQ(client.conn.error_code, c.code) << c.server_line;
      EXPECT_EQ(client.conn.compat, c.compat) << c.server_line;
    }
    for (int i = 0; i < 200 && server.finished() < 1; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(received.empty(), c.result != 0) << c.server_line;
  }
}

TEST(ExchangeIdentification, FailsWithCode1WhenTheServerSaysNothingInTime) {
  peers::ScriptedServer server([](peers::Conn &c) { c.read_some(30s); });
  ClientEnd client(server.port(), 300);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange_identification(client.conn), 1);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(client.conn.error_code, SSH_CONNECTION_LOST);
  // The lower bound leaves 50 ms of slack under the 300 ms timeout. The upper bound stays below
  // the server's 30 s read, so the client's own timeout must have ended the wait.
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 20s);
}

TEST(ExchangeIdentification, FailsWithCode1WhenTheServerCloses) {
  // The handler returns after a prefix with no line end, which must not pass for a complete
  // version line.
  peers::ScriptedServer server([](peers::Conn &c) { c.write("SSH-2.0-"); });
  ClientEnd client(server.port(), 0);
  EXPECT_EQ(exchange_identification(client.conn), 1);
  EXPECT_EQ(client.conn.error_code, SSH_CONNECTION_LOST);
}

}  // namespace
