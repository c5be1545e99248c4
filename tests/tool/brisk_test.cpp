// Tests of the brisk tool, run as a subprocess against real servers on
// 127.0.0.1: scripted shells and their exit status, every SFTP command with
// its success and a failure, resumed transfers, folders as source and
// destination, refused passwords and host keys, a stock sshd, the Telnet
// and Raw commands, the command line's mistakes, and the local terminal
// under a pseudo-terminal: raw while a session runs, restored after the
// remote exit, a dropped connection, SIGTERM and Ctrl-]; the password
// prompt; the progress bar. Host keys against known_hosts files that
// brisk and OpenSSH's ssh write for each other, the question on first
// contact, keys and the agent.
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "brisk_support.h"
#include "brisklink.h"
#include "peers.h"
#include "run_brisk.h"
#include "ssh_peers.h"

namespace {

using namespace std::chrono_literals;
using namespace tool_test;

// The fingerprint of the server's key the recommended lists choose from a
// legacy sshd (RSA, signing with rsa-sha2-512), and one it also holds.
const std::string &rsa_fingerprint(const peers::SshServer &s) { return s.host_key("ssh-rsa")->fingerprint; }
const std::string &dsa_fingerprint(const peers::SshServer &s) { return s.host_key("ssh-dss")->fingerprint; }

// ---- brisk ssh with piped input ----

// Piped commands go to a shell without a terminal, so they come back as
// their bare output, and the exit status is the remote shell's: the one
// `exit` gives, else the last command's once the input ended.
TEST(BriskSsh, ScriptedSessionPrintsTheOutputAndEndsWithTheShellsStatus) {
  peers::Sshd server;
  ASSERT_TRUE(server.ok());
  struct Row {
    const char *input;
    const char *out;
    bool exact;  // the input ends with exit
    int status;
  };
  const Row rows[] = {
      {"echo hello-$((6*7))\nexit 3\n", "hello-42\n", true, 3},
      {"echo one\necho two\nexit\n", "one\ntwo\n", true, 0},
      {"echo one\necho two\n", "one\ntwo\n", false, 0},
      {"printf 'no line end'", "no line end", false, 0},
      {"echo 'to stderr' >&2; false\n", "", true, 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.input);
    Outcome run = run_brisk(ssh_args(server), password_env(server), r.input);
    EXPECT_EQ(run.status, r.status) << describe(run);
    if (r.exact) {
      EXPECT_EQ(run.out, r.out) << describe(run);
    } else {
      EXPECT_TRUE(run.out.starts_with(r.out)) << describe(run);
    }
  }
}

// A stock sshd (no old algorithms) is reached with the recommended lists;
// -v names what was chosen; a matching pin prints no notice.
TEST(BriskSsh, LogsInToAStockSshd) {
  peers::SshdOptions o;
  o.config = peers::SshdConfig::kStock;
  peers::Sshd server(o);
  ASSERT_TRUE(server.ok());
  const std::string &fp = server.host_key("ssh-ed25519")->fingerprint;
  Outcome run = run_brisk(ssh_args(server, {"-v", "--expect-host-key", fp}), password_env(server),
                          "echo stock-ok\nexit\n");
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.out, "stock-ok\n") << describe(run);
  EXPECT_NE(run.err.find("brisk: kex curve25519-sha256\n"), std::string::npos) << describe(run);
  EXPECT_NE(run.err.find("brisk: host key ssh-ed25519 " + fp + "\n"), std::string::npos) << describe(run);
  EXPECT_NE(run.err.find("brisk: cipher chacha20-poly1305@openssh.com\n"), std::string::npos) << describe(run);
  EXPECT_NE(run.err.find("brisk: mac none (the cipher authenticates)\n"), std::string::npos) << describe(run);
  EXPECT_NE(run.err.find("brisk: login password\n"), std::string::npos) << describe(run);
}

// --methods replaces the lists it names, across kinds in one value, and
// keeps the recommended ones for the others.
TEST(BriskSsh, MethodsOverrideTheRecommendedLists) {
  peers::Sshd server;
  ASSERT_TRUE(server.ok());
  Outcome run = run_brisk(ssh_args(server, {"-v", "--methods", "kex=diffie-hellman-group14-sha256,cipher=aes192-ctr,aes128-ctr"}),
                      password_env(server), "exit\n");
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(run.err.find("brisk: kex diffie-hellman-group14-sha256\n"), std::string::npos) << describe(run);
  EXPECT_NE(run.err.find("brisk: cipher aes192-ctr\n"), std::string::npos) << describe(run);
  EXPECT_NE(run.err.find("brisk: mac hmac-sha2-256-etm@openssh.com\n"), std::string::npos) << describe(run);
}

// ---- refusals, for both commands ----

struct Login {
  const char *name;
  std::vector<std::string> (*args)(const peers::SshServer &, std::vector<std::string> extra);
};
const Login kLogins[] = {
    {"ssh", [](const peers::SshServer &s, std::vector<std::string> extra) { return ssh_args(s, std::move(extra)); }},
    {"sftp",
     [](const peers::SshServer &s, std::vector<std::string> extra) {
       std::vector<std::string> a = {"sftp", "-p", std::to_string(s.port())};
       a.insert(a.end(), extra.begin(), extra.end());
       a.push_back(target(s));
       a.push_back("realpath");
       return a;
     }},
};

TEST(BriskLogin, AWrongPasswordIsAClearFailure) {
  peers::Sshd server;
  ASSERT_TRUE(server.ok());
  for (const Login &l : kLogins) {
    SCOPED_TRACE(l.name);
    std::vector<std::string> env = home_env(known_home(server));
    env.push_back("BRISK_PASSWORD=not-the-password");
    Outcome run = run_brisk(l.args(server, {}), env, "echo never\n");
    EXPECT_EQ(run.status, 255) << describe(run);
    EXPECT_EQ(run.out, "") << describe(run);
    EXPECT_NE(run.err.find("brisk: " + target(server) + ": "), std::string::npos) << describe(run);
    EXPECT_NE(run.err.find("refused the user name or password"), std::string::npos) << describe(run);
  }
}

// Without BRISK_PASSWORD and without a terminal to ask on, the password
// is given up (never read from standard input, which holds the script).
TEST(BriskLogin, WithoutATerminalThePasswordIsNotAskedFor) {
  peers::Sshd server;
  ASSERT_TRUE(server.ok());
  for (const Login &l : kLogins) {
    SCOPED_TRACE(l.name);
    Outcome run = run_brisk(l.args(server, {}), home_env(known_home(server)), server.account().password + "\n");
    EXPECT_EQ(run.status, 255) << describe(run);
    EXPECT_NE(run.err.find("brisk: no terminal to ask for the password (set BRISK_PASSWORD)"), std::string::npos)
        << describe(run);
  }
  EXPECT_EQ(server.auth_requests("password"), 0) << server.log();
}

