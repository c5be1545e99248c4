// End-to-end tests of the Ssh session's set-up and channel calls through
// the exports: commands through "exec" with and without a terminal, the
// three stderr modes, the host's end of file, exit statuses and signals,
// terminal size changes, environment variables and keep-alives. Against
// OpenSSH's sshd (stock configuration, a bash login shell, AcceptEnv for
// LC_BRISK) and dropbear, both run on 127.0.0.1.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brisklink.h"
#include "peers.h"
#include "ssh_peers.h"
#include "stream_support.h"

namespace {

using namespace std::chrono_literals;
using stream_test::Clock;

constexpr int32_t kTimeoutMs = 20000;
constexpr uint32_t kMiB = 1024 * 1024;

peers::SshAccount bash_account() {
  peers::SshAccount a;
  a.shell = "/bin/bash";
  return a;
}

std::unique_ptr<peers::SshServer> make_sshd() {
  peers::SshdOptions o;
  o.account = bash_account();
  o.config = peers::SshdConfig::kStock;
  o.options = {"AcceptEnv=LC_BRISK"};
  return std::make_unique<peers::Sshd>(o);
}

std::unique_ptr<peers::SshServer> make_dropbear() {
  peers::DropbearOptions o;
  o.account = bash_account();
  return std::make_unique<peers::Dropbear>(o);
}

// Setup is what a test asks of the session before Connect.
struct Setup {
  const char *command = nullptr;  // nullptr: the shell
  const char *term = nullptr;     // nullptr: no terminal
  int32_t columns = 80;
  int32_t rows = 24;
  int32_t stderr_mode = 0;
  std::vector<std::pair<const char *, const char *>> env = {};
  int32_t keepalive_seconds = 0;
  int32_t keepalive_missed = 0;
};

SshSession *open_session(const peers::SshServer &server, const Setup &s) {
  SshSession *h = SshCreate();
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(SshSetCommand(h, s.command), SSH_OK);
  EXPECT_EQ(SshSetTerminal(h, s.term, s.columns, s.rows), SSH_OK);
  EXPECT_EQ(SshSetStderr(h, s.stderr_mode), SSH_OK);
  for (const auto &[name, value] : s.env) EXPECT_EQ(SshSetEnv(h, name, value), SSH_OK);
  EXPECT_EQ(SshSetKeepAlive(h, s.keepalive_seconds, s.keepalive_missed), SSH_OK);
  const peers::SshAccount &a = server.account();
  EXPECT_EQ(SshConnect(h, "127.0.0.1", server.port(), a.user.c_str(), a.password.c_str(), kTimeoutMs),
            SSH_OK);
  return h;
}

// Output is what a session delivered on its two streams, and the code
// it stopped with (0 when it had not stopped by the time-out).
struct Output {
  std::string out;
  std::string err;
  int32_t stop = 0;
};

// read_both reads both streams until the session stopped or |until| holds
// for what was read, for at most |timeout|.
Output read_both(SshSession *h, std::chrono::seconds timeout = 60s,
                 const std::function<bool(const Output &)> &until = nullptr) {
  Output o;
  std::vector<char> out(65536), err(65536);
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < timeout) {
    if (until && until(o)) return o;
    const int32_t n = SshRead(h, out.data(), static_cast<int32_t>(out.size()));
    const int32_t e = SshReadStderr(h, err.data(), static_cast<int32_t>(err.size()));
    if (n > 0) o.out.append(out.data(), static_cast<size_t>(n));
    if (e > 0) o.err.append(err.data(), static_cast<size_t>(e));
    if (n < 0 && e < 0) {
      // Read gives the stop code until the worker ended, ReadCount for good.
      o.stop = -SshReadCount(h, nullptr);
      return o;
    }
    if (n <= 0 && e <= 0) SshWait(h, 200, 0);
  }
  return o;
}

std::string random_bytes(size_t n) {
  std::mt19937 gen(12345);
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(gen());
  return s;
}

