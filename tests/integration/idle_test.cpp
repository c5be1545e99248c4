// An idle session holds one descriptor, its socket: its wake object gives
// the eventfd back once the session has seen nothing for a second.
// Afterwards it still echoes at once and closes as a busy one does. An Ssh
// shell against OpenSSH's sshd, and a Raw session (the worker of Raw and
// Telnet waits otherwise) against a scripted echo server.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "brisklink.h"
#include "peers.h"
#include "ssh_peers.h"
#include "stream_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int32_t kTimeoutMs = 20000;
// Past the second without bytes or a Write after which a session parks,
// plus a pass of the session loop.
constexpr auto kIdle = 2500ms;

int count_descriptors() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n - 1;  // the directory's own
}

int count_threads() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// echo_round writes `echo MARK-$((6*7))` and reads until the shell's
// answer (not the terminal's echo of the line) has come.
bool echo_round(SshSession *h, const std::string &mark) {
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
  const int threads_before = count_threads();
  const auto log_in = [&] {
    SshSession *h = SshCreate();
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(SshConnect(h, "127.0.0.1", server.port(), server.account().user.c_str(),
                         server.account().password.c_str(), kTimeoutMs),
              SSH_OK);
    return h;
  };

  // The first session also brings what the process keeps once (the
  // poller's epoll set, anything OpenSSL opens).
  SshSession *first = log_in();
  ASSERT_TRUE(echo_round(first, "first"));
  std::this_thread::sleep_for(kIdle);
  const int with_first = count_descriptors();

  SshSession *second = log_in();
  ASSERT_TRUE(echo_round(second, "second"));
  EXPECT_EQ(count_descriptors(), with_first + 2) << "a busy session: its socket and its eventfd";
  std::this_thread::sleep_for(kIdle);
  EXPECT_EQ(count_descriptors(), with_first + 1) << "an idle session: its socket alone";

  // Both parked: a Write wakes the worker, the answer comes back.
  EXPECT_TRUE(echo_round(second, "after"));
  EXPECT_TRUE(echo_round(first, "again"));
  EXPECT_EQ(SshIsConnected(first), 1);
  EXPECT_EQ(SshIsConnected(second), 1);

  std::this_thread::sleep_for(kIdle);
  EXPECT_EQ(SshClose(second), 1);
  EXPECT_EQ(SshClose(first), 1);
  // Every worker, and after them the poller, ends.
  const auto t0 = Clock::now();
  while (count_threads() > threads_before && Clock::now() - t0 < 10s) std::this_thread::sleep_for(20ms);
  EXPECT_LE(count_threads(), threads_before);
}

TEST(RawIdle, AnIdleSessionHoldsOneDescriptorAndStillEchoes) {
  peers::ScriptedServer server([](peers::Conn &c) {
    for (;;) {
      const std::string line = c.read_until("\n", 30s);
      if (line.empty() || !c.write("echo " + line)) return;
    }
  });
  const auto echoed = [](RawSession *h, const std::string &mark) {
    const std::string line = mark + "\n";
    return RawWrite(h, line.data(), static_cast<int32_t>(line.size())) == static_cast<int32_t>(line.size()) &&
           stream_test::read_until(stream_test::kRaw, h, "echo " + line, 10s) == "echo " + line;
  };
  const auto open = [&] {
    RawSession *h = RawCreate();
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(RawConnect(h, "127.0.0.1", server.port(), nullptr, nullptr, kTimeoutMs), 0);
    return h;
  };

  RawSession *first = open();
  ASSERT_TRUE(echoed(first, "first"));
  std::this_thread::sleep_for(kIdle);
  const int with_first = count_descriptors();

  // The server's end of each connection is in this process too.
  RawSession *second = open();
  ASSERT_TRUE(echoed(second, "second"));
  EXPECT_EQ(count_descriptors(), with_first + 3) << "a busy session: its socket and its eventfd";
  std::this_thread::sleep_for(kIdle);
  EXPECT_EQ(count_descriptors(), with_first + 2) << "an idle session: its socket alone";

  EXPECT_TRUE(echoed(second, "after"));
  EXPECT_TRUE(echoed(first, "again"));
  EXPECT_EQ(RawIsConnected(second), 1);
  EXPECT_EQ(RawClose(second), 1);
  EXPECT_EQ(RawClose(first), 1);
}

}  // namespace
