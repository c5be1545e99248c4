// An idle session holds one descriptor, its socket: its wake object gives
// the eventfd back once the session has seen nothing for a second.
// Afterwards it still echoes at once and closes as a busy one does. An Ssh
// shell against OpenSSH's sshd, and a Raw session (the worker of Raw and
// Telnet waits otherwise) against a scripted echo server.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "brisklink.h"
#include "peers.h"
#include "proc_self.h"
#include "ssh_peers.h"
#include "stream_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using peers::open_descriptors;

constexpr int32_t kTimeoutMs = 20000;
// Past the second without bytes or a Write after which a session parks,
// plus a pass of the session loop.
constexpr auto kIdle = 2500ms;

// A family's session as these tests drive it: open logs in, echoed writes
// a line with |mark| and reads until the server's answer to it came.
struct Driver {
  std::function<void *()> open;
  std::function<bool(void *, const std::string &mark)> echoed;
  int32_t (*is_connected)(void *);
  // Descriptors of the server's end of each connection in this process.
  int server_side;
};

// idle_pair opens two sessions, each idle long enough to park: the first
// also brings what the process keeps once (the poller's epoll set), so the
// second shows what one session holds, busy and then idle. Both echo
// again afterwards.
void idle_pair(const Driver &d, void *sessions[2]) {
  sessions[0] = d.open();
  ASSERT_TRUE(d.echoed(sessions[0], "first"));
  std::this_thread::sleep_for(kIdle);
  const int with_first = open_descriptors();

  sessions[1] = d.open();
  ASSERT_TRUE(d.echoed(sessions[1], "second"));
  EXPECT_EQ(open_descriptors(), with_first + d.server_side + 2) << "a busy session: its socket and its eventfd";
  std::this_thread::sleep_for(kIdle);
  EXPECT_EQ(open_descriptors(), with_first + d.server_side + 1) << "an idle session: its socket alone";

  // Parked: a Write wakes the worker and the answer comes back.
  EXPECT_TRUE(d.echoed(sessions[1], "after"));
  EXPECT_TRUE(d.echoed(sessions[0], "again"));
  EXPECT_EQ(d.is_connected(sessions[0]), 1);
  EXPECT_EQ(d.is_connected(sessions[1]), 1);
}

// ssh_echoed writes `echo MARK-$((6*7))` and reads until the shell's
// answer (not the terminal's echo of the line) has come.
bool ssh_echoed(void *session, const std::string &mark) {
  auto *h = static_cast<SshSession *>(session);
  const std::string line = "echo " + mark + "-$((6*7))\n";
  if (SshWrite(h, line.data(), static_cast<int32_t>(line.size())) != static_cast<int32_t>(line.size()))
    return false;
  const std::string want = mark + "-42";
  std::string seen;
  char buf[4096];
  const auto t0 = Clock::now();
  while (seen.find(want) == std::string::npos && Clock::now() - t0 < 20s) {
    SshWait(h, 200, 0);
    const int32_t n = SshRead(h, buf, sizeof buf);
    if (n < 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return seen.find(want) != std::string::npos;
}

TEST(SshIdle, AnIdleSessionHoldsOneDescriptorAndStillEchoesAndCloses) {
  peers::SshdOptions options;
  options.options = {"KexAlgorithms=diffie-hellman-group14-sha256"};
  peers::Sshd server(options);
  ASSERT_TRUE(server.ok());
  // ThreadSanitizer's own thread starts with the process's first thread:
  // it is there before the count.
  std::thread([] {}).join();
  const int threads_before = peers::thread_count();
  const Driver ssh{
      [&]() -> void * {
        SshSession *h = SshCreate();
        EXPECT_NE(h, nullptr);
        EXPECT_EQ(SshConnect(h, "127.0.0.1", server.port(), server.account().user.c_str(),
                             server.account().password.c_str(), kTimeoutMs),
                  SSH_OK);
        return h;
      },
      ssh_echoed, [](void *h) { return SshIsConnected(static_cast<SshSession *>(h)); }, 0};
  void *sessions[2] = {};
  idle_pair(ssh, sessions);

  // Parked again, then closed: every worker, and after them the poller, ends.
  std::this_thread::sleep_for(kIdle);
  for (void *h : sessions) EXPECT_EQ(SshClose(static_cast<SshSession *>(h)), 1);
  const auto t0 = Clock::now();
  while (peers::thread_count() > threads_before && Clock::now() - t0 < 10s) std::this_thread::sleep_for(20ms);
  EXPECT_LE(peers::thread_count(), threads_before);
}

TEST(RawIdle, AnIdleSessionHoldsOneDescriptorAndStillEchoes) {
  peers::ScriptedServer server([](peers::Conn &c) {
    for (;;) {
      const std::string line = c.read_until("\n", 30s);
      if (line.empty() || !c.write("echo " + line)) return;
    }
  });
  const Driver raw{
      [&]() -> void * {
        RawSession *h = RawCreate();
        EXPECT_NE(h, nullptr);
        EXPECT_EQ(RawConnect(h, "127.0.0.1", server.port(), nullptr, nullptr, kTimeoutMs), 0);
        return h;
      },
      [](void *h, const std::string &mark) {
        const std::string line = mark + "\n";
        const auto size = static_cast<int32_t>(line.size());
        return stream_test::kRaw.write(h, line.data(), size) == size &&
               stream_test::read_until(stream_test::kRaw, h, "echo " + line, 10s) == "echo " + line;
      },
      stream_test::kRaw.is_connected, 1};
  void *sessions[2] = {};
  idle_pair(raw, sessions);
  for (void *h : sessions) EXPECT_EQ(stream_test::kRaw.close(h), 1);
}

}  // namespace
