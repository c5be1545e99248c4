// brisk telnet -l against real Telnet servers: piped commands wait until
// the log-in is over and then all run, a "Last login:" line is not taken
// for the login prompt, and a refused log-in ends brisk with 255 and one
// line before anything of the input was typed.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brisk_support.h"
#include "peers.h"
#include "run_brisk.h"

namespace {

using tool_test::describe;
using tool_test::Outcome;
using tool_test::run_brisk;

using ServerMaker = std::function<std::unique_ptr<peers::TelnetServer>(peers::TelnetAccount)>;

const ServerMaker kBusybox = [](peers::TelnetAccount a) { return std::make_unique<peers::BusyboxTelnetd>(a); };
const ServerMaker kInetutils = [](peers::TelnetAccount a) {
  return std::make_unique<peers::InetutilsTelnetd>(a);
};

Outcome telnet_login(const peers::TelnetServer &server, const std::string &password, const std::string &input) {
  return run_brisk({"telnet", "-l", server.account().user, "127.0.0.1", std::to_string(server.port())},
                   {"BRISK_PASSWORD=" + password}, input);
}

size_t count_of(const std::string &text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(BriskTelnetLogin, PipedCommandsAllRunOnceTheShellIsThere) {
  struct Row {
    const char *name;
    ServerMaker make;
    std::string shell;
    std::string greeting;
  };
  const Row rows[] = {
      {"busybox, bash", kBusybox, "/bin/bash", "Welcome to the test shell"},
      {"busybox, dash", kBusybox, "/bin/sh", "Welcome to the test shell"},
      // The line login(1) prints after the password: it holds "login:".
      {"busybox, last login", kBusybox, "/bin/bash", "Last login: Tue Jan  5 00:00:00 2027 from 127.0.0.1"},
      {"inetutils, bash", kInetutils, "/bin/bash", "Last login: Tue Jan  5 00:00:00 2027 on pts/3"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    peers::TelnetAccount account;
    account.shell = r.shell;
    account.greeting = r.greeting;
    auto server = r.make(account);
    ASSERT_TRUE(server->ok());
    Outcome run = telnet_login(*server, account.password,
                               "echo one-$((1+1))\r\ncd / && echo at-$(pwd)\r\necho three-$((1+2))\r\nexit\r\n");
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.err, "") << describe(run);
    // Nothing of the input shows before the shell greeted: it was not
    // typed into the log-in.
    size_t greeting = run.out.find(r.greeting);
    ASSERT_NE(greeting, std::string::npos) << describe(run);
    EXPECT_EQ(run.out.find("echo"), run.out.find("echo", greeting)) << describe(run);
    size_t one = run.out.find("one-2\r\n", greeting);
    size_t root = run.out.find("at-/\r\n", one);
    size_t three = run.out.find("three-3\r\n", root);
    EXPECT_NE(one, std::string::npos) << describe(run);
    EXPECT_NE(root, std::string::npos) << describe(run);
    EXPECT_NE(three, std::string::npos) << describe(run);
  }
}

// The input would log in and run a command if it were typed after the
// refusal: it must not be.
TEST(BriskTelnetLogin, ARefusedPasswordEndsBriskBeforeAnyInputIsTyped) {
  struct Row {
    int attempts;
    const char *message;
  };
  const Row rows[] = {
      // The login prompt comes back, as with login(1).
      {3, "brisk: 127.0.0.1: log-in refused: the server asked for it again\n"},
      // The server hangs up after the refusal.
      {1, "brisk: 127.0.0.1: the connection ended during the log-in\n"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.attempts);
    peers::TelnetAccount account;
    account.attempts = r.attempts;
    peers::BusyboxTelnetd server(account);
    ASSERT_TRUE(server.ok());
    Outcome run = telnet_login(server, "wrong",
                               account.user + "\r\n" + account.password + "\r\necho typed-$((6*7))\r\nexit\r\n");
    EXPECT_EQ(run.status, 255) << describe(run);
    EXPECT_EQ(run.err, r.message) << describe(run);
    EXPECT_NE(run.out.find(peers::kLoginIncorrect), std::string::npos) << describe(run);
    EXPECT_EQ(count_of(run.out, peers::kPasswordPrompt), 1u) << describe(run);
    EXPECT_EQ(run.out.find(account.greeting), std::string::npos) << describe(run);
    EXPECT_EQ(run.out.find("typed-"), std::string::npos) << describe(run);
    if (r.attempts > 1) {
      EXPECT_TRUE(run.out.ends_with(peers::kLoginPrompt)) << describe(run);
    }
  }
}

// Either answer is typed as one line; a line break would type another
// answer to whatever the server asks next. Nothing is connected to.
TEST(BriskTelnetLogin, AnAnswerWithALineBreakIsRefusedFirst) {
  struct Row {
    std::string user;
    std::string password;
    int status;
    const char *err;
  };
  const Row rows[] = {
      {"tester\necho", "secret", 2, "brisk telnet: -l takes a user name on one line"},
      {"", "secret", 2, "brisk telnet: -l takes a user name on one line"},
      {"tester", "secret\r\necho typed", 255, "brisk: the password holds a line break\n"},
  };
  const std::string port = std::to_string(peers::free_loopback_port());
  for (const Row &r : rows) {
    SCOPED_TRACE(r.err);
    Outcome run = run_brisk({"telnet", "-l", r.user, "127.0.0.1", port}, {"BRISK_PASSWORD=" + r.password});
    EXPECT_EQ(run.status, r.status) << describe(run);
    EXPECT_TRUE(run.err.starts_with(r.err)) << describe(run);
  }
}

}  // namespace
