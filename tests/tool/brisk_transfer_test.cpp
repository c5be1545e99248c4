// brisk's transfers (sftp_transfer.h) against real servers on 127.0.0.1,
// driven through transfer_driver (run_brisk runs it here): folder trees
// both ways with nested folders and symbolic links (reported, never
// followed) against OpenSSH's sshd and asyncssh's SFTP server, -p keeping
// modes and times, "-" both ways through pipes (also with brisk's own
// one-shot command in shell pipelines), the sources refused
// before anything is copied, resume of a prefix against a changed file,
// links planted in the destination, a hostile server's names, and the
// progress lines on a 50-column terminal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peers.h"
#include "run_brisk.h"
#include "ssh_peers.h"

namespace {

using namespace std::chrono_literals;
using tool_test::Outcome;
using tool_test::Pty;
using tool_test::run_brisk;

std::string describe(const Outcome &r) {
  return "status " + std::to_string(r.status) + "\n--- stdout (" + std::to_string(r.out.size()) +
         " bytes)\n--- stderr:\n" + r.err;
}

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr), 1);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

bool exists(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

struct stat lstat_of(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

void set_mtime(const std::string &path, time_t t) {
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The tree the tree tests copy: nested folders, an empty one, files of
// several modes, a link to a file and a link that would loop, each with
// an old modification time.
struct TreeFile {
  std::string path;
  std::string bytes;
  unsigned mode;
};
const std::vector<TreeFile> &tree_files() {
  static const std::vector<TreeFile> files = {
      {"top.txt", "top\n", 0640},
      {"sub/mid.bin", peers::random_bytes(200000, 11), 0600},
      {"sub/deeper/leaf.txt", "leaf\n", 0755},
  };
  return files;
}
const std::vector<std::pair<std::string, unsigned>> kTreeFolders = {
    {"sub", 0750}, {"sub/deeper", 0755}, {"sub/empty", 0700}};
constexpr time_t kOldTime = 1500000000;

void make_tree(const std::string &root) {
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  for (const auto &[folder, mode] : kTreeFolders) ASSERT_EQ(::mkdir((root + "/" + folder).c_str(), mode), 0);
  time_t t = kOldTime;
  for (const TreeFile &f : tree_files()) {
    const std::string path = root + "/" + f.path;
    FILE *out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr) << path;
    std::fwrite(f.bytes.data(), 1, f.bytes.size(), out);
    std::fclose(out);
    ASSERT_EQ(::chmod(path.c_str(), f.mode), 0);
    set_mtime(path, t += 100);
  }
  ASSERT_EQ(::symlink("top.txt", (root + "/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink("..", (root + "/sub/loop").c_str()), 0);
  for (const auto &[folder, mode] : kTreeFolders) set_mtime(root + "/" + folder, t += 100);
}

// expect_tree checks a copy of the tree: every file and folder, no link,
// and with |kept| the modes and times.
void expect_tree(const std::string &root, bool kept) {
  SCOPED_TRACE("the copy at " + root);
  time_t t = kOldTime;
  for (const TreeFile &f : tree_files()) {
    const std::string path = root + "/" + f.path;
    EXPECT_EQ(peers::read_file(path), f.bytes) << path;
    struct stat st = lstat_of(path);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    t += 100;
    if (kept) {
      EXPECT_EQ(st.st_mode & 07777, f.mode) << path;
      EXPECT_EQ(st.st_mtime, t) << path;
    }
  }
  for (const auto &[folder, mode] : kTreeFolders) {
    const std::string path = root + "/" + folder;
    struct stat st = lstat_of(path);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    t += 100;
    if (kept) {
      EXPECT_EQ(st.st_mode & 07777, mode) << path;
      EXPECT_EQ(st.st_mtime, t) << path;
    }
  }
  EXPECT_FALSE(exists(root + "/link.txt"));
  EXPECT_FALSE(exists(root + "/sub/loop"));
}

// Transfers is what the tests share: a server, a local folder, the driver.
class Transfers {
 public:
  explicit Transfers(std::unique_ptr<peers::SshServer> server) : server_(std::move(server)) {
    struct stat st {};
    if (server_->ok() && ::stat(server_->home().c_str(), &st) == 0) {
      uid_ = st.st_uid;
      gid_ = st.st_gid;
    }
  }
  bool ok() const { return server_->ok(); }
  // run runs "get" or "put" with |args| (options, sources, destination).
  Outcome run(const std::string &command, std::vector<std::string> args, std::string_view input = {}) const {
    args.insert(args.begin(), {std::to_string(server_->port()), server_->account().user, command});
    return run_brisk(args, env(), input);
  }
  std::vector<std::string> env() const { return {"BRISK_PASSWORD=" + server_->account().password}; }
  std::string driver_line(const std::string &command) const {
    return tool_test::brisk_path() + " " + std::to_string(server_->port()) + " " + server_->account().user + " " +
           command;
  }
  std::string remote(const std::string &name) const { return server_->home() + "/" + name; }
  std::string local(const std::string &name) const { return local_.file(name); }
  const peers::TempDir &local_dir() const { return local_; }
  // place writes a file on the server's side, owned by the account.
  void place(const std::string &name, const std::string &bytes) const {
    const std::string path = remote(name);
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    ASSERT_EQ(::chown(path.c_str(), uid_, gid_), 0);
  }
  void remote_folder(const std::string &name) const {
    ASSERT_EQ(::mkdir(remote(name).c_str(), 0755), 0);
    ASSERT_EQ(::chown(remote(name).c_str(), uid_, gid_), 0);
  }

 private:
  std::unique_ptr<peers::SshServer> server_;
  peers::TempDir local_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// ---- trees, against two servers ----

struct ServerKind {
  const char *name;
  std::function<std::unique_ptr<peers::SshServer>()> make;
};
const ServerKind kServers[] = {
    {"sshd", [] { return std::make_unique<peers::Sshd>(); }},
    {"asyncssh", [] { return std::make_unique<peers::AsyncsshServer>(); }},
};

void PrintTo(const ServerKind &kind, std::ostream *os) { *os << kind.name; }

class TreeCopies : public ::testing::TestWithParam<ServerKind> {};

// put -r and get -r of a tree with nested folders: the links in it are
// reported and skipped, never followed (the loop would never end); -p
// keeps modes and times both ways; a folder without -r is refused by
// name; a tree goes into an existing folder under its own name.
TEST_P(TreeCopies, BothWaysWithLinksSkippedAndModesKept) {
  Transfers t(GetParam().make());
  ASSERT_TRUE(t.ok());
  make_tree(t.local("tree"));

  Outcome run = t.run("put", {"-r", "-p", t.local("tree"), "up"});
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_TRUE(has(run.err, "brisk: local " + t.local("tree") + "/link.txt: a symbolic link, not followed"))
      << describe(run);
  EXPECT_TRUE(has(run.err, "brisk: local " + t.local("tree") + "/sub/loop: a symbolic link, not followed"))
      << describe(run);
  expect_tree(t.remote("up"), true);

  // A link on the server's side is skipped on the way back.
  ASSERT_EQ(::symlink("top.txt", t.remote("up/remote-link").c_str()), 0);
  run = t.run("get", {"-r", "-p", "up", t.local("down")});
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_TRUE(has(run.err, "brisk: remote up/remote-link: a symbolic link, not followed")) << describe(run);
  expect_tree(t.local("down"), true);
  EXPECT_FALSE(exists(t.local("down/remote-link")));

  // Without -p the contents still arrive, one job or many.
  for (const char *jobs : {"1", "16"}) {
    const std::string into = t.local(std::string("plain-") + jobs);
    ASSERT_EQ(::mkdir(into.c_str(), 0755), 0);
    run = t.run("get", {"-r", "-j", jobs, "up", into});
    EXPECT_EQ(run.status, 0) << describe(run);
    expect_tree(into + "/up", false);
  }

  run = t.run("get", {"up", t.local("plain-1")});
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_TRUE(has(run.err, "brisk: remote up: a folder; folders are copied with -r")) << describe(run);
  run = t.run("put", {t.local("tree"), "up"});
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_TRUE(has(run.err, "brisk: local " + t.local("tree") + ": Is a directory; folders are copied with -r"))
      << describe(run);
}

INSTANTIATE_TEST_SUITE_P(Servers, TreeCopies, ::testing::ValuesIn(kServers),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- against sshd ----

class SshdTransfers : public ::testing::Test {
 protected:
  SshdTransfers() : t_(std::make_unique<peers::Sshd>()) {}
  void SetUp() override { ASSERT_TRUE(t_.ok()); }
  Transfers t_;
};

// "-" is standard output for get and standard input for put: the bytes
// pass through the pipes exact, and stdout carries nothing else.
TEST_F(SshdTransfers, DashIsStandardInputAndOutput) {
  const std::string data = peers::random_bytes(3 << 20, 5);
  Outcome run = t_.run("put", {"-", "piped.bin"}, data);
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(sha256(peers::read_file(t_.remote("piped.bin"))), sha256(data));

  run = t_.run("get", {"piped.bin", "-"});
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.out.size(), data.size());
  EXPECT_EQ(sha256(run.out), sha256(data));
  EXPECT_EQ(run.err, "");

  t_.remote_folder("folder");
  struct Row {
    std::string command;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Row> refused = {
      {"get", {"folder", "-"}, "brisk: remote folder: is a folder; standard output takes one file"},
      {"get", {"piped.bin", "piped.bin", "-"}, "brisk: local -: standard output takes one file"},
      {"put", {"-", "folder"}, "brisk: remote folder: standard input goes to one file"},
  };
  for (const Row &r : refused) {
    SCOPED_TRACE(r.err);
    run = t_.run(r.command, r.args, "input");
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(has(run.err, r.err)) << describe(run);
  }
  EXPECT_FALSE(exists(t_.remote("folder/-")));
}

// The same through brisk's one-shot command in shell pipelines, as in
// `tar c dir | brisk sftp host put - backup.tar`.
TEST(BriskPipelines, PutFromAndGetToAPipe) {
  peers::Sshd server;
  ASSERT_TRUE(server.ok());
  peers::TempDir dir;
  const std::string data = peers::random_bytes(2 << 20, 8);
  const std::string file = dir.write_file("data.bin", data);
  const std::string brisk = std::string(BRISK_TOOL) + " sftp -p " + std::to_string(server.port()) +
                            " --expect-host-key " + server.host_key("ssh-rsa")->fingerprint + " " +
                            server.account().user + "@127.0.0.1";
  const std::vector<std::string> env = {"BRISK_PASSWORD=" + server.account().password, "HOME=" + dir.path()};
  Pty pty("cat " + file + " | " + brisk + " put - piped.bin; echo \"put:$?\"; " + brisk +
              " get piped.bin - | sha256sum; echo \"get:$?\"",
          env);
  ASSERT_TRUE(pty.read_until("get:", 60s)) << pty.seen();
  EXPECT_EQ(pty.wait_exit(10s), 0);
  EXPECT_TRUE(has(pty.seen(), "put:0")) << pty.seen();
  EXPECT_TRUE(has(pty.seen(), sha256(data) + "  -")) << pty.seen();
  EXPECT_EQ(sha256(peers::read_file(server.home() + "/piped.bin")), sha256(data));
}

// Several sources need a folder, and two sources of one name never land
// on one file: both are refused before anything is copied.
TEST_F(SshdTransfers, SourcesThatWouldCollideAreRefusedBeforeAnyCopy) {
  for (const char *d : {"d1", "d2", "into"}) t_.remote_folder(d);
  t_.place("d1/same.txt", "one");
  t_.place("d2/same.txt", "two");
  t_.place("other.txt", "other");
  t_.place("kept.txt", "keep");
  const std::string l = t_.local_dir().path();
  t_.local_dir().write_file("kept.txt", "keep");
  ASSERT_EQ(::mkdir((l + "/d1").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((l + "/d2").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((l + "/into").c_str(), 0755), 0);
  t_.local_dir().write_file("d1/same.txt", "one");
  t_.local_dir().write_file("d2/same.txt", "two");
  t_.local_dir().write_file("other.txt", "other");
  struct Row {
    std::string command;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"get", {"d1/same.txt", "other.txt", l + "/kept.txt"},
       "brisk: local " + l + "/kept.txt: is not a folder; several sources need a folder"},
      {"get", {"other.txt", "d1/same.txt", "d2/same.txt", l + "/into"},
       "brisk: local " + l + "/into/same.txt: two sources have this name; nothing copied"},
      {"put", {l + "/d1/same.txt", l + "/other.txt", "kept.txt"},
       "brisk: remote kept.txt: is not a folder; several sources need a folder"},
      {"put", {l + "/other.txt", l + "/d1/same.txt", l + "/d2/same.txt", "into"},
       "brisk: remote into/same.txt: two sources have this name; nothing copied"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.err);
    Outcome run = t_.run(r.command, r.args);
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_TRUE(has(run.err, r.err)) << describe(run);
  }
  EXPECT_EQ(peers::read_file(l + "/kept.txt"), "keep");
  EXPECT_EQ(peers::read_file(t_.remote("kept.txt")), "keep");
  EXPECT_FALSE(exists(l + "/into/other.txt"));
  EXPECT_FALSE(exists(t_.remote("into/other.txt")));
}

// --resume continues a destination that is the source's start, skips one
// already complete, and leaves alone one that is longer or whose bytes
// before the resume point differ (a changed file is never spliced).
TEST_F(SshdTransfers, ResumeContinuesOnlyAPrefix) {
  const std::string data = peers::random_bytes(300000, 9);
  std::string changed = data.substr(0, 100000);
  changed[99990] ^= 1;
  struct Row {
    std::string name;
    std::optional<std::string> there;  // the destination before, if any
    int status;
    std::string result;
    std::string err;  // contained, for the side named after "brisk: "
  };
  const std::vector<Row> rows = {
      {"prefix", data.substr(0, 100000), 0, data, ""},
      {"none", std::nullopt, 0, data, ""},
      {"complete", data, 0, data, "already complete; skipped"},
      {"changed", changed, 1, changed, "differs from the source before the resume point"},
      {"longer", data + "tail", 1, data + "tail", "longer"},
  };
  t_.place("source.bin", data);
  t_.local_dir().write_file("source.bin", data);
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string local = t_.local("get-" + r.name);
    if (r.there) t_.local_dir().write_file("get-" + r.name, *r.there);
    Outcome run = t_.run("get", {"--resume", "source.bin", local});
    EXPECT_EQ(run.status, r.status) << describe(run);
    EXPECT_EQ(peers::read_file(local), r.result);
    // A longer local file shows as a remote file shorter than it.
    EXPECT_TRUE(has(run.err, r.name == "longer" ? "shorter than the local file" : r.err)) << describe(run);

    if (r.there) t_.place("put-" + r.name, *r.there);
    run = t_.run("put", {"--resume", t_.local("source.bin"), "put-" + r.name});
    EXPECT_EQ(run.status, r.status) << describe(run);
    EXPECT_EQ(peers::read_file(t_.remote("put-" + r.name)), r.result);
    EXPECT_TRUE(has(run.err, r.err)) << describe(run);
  }

  // In a tree each file is judged on its own.
  t_.remote_folder("tree");
  t_.place("tree/a.bin", data);
  t_.place("tree/b.bin", data);
  ASSERT_EQ(::mkdir(t_.local("tree").c_str(), 0755), 0);
  t_.local_dir().write_file("tree/a.bin", data.substr(0, 200000));
  t_.local_dir().write_file("tree/b.bin", changed);
  Outcome run = t_.run("get", {"-r", "--resume", "tree", t_.local_dir().path()});
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(peers::read_file(t_.local("tree/a.bin")), data);
  EXPECT_EQ(peers::read_file(t_.local("tree/b.bin")), changed);
  EXPECT_TRUE(has(run.err, "brisk: local " + t_.local("tree/b.bin") + ": differs")) << describe(run);
}

// Links planted in the destination lead nowhere: a link where a folder
// of the tree goes is not entered, one where a file goes is not written
// through; the targets keep their bytes, and the rest of the tree arrives.
TEST_F(SshdTransfers, LinksPlantedInTheDestinationAreNotFollowed) {
  t_.remote_folder("up");
  t_.remote_folder("up/sub");
  t_.place("up/file.txt", "from the server");
  t_.place("up/sub/inner.txt", "inner");
  t_.place("up/fine.txt", "fine");
  const std::string outside = t_.local("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  t_.local_dir().write_file("outside/file.txt", "precious");
  ASSERT_EQ(::mkdir(t_.local("dest").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(t_.local("dest/up").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((outside + "/file.txt").c_str(), t_.local("dest/up/file.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), t_.local("dest/up/sub").c_str()), 0);

  Outcome run = t_.run("get", {"-r", "up", t_.local("dest")});
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_TRUE(has(run.err, "brisk: local " + t_.local("dest/up/file.txt") + ": is a symbolic link; not written through"))
      << describe(run);
  EXPECT_TRUE(has(run.err, "brisk: local " + t_.local("dest/up/sub") + ": exists and is not a folder")) << describe(run);
  EXPECT_EQ(peers::read_file(outside + "/file.txt"), "precious");
  EXPECT_FALSE(exists(outside + "/inner.txt"));
  EXPECT_EQ(peers::read_file(t_.local("dest/up/fine.txt")), "fine");
}

// ---- a hostile server ----

// RiggedServer is asyncssh's server whose listings add names that are not
// single file names (tests/tool/rigged_sftp_server.py).
class RiggedServer : public peers::PythonSshServer {
 public:
  RiggedServer() : PythonSshServer(peers::PythonSshOptions{}) {
    start_script("rigged asyncssh server", "../tool/rigged_sftp_server.py", peers::PythonSshOptions{});
  }
};

// Names from a listing that are not one path component are refused and
// reported, escaped; nothing is written outside the destination, and the
// honest names of the folder are copied all the same.
TEST(HostileServer, NamesThatAreNotOneComponentAreRefused) {
  Transfers t(std::make_unique<RiggedServer>());
  ASSERT_TRUE(t.ok());
  t.remote_folder("evil");
  t.place("evil/ok.txt", "fine");
  t.place("x", "bait");
  ASSERT_EQ(::mkdir(t.local("dest").c_str(), 0755), 0);
  Outcome run = t.run("get", {"-r", "evil", t.local("dest")});
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(peers::read_file(t.local("dest/evil/ok.txt")), "fine");
  EXPECT_FALSE(exists(t.local("dest/x")));
  EXPECT_FALSE(exists(t.local("x")));
  EXPECT_FALSE(exists(t.local("dest/evil/a")));
  for (const char *name : {"evil/../x", "evil/a/b", "evil/"}) {
    EXPECT_TRUE(has(run.err, std::string("brisk: remote ") + name + ": refused")) << name << "\n" << describe(run);
  }
  // A name with an escape in it is one component, but it is shown escaped.
  EXPECT_TRUE(has(run.err, "brisk: remote evil/\\x1b[31mred: ")) << describe(run);
  EXPECT_FALSE(has(run.err, "\x1b")) << describe(run);
}

// ---- progress on a terminal ----

// strip_escapes drops the terminal's control sequences (ESC [ ... letter).
std::string strip_escapes(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

// On a 50-column terminal the progress lines never wrap and no redraw
// starts a new line: one file leaves one line; a tree leaves one per file
// and the total line.
TEST_F(SshdTransfers, ProgressFitsA50ColumnTerminalWithoutStrayLines) {
  peers::TempDir dir;
  t_.local_dir().write_file("big.bin", peers::random_bytes(48 << 20, 4));
  ASSERT_EQ(::mkdir(t_.local("many").c_str(), 0755), 0);
  const int kSmall = 30;
  for (int i = 0; i < kSmall; ++i) t_.local_dir().write_file("many/file-" + std::to_string(i), std::string(5000, 'a'));
  t_.local_dir().write_file("many/a-rather-long-name-that-needs-cutting-to-fit.bin", peers::random_bytes(16 << 20, 6));
  struct Row {
    std::string args;
    size_t lines;
  };
  const std::vector<Row> rows = {
      {"put " + t_.local("big.bin") + " big.bin", 1},
      {"put -r -j 4 " + t_.local("many") + " many", kSmall + 2},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.args);
    Pty pty("stty cols 50 rows 24; echo start:; " + t_.driver_line(r.args) + "; echo \"status:$?\"", t_.env());
    ASSERT_TRUE(pty.read_until("status:", 120s)) << pty.seen();
    EXPECT_EQ(pty.wait_exit(10s), 0);
    const std::string &seen = pty.seen();
    const size_t from = seen.find("start:\r\n");
    const size_t to = seen.find("status:");
    ASSERT_NE(from, std::string::npos) << seen;
    const std::string drawn = seen.substr(from + 8, to - from - 8);
    EXPECT_TRUE(has(seen, "status:0")) << seen;
    EXPECT_EQ(static_cast<size_t>(std::count(drawn.begin(), drawn.end(), '\n')), r.lines) << drawn;
    // Every piece between line starts fits in 49 columns.
    const std::string plain = strip_escapes(drawn);
    size_t start = 0;
    for (size_t i = 0; i <= plain.size(); ++i) {
      if (i == plain.size() || plain[i] == '\r' || plain[i] == '\n') {
        EXPECT_LE(i - start, 49u) << plain.substr(start, i - start);
        start = i + 1;
      }
    }
    EXPECT_TRUE(has(plain, "100%")) << plain;
  }
}

// A terminal made narrower during a copy gets lines of its new width: the
// size is read again for every redraw.
TEST_F(SshdTransfers, ProgressFollowsAResizedTerminal) {
  ASSERT_EQ(::mkdir(t_.local("many").c_str(), 0755), 0);
  for (int d = 0; d < 10; ++d) {
    const std::string folder = "many/d" + std::to_string(d);
    ASSERT_EQ(::mkdir(t_.local(folder).c_str(), 0755), 0);
    for (int i = 0; i < 150; ++i) t_.local_dir().write_file(folder + "/f" + std::to_string(i), "x");
  }
  Pty pty("echo start:; " + t_.driver_line("put -r " + t_.local("many") + " many") + "; echo \"status:$?\"", t_.env());
  ASSERT_TRUE(pty.read_until("total ", 60s)) << pty.seen();
  ASSERT_TRUE(pty.resize(24, 40));
  ASSERT_TRUE(pty.read_until("status:", 120s)) << pty.seen();
  EXPECT_EQ(pty.wait_exit(10s), 0);
  EXPECT_TRUE(has(pty.seen(), "status:0")) << pty.seen();
  // The last total line, drawn after the resize, fits 40 columns.
  const std::string plain = strip_escapes(pty.seen().substr(0, pty.seen().find("status:")));
  const size_t end = plain.find_last_not_of("\r\n");
  ASSERT_NE(end, std::string::npos);
  const size_t start = plain.find_last_of("\r\n", end) + 1;
  const std::string last = plain.substr(start, end + 1 - start);
  EXPECT_TRUE(has(last, "1500/1500 files")) << last;
  EXPECT_LE(last.size(), 39u) << last;
}

}  // namespace
