// End-to-end tests of the Ssh shell session through the exports, against
// OpenSSH's sshd on 127.0.0.1: commands and their output, the in-stream
// login prompts, exit codes, bulk data both ways through `cat`, re-keying
// mid-transfer, Break and Close at every stage, many sessions at once, and
// the host-key exports. Against asyncssh's server as well: a shell killed by
// a signal, the server's channel numbers above 2^31, and output that
// follows the exit status.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "brisklink.h"
#include "peers.h"
#include "ssh_peers.h"
#include "stream_support.h"

namespace {

using namespace std::chrono_literals;
using peers::Sshd;
using peers::SshdOptions;
using stream_test::Clock;
using stream_test::seconds_since;
using stream_test::wait_until;

constexpr int32_t kTimeoutMs = 20000;

SshdOptions fast_sshd(std::vector<std::string> extra = {}) {
  SshdOptions o;
  // Group 14 keeps the many logins and re-keys of these tests quick.
  o.options = {"KexAlgorithms=diffie-hellman-group14-sha256"};
  for (auto &e : extra) o.options.push_back(std::move(e));
  return o;
}

SshSession *connect(const peers::SshServer &server, const char *user, const char *password) {
  SshSession *h = SshCreate();
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(SshConnect(h, "127.0.0.1", server.port(), user, password, kTimeoutMs), SSH_OK);
  return h;
}

SshSession *log_in(const peers::SshServer &server) {
  return connect(server, server.account().user.c_str(), server.account().password.c_str());
}

// read_until reads until |want| has arrived, the session stops or
// |timeout| passed; it returns everything read. |stop| receives the
// negated code Read ended with (0 when it did not end).
std::string read_until(SshSession *h, const std::string &want, std::chrono::milliseconds timeout,
                       int32_t *stop = nullptr) {
  std::string seen;
  char buf[16384];
  auto t0 = Clock::now();
  if (stop != nullptr) *stop = 0;
  while (seen.find(want) == std::string::npos && Clock::now() - t0 < timeout) {
    SshWait(h, 200, 0);
    int32_t n = SshRead(h, buf, sizeof buf);
    if (n < 0) {
      if (stop != nullptr) *stop = n;
      break;
    }
    seen.append(buf, static_cast<size_t>(n));
  }
  return seen;
}

bool write_all(SshSession *h, const std::string &s) {
  return SshWrite(h, s.data(), static_cast<int32_t>(s.size())) == static_cast<int32_t>(s.size());
}

// stopped_code waits until the session stopped and returns the code
// ReadCount reports once everything was read.
int32_t stopped_code(SshSession *h, std::string *rest = nullptr) {
  char buf[4096];
  auto t0 = Clock::now();
  while (seconds_since(t0) < 20) {
    int32_t n = SshReadCount(h, nullptr);
    if (n < 0) return -n;
    if (n > 0) {
      int32_t got = SshRead(h, buf, sizeof buf);
      if (got > 0 && rest != nullptr) rest->append(buf, static_cast<size_t>(got));
      continue;
    }
    SshWait(h, 200, 0);
  }
  return -1;
}

TEST(SshShell, RunsACommandAndItsOutputIsRead) {
  Sshd server(fast_sshd());
  ASSERT_TRUE(server.ok());
  SshSession *h = log_in(server);
  ASSERT_TRUE(write_all(h, "echo brisk-$((6*7))\n"));
  std::string seen = read_until(h, "brisk-42\r\n", 15s);
  EXPECT_NE(seen.find("brisk-42\r\n"), std::string::npos) << seen;
  EXPECT_EQ(SshIsConnected(h), 1);
  EXPECT_EQ(SshWriteCount(h), 0);
  SshClose(h);
}

// Without credentials the worker asks for them in the byte stream: the host
// sees exactly "login:", the echoed name, a line feed, "password:" and a
// line feed (the password is not echoed), then the shell.
//
// This login runs on the worker's own (64 KiB) stack, with the heaviest key
// exchange there is: group 18, the first choice against this server.
TEST(SshShell, LogsInThroughThePromptsInTheStream) {
  Sshd server;
  ASSERT_TRUE(server.ok());
  const std::string &user = server.account().user;
  SshSession *h = connect(server, nullptr, nullptr);
  EXPECT_EQ(read_until(h, "login:", 10s), "login:");
  ASSERT_TRUE(write_all(h, user + "\r\n"));
  EXPECT_EQ(read_until(h, "password:", 10s), user + "\npassword:");
  ASSERT_TRUE(write_all(h, server.account().password + "\n"));
  EXPECT_EQ(read_until(h, "\n", 10s), "\n");
  ASSERT_TRUE(write_all(h, "echo brisk-$((6*7))\n"));
  std::string seen = read_until(h, "brisk-42\r\n", 15s);
  EXPECT_NE(seen.find("brisk-42\r\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(server.account().password), std::string::npos) << "the password was echoed";
  SshClose(h);

  // A refused answer stops the session with 5.
  h = connect(server, user.c_str(), nullptr);
  EXPECT_EQ(read_until(h, "password:", 10s), "password:");
  ASSERT_TRUE(write_all(h, "wrong\n"));
  EXPECT_EQ(stopped_code(h), SSH_AUTH_DENIED);
  SshClose(h);
}

// `exit 3` stops the session with code 3, plain `exit` with 14; output the
// shell printed last is still read first.
TEST(SshShell, ExitStatusEndsTheSessionAfterTheLastOutput) {
  Sshd server(fast_sshd());
  ASSERT_TRUE(server.ok());
  struct Row {
    const char *command;
    int32_t code;
  };
  for (const Row &r : {Row{"echo last-words; exit 3\n", 3}, Row{"echo last-words; exit\n", 14}}) {
    SCOPED_TRACE(r.command);
    SshSession *h = log_in(server);
    ASSERT_TRUE(write_all(h, r.command));
    std::string rest;
    EXPECT_EQ(stopped_code(h, &rest), r.code);
    EXPECT_NE(rest.find("last-words\r\n"), std::string::npos) << rest;
    EXPECT_EQ(SshIsConnected(h), 0);
    EXPECT_EQ(SshWait(h, 100, 0), 0);
    SshClose(h);
  }
}

// asyncssh's server with the quick key exchange of the sshd above.
peers::AsyncsshOptions fast_asyncssh() {
  peers::AsyncsshOptions o;
  o.kex_algs = {"diffie-hellman-group14-sha256"};
  return o;
}

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// pump writes |data| to a shell that runs `cat` on a raw terminal and reads
// it back at once, in one thread each; it returns what came back.
std::string pump(SshSession *h, const std::string &data) {
  std::string back;
  if (!write_all(h, "stty raw -echo; echo ready; cat\n")) return back;
  // The raw terminal ends lines with a bare line feed; the echoed command
  // line holds "ready;", not "ready\n".
  const std::string head = read_until(h, "ready\n", 15s);
  EXPECT_NE(head.find("ready\n"), std::string::npos) << head;
  std::thread writer([&] {
    for (size_t at = 0; at < data.size();) {
      size_t piece = std::min<size_t>(1 << 20, data.size() - at);
      int32_t n = SshWrite(h, data.data() + at, static_cast<int32_t>(piece));
      if (n == -SSH_WRONG_PARAMETER) {
        // The queue is full: the worker has not caught up yet.
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (n < 0) return;
      at += piece;
    }
  });
  char buf[65536];
  auto t0 = Clock::now();
  while (back.size() < data.size() && seconds_since(t0) < 120) {
    SshWait(h, 500, 0);
    int32_t n = SshRead(h, buf, sizeof buf);
    if (n < 0) break;
    back.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  return back;
}

// A shell killed by a signal ends the session with 128 + the signal's
// number, not as a clean exit; whatever it printed before is still read.
TEST(SshShell, AShellKilledByASignalEndsWith128PlusItsNumber) {
  Sshd sshd(fast_sshd());
  peers::AsyncsshServer asyncssh(fast_asyncssh());
  const std::pair<const char *, const peers::SshServer *> servers[] = {{"sshd", &sshd}, {"asyncssh", &asyncssh}};
  for (const auto &[name, server] : servers) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(server->ok());
    SshSession *h = log_in(*server);
    ASSERT_TRUE(write_all(h, "echo last-words; kill -9 $$\n"));
    std::string rest;
    EXPECT_EQ(stopped_code(h, &rest), 128 + 9);
    EXPECT_NE(rest.find("last-words\r\n"), std::string::npos) << rest;
    SshClose(h);
  }
}

// The server's channel numbers are whole 32-bit words: above 2^31 the
// session runs, moves more than a window's worth both ways and ends with
// the shell's status, our CLOSE answering the server's.
TEST(SshShell, ServerChannelNumbersAbove2To31) {
  for (uint32_t channel : {0x80000005u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(channel);
    peers::AsyncsshOptions o = fast_asyncssh();
    o.first_channel = channel;
    o.log_events = true;
    peers::AsyncsshServer server(o);
    ASSERT_TRUE(server.ok());
    SshSession *h = log_in(server);
    const std::string data = pattern(3u << 20, channel);
    EXPECT_TRUE(pump(h, data) == data) << "the bytes came back changed";
    SshClose(h);
    h = log_in(server);
    ASSERT_TRUE(write_all(h, "exit 3\n"));
    EXPECT_EQ(stopped_code(h), 3);
    SshClose(h);
    EXPECT_TRUE(wait_until([&] { return server.log().find("Received channel close") != std::string::npos; }, 10s))
        << server.log();
  }
}

// Output that follows the exit status arrives whole, read as slowly as the
// host likes: asyncssh reports the status while most of a big output is
// still on its way, and the session ends at its CLOSE.
TEST(SshShell, OutputAfterTheExitStatusArrivesWhole) {
  peers::AsyncsshOptions o = fast_asyncssh();
  o.write_ahead = true;
  peers::AsyncsshServer server(o);
  ASSERT_TRUE(server.ok());
  SshSession *h = log_in(server);
  constexpr size_t kBytes = 30u << 20;
  // The quotes keep the markers out of the echoed command line.
  ASSERT_TRUE(write_all(h, "stty raw -echo; printf 'STA''RT\\n'; head -c " + std::to_string(kBytes) +
                               " /dev/zero | tr '\\0' y; printf 'EN''D\\n'; exit 3\n"));
  // The host is slower than the server.
  std::string seen;
  char buf[65536];
  int32_t n = 0;
  for (auto t0 = Clock::now(); seconds_since(t0) < 180;) {
    n = SshRead(h, buf, sizeof buf);
    if (n < 0) break;
    seen.append(buf, static_cast<size_t>(n));
    if (n == 0) SshWait(h, 200, 0);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(-SshReadCount(h, nullptr), 3) << "the shell's status ends the session";
  const size_t start = seen.find("START\n");
  const size_t end = seen.find("END\n");
  ASSERT_NE(start, std::string::npos) << seen.substr(0, 1000);
  ASSERT_NE(end, std::string::npos) << seen.size() << " bytes read";
  const std::string_view output = std::string_view(seen).substr(start + 6, end - start - 6);
  EXPECT_EQ(output.size(), kBytes);
  EXPECT_EQ(output.find_first_not_of('y'), std::string_view::npos);
  SshClose(h);
}

TEST(SshShell, FiftyMegabytesThroughCatBothWays) {
  Sshd server(fast_sshd());
  ASSERT_TRUE(server.ok());
  SshSession *h = log_in(server);
  const std::string data = pattern(50u << 20, 7);
  std::string back = pump(h, data);
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "the bytes came back changed";
  SshClose(h);
}

// sshd with RekeyLimit 256K re-keys every few hundred kilobytes; a transfer
// across many key exchanges loses nothing.
TEST(SshShell, ReKeyingMidTransferLosesNothing) {
  Sshd server(fast_sshd({"RekeyLimit=256K"}));
  ASSERT_TRUE(server.ok());
  SshSession *h = log_in(server);
  const std::string data = pattern(8u << 20, 11);
  std::string back = pump(h, data);
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "the bytes came back changed";
  EXPECT_EQ(SshIsConnected(h), 1);
  SshClose(h);
}

// Break and Close end the session at every stage, promptly.
TEST(SshShell, BreakAndCloseAtEveryStage) {
  Sshd server(fast_sshd());
  ASSERT_TRUE(server.ok());
  enum Stage { kPrompt, kShell, kTransfer };
  for (Stage stage : {kPrompt, kShell, kTransfer}) {
    for (bool by_close : {false, true}) {
      SCOPED_TRACE(std::string(by_close ? "Close" : "Break") + " at stage " + std::to_string(stage));
      SshSession *h = stage == kPrompt ? connect(server, nullptr, nullptr) : log_in(server);
      if (stage == kPrompt) read_until(h, "login:", 10s);
      if (stage == kTransfer) {
        // Random bytes reach a cooked terminal as ^C and ^D: wait until it
        // is raw.
        ASSERT_TRUE(write_all(h, "stty raw -echo; echo ready; cat\n"));
        read_until(h, "ready\n", 15s);
        const std::string data = pattern(4u << 20, 3);
        ASSERT_TRUE(write_all(h, data));
      }
      std::atomic<bool> waiter_done{false};
      std::thread waiter([&] {
        SshWait(h, -1, 1);
        waiter_done = true;
      });
      std::this_thread::sleep_for(200ms);
      auto t0 = Clock::now();
      if (by_close) {
        SshClose(h);
      } else {
        SshBreak(h);
      }
      EXPECT_TRUE(wait_until([&] { return waiter_done.load(); }, 10s)) << "a Wait slept on";
      waiter.join();
      EXPECT_LT(seconds_since(t0), 10.0);
      if (!by_close) {
        EXPECT_EQ(SshIsConnected(h), 0);
        EXPECT_EQ(SshWrite(h, "x", 1), -SSH_USER_BREAK);
        SshClose(h);
      }
    }
  }
}

// A Break during the login that runs inside Connect makes Connect return 16.
TEST(SshShell, BreakDuringTheLoginInConnect) {
  SshdOptions o;
  o.options = {"KexAlgorithms=diffie-hellman-group18-sha512"};
  Sshd server(o);
  ASSERT_TRUE(server.ok());
  SshSession *h = SshCreate();
  std::thread breaker([h] {
    std::this_thread::sleep_for(20ms);
    SshBreak(h);
  });
  int32_t rc = SshConnect(h, "127.0.0.1", server.port(), server.account().user.c_str(),
                          server.account().password.c_str(), kTimeoutMs);
  breaker.join();
  // The break may come before the connect or during the login; either way
  // it wins, unless the whole login was faster than the break.
  EXPECT_TRUE(rc == SSH_USER_BREAK || rc == SSH_OK) << rc;
  EXPECT_EQ(SshIsConnected(h), 0);
  SshClose(h);
}

TEST(SshShell, FiftySessionsAtOnce) {
  Sshd server(fast_sshd());
  ASSERT_TRUE(server.ok());
  constexpr int kSessions = 50;
  std::vector<SshSession *> handles(kSessions, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i) {
    threads.emplace_back([&, i] { handles[i] = log_in(server); });
  }
  for (auto &t : threads) t.join();
  threads.clear();
  std::atomic<int> answered{0};
  for (int i = 0; i < kSessions; ++i) {
    threads.emplace_back([&, i] {
      const std::string want = "session-" + std::to_string(i * 3) + "\r\n";
      if (!write_all(handles[i], "echo session-$((" + std::to_string(i) + "*3))\n")) return;
      if (read_until(handles[i], want, 30s).find(want) != std::string::npos) ++answered;
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(answered.load(), kSessions);
  for (SshSession *h : handles) SshClose(h);
}

// The host-key exports: the fingerprint as OpenSSH prints it; a pinned key
// that matches logs in, one that does not is refused with 11 before any
// password is sent.
TEST(SshShell, HostKeyFingerprintAndPinning) {
  Sshd server(fast_sshd({"HostKeyAlgorithms=rsa-sha2-512"}));
  ASSERT_TRUE(server.ok());
  const peers::HostKey *key = server.host_key("ssh-rsa");
  ASSERT_NE(key, nullptr);

  SshSession *h = SshCreate();
  char fp[128];
  EXPECT_EQ(SshHostKeyFingerprint(h, fp, sizeof fp), -SSH_CANT_RESOLVE) << "no key exchange yet";
  EXPECT_EQ(SshExpectHostKey(h, key->fingerprint.c_str()), SSH_OK);
  EXPECT_EQ(SshConnect(h, "127.0.0.1", server.port(), server.account().user.c_str(),
                       server.account().password.c_str(), kTimeoutMs),
            SSH_OK);
  EXPECT_EQ(SshHostKeyFingerprint(h, fp, sizeof fp), static_cast<int32_t>(key->fingerprint.size()));
  EXPECT_EQ(std::string(fp), key->fingerprint);
  char small[8];
  EXPECT_EQ(SshHostKeyFingerprint(h, small, sizeof small), 7);
  EXPECT_EQ(std::string(small), "SHA256:");
  EXPECT_EQ(SshExpectHostKey(h, key->fingerprint.c_str()), SSH_ALREADY_OPEN);
  SshClose(h);

  const int passwords_before = server.auth_requests("password");
  const int nones_before = server.auth_requests("none");
  h = SshCreate();
  std::string other = key->fingerprint;
  other[10] = other[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(SshExpectHostKey(h, other.c_str()), SSH_OK);
  EXPECT_EQ(SshConnect(h, "127.0.0.1", server.port(), server.account().user.c_str(),
                       server.account().password.c_str(), kTimeoutMs),
            SSH_KEY_FAILURE);
  EXPECT_EQ(SshHostKeyFingerprint(h, fp, sizeof fp), -SSH_CANT_RESOLVE);
  SshClose(h);
  EXPECT_EQ(server.auth_requests("password"), passwords_before) << "a password went to the wrong host";
  EXPECT_EQ(server.auth_requests("none"), nones_before);

  // Texts that are no fingerprint.
  h = SshCreate();
  for (const char *bad : {"", "SHA256:", "MD5:00:11", "SHA256:abc",
                          "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB",  // low bits set
                          "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",   // padded
                          "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {  // 44 long
    EXPECT_EQ(SshExpectHostKey(h, bad), SSH_WRONG_PARAMETER) << bad;
  }
  EXPECT_EQ(SshExpectHostKey(h, nullptr), SSH_WRONG_PARAMETER);
  EXPECT_EQ(SshExpectHostKey(nullptr, key->fingerprint.c_str()), SSH_WRONG_PARAMETER);
  EXPECT_EQ(SshHostKeyFingerprint(nullptr, fp, sizeof fp), -SSH_WRONG_PARAMETER);
  SshClose(h);
}

TEST(SshShell, NullHandleAndStateChecks) {
  char buf[8];
  int32_t line = 5;
  EXPECT_EQ(SshWait(nullptr, 0, 0), 0);
  EXPECT_EQ(SshReadCount(nullptr, &line), -SSH_WRONG_PARAMETER);
  EXPECT_EQ(line, 0);
  EXPECT_EQ(SshWriteCount(nullptr), -SSH_WRONG_PARAMETER);
  EXPECT_EQ(SshRead(nullptr, buf, 8), -SSH_WRONG_PARAMETER);
  EXPECT_EQ(SshWrite(nullptr, "x", 1), -SSH_WRONG_PARAMETER);
  SshSession *h = SshCreate();
  EXPECT_EQ(SshRead(h, buf, 8), -SSH_CANT_RESOLVE) << "not connected yet";
  EXPECT_EQ(SshWrite(h, "x", 1), -SSH_CONNECTION_LOST);
  EXPECT_EQ(SshWriteCount(h), -SSH_CONNECTION_LOST);
  EXPECT_EQ(SshReadCount(h, nullptr), -SSH_CONNECTION_LOST);
  EXPECT_EQ(SshWrite(h, "x", -1), -SSH_WRONG_PARAMETER);
  EXPECT_EQ(SshWait(h, 10, 0), 0);
  EXPECT_EQ(SshClose(h), 1);
}

}  // namespace