bool write_all(SshSession *h, const std::string &s) {
  return SshWrite(h, s.data(), static_cast<int32_t>(s.size())) == static_cast<int32_t>(s.size());
}

size_t count_of(const std::string &s, char c) { return static_cast<size_t>(std::count(s.begin(), s.end(), c)); }

// The servers, each started once for the tests that run against it.
struct Peer {
  const char *name;
  std::unique_ptr<peers::SshServer> (*make)();
};
const Peer kPeers[] = {{"sshd", make_sshd}, {"dropbear", make_dropbear}};

class Exec : public ::testing::TestWithParam<Peer> {
 protected:
  static void TearDownTestSuite() { servers().clear(); }
  static std::vector<std::pair<std::string, std::unique_ptr<peers::SshServer>>> &servers() {
    static std::vector<std::pair<std::string, std::unique_ptr<peers::SshServer>>> s;
    return s;
  }
  const peers::SshServer &server() {
    for (auto &[name, s] : servers())
      if (name == GetParam().name) return *s;
    servers().emplace_back(GetParam().name, GetParam().make());
    return *servers().back().second;
  }
};

// Bytes written go through `cat` on pipes exactly, the host's end of file
// ends the command, and a command that reads to the end sees all of it.
TEST_P(Exec, PipesCarryBytesExactlyAndEofEndsTheInput) {
  const peers::SshServer &s = server();
  ASSERT_TRUE(s.ok());
  const std::string data = random_bytes(3 * kMiB + 17);
  struct Row {
    const char *command;
    std::string want;
  };
  const Row rows[] = {
      {"cat", data},
      {"wc -c", std::to_string(data.size()) + "\n"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.command);
    SshSession *h = open_session(s, {.command = r.command});
    ASSERT_TRUE(write_all(h, data));
    EXPECT_EQ(SshSendEof(h), SSH_OK);
    const Output o = read_both(h);
    EXPECT_EQ(o.stop, SSH_CLOSED_BY_REMOTE);
    EXPECT_TRUE(o.out == r.want) << o.out.size() << " bytes";
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(SshExitStatus(h, nullptr, 0), 0);
    SshClose(h);
  }
}

// On a terminal the command sees one, of the type asked for; on pipes it
// sees none.
TEST_P(Exec, TerminalOnlyWhenAskedFor) {
  const peers::SshServer &s = server();
  ASSERT_TRUE(s.ok());
  struct Row {
    const char *term;
    std::string want;
    int32_t stop;
  };
  const Row rows[] = {
      {"vt100", "tty:yes vt100\r\n", SSH_CLOSED_BY_REMOTE},
      {nullptr, "tty:no\n", 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.term ? r.term : "no terminal");
    SshSession *h = open_session(
        s, {.command = "if [ -t 0 ]; then echo tty:yes $TERM; else echo tty:no; exit 1; fi", .term = r.term});
    const Output o = read_both(h);
    EXPECT_EQ(o.out, r.want);
    EXPECT_EQ(o.stop, r.stop);
    SshClose(h);
  }
}

// 3 MiB on each stream at once: kept apart, both arrive whole; merged,
// both arrive in SshRead's stream; dropped, only stdout arrives. In each
// mode the window given back matches what was taken, or the command would
// stall before its end.
TEST_P(Exec, StderrModesKeepTheWindowExact) {
  const peers::SshServer &s = server();
  ASSERT_TRUE(s.ok());
  const char *command =
      "head -c 3145728 /dev/zero | tr '\\0' e >&2 & head -c 3145728 /dev/zero | tr '\\0' o; wait";
  struct Row {
    int32_t mode;
    size_t out_o, out_e, err_e;
  };
  const Row rows[] = {
      {0, 3 * kMiB, 0, 0},
      {1, 3 * kMiB, 3 * kMiB, 0},
      {2, 3 * kMiB, 0, 3 * kMiB},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.mode);
    SshSession *h = open_session(s, {.command = command, .stderr_mode = r.mode});
    const Output o = read_both(h);
    EXPECT_EQ(o.stop, SSH_CLOSED_BY_REMOTE);
    EXPECT_EQ(count_of(o.out, 'o'), r.out_o);
    EXPECT_EQ(count_of(o.out, 'e'), r.out_e);
    EXPECT_EQ(o.out.size(), r.out_o + r.out_e);
    EXPECT_EQ(o.err.size(), r.err_e);
    EXPECT_EQ(count_of(o.err, 'e'), r.err_e);
    SshClose(h);
  }
}