// A pinned key the server does not have ends the login in the key exchange:
// the server never sees a password.
TEST(BriskLogin, AHostKeyMismatchIsRefusedBeforeAnyPassword) {
  peers::Sshd server;
  ASSERT_TRUE(server.ok());
  for (const Login &l : kLogins) {
    SCOPED_TRACE(l.name);
    Outcome run = run_brisk(l.args(server, {"--expect-host-key", dsa_fingerprint(server)}), password_env(server),
                        "echo never\n");
    EXPECT_EQ(run.status, 255) << describe(run);
    EXPECT_EQ(run.out, "") << describe(run);
    EXPECT_NE(run.err.find("the host key is not " + dsa_fingerprint(server)), std::string::npos) << describe(run);
  }
  EXPECT_EQ(server.auth_requests("password"), 0) << server.log();
  // The right pin logs in.
  Outcome run = run_brisk(kLogins[1].args(server, {"--expect-host-key", rsa_fingerprint(server)}), password_env(server));
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.out, server.home() + "\n") << describe(run);
  EXPECT_EQ(run.err, "") << describe(run);
}

// A Host alias of ~/.ssh/config names the server, its port and the
// account, for both commands, as it does for ssh; the host key is then
// looked up under the real name.
TEST(BriskLogin, AHostAliasOfSshConfigLogsIn) {
  peers::Sshd server;
  ASSERT_TRUE(server.ok());
  const std::string home = known_home(server);
  FILE *f = std::fopen((home + "/.ssh/config").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fprintf(f, "Host other\n  Port 1\nHost brisk-alias\n  HostName 127.0.0.1\n  Port %d\n  User %s\n"
               "  ServerAliveInterval 30\n  ConnectTimeout 20\n",
               static_cast<int>(server.port()), server.account().user.c_str());
  std::fclose(f);
  std::vector<std::string> env = home_env(home);
  env.push_back("BRISK_PASSWORD=" + server.account().password);
  Outcome ssh = run_brisk({"ssh", "brisk-alias", "true"}, env);
  EXPECT_EQ(ssh.status, 0) << describe(ssh);
  EXPECT_EQ(ssh.err, "") << describe(ssh);
  Outcome sftp = run_brisk({"sftp", "brisk-alias", "ls", "."}, env);
  EXPECT_EQ(sftp.status, 0) << describe(sftp);
  EXPECT_EQ(sftp.err, "") << describe(sftp);

  // The file's host-key rules, with a known-hosts file of its own naming:
  // "yes" refuses the host it does not know before any password, and
  // "accept-new" records it there.
  const std::string fresh = server.dir().file("fresh-home");
  make_home(fresh, "");
  std::vector<std::string> fresh_env = home_env(fresh);
  fresh_env.push_back("BRISK_PASSWORD=" + server.account().password);
  for (const char *strict : {"yes", "accept-new"}) {
    SCOPED_TRACE(strict);
    FILE *c = std::fopen((fresh + "/.ssh/config").c_str(), "w");
    ASSERT_NE(c, nullptr);
    std::fprintf(c, "Host brisk-alias\n  HostName 127.0.0.1\n  Port %d\n  User %s\n  StrictHostKeyChecking %s\n"
                 "  UserKnownHostsFile ~/.ssh/hosts_%%h\n",
                 static_cast<int>(server.port()), server.account().user.c_str(), strict);
    std::fclose(c);
    Outcome run = run_brisk({"ssh", "brisk-alias", "true"}, fresh_env);
    const bool accepts = std::string(strict) == "accept-new";
    EXPECT_EQ(run.status, accepts ? 0 : 255) << describe(run);
    EXPECT_EQ(run.err.find("StrictHostKeyChecking is yes") != std::string::npos, !accepts) << describe(run);
    EXPECT_EQ(peers::read_file(fresh + "/.ssh/hosts_127.0.0.1").empty(), !accepts);
  }
  EXPECT_EQ(server.auth_requests("password"), 3) << server.log();
}

// ---- brisk sftp ----

class BriskSftp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    struct stat st {};
    ASSERT_EQ(::stat(server_.home().c_str(), &st), 0);
    uid_ = st.st_uid;
    gid_ = st.st_gid;
  }
  Outcome sftp(std::vector<std::string> command) { return run_brisk(sftp_args(server_, std::move(command)), password_env(server_)); }
  std::string remote(const std::string &name) const { return server_.home() + "/" + name; }
  std::string local(const std::string &name) const { return local_.file(name); }
  // place writes a file into the account's home, owned by the account.
  void place(const std::string &name, const std::string &bytes) {
    std::string path = remote(name);
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    ASSERT_EQ(::chown(path.c_str(), uid_, gid_), 0);
  }

  peers::Sshd server_;
  peers::TempDir local_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Each command in turn, as a user would run them, each with its success and
