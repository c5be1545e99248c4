// Tests of `brisk ssh` as ssh's users run it: a remote command with its
// three streams and its exit status against two independent servers
// (OpenSSH's sshd and dropbear, each with bash as the login shell), the
// line brisk prints for each way a connect or login fails against a real
// sshd, and full-screen programs under a real terminal emulator (tmux,
// vim).
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brisk_support.h"
#include "peers.h"
#include "run_brisk.h"
#include "ssh_peers.h"

namespace {

using namespace std::chrono_literals;
using namespace tool_test;

// ---- a remote command, against each server ----

// A server of the kind users log in to: bash as the account's login shell.
struct ServerKind {
  const char *name;
  std::function<std::unique_ptr<peers::SshServer>()> start;
};

const ServerKind kServers[] = {
    {"sshd", [] { return std::make_unique<peers::Sshd>(stock_bash()); }},
    {"dropbear",
     [] {
       peers::DropbearOptions o;
       o.account.shell = "/bin/bash";
       return std::unique_ptr<peers::SshServer>(std::make_unique<peers::Dropbear>(o));
     }},
};

class BriskSshCommand : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    server_ = GetParam().start();
    ASSERT_TRUE(server_->ok());
  }
  Outcome run(std::vector<std::string> words, std::string_view input = {}) {
    return run_brisk(ssh_command(*server_, std::move(words)), password_env(*server_), input);
  }

  std::unique_ptr<peers::SshServer> server_;
};

// A remote command gets the input byte for byte and ends when it ends;
// its stdout and stderr stay apart; options after the host are the
// command's; the exit status is the command's, and a command killed by a
// signal is 255 with a line saying so.
TEST_P(BriskSshCommand, RunsTheCommandWithItsStreamsAndStatus) {
  struct Row {
    std::vector<std::string> words;
    std::string input;
    std::string out;
    std::string err;  // what stderr ends with
    int status;
  };
  const Row rows[] = {
      {{"wc", "-c"}, "four\n", "5\n", "", 0},
      {{"read x; echo got-$x"}, "one\ntwo\n", "got-one\n", "", 0},
      {{"sh", "-c", "'echo out; echo err >&2'"}, "", "out\n", "err\n", 0},
      {{"echo", "-n", "a", "", "b", "'c  d'"}, "", "a b c  d", "", 0},
      {{"echo", "-p", "1", "--port=2", "-t"}, "", "-p 1 --port=2 -t\n", "", 0},
      {{"exit", "1"}, "", "", "", 1},
      {{"exit 14"}, "", "", "", 14},
      {{"exit 255"}, "", "", "", 255},
      {{"kill -9 $$"}, "", "", "remote command killed by signal KILL\n", 255},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.words[0]);
    Outcome o = run(r.words, r.input);
    EXPECT_EQ(o.status, r.status) << describe(o);
    EXPECT_EQ(o.out, r.out) << describe(o);
    EXPECT_TRUE(o.err.ends_with(r.err)) << describe(o);
  }
  Outcome ls = run({"ls", "-l", "/"});
  EXPECT_EQ(ls.status, 0) << describe(ls);
  EXPECT_NE(ls.out.find(" etc\n"), std::string::npos) << describe(ls);
}

// One-letter flags given together count each, as ssh takes them: -tt asks
// for a terminal.
TEST_P(BriskSshCommand, GroupedFlagsCountEach) {
  Outcome o = run_brisk(ssh_command(*server_, {"test -t 0 && echo terminal"}, {"-tt"}), password_env(*server_));
  EXPECT_EQ(o.status, 0) << describe(o);
  EXPECT_TRUE(o.out.starts_with("terminal")) << describe(o);
}

