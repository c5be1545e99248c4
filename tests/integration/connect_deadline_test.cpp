// End-to-end tests of Connect's time-out as a deadline: a server that keeps
// the connection alive by trickling bytes cannot hold SshConnect or
// SftpConnect past it, whichever step of the login it trickles in.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "brisklink.h"
#include "peers.h"
#include "slow_resolve.h"
#include "stream_support.h"

namespace {

using namespace std::chrono_literals;
using peers::Conn;
using peers::ScriptedServer;
using stream_test::Clock;
using stream_test::seconds_since;

constexpr int32_t kTimeoutMs = 2000;
// A byte this often: each one would restart an idle clock of 2 s.
constexpr auto kTrickleGap = 300ms;
// The server gives up after this many bytes (30 s): far past the deadline,
// so that a Connect without one fails the time bound.
constexpr int kTrickleBytes = 100;
// Generous for a loaded machine; far below what trickling would take.
constexpr double kSlackSeconds = 5.0;

// trickle sends |head| at once, then |tail| a byte at a time, until the
// client has gone.
void trickle(Conn &c, const std::string &head, const std::string &tail) {
  if (!c.write(head)) return;
  for (int i = 0; i < kTrickleBytes; ++i) {
    std::this_thread::sleep_for(kTrickleGap);
    if (!c.write(std::string(1, tail[static_cast<size_t>(i) % tail.size()]))) return;
  }
}

// A KEXINIT packet that announces 1020 bytes; only its start ever comes.
std::string long_packet_start() {
  std::string p = {0, 0, 0x03, static_cast<char>(0xfc), 4, 20};
  return p + std::string(64, 'k');
}

struct Stage {
  const char *name;
  std::string head, tail;
};

const Stage kStages[] = {
    {"identification line", "", "SSH-2.0-Trickling"},
    {"key exchange", std::string("SSH-2.0-Trickling\r\n"), long_packet_start()},
};

// connect_once connects a new handle of one family and closes it again.
template <typename Handle, Handle *(*Create)(),
          int32_t (*Connect)(Handle *, const char *, int32_t, const char *, const char *, int32_t),
          int32_t (*Close)(Handle *)>
int32_t connect_once(const char *host, uint16_t port, int32_t timeout_ms) {
  Handle *h = Create();
  const int32_t rc = Connect(h, host, port, "u", "p", timeout_ms);
  Close(h);
  return rc;
}

struct Family {
  const char *name;
  int32_t (*connect)(const char *host, uint16_t port, int32_t timeout_ms);
  int32_t timed_out;     // the code Connect returns when the login ran out of time
  int32_t unresolved;    // and when the name lookup did
};

const Family kFamilies[] = {
    {"Ssh", connect_once<SshSession, SshCreate, SshConnect, SshClose>, SSH_CONNECTION_LOST,
     SSH_CANT_RESOLVE},
    {"Sftp", connect_once<SftpSession, SftpCreate, SftpConnect, SftpClose>, SFTP_TIMEOUT,
     SFTP_CANT_CONNECT},
};

TEST(ConnectDeadline, TricklingServerIsBoundedByTheTimeOut) {
  for (const Stage &stage : kStages) {
    ScriptedServer server([&](Conn &c) { trickle(c, stage.head, stage.tail); });
    for (const Family &family : kFamilies) {
      SCOPED_TRACE(testing::Message() << family.name << ", trickling the " << stage.name);
      const auto t0 = Clock::now();
      EXPECT_EQ(family.connect("127.0.0.1", server.port(), kTimeoutMs), family.timed_out);
      const double took = seconds_since(t0);
      EXPECT_GE(took, kTimeoutMs / 1000.0 - 0.5) << "ended by the deadline, not before";
      EXPECT_LT(took, kTimeoutMs / 1000.0 + kSlackSeconds);
    }
  }
}

// The name lookup is part of Connect too: a resolver slower than the
// time-out fails Connect when the time is up, not when the lookup ends.
TEST(ConnectDeadline, SlowNameLookupIsBoundedByTheTimeOut) {
  constexpr int32_t kShortTimeoutMs = 400;
  for (const Family &family : kFamilies) {
    SCOPED_TRACE(family.name);
    const auto t0 = Clock::now();
    EXPECT_EQ(family.connect(peers::kSlowHost, 22, kShortTimeoutMs), family.unresolved);
    EXPECT_LT(seconds_since(t0), std::chrono::duration<double>(peers::kSlowResolve).count() - 0.2);
  }
}

}  // namespace