// then its usual failure; the failures exit with 1 and say what failed.
TEST_F(BriskSftp, EveryCommandWithItsSuccessAndAFailure) {
  const std::string text = "brisk sftp test file\n";
  local_.write_file("up.txt", text, 0640);
  struct Row {
    std::vector<std::string> command;
    int status;
    std::string out;  // expected exactly; for ls and stat, contained
    std::string err;  // contained
  };
  const std::string size = std::to_string(text.size());
  const std::vector<Row> rows = {
      {{"put", local("up.txt"), "up.txt"}, 0, "", ""},
      {{"put", local("missing.txt")}, 1, "", "brisk: local " + local("missing.txt") + ": No such file or directory"},
      {{"ls", "-l"}, 0, "-rw-r----- " + std::string(12 - size.size(), ' ') + size, ""},
      {{"ls", "missing"}, 1, "", "brisk: remote missing: no such file"},
      {{"stat", "up.txt"}, 0, "type: regular file\nmode: 0640 -rw-r-----\nsize: " + size + "\n", ""},
      {{"stat", "missing"}, 1, "", "brisk: remote missing: no such file"},
      {{"get", "up.txt", local("down.txt")}, 0, "", ""},
      {{"get", "missing", local("missing.txt")}, 1, "", "brisk: remote missing: no such file"},
      {{"mkdir", "dir"}, 0, "", ""},
      {{"mkdir", "dir"}, 1, "", "brisk: remote dir: failure"},
      {{"rmdir", "dir"}, 0, "", ""},
      {{"rmdir", "dir"}, 1, "", "brisk: remote dir: no such file"},
      {{"mv", "up.txt", "moved.txt"}, 0, "", ""},
      {{"mv", "up.txt", "moved.txt"}, 1, "", "brisk: remote up.txt: no such file"},
      {{"ln", "-s", "moved.txt", "link"}, 0, "", ""},
      {{"ln", "-s", "moved.txt", "link"}, 1, "", "brisk: remote link: failure"},
      {{"readlink", "link"}, 0, "moved.txt\n", ""},
      {{"readlink", "moved.txt"}, 1, "", "brisk: remote moved.txt: bad message"},
      {{"realpath", "."}, 0, server_.home() + "\n", ""},
      {{"realpath", "missing/part"}, 1, "", "brisk: remote missing/part: no such file"},
      {{"rm", "moved.txt"}, 0, "", ""},
      {{"rm", "moved.txt"}, 1, "", "brisk: remote moved.txt: no such file"},
  };
  for (const Row &r : rows) {
    std::string line;
    for (const auto &a : r.command) line += a + " ";
    SCOPED_TRACE(line);
    Outcome run = sftp(r.command);
    EXPECT_EQ(run.status, r.status) << describe(run);
    if (r.command[0] == "ls" || r.command[0] == "stat") {
      EXPECT_NE(run.out.find(r.out), std::string::npos) << describe(run);
    } else {
      EXPECT_EQ(run.out, r.out) << describe(run);
    }
    EXPECT_NE(run.err.find(r.err), std::string::npos) << describe(run);
    if (r.command[0] == "get" && r.status == 0) {
      EXPECT_EQ(peers::read_file(local("down.txt")), text);
    }
    if (r.command[0] == "put" && r.status == 0) {
      EXPECT_EQ(peers::read_file(remote("up.txt")), text);
    }
  }
  // ls lists names sorted, without "." and "..", and shows a file alone.
  place("b.txt", "b");
  place("a.txt", "a");
  Outcome run = sftp({"ls", "-l", "."});
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_LT(run.out.find(" a.txt\n"), run.out.find(" b.txt\n")) << describe(run);
  EXPECT_EQ(run.out.find(" .\n"), std::string::npos) << describe(run);
  EXPECT_EQ(run.out.find(" ..\n"), std::string::npos) << describe(run);
  run = sftp({"ls", "-l", "a.txt"});
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(run.out.find(" 1 "), std::string::npos) << describe(run);
  EXPECT_TRUE(run.out.ends_with(" a.txt\n")) << describe(run);
}

// --resume continues after what is already there, when that is the
// source's start (a changed one is refused: brisk_transfer_test), and the
// rest is appended.
TEST_F(BriskSftp, ResumedGetAndPut) {
  const std::string data = peers::random_bytes(3 << 20, 7);
  const size_t kept = 1 << 20;
  const std::string prefix = data.substr(0, kept);
  place("source.bin", data);
  local_.write_file("part.bin", prefix);
  Outcome run = sftp({"get", "--resume", "source.bin", local("part.bin")});
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(peers::read_file(local("part.bin")), prefix + data.substr(kept));

  local_.write_file("source.bin", data);
  place("part.bin", prefix);
  run = sftp({"put", local("source.bin"), "part.bin", "--resume"});
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(peers::read_file(remote("part.bin")), prefix + data.substr(kept));

  // Without anything there, --resume transfers the whole file.
  run = sftp({"get", "--resume", "source.bin", local("fresh.bin")});
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(peers::read_file(local("fresh.bin")), data);
  run = sftp({"put", "--resume", local("source.bin"), "fresh.bin"});
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(peers::read_file(remote("fresh.bin")), data);

  // A local part longer than the remote file is not resumed, and says why.
  local_.write_file("long.bin", data + "tail");
  run = sftp({"get", "--resume", "source.bin", local("long.bin")});
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_NE(run.err.find("brisk: remote source.bin: shorter than the local file"), std::string::npos) << describe(run);
  EXPECT_EQ(peers::read_file(local("long.bin")), data + "tail");
}