// A connection that drops under a running command (the server's process
// for the connection, the command's parent, is killed) is 255 with a line
// saying so.
TEST_P(BriskSshCommand, ADroppedConnectionIs255) {
  const std::string started = server_->home() + "/started";
  Outcome o;
  std::thread brisk([&] { o = run({"echo $PPID > started.new; mv started.new started; sleep 60"}); });
  std::string pid;
  for (int i = 0; i < 2000 && pid.empty(); ++i) {
    pid = peers::read_file(started);
    if (pid.empty()) std::this_thread::sleep_for(10ms);
  }
  const int parent = std::atoi(pid.c_str());
  EXPECT_GT(parent, 1) << "the command did not start";
  if (parent > 1) {
    EXPECT_EQ(::kill(parent, SIGKILL), 0);
  }
  brisk.join();
  EXPECT_EQ(o.status, 255) << describe(o);
  EXPECT_EQ(o.err, "Connection to 127.0.0.1 lost.\n") << describe(o);
}

// 50 MiB of random bytes through `cat` come back exact: the input is
// pumped while the output is read, and the queue's limit holds input back
// instead of failing it.
TEST_P(BriskSshCommand, BinaryInputComesBackExact) {
  std::string input(50 << 20, '\0');
  std::mt19937 random(7);
  for (char &c : input) c = static_cast<char>(random());
  Outcome o = run({"cat"}, input);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out.size(), input.size());
  EXPECT_TRUE(o.out == input);
  EXPECT_EQ(o.err, "");
}

// ---- the line of a failed connect or login ----

// Port is a port of 127.0.0.1 of the test's own: bound, and listening
// (connections complete, and nothing is ever said on them) when asked.
class Port {
 public:
  explicit Port(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd_, 8), 0);
    }
    number_ = ntohs(a.sin_port);
  }
  ~Port() { ::close(fd_); }
  Port(const Port &) = delete;
  Port &operator=(const Port &) = delete;
  std::string number() const { return std::to_string(number_); }

 private:
  int fd_;
  uint16_t number_ = 0;
};