// After the host's end of file the command still runs and its output is
// read; Writes are refused with a code of their own.
TEST_P(Exec, OutputAfterTheEndOfFile) {
  const peers::SshServer &s = server();
  ASSERT_TRUE(s.ok());
  SshSession *h = open_session(s, {.command = "cat; sleep 1; echo after-eof; echo late >&2", .stderr_mode = 2});
  ASSERT_TRUE(write_all(h, "abc\n"));
  EXPECT_EQ(SshSendEof(h), SSH_OK);
  EXPECT_EQ(SshSendEof(h), SSH_OK);
  EXPECT_EQ(SshWrite(h, "x", 1), -SSH_SEND_CLOSED);
  EXPECT_EQ(SshSetCommand(h, "x"), SSH_ALREADY_OPEN) << "set-up is for Idle handles";
  const Output o = read_both(h);
  EXPECT_EQ(o.out, "abc\nafter-eof\n");
  EXPECT_EQ(o.err, "late\n");
  EXPECT_EQ(o.stop, SSH_CLOSED_BY_REMOTE);
  SshClose(h);
}

// The exit status: none while the command runs, then the status it ended
// with, or the signal that killed it.
TEST_P(Exec, ExitStatusAndSignal) {
  const peers::SshServer &s = server();
  ASSERT_TRUE(s.ok());
  struct Row {
    const char *line;  // what the command reads and runs
    int32_t status;
    const char *signal;
    int32_t stop;
  };
  const Row rows[] = {
      {"exit 0\n", 0, "", SSH_CLOSED_BY_REMOTE}, {"exit 1\n", 1, "", 1},
      {"exit 14\n", 14, "", 14},                 {"exit 255\n", 255, "", 255},
      {"kill -9 $$\n", -SSH_EXIT_SIGNAL, "KILL", 128 + 9},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.line);
    SshSession *h = open_session(s, {.command = "read line; eval \"$line\""});
    char name[16] = "unset";
    EXPECT_EQ(SshExitStatus(h, name, sizeof name), -SSH_NO_EXIT_STATUS);
    EXPECT_STREQ(name, "");
    ASSERT_TRUE(write_all(h, r.line));
    EXPECT_EQ(read_both(h).stop, r.stop);
    EXPECT_EQ(SshExitStatus(h, name, sizeof name), r.status);
    EXPECT_STREQ(name, r.signal);
    char message[64] = "unset";
    EXPECT_EQ(SshExitSignal(h, message, sizeof message), *r.signal ? 0 : -SSH_NO_EXIT_STATUS);
    SshClose(h);
  }
}

// A size change reaches the remote terminal while the command runs.
// A host that lets the window fill and reads later gives it back with its
// Reads, while the idle worker sleeps its longest: the rest of the output
// comes within one short wait of each Read, not at the worker's next pass.
TEST_P(Exec, ReadsGiveTheWindowBackToAQuietWorker) {
  const peers::SshServer &s = server();
  ASSERT_TRUE(s.ok());
  SshSession *h = open_session(s, {.command = "head -c 3000000 /dev/zero"});
  // The server fills the window (1 MiB) and stops; the worker's quiet
  // passes grow meanwhile.
  std::this_thread::sleep_for(4s);
  std::vector<char> buffer(65536);
  size_t got = 0;
  while (got < 3000000) {
    const int32_t n = SshRead(h, buffer.data(), static_cast<int32_t>(buffer.size()));
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 || SshWait(h, 1000, 0) != 1) break;
  }
  EXPECT_EQ(got, 3000000u) << "a wait of 1 s brought nothing";
  SshClose(h);
}