// Folders: a local folder as the source of put fails before the remote
// side is touched (an existing remote file keeps its bytes and mode); a
// folder as the destination takes the file under its base name, on either
// side; a remote file that cannot be created is called that.
TEST_F(BriskSftp, FoldersAsSourceAndDestination) {
  place("kept.txt", "keep me");
  ASSERT_EQ(::chmod(remote("kept.txt").c_str(), 0640), 0);
  ASSERT_EQ(::mkdir(local("folder").c_str(), 0755), 0);
  Outcome run = sftp({"put", local("folder"), "kept.txt"});
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_NE(run.err.find("brisk: local " + local("folder") + ": Is a directory"), std::string::npos) << describe(run);
  EXPECT_EQ(peers::read_file(remote("kept.txt")), "keep me");
  struct stat st {};
  ASSERT_EQ(::stat(remote("kept.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  run = sftp({"get", "kept.txt", local("folder")});
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(peers::read_file(local("folder/kept.txt")), "keep me");

  ASSERT_EQ(::mkdir(remote("into").c_str(), 0755), 0);
  ASSERT_EQ(::chown(remote("into").c_str(), uid_, gid_), 0);
  local_.write_file("sent.txt", "sent\n");
  for (const char *folder : {"into", "into/"}) {
    run = sftp({"put", local("sent.txt"), folder});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(peers::read_file(remote("into/sent.txt")), "sent\n");
    ASSERT_EQ(::unlink(remote("into/sent.txt").c_str()), 0);
  }

  run = sftp({"put", local("sent.txt"), "missing/sent.txt"});
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_NE(run.err.find("brisk: remote missing/sent.txt: cannot create the file"),
            std::string::npos)
      << describe(run);
}

// ---- telnet and raw ----

TEST(BriskTelnet, LogsInAutomaticallyAndRunsPipedCommands) {
  peers::BusyboxTelnetd server;
  ASSERT_TRUE(server.ok());
  Outcome run = run_brisk({"telnet", "-l", server.account().user, "127.0.0.1", std::to_string(server.port())},
                      {"BRISK_PASSWORD=" + server.account().password}, "echo tel-$((6*7))\r\nexit\r\n");
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(run.out.find(server.account().greeting), std::string::npos) << describe(run);
  EXPECT_NE(run.out.find("tel-42"), std::string::npos) << describe(run);
}

TEST(BriskRaw, SendsPipedInputAndPrintsTheAnswer) {
  peers::ScriptedServer server([](peers::Conn &c) {
    std::string line = c.read_until("\n", 10s);
    c.write("you said: " + line);
  });
  Outcome run = run_brisk({"raw", "127.0.0.1", std::to_string(server.port())}, {}, "hello\n");
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.out, "you said: hello\n") << describe(run);

  // Nobody listening.
  uint16_t closed = peers::free_loopback_port();
  run = run_brisk({"raw", "127.0.0.1", std::to_string(closed)});
  EXPECT_EQ(run.status, 255) << describe(run);
  EXPECT_NE(run.err.find("brisk: 127.0.0.1: can't connect to target"), std::string::npos) << describe(run);
}

// ---- the command line ----

TEST(BriskCommandLine, MistakesExitWithTwoAndSayWhat) {
  struct Row {
    std::vector<std::string> args;
    const char *err;
  };
  const Row rows[] = {
      {{}, "Usage: brisk COMMAND"},
      {{"scp"}, "unknown command 'scp'"},
      {{"ssh"}, "expected one [USER@]HOST"},
      {{"ssh", "-p", "70000", "h"}, "bad port '70000'"},
      {{"ssh", "--password", "x", "h"}, "unknown option --password"},
      {{"ssh", "-tZ", "h"}, "unknown option -Z"},
      {{"ssh", "--tty=1", "h"}, "--tty takes no value"},
      {{"ssh", "--methods", "kex", "h"}, "a list starts with kex="},
      {{"ssh", "--methods", "comp=zlib", "h"}, "unknown kind 'comp'"},
      {{"ssh", "--methods", "cipher=rot13", "h"}, "does not know every name in cipher=rot13"},
      {{"ssh", "--expect-host-key", "MD5:ab", "h"}, "is not a fingerprint"},
      {{"ssh", "-F", "/nonexistent/config", "h"}, "-F: cannot read '/nonexistent/config'"},
      {{"sftp"}, "expected [USER@]HOST"},
      {{"sftp", "u@h", "cp", "a", "b"}, "unknown command 'cp'"},
      {{"sftp", "u@h", "mv", "a"}, "wrong number of arguments for mv"},
      {{"sftp", "u@h", "ln", "a", "b"}, "ln -s TARGET LINK"},
      {{"sftp", "u@h", "ls", "--resume"}, "ls: unknown option --resume"},
      {{"sftp", "--resume", "u@h", "ls"}, "--resume is for get and put"},
      {{"sftp", "-j", "0", "u@h"}, "-j takes a number"},
      {{"sftp", "-b", "/dev/null", "u@h", "ls"}, "exclude each other"},
      {{"raw", "h"}, "expected HOST PORT"},
      {{"telnet", "h", "x"}, "bad port 'x'"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.err);
    Outcome run = run_brisk(r.args, {"BRISK_PASSWORD=unused"});
    EXPECT_EQ(run.status, 2) << describe(run);
    EXPECT_NE(run.err.find(r.err), std::string::npos) << describe(run);
  }
}

TEST(BriskCommandLine, HelpDescribesEveryOption) {
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> mentions;
  };
  const std::vector<std::string> secure = {"--port",       "--identity", "--no-agent",     "--accept-new",
                                          "--expect-host-key", "--methods", "--verbose",   "BRISK_PASSWORD",
                                          "BRISK_PASSPHRASE",  "~/.ssh/known_hosts", "--config", "~/.ssh/config"};
  std::vector<std::string> ssh = secure;
  for (const char *c : {"COMMAND", "--tty", "single spaces", "255"}) ssh.push_back(c);
  std::vector<std::string> sftp = secure;
  for (const char *c : {"--resume", "--batch", "--jobs", "lcd", "lls", "chmod", "ls", "stat", "get", "put", "mkdir", "rmdir", "rm ", "mv", "ln -s", "readlink", "realpath"}) {
    sftp.push_back(c);
  }
  const Row rows[] = {
      {{"--help"}, {"ssh", "sftp", "telnet", "raw"}},
      {{"ssh", "--help"}, ssh},
      {{"--version"}, {"brisk 0."}},
      {{"sftp", "--help"}, sftp},
      {{"telnet", "--help"}, {"--login", "BRISK_PASSWORD", "Ctrl-]"}},
      {{"raw", "-h"}, {"--login", "BRISK_PASSWORD"}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.args[0]);
    Outcome run = run_brisk(r.args);
    EXPECT_EQ(run.status, 0) << describe(run);
    for (const auto &m : r.mentions) EXPECT_NE(run.out.find(m), std::string::npos) << m << "\n" << describe(run);
  }
}

// ---- the local terminal ----

// wait_for polls |done| for up to ten seconds.
bool wait_for(const std::function<bool()> &done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    usleep(10000);
  }
  return false;
}

// The shell around brisk prints the terminal's settings before and after
// it, and brisk's pid and exit status; brisk runs in the background of a
// shell without job control, so it keeps the terminal as its input and the
// shell stays the terminal's controlling process throughout.
std::string around_brisk(const std::string &brisk_command) {
  return "echo \"before:$(stty -g)\"; " + tool_test::brisk_path() + " " + brisk_command +
         " </dev/tty & p=$!; echo \"pid:$p\"; wait $p; echo \"status:$?\"; echo \"after:$(stty -g)\"";
}

enum class Ending { kRemoteExit, kDroppedConnection, kSigterm };

void check_terminal_restored(Ending ending) {
  peers::AsyncsshOptions o;
  o.unprivileged = true;  // a shell prompt of "$ "
  peers::AsyncsshServer server(o);
  ASSERT_TRUE(server.ok());
  Pty pty(around_brisk("ssh -p " + std::to_string(server.port()) + " " + target(server)), password_env(server));
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(pty.read_until("pid:", 20s)) << pty.seen();
  ASSERT_TRUE(pty.read_until("$ ", 30s)) << pty.seen();
  std::optional<std::string> pid = line_after(pty.seen(), "pid:");
  ASSERT_TRUE(pid.has_value());
  // While the shell runs, keys go out as typed.
  std::optional<unsigned> flags = pty.local_flags();
  ASSERT_TRUE(flags.has_value());
  EXPECT_EQ(*flags & (ICANON | ECHO | ISIG), 0u) << "the terminal is not in raw mode";
  int want = 0;
  switch (ending) {
    case Ending::kRemoteExit:
      ASSERT_TRUE(pty.type("exit 7\r"));
      want = 7;
      break;
    case Ending::kDroppedConnection:
      server.process().stop();
      want = -1;  // whatever the library makes of it, not a success
      break;
    case Ending::kSigterm:
      ASSERT_EQ(kill(std::stoi(*pid), SIGTERM), 0);
      want = 128 + SIGTERM;
      break;
  }
  ASSERT_TRUE(pty.read_until("after:", 30s)) << pty.seen();
  ASSERT_TRUE(pty.read_until("\n", 5s)) << pty.seen();
  std::optional<std::string> status = line_after(pty.seen(), "status:");
  ASSERT_TRUE(status.has_value()) << pty.seen();
  if (want >= 0) {
    EXPECT_EQ(std::stoi(*status), want) << pty.seen();
  } else {
    EXPECT_NE(std::stoi(*status), 0) << pty.seen();
  }
  EXPECT_EQ(line_after(pty.seen(), "after:"), line_after(pty.seen(), "before:")) << pty.seen();
  EXPECT_EQ(pty.wait_exit(10s), 0);
}

