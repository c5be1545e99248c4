// Tests of brisk sftp's session against real servers (OpenSSH's sshd and
// asyncssh's SFTP server) on 127.0.0.1: every command at the prompt under
// a pseudo-terminal with its success and a failure, history, completion,
// Ctrl-C and Ctrl-D; a connection lost mid-session; batch sessions from a
// file and from standard input, stopping at the first failure unless its
// line starts with "-"; remote and local patterns, quoting and escapes;
// and a server whose listings hold names that are not single path
// components.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "peers.h"
#include "run_brisk.h"
#include "ssh_peers.h"
#include "brisk_support.h"

namespace {

using namespace std::chrono_literals;
using namespace tool_test;

constexpr char kPrompt[] = "sftp> ";

// RiggedNamesServer is asyncssh's server with listings that also hold
// "../victim.txt", "sub/victim.txt", "/victim.txt" and "".
class RiggedNamesServer : public peers::PythonSshServer {
 public:
  RiggedNamesServer() : PythonSshServer(peers::PythonSshOptions{}) {
    start_script("asyncssh server with rigged listings", "asyncssh_rigged_names.py", peers::PythonSshOptions{});
  }
};

enum class Peer { kSshd, kAsyncssh };

std::unique_ptr<peers::SshServer> start(Peer peer) {
  if (peer == Peer::kSshd) return std::make_unique<peers::Sshd>();
  return std::make_unique<peers::AsyncsshServer>();
}

// The files a test places in the account's home belong to the account.
void own(const peers::SshServer &s, const std::string &path) {
  struct stat st {};
  ASSERT_EQ(::stat(s.home().c_str(), &st), 0);
  ASSERT_EQ(::lchown(path.c_str(), st.st_uid, st.st_gid), 0) << path;
}
void place(const peers::SshServer &s, const std::string &name, const std::string &bytes = "x") {
  const std::string path = s.home() + "/" + name;
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  own(s, path);
}
void place_folder(const peers::SshServer &s, const std::string &name) {
  ASSERT_EQ(::mkdir((s.home() + "/" + name).c_str(), 0755), 0);
  own(s, s.home() + "/" + name);
}
bool exists(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class BriskSftpSession : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override {
    server_ = start(GetParam());
    ASSERT_TRUE(server_->ok());
    home_ = server_->home();
  }
  // batch runs brisk sftp with |options| before the host and |input| on
  // standard input.
  Outcome batch(std::vector<std::string> options, const std::string &input) {
    std::vector<std::string> a = {"sftp", "-p", std::to_string(server_->port())};
    a.insert(a.end(), options.begin(), options.end());
    a.push_back(target(*server_));
    return run_brisk(a, password_env(*server_), input);
  }
  std::string session_command() const {
    return "cd " + local_.path() + " && exec " + brisk_path() + " sftp -p " + std::to_string(server_->port()) +
           " " + target(*server_);
  }

  std::unique_ptr<peers::SshServer> server_;
  std::string home_;
  peers::TempDir local_;
};

INSTANTIATE_TEST_SUITE_P(Peers, BriskSftpSession, ::testing::Values(Peer::kSshd, Peer::kAsyncssh),
                         [](const auto &info) { return info.param == Peer::kSshd ? "Sshd" : "Asyncssh"; });

// Each command typed at the prompt, as a user would, with its success and
// then its usual failure: what it printed up to the next prompt holds the
// expected text, and an error line ("brisk: SIDE PATH: ...") only when it
// failed. Names with a blank are quoted.
TEST_P(BriskSftpSession, EveryCommandAtThePrompt) {
  const std::string local = local_.path();
  local_.write_file("up.txt", "brisk sftp test file\n", 0640);
  Pty pty(session_command(), password_env(*server_));
  ASSERT_TRUE(pty.read_until(kPrompt, 60s)) << pty.seen();
  struct Row {
    std::string line;
    bool fails;
    std::string expect;
    bool sshd_only = false;  // asyncssh's realpath does not look at the file system
  };
  const std::vector<Row> rows = {
      {"pwd", false, home_},
      {"put up.txt", false, ""},
      {"put missing.txt", true, "brisk: local missing.txt: "},
      {"ls", false, "up.txt"},
      {"ls -l up.txt", false, "-rw"},
      {"ls missing", true, "brisk: remote " + home_ + "/missing: no such file"},
      {"mkdir \"a dir\"", false, ""},
      {"mkdir 'a dir'", true, "brisk: remote " + home_ + "/a dir: "},
      {"cd a\\ dir", false, ""},
      {"pwd", false, home_ + "/a dir"},
      {"cd missing", true, "brisk: remote " + home_ + "/a dir/missing: no such file"},
      {"cd ..", false, ""},
      {"cd up.txt", true, "brisk: remote " + home_ + "/up.txt: not a folder"},
      {"get up.txt down.txt", false, ""},
      {"get missing", true, "brisk: remote " + home_ + "/missing: no such file"},
      {"rename up.txt moved.txt", false, ""},
      {"mv up.txt moved.txt", true, "brisk: remote " + home_ + "/up.txt: "},
      {"ln -s moved.txt link", false, ""},
      {"ln -s moved.txt link", true, "brisk: remote " + home_ + "/link: "},
      {"readlink link", false, "moved.txt"},
      {"readlink missing", true, "brisk: remote " + home_ + "/missing: no such file"},
      {"realpath \"a dir\"", false, home_ + "/a dir"},
      {"realpath missing/part", true, "brisk: remote " + home_ + "/missing/part: no such file", true},
      {"chmod 600 moved.txt", false, ""},
      {"stat moved.txt", false, "mode: 0600 -rw-------"},
      {"chmod 600 missing", true, "brisk: remote " + home_ + "/missing: no such file"},
      {"chmod 9x moved.txt", true, "not an octal mode"},
      {"stat missing", true, "brisk: remote " + home_ + "/missing: no such file"},
      {"rm moved.txt link", false, ""},
      {"rm moved.txt", true, "brisk: remote " + home_ + "/moved.txt: no such file"},
      {"rmdir 'a dir'", false, ""},
      {"rmdir 'a dir'", true, "brisk: remote " + home_ + "/a dir: no such file"},
      {"lpwd", false, local},
      {"lls", false, "down.txt"},
      {"lls missing", true, "brisk: local missing: No such file or directory"},
      {"lcd missing", true, "brisk: local missing: No such file or directory"},
      {"lcd /", false, ""},
      {"lpwd", false, "/"},
      {"lcd ~", false, ""},
      {"lpwd", false, server_->dir().file("brisk-home")},
      {"help", false, "chmod MODE PATH"},
      {"cp a b", true, "brisk: unknown command 'cp'"},
      {"get", true, "brisk: wrong number of arguments for get"},
      {"ls \"open", true, "is not closed"},
  };
  for (const Row &r : rows) {
    if (r.sshd_only && GetParam() != Peer::kSshd) continue;
    SCOPED_TRACE(r.line);
    const size_t from = pty.seen().size();
    ASSERT_TRUE(pty.type(r.line + "\r"));
    ASSERT_TRUE(pty.read_until(kPrompt, 30s, from + r.line.size())) << pty.seen().substr(from);
    const std::string said = pty.seen().substr(from);
    EXPECT_NE(said.find(r.expect), std::string::npos) << said;
    EXPECT_EQ(said.find("brisk: ") != std::string::npos, r.fails) << said;
  }
  EXPECT_EQ(peers::read_file(local + "/down.txt"), "brisk sftp test file\n");
  ASSERT_TRUE(pty.type("exit\r"));
  // Read to the terminal's end, so that what brisk prints as it ends (a
  // sanitizer's report too) shows in a failure.
  pty.read_until("\x01the end\x01", 20s);
  EXPECT_EQ(pty.wait_exit(20s), 0) << pty.seen();
}

// The prompt's line editing: Tab completes a remote name from the folder's
// listing (a unique one whole), the up arrow brings the last line back,
// Ctrl-C drops a line, and Ctrl-D on an empty line ends the session with
// status 0.
TEST_P(BriskSftpSession, CompletionHistoryCtrlCAndCtrlD) {
  place(*server_, "completion target.txt", "t");
  Pty pty(session_command(), password_env(*server_));
  ASSERT_TRUE(pty.read_until(kPrompt, 60s)) << pty.seen();
  size_t from = pty.seen().size();
  ASSERT_TRUE(pty.type("stat compl\t\r"));
  ASSERT_TRUE(pty.read_until("path: completion target.txt", 30s, from)) << pty.seen().substr(from);
  ASSERT_TRUE(pty.read_until(kPrompt, 30s, pty.seen().find("path: completion", from))) << pty.seen();
  from = pty.seen().size();
  ASSERT_TRUE(pty.type("\x1b[A\r"));
  ASSERT_TRUE(pty.read_until("path: completion target.txt", 30s, from)) << pty.seen().substr(from);
  ASSERT_TRUE(pty.read_until(kPrompt, 30s, pty.seen().find("path: completion", from))) << pty.seen();
  // Ctrl-C drops the line typed so far and the session goes on.
  from = pty.seen().size();
  ASSERT_TRUE(pty.type("mkdir dropped\x03pwd\r"));
  ASSERT_TRUE(pty.read_until(home_ + "\r\n", 30s, from)) << pty.seen().substr(from);
  EXPECT_FALSE(exists(home_ + "/dropped"));
  ASSERT_TRUE(pty.type("\x04"));
  EXPECT_EQ(pty.wait_exit(20s), 0) << pty.seen();
}

// A connection that goes away mid-session ends it with status 255 and says
// so, at the next command. (asyncssh serves its connections in the one
// process that stop ends; sshd's would outlive it.)
TEST(BriskSftpLost, ALostConnectionEndsTheSession) {
  peers::AsyncsshServer server;
  ASSERT_TRUE(server.ok());
  Pty pty(brisk_path() + " sftp -p " + std::to_string(server.port()) + " " + target(server), password_env(server));
  ASSERT_TRUE(pty.read_until(kPrompt, 60s)) << pty.seen();
  server.process().stop();
  const size_t from = pty.seen().size();
  ASSERT_TRUE(pty.type("ls\r"));
  EXPECT_TRUE(pty.read_until("brisk: the connection was lost", 30s, from)) << pty.seen().substr(from);
  EXPECT_EQ(pty.wait_exit(20s), 255) << pty.seen();
}

// A batch stops at the first failure with status 1, unless the failing
// line starts with "-"; the commands from a file, from "-b -" and from a
// standard input that is no terminal (which runs every line and still
// fails the run).
TEST_P(BriskSftpSession, BatchStopsAtTheFirstFailure) {
  const std::string script = "# made by the test\nmkdir one\n-rm missing\n\n@mkdir two\nrm missing\nmkdir three\n";
  const std::string file = local_.write_file("script", script);
  struct Row {
    std::vector<std::string> options;
    std::string input;
    bool runs_on;
  };
  const Row rows[] = {
      {{"-b", file}, "", false},
      {{"-b", "-"}, script, false},
      {{}, script, true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.options.empty() ? "stdin" : r.options[1]);
    Outcome run = batch(r.options, r.input);
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_NE(run.err.find("brisk: remote " + home_ + "/missing: no such file"), std::string::npos) << describe(run);
    EXPECT_TRUE(exists(home_ + "/one") && exists(home_ + "/two"));
    EXPECT_EQ(exists(home_ + "/three"), r.runs_on);
    for (const char *d : {"one", "two", "three"}) ::rmdir((home_ + "/" + d).c_str());
  }
  // Commands on standard input leave it to them: "put -" is refused.
  Outcome run = batch({"-b", "-"}, "put - taken.txt\nmkdir after\n");
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_NE(run.err.find("brisk: local -: standard input carries the commands"), std::string::npos) << describe(run);
  EXPECT_FALSE(exists(home_ + "/taken.txt"));
  EXPECT_FALSE(exists(home_ + "/after"));
  // A session that ran everything ends with 0; exit ends it early.
  run = batch({}, "mkdir done\nexit\nmkdir never\n");
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_TRUE(exists(home_ + "/done"));
  EXPECT_FALSE(exists(home_ + "/never"));
}

// Trees through the session's own commands: -r, -p and -j reach the
// transfers, both ways.
TEST_P(BriskSftpSession, TreesBothWaysThroughTheCommands) {
  for (const char *d : {"tree", "tree/sub", "down"}) ASSERT_EQ(::mkdir(local_.file(d).c_str(), 0755), 0);
  local_.write_file("tree/a.txt", "a");
  local_.write_file("tree/sub/b.txt", "b");
  ASSERT_EQ(::chmod(local_.file("tree/sub/b.txt").c_str(), 0600), 0);
  Outcome run = batch({"-j", "4"}, "mkdir up\nput -r -p " + local_.file("tree") + " up\nget -r up/tree " +
                                       local_.file("down") + "\n");
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(peers::read_file(home_ + "/up/tree/a.txt"), "a");
  EXPECT_EQ(peers::read_file(home_ + "/up/tree/sub/b.txt"), "b");
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/up/tree/sub/b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(peers::read_file(local_.file("down/tree/a.txt")), "a");
  EXPECT_EQ(peers::read_file(local_.file("down/tree/sub/b.txt")), "b");
}

// Patterns are brisk's: remote ones from listings, one folder level at a
// time, local ones of put through glob(3); quotes and backslashes make
// their characters literal; a pattern that matches nothing fails.
TEST_P(BriskSftpSession, PatternsQuotesAndEscapes) {
  for (const char *n : {"a.txt", "b.txt", ".hidden.txt", "sp ace.txt", "s*", "sx", "c.log"}) place(*server_, n, n);
  place_folder(*server_, "d1");
  place_folder(*server_, "d2");
  for (const char *n : {"d1/x.txt", "d2/x.txt", "d2/y.txt"}) place(*server_, n, n);
  ASSERT_EQ(::mkdir(local_.file("got").c_str(), 0755), 0);
  local_.write_file("up1.bin", "1");
  local_.write_file("up2.bin", "2");
  Outcome run = batch({}, "ls *.txt\nls .h*\nls d?/x.txt\nls */y.txt\nls 's*'\nrm s\\*\n"
                          "get *.txt " + local_.file("got") + "\nput " + local_.file("up?.bin") + " d1\n"
                          "rm \"sp ace.txt\"\nchmod 600 *.log\n");
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.out,
            "a.txt\nb.txt\nsp ace.txt\n"
            ".hidden.txt\n"
            "d1/x.txt\nd2/x.txt\n"
            "d2/y.txt\n"
            "s*\n")
      << describe(run);
  EXPECT_FALSE(exists(home_ + "/s*"));
  EXPECT_TRUE(exists(home_ + "/sx"));
  EXPECT_FALSE(exists(home_ + "/sp ace.txt"));
  for (const char *n : {"a.txt", "b.txt", "sp ace.txt"}) EXPECT_EQ(peers::read_file(local_.file("got/") + n), n);
  EXPECT_FALSE(exists(local_.file("got/.hidden.txt")));
  EXPECT_EQ(peers::read_file(home_ + "/d1/up1.bin"), "1");
  EXPECT_EQ(peers::read_file(home_ + "/d1/up2.bin"), "2");
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/c.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Nothing matched is a failure, remote or local, in a session and in the
  // one-shot form; there, options after HOST are the command's.
  run = batch({"-b", "-"}, "ls *.none\n");
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_NE(run.err.find("brisk: remote " + home_ + "/*.none: no such file"), std::string::npos) << describe(run);
  run = batch({"-b", "-"}, "put " + local_.file("*.none") + "\n");
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_NE(run.err.find("brisk: local " + local_.file("*.none") + ": no such file"), std::string::npos)
      << describe(run);
  run = run_brisk(sftp_args(*server_, {"get", "*.none", local_.file("got")}), password_env(*server_));
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_NE(run.err.find("brisk: remote *.none: no such file"), std::string::npos) << describe(run);
  run = run_brisk(sftp_args(*server_, {"ls", "-l", "b*"}), password_env(*server_));
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_TRUE(run.out.starts_with("-rw")) << describe(run);
  EXPECT_TRUE(run.out.ends_with(" b.txt\n")) << describe(run);
}