TEST_P(Exec, ResizeReachesTheTerminal) {
  const peers::SshServer &s = server();
  ASSERT_TRUE(s.ok());
  SshSession *h = open_session(
      s, {.command = "stty size; read x; stty size", .term = "xterm", .columns = 100, .rows = 30});
  Output o = read_both(h, 20s, [](const Output &o) { return o.out.find('\n') != std::string::npos; });
  EXPECT_EQ(o.out, "30 100\r\n");
  EXPECT_EQ(SshResize(h, 132, 43), SSH_OK);
  ASSERT_TRUE(write_all(h, "\n"));
  o = read_both(h);
  EXPECT_EQ(o.out, "\r\n43 132\r\n");
  EXPECT_EQ(o.stop, SSH_CLOSED_BY_REMOTE);
  SshClose(h);
}

INSTANTIATE_TEST_SUITE_P(Servers, Exec, ::testing::ValuesIn(kPeers),
                         [](const auto &info) { return std::string(info.param.name); });

// sshd takes the variables AcceptEnv names and refuses the others; a
// refusal leaves the variable out and the session goes on.
TEST(ExecEnv, AcceptedAndRefusedVariables) {
  auto s = make_sshd();
  ASSERT_TRUE(s->ok());
  SshSession *h = open_session(
      *s, {.command = "echo \"[$LC_BRISK][${BRISK_REFUSED-unset}]\"",
           .env = {{"BRISK_REFUSED", "no"}, {"LC_BRISK", "first"}, {"LC_BRISK", "yes brisk"}}});
  const Output o = read_both(h);
  EXPECT_EQ(o.out, "[yes brisk][unset]\n");
  EXPECT_EQ(o.stop, SSH_CLOSED_BY_REMOTE);
  SshClose(h);
}

// descendants lists the processes below |root| (the server's session
// processes), from /proc.
std::vector<pid_t> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parent_of;  // pid, ppid
  DIR *d = opendir("/proc");
  if (d == nullptr) return {};
  while (dirent *e = readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + paren + 1, " %c %d", &state, &ppid) == 2) parent_of.emplace_back(pid, ppid);
  }
  closedir(d);
  std::vector<pid_t> found = {root};
  for (size_t i = 0; i < found.size(); ++i)
    for (const auto &[pid, ppid] : parent_of)
      if (ppid == found[i]) found.push_back(pid);
  found.erase(found.begin());
  return found;
}

// Stopped holds the server's session processes stopped (SIGSTOP) for its
// lifetime: the connection stays, and nothing answers on it.
class Stopped {
 public:
  explicit Stopped(peers::SshServer &s) : pids_(descendants(s.process().pid())) {
    EXPECT_FALSE(pids_.empty()) << "no session process to stop";
    for (pid_t p : pids_) ::kill(p, SIGSTOP);
  }
  ~Stopped() {
    for (pid_t p : pids_) ::kill(p, SIGCONT);
  }

 private:
  std::vector<pid_t> pids_;
};

// A server that answers keeps the session, however long it is idle; one
// whose session stopped answering ends it as lost, within its bound (the
// wait here is only the test's own limit).
TEST(ExecKeepAlive, EndsASessionWhoseServerStoppedAnswering) {
  auto s = make_sshd();
  ASSERT_TRUE(s->ok());
  {
    SCOPED_TRACE("answering");
    // Unanswered, two misses would end it after 3 s, well before the end.
    SshSession *h = open_session(*s, {.command = "sleep 6; echo done", .keepalive_seconds = 1, .keepalive_missed = 2});
    const Output o = read_both(h);
    EXPECT_EQ(o.out, "done\n");
    EXPECT_EQ(o.stop, SSH_CLOSED_BY_REMOTE);
    SshClose(h);
  }
  {
    SCOPED_TRACE("stopped");
    SshSession *h = open_session(*s, {.command = "echo ready; sleep 60", .keepalive_seconds = 1, .keepalive_missed = 2});
    Output o = read_both(h, 20s, [](const Output &o) { return o.out == "ready\n"; });
    ASSERT_EQ(o.out, "ready\n");
    Stopped stopped(*s);
    o = read_both(h, 30s);
    EXPECT_EQ(o.stop, SSH_CONNECTION_LOST);
    SshClose(h);
  }
}