// brisk_status waits for brisk under around_brisk to end, checks that the
// terminal came back as it was, and returns brisk's exit status as shown.
std::string brisk_status(Pty &pty) {
  EXPECT_TRUE(pty.read_until("after:", 30s) && pty.read_until("\n", 5s)) << pty.seen();
  EXPECT_EQ(line_after(pty.seen(), "after:"), line_after(pty.seen(), "before:")) << pty.seen();
  EXPECT_EQ(pty.wait_exit(10s), 0);
  return line_after(pty.seen(), "status:").value_or("none");
}

// ssh_on_pty runs `brisk ssh` with |rest| after the port on a pseudo-
// terminal, under around_brisk.
std::string ssh_on_pty(const peers::SshServer &server, const std::string &rest) {
  return around_brisk("ssh -p " + std::to_string(server.port()) + " " + rest);
}

// -t runs the command on a terminal of the local one's size, and the local
// terminal comes back as it was.
TEST(BriskTerminal, ACommandWithTtyGetsTheLocalSize) {
  peers::Sshd server(stock_bash());
  ASSERT_TRUE(server.ok());
  Pty pty("stty rows 33 cols 99; " + ssh_on_pty(server, "-t " + target(server) + " stty size"), password_env(server));
  ASSERT_TRUE(pty.ok());
  EXPECT_EQ(brisk_status(pty), "0") << pty.seen();
  EXPECT_NE(pty.seen().find("33 99\r\n"), std::string::npos) << pty.seen();
}

// An interactive shell on a stock sshd (that takes LC_* variables, as
// Debian's does) gets a terminal of the local size and the locale, follows
// the local window when it changes, and ends with its status.
TEST(BriskTerminal, AShellFollowsTheWindowSize) {
  peers::SshdOptions o = stock_bash();
  o.options = {"AcceptEnv=LC_*"};
  peers::Sshd server(o);
  ASSERT_TRUE(server.ok());
  std::vector<std::string> env = password_env(server);
  env.push_back("LC_BRISKTEST=passed-on");
  Pty pty(ssh_on_pty(server, target(server)), env);
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(pty.read_until("$ ", 30s)) << pty.seen();
  ASSERT_TRUE(pty.type("echo \"lc:$LC_BRISKTEST\"\r"));
  EXPECT_TRUE(pty.read_until("lc:passed-on\r\n", 20s)) << pty.seen();
  ASSERT_TRUE(pty.type("stty size\r"));
  EXPECT_TRUE(pty.read_until("24 100\r\n", 20s)) << pty.seen();
  ASSERT_TRUE(pty.resize(40, 120));
  // The shell sees the new size once brisk passed it on; ask until it does.
  bool seen = false;
  for (int i = 0; i < 20 && !seen; ++i) {
    ASSERT_TRUE(pty.type("stty size\r"));
    seen = pty.read_until("40 120\r\n", 1s);
  }
  EXPECT_TRUE(seen) << pty.seen();
  ASSERT_TRUE(pty.type("exit 3\r"));
  EXPECT_EQ(brisk_status(pty), "3") << pty.seen();
}

// Ctrl-] ends an ssh session at once, as ssh's escape does: 255 and a line.
TEST(BriskTerminal, SshSessionEndsWithCtrlBracket) {
  peers::Sshd server(stock_bash());
  ASSERT_TRUE(server.ok());
  Pty pty(ssh_on_pty(server, target(server)), password_env(server));
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(pty.read_until("$ ", 30s)) << pty.seen();
  ASSERT_TRUE(pty.type("\x1d"));
  EXPECT_EQ(brisk_status(pty), "255") << pty.seen();
  EXPECT_NE(pty.seen().find("Connection to 127.0.0.1 closed.\r\n"), std::string::npos) << pty.seen();
}

TEST(BriskTerminal, RestoredAfterTheRemoteExit) { check_terminal_restored(Ending::kRemoteExit); }
TEST(BriskTerminal, RestoredAfterADroppedConnection) { check_terminal_restored(Ending::kDroppedConnection); }
TEST(BriskTerminal, RestoredAfterSigterm) { check_terminal_restored(Ending::kSigterm); }

// An interactive Telnet session: keys go out as typed, and Ctrl-] ends the
// session and gives the terminal back as it was.
TEST(BriskTerminal, TelnetSessionEndsWithCtrlBracket) {
  peers::BusyboxTelnetd server;
  ASSERT_TRUE(server.ok());
  Pty pty(around_brisk("telnet -l " + server.account().user + " 127.0.0.1 " + std::to_string(server.port())),
          {"BRISK_PASSWORD=" + server.account().password});
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(pty.read_until(std::string(peers::kShellPrompt), 30s)) << pty.seen();
  std::optional<unsigned> flags = pty.local_flags();
  ASSERT_TRUE(flags.has_value());
  EXPECT_EQ(*flags & (ICANON | ECHO | ISIG), 0u) << "the terminal is not in raw mode";
  ASSERT_TRUE(pty.type("echo tel-$((6*7))\r"));
  EXPECT_TRUE(pty.read_until("tel-42", 15s)) << pty.seen();
  ASSERT_TRUE(pty.type("\x1d"));
  ASSERT_TRUE(pty.read_until("after:", 15s)) << pty.seen();
  ASSERT_TRUE(pty.read_until("\n", 5s)) << pty.seen();
  EXPECT_EQ(line_after(pty.seen(), "status:"), "0") << pty.seen();
  EXPECT_EQ(line_after(pty.seen(), "after:"), line_after(pty.seen(), "before:")) << pty.seen();
}

// On a terminal, a transfer draws its progress bar on standard error and
// leaves its last line there.
TEST(BriskTerminal, TransfersDrawAProgressBar) {
  peers::Sshd server;
  ASSERT_TRUE(server.ok());
  peers::TempDir dir;
  std::string file = dir.write_file("big.bin", peers::random_bytes(8 << 20, 3));
  Pty pty(tool_test::brisk_path() + " sftp -p " + std::to_string(server.port()) + " " + target(server) + " put " +
              file + "; echo \"status:$?\"",
          password_env(server));
  ASSERT_TRUE(pty.read_until("status:", 60s)) << pty.seen();
  EXPECT_NE(pty.seen().find("big.bin 100% [####################] 8.0 MiB / 8.0 MiB"), std::string::npos)
      << pty.seen();
  EXPECT_EQ(pty.wait_exit(10s), 0);
  EXPECT_EQ(peers::read_file(server.home() + "/big.bin"), peers::read_file(file));
}