// Names a hostile server lists that are not single path components are
// refused aloud and never used: rm * removes the good file alone, and the
// file the "../" name points at stays; ls and get show and fetch none.
TEST(BriskSftpHostile, NamesThatAreNotComponentsAreRefused) {
  RiggedNamesServer server;
  ASSERT_TRUE(server.ok());
  place(server, "good.txt", "good");
  place(server, "other.txt", "other");
  // The home is the folder "home" in the server's folder.
  const std::string victim = server.dir().write_file("victim.txt", "victim");
  peers::TempDir local;
  std::vector<std::string> args = {"sftp", "-p", std::to_string(server.port()), target(server)};
  Outcome run = run_brisk(args, password_env(server),
                          "ls *\nget *.txt " + local.path() + "\nrm good*\nrm *victim*\n");
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(run.out, "good.txt\nother.txt\n") << describe(run);
  for (const char *name : {"../victim.txt", "sub/victim.txt", "/victim.txt"}) {
    EXPECT_NE(run.err.find("brisk: remote " + server.home() + "/" + name + ": refused"), std::string::npos)
        << name << "\n" << describe(run);
  }
  EXPECT_EQ(peers::read_file(local.file("good.txt")), "good");
  EXPECT_FALSE(exists(local.file("victim.txt")));
  EXPECT_FALSE(exists(server.home() + "/good.txt"));
  EXPECT_EQ(peers::read_file(victim), "victim");
}

}  // namespace