TEST(ExecKeepAlive, SftpSessionEndsToo) {
  auto s = make_sshd();
  ASSERT_TRUE(s->ok());
  const peers::SshAccount &a = s->account();
  SftpSession *h = SftpCreate();
  ASSERT_EQ(SftpSetKeepAlive(h, 1, 2), SFTP_OK);
  ASSERT_EQ(SftpConnect(h, "127.0.0.1", s->port(), a.user.c_str(), a.password.c_str(), kTimeoutMs), SFTP_OK);
  // Idle, with keep-alives answered: unanswered, they would end it in 3 s.
  std::this_thread::sleep_for(4s);
  char path[260];
  EXPECT_EQ(SftpRealPath(h, ".", path, sizeof path), SFTP_OK);
  {
    Stopped stopped(*s);
    EXPECT_TRUE(stream_test::wait_until([&] { return SftpIsConnected(h) == 0; }, 30s));
    EXPECT_EQ(SftpRealPath(h, ".", path, sizeof path), SFTP_NO_CONNECTION);
  }
  SftpClose(h);
}

// What the set-up calls refuse, and that they are for Idle handles only.
TEST(ExecSetup, ArgumentsAndStates) {
  SshSession *h = SshCreate();
  ASSERT_NE(h, nullptr);
  struct Row {
    const char *what;
    int32_t got;
    int32_t want;
  };
  const std::string long_command(32769, 'x');
  const Row rows[] = {
      {"command too long", SshSetCommand(h, long_command.c_str()), SSH_WRONG_PARAMETER},
      {"empty terminal type", SshSetTerminal(h, "", 80, 24), SSH_WRONG_PARAMETER},
      {"zero columns", SshSetTerminal(h, "xterm", 0, 24), SSH_WRONG_PARAMETER},
      {"rows past 65535", SshResize(h, 80, 65536), SSH_WRONG_PARAMETER},
      {"name with =", SshSetEnv(h, "A=B", "c"), SSH_WRONG_PARAMETER},
      {"NULL name", SshSetEnv(h, nullptr, "c"), SSH_WRONG_PARAMETER},
      {"stderr mode 3", SshSetStderr(h, 3), SSH_WRONG_PARAMETER},
      {"keep-alive without misses", SshSetKeepAlive(h, 5, 0), SSH_WRONG_PARAMETER},
      {"keep-alive off", SshSetKeepAlive(h, 0, 0), SSH_OK},
      {"EOF before Connect", SshSendEof(h), SSH_CONNECTION_LOST},
      {"resize before Connect", SshResize(h, 100, 50), SSH_OK},
      {"NULL handle", SshSetCommand(nullptr, "x"), SSH_WRONG_PARAMETER},
  };
  for (const Row &r : rows) EXPECT_EQ(r.got, r.want) << r.what;
  char name[8];
  EXPECT_EQ(SshExitStatus(h, name, sizeof name), -SSH_NO_EXIT_STATUS);
  EXPECT_EQ(SshExitStatus(nullptr, name, sizeof name), -SSH_WRONG_PARAMETER);
  char text[64];
  for (int32_t code : {SSH_SEND_CLOSED, SSH_EXIT_SIGNAL, SSH_NO_EXIT_STATUS})
    EXPECT_GT(SshErrorText(h, code, text, sizeof text), 0) << code;
  SshClose(h);
}

}  // namespace