// brisk ends its process right after closing the session, while the
// session's worker may still be ending: the exit's clean-up must not free
// the crypto library's state under it (on a terminal, after a 32 MiB
// upload, that aborted with a double free in one run of a few).
TEST(BriskTerminal, ExitsCleanlyRightAfterATransfer) {
  peers::SshdOptions o;
  o.config = peers::SshdConfig::kStock;
  peers::Sshd server(o);
  ASSERT_TRUE(server.ok());
  peers::TempDir dir;
  std::string file = dir.write_file("big.bin", peers::random_bytes(32 << 20, 5));
  Pty pty("for i in $(seq 16); do " + tool_test::brisk_path() + " sftp -p " + std::to_string(server.port()) +
              " " + target(server) + " put " + file + " up.bin || echo \"failed:$?\"; done; echo \"rounds:done\"",
          password_env(server));
  ASSERT_TRUE(pty.read_until("rounds:done", 120s)) << pty.seen();
  EXPECT_EQ(pty.seen().find("failed:"), std::string::npos) << pty.seen();
  EXPECT_EQ(pty.wait_exit(10s), 0);
}

// ---- host keys ----

constexpr std::string_view kQuestion = "Are you sure you want to continue connecting (yes/no)? ";

// A stock sshd that takes keys from authorized_keys as well as passwords.
peers::SshdOptions stock_with_keys(bool passwords = true) {
  peers::SshdOptions o;
  o.config = peers::SshdConfig::kStock;
  o.options = {"PubkeyAuthentication=yes", passwords ? "PasswordAuthentication=yes" : "PasswordAuthentication=no"};
  return o;
}

// openssh_login logs in to |server| with OpenSSH's ssh in batch mode (no
// question, no password) with the key |key|, the known-hosts file |known|
// and |options|, and returns its exit status.
std::optional<int> openssh_login(const peers::SshServer &server, const std::string &known, const std::string &key,
                                 const std::vector<std::string> &options) {
  std::vector<std::string> argv = {peers::require_program("ssh", "openssh-client"), "-F", "/dev/null",
                                   "-o", "UserKnownHostsFile=" + known, "-o", "GlobalKnownHostsFile=/dev/null",
                                   "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none",
                                   "-o", "UpdateHostKeys=no", "-i", key, "-p", std::to_string(server.port())};
  for (const auto &o : options) argv.insert(argv.end(), {"-o", o});
  argv.insert(argv.end(), {target(server), "true"});
  peers::Process p;
  if (argv[0].empty() || !p.start(argv)) return std::nullopt;
  std::optional<int> status = p.wait_exit(60s);
  if (!status || !WIFEXITED(*status)) return std::nullopt;
  if (WEXITSTATUS(*status) != 0) ADD_FAILURE() << p.describe();
  return WEXITSTATUS(*status);
}

// BriskOpenSshHostKeys has a stock sshd that takes passwords and the key |key_|,
// for brisk and OpenSSH's ssh alike.
class BriskOpenSshHostKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    key_ = peers::make_client_key(keys_, "id", {"-t", "ed25519"});
    ASSERT_TRUE(key_);
    server_.authorize(key_->public_line);
  }
  peers::TempDir keys_;
  std::optional<peers::ClientKey> key_;
  peers::Sshd server_{stock_with_keys()};
};