// Each failure against a real stock sshd is one line of brisk's own
// words, naming what the server offered where nothing matched and the
// methods it named when it refused, and ends with 255; none of them
// reaches the password, but the wrong password.
TEST(BriskSshLogin, EachFailureIsOneLineOfItsOwn) {
  peers::Sshd server(stock_bash());
  ASSERT_TRUE(server.ok());
  const std::string who = "brisk: " + target(server) + ": ";
  std::vector<std::string> wrong = home_env(known_home(server));
  wrong.push_back("BRISK_PASSWORD=not-the-password");
  // A bound port that does not listen refuses connections.
  const Port closed(false), silent(true);
  // ConnectTimeout of ~/.ssh/config bounds the login.
  const std::string config = server.dir().file("short_timeout");
  FILE *c = std::fopen(config.c_str(), "w");
  ASSERT_NE(c, nullptr);
  std::fputs("Host *\n  ConnectTimeout 1\n", c);
  std::fclose(c);
  struct Row {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string starts;                 // the line after "brisk: USER@HOST: "
    std::vector<std::string> contains;  // and what it holds further on
  };
  const Row rows[] = {
      {"no cipher", ssh_command(server, {"true"}, {"--methods", "cipher=3des-cbc,aes128-cbc"}), password_env(server),
       "no cipher in common with the server: it offers ", {"aes128-ctr", "chacha20-poly1305@openssh.com"}},
      {"no mac", ssh_command(server, {"true"}, {"--methods", "cipher=aes128-ctr,mac=hmac-md5"}), password_env(server),
       "no MAC in common with the server: it offers ", {"hmac-sha2-256"}},
      {"no kex", ssh_command(server, {"true"}, {"--methods", "kex=diffie-hellman-group1-sha1"}), password_env(server),
       "no key-exchange method in common with the server: it offers ", {"curve25519-sha256"}},
      {"no host-key type", ssh_command(server, {"true"}, {"--methods", "hostkey=ssh-dss"}), password_env(server),
       "no host-key type in common with the server: it offers ", {"ssh-ed25519"}},
      {"wrong password", ssh_command(server, {"true"}), wrong, "permission denied (",
       {"password): the server refused the user name or password"}},
      {"closed port", {"ssh", "-p", closed.number(), target(server), "true"}, password_env(server),
       "connection refused by 127.0.0.1 port " + closed.number() + " (no server listens there)", {}},
      {"silent server", {"ssh", "-F", config, "-p", silent.number(), target(server), "true"}, password_env(server),
       "timed out after 1 s logging in to 127.0.0.1 port " + silent.number() + " (the server stopped answering)",
       {}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    Outcome o = run_brisk(r.args, r.env);
    EXPECT_EQ(o.status, 255) << describe(o);
    EXPECT_EQ(o.out, "") << describe(o);
    EXPECT_TRUE(o.err.starts_with(who + r.starts)) << describe(o);
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << describe(o);
    EXPECT_TRUE(o.err.ends_with("\n")) << describe(o);
    for (const std::string &part : r.contains) EXPECT_NE(o.err.find(part), std::string::npos) << part << "\n" << describe(o);
    // The pseudo-methods of the key exchange negotiate nothing.
    EXPECT_EQ(o.err.find("kex-strict"), std::string::npos) << describe(o);
  }
  EXPECT_EQ(server.auth_requests("password"), 1) << server.log();

  // A name no resolver knows (.invalid is never delegated): not found, or
  // given up on at the time-out where no resolver answers at all.
  Outcome o = run_brisk({"ssh", "-F", config, "nobody@no-such-host.invalid", "true"}, password_env(server));
  EXPECT_EQ(o.status, 255) << describe(o);
  const std::string name_who = "brisk: nobody@no-such-host.invalid: ";
  EXPECT_TRUE(o.err == name_who + "could not resolve the host name no-such-host.invalid\n" ||
              o.err == name_who + "the host name no-such-host.invalid could not be looked up within 1 s\n")
      << describe(o);
}

// A session the server refuses (sshd with PermitTTY no, asked for a
// terminal) ends with 255 and a line that says so.
TEST(BriskSshLogin, ARefusedSessionIsALineOfItsOwn) {
  peers::SshdOptions o = stock_bash();
  o.options = {"PermitTTY=no"};
  peers::Sshd server(o);
  ASSERT_TRUE(server.ok());
  Outcome run = run_brisk(ssh_command(server, {"true"}, {"-t"}), password_env(server));
  EXPECT_EQ(run.status, 255) << describe(run);
  EXPECT_EQ(run.err,
            "Connection to 127.0.0.1 closed: the server refused the session (its terminal, shell or command).\n")
      << describe(run);
}

// ---- full-screen programs on a real terminal emulator ----

// Tmux runs one command in a detached tmux session of its own (its own
// server, socket and no configuration) and reads its screen back.
class Tmux {
 public:
  Tmux(const std::string &command, int columns, int rows, const std::vector<std::string> &env)
      : tmux_(peers::require_program("tmux", "tmux")), socket_(dir_.file("tmux.sock")) {
    std::vector<std::string> argv = {"new-session", "-d", "-x", std::to_string(columns), "-y", std::to_string(rows),
                                     command};
    ok_ = !tmux_.empty() && run(argv, env).has_value();
  }
  // The server ends with its last session; one still running is stopped.
  ~Tmux() {
    peers::Process stop;
    if (ok_ && stop.start({tmux_, "-S", socket_, "kill-server"})) stop.wait_exit(10s);
  }
  bool ok() const { return ok_; }
  // screen is what the pane shows, one line per row (trailing spaces cut).
  std::string screen() { return run({"capture-pane", "-p"}).value_or(""); }
  // wait_for reads the screen until |done| holds for it, for up to
  // |tries| tenths of a second.
  bool wait_for(const std::function<bool(const std::string &screen)> &done, int tries = 200) {
    for (int i = 0; i < tries; ++i) {
      if (done(screen())) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  bool shows(const std::string &text) {
    return wait_for([&](const std::string &s) { return s.find(text) != std::string::npos; });
  }
  // type sends |keys| as typed, then Enter.
  bool type(const std::string &keys) { return run({"send-keys", "-l", keys}) && run({"send-keys", "Enter"}); }
  bool resize(int columns, int rows) {
    return run({"resize-window", "-x", std::to_string(columns), "-y", std::to_string(rows)}).has_value();
  }

 private:
  std::optional<std::string> run(std::vector<std::string> args, const std::vector<std::string> &env = {}) {
    args.insert(args.begin(), {tmux_, "-S", socket_, "-f", "/dev/null"});
    return peers::run_tool(args, env);
  }

  peers::TempDir dir_;
  std::string tmux_;
  std::string socket_;
  bool ok_ = false;
};

std::vector<std::string> rows_of(const std::string &screen) {
  std::vector<std::string> rows;
  size_t at = 0;
  while (at < screen.size()) {
    size_t end = screen.find('\n', at);
    if (end == std::string::npos) end = screen.size();
    rows.push_back(screen.substr(at, end - at));
    at = end + 1;
  }
  return rows;
}

// An interactive session in a 60x15 window of a terminal emulator, on a
// stock sshd with a bash login shell: the shell sees the window's size,
// vim fills the window (its "~" lines down to the message line at the
// last row), and a resized window reaches the shell.
TEST(BriskSshTerminal, VimFillsTheWindowAndFollowsItsSize) {
  peers::Sshd server(stock_bash());
  ASSERT_TRUE(server.ok());
  std::string command = brisk_path() + " ssh -p " + std::to_string(server.port()) + " " + target(server);
  std::vector<std::string> env = password_env(server);
  Tmux tmux(command, 60, 15, env);
  ASSERT_TRUE(tmux.ok());
  ASSERT_TRUE(tmux.shows("~$")) << tmux.screen();  // bash's prompt, its trailing space cut
  ASSERT_TRUE(tmux.type("stty size"));
  EXPECT_TRUE(tmux.shows("15 60")) << tmux.screen();

  ASSERT_TRUE(tmux.type("vim brisk-vim.txt"));
  const bool drawn = tmux.wait_for([](const std::string &s) {
    std::vector<std::string> rows = rows_of(s);
    return rows.size() == 15 && rows[14].find("brisk-vim.txt") != std::string::npos;
  });
  const std::string screen = tmux.screen();
  ASSERT_TRUE(drawn) << screen;
  std::vector<std::string> rows = rows_of(screen);
  ASSERT_EQ(rows.size(), 15u) << screen;
  EXPECT_EQ(rows[0], "") << screen;  // the file's one, empty line
  for (size_t row = 1; row < 14; ++row) EXPECT_EQ(rows[row], "~") << "row " << row + 1 << "\n" << screen;
  EXPECT_TRUE(rows[14].starts_with("\"brisk-vim.txt\" [New]")) << screen;
  // vim's ruler stands 18 columns before the right edge it knows of: a
  // remote terminal wider than the window would push it out of sight.
  EXPECT_EQ(rows[14].find("0,0-1"), 60u - 18u) << screen;
  EXPECT_TRUE(rows[14].ends_with("All")) << screen;

  ASSERT_TRUE(tmux.type(":q"));
  ASSERT_TRUE(tmux.resize(72, 20));
  // The shell sees the new size once brisk passed it on; ask until it does.
  bool resized = false;
  for (int i = 0; i < 10 && !resized; ++i) {
    ASSERT_TRUE(tmux.type("stty size"));
    resized = tmux.wait_for([](const std::string &s) { return s.find("20 72") != std::string::npos; }, 10);
  }
  EXPECT_TRUE(resized) << tmux.screen();
  ASSERT_TRUE(tmux.type("exit"));
}

INSTANTIATE_TEST_SUITE_P(Servers, BriskSshCommand, ::testing::ValuesIn(kServers),
                         [](const ::testing::TestParamInfo<ServerKind> &info) { return std::string(info.param.name); });

}  // namespace