// First contact on a terminal: the question, with the key's fingerprint,
// comes before anything of the login reaches the server (not even the user
// name) and before the password prompt. "no" refuses and records nothing;
// "yes" records a hashed line, in a ~/.ssh made for it, that OpenSSH's ssh
// then takes as the host's key.
TEST_F(BriskOpenSshHostKeys, FirstContactAsksOnTheTerminalBeforeThePassword) {
  peers::TempDir home;
  const std::string known = home.file(".ssh/known_hosts");
  const std::string port = std::to_string(server_.port());
  for (std::string_view answer : {"no", "yes"}) {
    SCOPED_TRACE(answer);
    Pty pty(around_brisk("sftp -p " + port + " " + target(server_) + " realpath"), home_env(home.path()));
    ASSERT_TRUE(pty.ok());
    ASSERT_TRUE(pty.read_until(kQuestion, 20s)) << pty.seen();
    EXPECT_NE(pty.seen().find("The authenticity of host '[127.0.0.1]:" + port + "' can't be established.\r\n"
                              "ssh-ed25519 key fingerprint is " + server_.host_key("ssh-ed25519")->fingerprint + ".\r\n"),
              std::string::npos)
        << pty.seen();
    EXPECT_EQ(pty.seen().find("password"), std::string::npos) << pty.seen();
    ASSERT_TRUE(pty.type(std::string(answer) + "\r"));
    if (answer == "yes") {
      ASSERT_TRUE(pty.read_until(target(server_) + "'s password: ", 20s)) << pty.seen();
      ASSERT_TRUE(pty.type(server_.account().password + "\r"));
    }
    ASSERT_TRUE(pty.read_until("after:", 30s)) << pty.seen();
    ASSERT_TRUE(pty.read_until("\n", 5s)) << pty.seen();
    EXPECT_EQ(line_after(pty.seen(), "status:"), answer == "yes" ? "0" : "255") << pty.seen();
    if (answer == "no") {
      EXPECT_NE(pty.seen().find("was not accepted"), std::string::npos) << pty.seen();
      EXPECT_EQ(server_.auth_requests("none"), 0) << server_.log();
      EXPECT_NE(::access(known.c_str(), F_OK), 0) << "a refused key was recorded";
    }
  }
  const std::string line = peers::read_file(known);
  EXPECT_TRUE(line.starts_with("|1|")) << line;
  EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  struct stat st {};
  ASSERT_EQ(::stat(known.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.file(".ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(openssh_login(server_, known, key_->path, {"StrictHostKeyChecking=yes"}), 0);
}

// Lines that OpenSSH's ssh recorded (hashed or not, for one key type or
// another) are the host's for brisk: it logs in without a question, asks
// the server for the recorded type (an "ssh-rsa" line covers rsa-sha2-512)
// and leaves the file as it was.
TEST_F(BriskOpenSshHostKeys, LinesOpenSshWroteAreKnownWithoutAQuestion) {
  struct Row {
    const char *hash;
    std::string algorithms;  // ssh's HostKeyAlgorithms; empty: its default
    std::string presented;
  };
  const Row rows[] = {
      {"yes", "", "ssh-ed25519"},
      {"no", "", "ssh-ed25519"},
      {"no", "rsa-sha2-512", "rsa-sha2-512"},
      {"yes", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string("HashKnownHosts=") + r.hash + " " + r.algorithms);
    peers::TempDir home;
    const std::string known = make_home(home.path(), "");
    std::vector<std::string> options = {"StrictHostKeyChecking=accept-new", std::string("HashKnownHosts=") + r.hash};
    if (!r.algorithms.empty()) options.push_back("HostKeyAlgorithms=" + r.algorithms);
    ASSERT_EQ(openssh_login(server_, known, key_->path, options), 0);
    const std::string written = peers::read_file(known);
    EXPECT_TRUE(written.starts_with(std::string_view(r.hash) == "yes" ? "|1|" : "[127.0.0.1]:" + std::to_string(server_.port()) + " "))
        << written;
    std::vector<std::string> env = home_env(home.path());
    env.push_back("BRISK_PASSWORD=" + server_.account().password);
    Outcome run = run_brisk(kLogins[1].args(server_, {"-v"}), env);
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_NE(run.err.find("brisk: host key " + r.presented + " "), std::string::npos) << describe(run);
    EXPECT_EQ(peers::read_file(known), written);
  }
}

// Keys the lists do not allow end the connection before the login, for
// both commands, naming the file and line that decided: another key of the
// recorded type, a host recorded only under another type, a revoked key
// (also where another line records it as the host's), and, without a
// terminal, a host not recorded at all.
TEST(BriskHostKeys, AChangedRevokedOrUnknownKeyIsRefusedBeforeTheLogin) {
  peers::TempDir keys;
  std::optional<peers::ClientKey> other = peers::make_client_key(keys, "other", {"-t", "ed25519"});
  std::optional<peers::ClientKey> p384 = peers::make_client_key(keys, "p384", {"-t", "ecdsa", "-b", "384"});
  ASSERT_TRUE(other && p384);
  peers::Sshd server(stock_with_keys());
  ASSERT_TRUE(server.ok());
  const std::string ed = server.host_key("ssh-ed25519")->public_line;
  const std::string name = "[127.0.0.1]:" + std::to_string(server.port());
  struct Row {
    const char *what;
    std::string lines;
    std::string loud;
    std::string where;  // after the file's path
  };
  const Row rows[] = {
      {"another key", "# mine\n" + known_line(server, other->public_line), "HAS CHANGED",
       ":2 records another ssh-ed25519 key for " + name},
      {"another type", known_line(server, p384->public_line), "HAS CHANGED",
       ":1 records a key of type ecdsa-sha2-nistp384 for " + name},
      {"revoked", known_line(server, ed) + "@revoked * " + ed + "\n", "IS REVOKED", ":2; the connection is refused"},
      {"unknown", "", "is not known", ""},
  };
  for (const Row &r : rows) {
    for (const Login &l : kLogins) {
      SCOPED_TRACE(std::string(r.what) + ", " + l.name);
      peers::TempDir home;
      const std::string known = make_home(home.path(), r.lines);
      std::vector<std::string> env = home_env(home.path());
      env.push_back("BRISK_PASSWORD=" + server.account().password);
      Outcome run = run_brisk(l.args(server, {}), env, "echo never\n");
      EXPECT_EQ(run.status, 255) << describe(run);
      EXPECT_EQ(run.out, "") << describe(run);
      EXPECT_NE(run.err.find(r.loud), std::string::npos) << describe(run);
      EXPECT_NE(run.err.find(r.where.empty() ? "--accept-new" : known + r.where), std::string::npos) << describe(run);
      EXPECT_NE(run.err.find("brisk: " + target(server) + ": "), std::string::npos) << describe(run);
      EXPECT_NE(run.err.find("the host key was refused"), std::string::npos) << describe(run);
      EXPECT_EQ(peers::read_file(known), r.lines);
    }
  }
  EXPECT_EQ(server.auth_requests("none"), 0) << server.log();
}

// --accept-new records an unknown host's key without a terminal, on a line
// of its own after a last line without its line feed; the next run knows
// the host and writes nothing.
TEST(BriskHostKeys, AcceptNewRecordsAnUnknownKeyOnce) {
  peers::Sshd server;
  ASSERT_TRUE(server.ok());
  peers::TempDir home;
  const std::string kept = "# kept, without a line end";
  const std::string known = make_home(home.path(), kept);
  std::vector<std::string> env = home_env(home.path());
  env.push_back("BRISK_PASSWORD=" + server.account().password);
  Outcome run = run_brisk(kLogins[1].args(server, {"--accept-new"}), env);
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(run.err.find("brisk: added [127.0.0.1]:" + std::to_string(server.port()) +
                         " (ssh-rsa) to the known hosts in " + known),
            std::string::npos)
      << describe(run);
  const std::string rsa = server.host_key("ssh-rsa")->public_line;
  const std::string blob = rsa.substr(0, rsa.find(' ', rsa.find(' ') + 1));  // "ssh-rsa BASE64"
  const std::string written = peers::read_file(known);
  EXPECT_TRUE(written.starts_with(kept + "\n|1|")) << written;
  EXPECT_TRUE(written.ends_with(" " + blob + "\n")) << written;
  run = run_brisk(kLogins[1].args(server, {}), env);
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.err, "") << describe(run);
  EXPECT_EQ(peers::read_file(known), written);
}

// ---- keys and the agent ----

// Where the server takes keys only: -i, a default identity, the agent, an
// encrypted key with BRISK_PASSPHRASE each log in, for both commands; a key
// brisk may not or cannot use is skipped, saying why (its mode, or the
// library's reason), and the login then fails.
TEST(BriskKeys, KeysAndTheAgentLogInWherePasswordsAreOff) {
  peers::TempDir keys;
  std::optional<peers::ClientKey> ed = peers::make_client_key(keys, "ed", {"-t", "ed25519"});
  std::optional<peers::ClientKey> rsa =
      peers::make_client_key(keys, "rsa", {"-t", "rsa", "-b", "2048", "-m", "PEM"}, "rsa pass phrase");
  std::optional<peers::ClientKey> ecdsa = peers::make_client_key(keys, "ecdsa", {"-t", "ecdsa"});
  std::optional<peers::ClientKey> open = peers::make_client_key(keys, "open", {"-t", "ed25519"});
  ASSERT_TRUE(ed && rsa && ecdsa && open);
  ASSERT_EQ(::chmod(open->path.c_str(), 0644), 0);
  ASSERT_EQ(::chmod((ed->path + ".pub").c_str(), 0600), 0);
  peers::SshAgent agent;
  ASSERT_TRUE(agent.ok());
  ASSERT_TRUE(agent.add(ecdsa->path));
  peers::Sshd server(stock_with_keys(false));
  ASSERT_TRUE(server.ok());
  server.authorize(ed->public_line + "\n" + rsa->public_line + "\n" + ecdsa->public_line + "\n" + open->public_line);
  auto text = [](int32_t code) {
    char buf[128];
    SshErrorText(nullptr, code, buf, sizeof buf);
    return std::string(buf);
  };
  const std::string logged_in = "brisk: login publickey\n";
  const std::string missing = keys.file("missing");
  struct Row {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool agent;
    bool default_identity;  // ed is ~/.ssh/id_ed25519
    int status;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"-i", {"-i", ed->path}, {}, false, false, 0, logged_in},
      {"default identity", {}, {}, false, true, 0, logged_in},
      {"agent", {}, {}, true, false, 0, logged_in},
      {"--no-agent", {"--no-agent"}, {}, true, false, 255,
       "permission denied (publickey): no key or password brisk could offer was accepted\n"},
      {"-i over the default", {"-i", missing}, {}, false, true, 255,
       missing + ": " + text(SSH_KEY_UNREADABLE) + "; the key is skipped"},
      {"passphrase", {"-i", rsa->path}, {"BRISK_PASSPHRASE=rsa pass phrase"}, false, false, 0, logged_in},
      {"wrong passphrase", {"-i", rsa->path}, {"BRISK_PASSPHRASE=wrong"}, false, false, 255,
       rsa->path + ": " + text(SSH_KEY_BAD_PASSPHRASE) + "; the key is skipped"},
      {"PEM without its passphrase", {"-i", rsa->path}, {}, false, false, 255, "ssh-keygen -p -f " + rsa->path},
      {"a public key", {"-i", ed->path + ".pub"}, {}, false, false, 255,
       ed->path + ".pub: " + text(SSH_KEY_BAD_FORMAT) + "; the key is skipped"},
      {"open to others", {"-i", open->path}, {}, false, false, 255,
       "the private key " + open->path + " is open to others (mode 0644); it is skipped"},
  };
  for (const Row &r : rows) {
    for (const Login &l : kLogins) {
      SCOPED_TRACE(std::string(r.what) + ", " + l.name);
      peers::TempDir home;
      make_home(home.path(), all_known(server));
      if (r.default_identity) {
        home.write_file(".ssh/id_ed25519", peers::read_file(ed->path), 0600);
      }
      std::vector<std::string> env = home_env(home.path(), r.agent ? agent.socket() : "");
      env.insert(env.end(), r.env.begin(), r.env.end());
      std::vector<std::string> args = r.args;
      args.push_back("-v");
      Outcome run = run_brisk(l.args(server, args), env, "exit\n");
      EXPECT_EQ(run.status, r.status) << describe(run);
      EXPECT_NE(run.err.find(r.err), std::string::npos) << describe(run);
    }
  }
  EXPECT_EQ(server.auth_requests("password"), 0) << server.log();
}

// ---- what the server says ----

// The login banner is shown on stderr with its lines, but escaped: a
// server cannot clear the screen or fake a line of brisk's.
TEST(BriskLogin, TheBannerIsShownEscaped) {
  peers::AsyncsshOptions o;
  o.banner = "Welcome\x1b[2J to\r\nthe host\rbrisk: fake\n";
  peers::AsyncsshServer server(o);
  ASSERT_TRUE(server.ok());
  for (const Login &l : kLogins) {
    SCOPED_TRACE(l.name);
    Outcome run = run_brisk(l.args(server, {}), password_env(server), "exit\n");
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(run.err.starts_with("Welcome\\x1b[2J to\nthe host\\x0dbrisk: fake\n")) << describe(run);
  }
}

// ---- prompts on the terminal ----

// brisk_on_terminal runs `brisk sftp ... realpath` with |options| on a
// pseudo-terminal without BRISK_PASSWORD, in a home that knows |server|.
std::unique_ptr<Pty> brisk_on_terminal(const peers::SshServer &server, const std::string &options) {
  return std::make_unique<Pty>(around_brisk("sftp -p " + std::to_string(server.port()) + " " + options + " " +
                                            target(server) + " realpath"),
                               home_env(known_home(server)));
}

// expect_logged_in reads brisk's end on |pty| and checks that it listed
// the home folder and gave the terminal back as it found it.
void expect_logged_in(Pty &pty, const peers::SshServer &server) {
  ASSERT_TRUE(pty.read_until("after:", 30s)) << pty.seen();
  ASSERT_TRUE(pty.read_until("\n", 5s)) << pty.seen();
  EXPECT_EQ(line_after(pty.seen(), "status:"), "0") << pty.seen();
  EXPECT_NE(pty.seen().find(server.home() + "\r\n"), std::string::npos) << pty.seen();
  EXPECT_EQ(line_after(pty.seen(), "after:"), line_after(pty.seen(), "before:")) << pty.seen();
}

// Without BRISK_PASSWORD the password, or the server's questions where it
// asks them (keyboard-interactive: PAM's through sshd), are asked on the
// terminal once the host key is known, with echo off while the answer is
// typed and back on afterwards.
TEST(BriskPrompts, SecretsAreAskedOnTheTerminalWithoutEcho) {
  struct Row {
    const char *what;
    std::vector<std::string> options;
    std::string prompt;  // after the user name when it starts with "'"
  };
  const Row rows[] = {
      {"password", {}, "'s password: "},
      {"keyboard-interactive", {"UsePAM=yes", "KbdInteractiveAuthentication=yes", "PasswordAuthentication=no"},
       "Password: "},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    peers::SshdOptions o;
    o.options = r.options;
    peers::Sshd server(o);
    ASSERT_TRUE(server.ok());
    std::unique_ptr<Pty> pty = brisk_on_terminal(server, "");
    ASSERT_TRUE(pty->ok());
    ASSERT_TRUE(pty->read_until(r.prompt.starts_with("'") ? target(server) + r.prompt : r.prompt, 20s)) << pty->seen();
    std::optional<unsigned> flags;
    // The prompt is written just before echo is turned off.
    EXPECT_TRUE(wait_for([&] {
      flags = pty->local_flags();
      return flags && (*flags & ECHO) == 0;
    })) << "echo stayed on";
    EXPECT_NE(*flags & ICANON, 0u) << "the answer is read as a line";
    ASSERT_TRUE(pty->type(server.account().password + "\r"));
    expect_logged_in(*pty, server);
    EXPECT_EQ(pty->seen().find(server.account().password), std::string::npos) << "the answer was echoed";
  }
}

// An encrypted key without BRISK_PASSPHRASE: its passphrase is asked on
// the terminal only once the server has accepted the key, so a key the
// server does not know costs no question.
TEST(BriskPrompts, APassphraseIsAskedOnlyForAKeyTheServerAccepts) {
  peers::TempDir keys;
  std::optional<peers::ClientKey> stranger = peers::make_client_key(keys, "stranger", {"-t", "ed25519"}, "other");
  std::optional<peers::ClientKey> known = peers::make_client_key(keys, "known", {"-t", "ed25519"}, "known pass");
  ASSERT_TRUE(stranger && known);
  peers::Sshd server(stock_with_keys(false));
  ASSERT_TRUE(server.ok());
  server.authorize(known->public_line);
  std::unique_ptr<Pty> pty = brisk_on_terminal(server, "-i " + stranger->path + " -i " + known->path);
  ASSERT_TRUE(pty->ok());
  ASSERT_TRUE(pty->read_until("Enter passphrase for key '" + known->path + "': ", 20s)) << pty->seen();
  EXPECT_EQ(pty->seen().find(stranger->path), std::string::npos) << pty->seen();
  ASSERT_TRUE(pty->type("known pass\r"));
  expect_logged_in(*pty, server);
}

}  // namespace
