// End-to-end tests of the Sftp family through the exports, against real
// SFTP servers on 127.0.0.1: OpenSSH's internal-sftp under sshd (legacy and
// stock configuration) and asyncssh's SFTP server. Both serve a non-root
// account, so a permission error is the server's own. Every operation with
// its success and its usual failure, long listings, transfers through
// callbacks and through local files with resume, offsets beyond 4 GiB on a
// sparse file, Break and Close during a transfer, the connect results and
// the host-key exports.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brisklink.h"
#include "peers.h"
#include "ssh_peers.h"
#include "sftp_callbacks.h"
#include "stream_support.h"

namespace {

using namespace std::chrono_literals;
using stream_test::Clock;
using stream_test::seconds_since;
using stream_test::wait_until;
using namespace sftp_test;

constexpr int32_t kTimeoutMs = 20000;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint32_t kAllFlags = 0xF;  // size, uid and gid, permissions, times

uint32_t low(uint64_t v) { return static_cast<uint32_t>(v); }
int32_t high(uint64_t v) { return static_cast<int32_t>(v >> 32); }

// ---- the servers, one fixture each ----

template <peers::SshdConfig kConfig>
struct SshdPeer {
  static constexpr const char *kName = kConfig == peers::SshdConfig::kLegacy ? "SshdLegacy" : "SshdStock";
  static std::unique_ptr<peers::SshServer> start() {
    peers::SshdOptions o;
    o.config = kConfig;
    // Group 14 keeps the many logins quick.
    o.options = {"KexAlgorithms=diffie-hellman-group14-sha256"};
    return std::make_unique<peers::Sshd>(o);
  }
  // OpenSSH canonicalises the whole path, so a missing part fails.
  static constexpr int32_t kRealPathOfMissing = SFTP_NO_SUCH_FILE;
  // OpenSSH maps readlink's EINVAL to SSH_FX_BAD_MESSAGE.
  static constexpr int32_t kReadLinkOfPlainFile = SFTP_BAD_MESSAGE;
};
using SshdLegacy = SshdPeer<peers::SshdConfig::kLegacy>;
using SshdStock = SshdPeer<peers::SshdConfig::kStock>;

struct Asyncssh {
  static constexpr const char *kName = "Asyncssh";
  static std::unique_ptr<peers::SshServer> start() {
    peers::AsyncsshOptions o;
    o.kex_algs = {"diffie-hellman-group14-sha256"};
    o.unprivileged = true;
    return std::make_unique<peers::AsyncsshServer>(o);
  }
  // os.path.realpath takes a path whose parts do not exist.
  static constexpr int32_t kRealPathOfMissing = SFTP_OK;
  // Its "invalid parameter" is above version 3's codes and sent as failure.
  static constexpr int32_t kReadLinkOfPlainFile = SFTP_FAILURE;
};

// ---- local files ----

// write_local creates or replaces |path| with |bytes|, |mode| and owner.
void write_local(const std::string &path, std::string_view bytes, mode_t mode, uid_t uid, gid_t gid) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << path;
  EXPECT_EQ(::fchmod(fd, mode), 0) << path;
  EXPECT_EQ(::fchown(fd, uid, gid), 0) << path;
  ::close(fd);
}

struct stat local_stat(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

// log_in_to connects a new handle to |server| as its account; the caller
// closes it.
SftpSession *log_in_to(const peers::SshServer &server) {
  SftpSession *h = SftpCreate();
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(SftpConnect(h, "127.0.0.1", server.port(), server.account().user.c_str(),
                        server.account().password.c_str(), kTimeoutMs),
            SFTP_OK);
  return h;
}

// ---- callback contexts ----

// Listing records what a directory callback was handed.
struct Listing {
  std::map<std::string, SftpAttrib> names;
  int entries = 0;
  int duplicates = 0;
  int empty_longnames = 0;
  int ends = 0;         // calls with NULL
  int after_end = 0;    // names handed after the NULL call
  int stop_after = 0;   // return 1 from this entry on; 0: never
};

int32_t BRISKLINK_CALL on_name(void *context, const SftpDirEntry *entry) {
  auto &l = *static_cast<Listing *>(context);
  if (entry == nullptr) {
    ++l.ends;
    return 0;
  }
  if (l.ends != 0) ++l.after_end;
  ++l.entries;
  if (!l.names.emplace(entry->filename, entry->attrs).second) ++l.duplicates;
  if (entry->longname == nullptr || entry->longname[0] == '\0') ++l.empty_longnames;
  return l.stop_after != 0 && l.entries >= l.stop_after ? 1 : 0;
}

// expect_progress checks the figures of the last transfer.
void expect_progress(SftpSession *h, uint64_t want) {
  int64_t total = -1;
  EXPECT_EQ(SftpProgress(h, &total), static_cast<int64_t>(want));
  EXPECT_EQ(total, static_cast<int64_t>(want));
}

// expect_not_serving checks that every kind of operation on |h| returns 6
// at once, the callbacks still getting their final calls.
void expect_not_serving(SftpSession *h) {
  SftpAttrib attrs{};
  EXPECT_EQ(SftpStat(h, ".", &attrs), SFTP_NO_CONNECTION);
  Listing listing;
  EXPECT_EQ(SftpReadDir(h, ".", on_name, &listing), SFTP_NO_CONNECTION);
  EXPECT_EQ(listing.ends, 1);
  Sink sink;
  EXPECT_EQ(SftpDownloadProc(h, "x", write_sink, &sink, nullptr, 0, -1, 0, -1), SFTP_NO_CONNECTION);
  const std::string data = "x";
  Source src;
  src.data = &data;
  EXPECT_EQ(SftpUploadProc(h, "x", read_source, &src, nullptr, 1, 0, 0, -1), SFTP_NO_CONNECTION);
  for (const Finals *f : {static_cast<const Finals *>(&sink), static_cast<const Finals *>(&src)}) {
    EXPECT_EQ(f->finals, 1);
    EXPECT_EQ(f->final_result, -1);
  }
}

// ---- the fixture ----

struct PeerNames {
  template <typename Peer>
  static std::string GetName(int) {
    return Peer::kName;
  }
};

// Each server is started once for all tests of its fixture; each test works
// in a folder of its own in the account's home, through relative paths,
// which both servers resolve from the home.
template <typename Peer>
class SftpPeers : public ::testing::Test {
 protected:
  // The server starts in the first test's SetUp, not in SetUpTestSuite:
  // GoogleTest skips every test of a suite whose SetUpTestSuite failed, and
  // ctest would count a server that did not start as skipped tests.
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (server_ == nullptr) server_ = Peer::start();
    ASSERT_TRUE(server_ != nullptr && server_->ok()) << "no " << Peer::kName << " server";
    struct stat home = local_stat(server_->home());
    uid_ = home.st_uid;
    gid_ = home.st_gid;
    work_ = std::string("t-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    make_dir(work_, 0755, true);
    h_ = log_in();
    ASSERT_EQ(SftpIsConnected(h_), 1);
  }
  void TearDown() override {
    if (h_ != nullptr) SftpClose(h_);
  }

  const peers::SshServer &server() const { return *server_; }
  SftpSession *log_in() const { return log_in_to(*server_); }

  // remote is the server's (relative) path of |name| in the test's folder;
  // local is the same file as the test sees it.
  std::string remote(std::string_view name) const { return work_ + "/" + std::string(name); }
  std::string local(std::string_view name) const { return server_->home() + "/" + remote(name); }
  std::string local_root(std::string_view rel) const { return server_->home() + "/" + std::string(rel); }

  // put writes a file of the account's (or of root's) in the test's folder.
  void put(std::string_view name, std::string_view bytes, mode_t mode = 0644, bool account = true) const {
    write_local(local(name), bytes, mode, account ? uid_ : 0, account ? gid_ : 0);
  }
  void make_dir(const std::string &rel, mode_t mode, bool account) const {
    std::string path = local_root(rel);
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path << ": " << std::strerror(errno);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), account ? uid_ : 0, account ? gid_ : 0), 0);
  }
  void folder(std::string_view name, mode_t mode = 0755, bool account = true) const {
    make_dir(remote(name), mode, account);
  }

  // Root's folders in the test's folder: "ro" the account may read but not
  // change, "locked" it may not even enter.
  void root_folders() const {
    folder("ro", 0755, false);
    put("ro/file", "root's", 0644, false);
    put("ro/secret", "root's secret", 0600, false);
    folder("ro/sub", 0755, false);
    folder("locked", 0700, false);
    put("locked/file", "locked", 0644, false);
  }

  static inline std::unique_ptr<peers::SshServer> server_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string work_;
  SftpSession *h_ = nullptr;
};

using Servers = ::testing::Types<SshdLegacy, SshdStock, Asyncssh>;
TYPED_TEST_SUITE(SftpPeers, Servers, PeerNames);

// The operations in an order where each success prepares the next rows;
// every failure is the server's answer passed through.
TYPED_TEST(SftpPeers, EveryOperationAndItsUsualFailure) {
  this->put("file", "contents", 0644);
  this->root_folders();
  SftpSession *h = this->h_;
  auto path = [this](const char *name) { return this->remote(name); };
  auto mode_of = [this](const char *name) { return local_stat(this->local(name)).st_mode & 07777; };

  SftpAttrib got{};
  SftpAttrib perms{};
  perms.flags = 0x4;
  perms.permissions = 0600;
  SftpAttrib times{};
  times.flags = 0x8;
  times.atime = 1111111111;
  times.mtime = 1222222222;
  SftpAttrib owner{};
  owner.flags = 0x2;
  owner.uid = this->uid_;
  owner.gid = this->gid_;
  SftpAttrib dir_perms{};
  dir_perms.flags = 0x4;
  dir_perms.permissions = 0750;
  char text[300];

  struct Row {
    const char *what;
    std::function<int32_t()> run;
    int32_t want;
    std::function<void()> check = {};
  };
  const std::vector<Row> rows = {
      {"stat", [&] { return SftpStat(h, path("file").c_str(), &got); }, SFTP_OK,
       [&] {
         EXPECT_EQ(got.flags & kAllFlags, kAllFlags);
         EXPECT_EQ(got.size, 8u);
         EXPECT_EQ(got.permissions, S_IFREG | 0644u);
         EXPECT_EQ(got.uid, this->uid_);
         EXPECT_EQ(got.gid, this->gid_);
         EXPECT_EQ(got.mtime, static_cast<uint32_t>(local_stat(this->local("file")).st_mtime));
       }},
      {"stat of a missing file", [&] { return SftpStat(h, path("missing").c_str(), &got); }, SFTP_NO_SUCH_FILE},
      {"stat behind a folder the account may not enter",
       [&] { return SftpStat(h, path("locked/file").c_str(), &got); }, SFTP_PERMISSION_DENIED},
      {"setstat of the permissions", [&] { return SftpSetStat(h, path("file").c_str(), &perms); }, SFTP_OK,
       [&] { EXPECT_EQ(mode_of("file"), 0600u); }},
      {"setstat of the times", [&] { return SftpSetStat(h, path("file").c_str(), &times); }, SFTP_OK,
       [&] {
         ASSERT_EQ(SftpStat(h, path("file").c_str(), &got), SFTP_OK);
         EXPECT_EQ(got.atime, times.atime);
         EXPECT_EQ(got.mtime, times.mtime);
         EXPECT_EQ(got.permissions & 07777, 0600u) << "the times changed the permissions";
       }},
      {"setstat of the account's own owner", [&] { return SftpSetStat(h, path("file").c_str(), &owner); }, SFTP_OK},
      {"setstat of a missing file", [&] { return SftpSetStat(h, path("missing").c_str(), &perms); },
       SFTP_NO_SUCH_FILE},
      {"setstat behind a folder the account may not enter",
       [&] { return SftpSetStat(h, path("locked/file").c_str(), &perms); }, SFTP_PERMISSION_DENIED},
      {"mkdir without attributes", [&] { return SftpMkdir(h, path("d").c_str(), nullptr); }, SFTP_OK,
       [&] { EXPECT_EQ(mode_of("d"), 0774u); }},
      {"mkdir with permissions", [&] { return SftpMkdir(h, path("d2").c_str(), &dir_perms); }, SFTP_OK,
       [&] { EXPECT_EQ(mode_of("d2"), 0750u); }},
      {"mkdir of an existing folder", [&] { return SftpMkdir(h, path("d").c_str(), nullptr); }, SFTP_FAILURE},
      {"mkdir in root's folder", [&] { return SftpMkdir(h, path("ro/new").c_str(), nullptr); },
       SFTP_PERMISSION_DENIED},
      {"rename", [&] { return SftpRename(h, path("file").c_str(), path("renamed").c_str()); }, SFTP_OK,
       [&] { EXPECT_EQ(peers::read_file(this->local("renamed")), "contents"); }},
      {"rename of a missing file", [&] { return SftpRename(h, path("missing").c_str(), path("x").c_str()); },
       SFTP_NO_SUCH_FILE},
      {"rename onto a name that is taken", [&] { return SftpRename(h, path("renamed").c_str(), path("d").c_str()); },
       SFTP_FAILURE},
      {"rename out of root's folder", [&] { return SftpRename(h, path("ro/file").c_str(), path("mine").c_str()); },
       SFTP_PERMISSION_DENIED},
      {"symlink", [&] { return SftpSymLink(h, "renamed", path("link").c_str()); }, SFTP_OK,
       [&] {
         std::error_code ec;
         EXPECT_EQ(std::filesystem::read_symlink(this->local("link"), ec), "renamed") << ec.message();
         // Stat looks at the link itself.
         ASSERT_EQ(SftpStat(h, path("link").c_str(), &got), SFTP_OK);
         EXPECT_EQ(got.permissions & S_IFMT, static_cast<uint32_t>(S_IFLNK));
       }},
      {"symlink onto a name that is taken", [&] { return SftpSymLink(h, "renamed", path("d").c_str()); },
       SFTP_FAILURE},
      {"symlink in root's folder", [&] { return SftpSymLink(h, "renamed", path("ro/link").c_str()); },
       SFTP_PERMISSION_DENIED},
      {"readlink", [&] { return SftpReadLink(h, path("link").c_str(), text, sizeof text); }, SFTP_OK,
       [&] { EXPECT_STREQ(text, "renamed"); }},
      {"readlink of a missing link", [&] { return SftpReadLink(h, path("missing").c_str(), text, sizeof text); },
       SFTP_NO_SUCH_FILE, [&] { EXPECT_STREQ(text, ""); }},
      {"readlink of a plain file", [&] { return SftpReadLink(h, path("renamed").c_str(), text, sizeof text); },
       TypeParam::kReadLinkOfPlainFile},
      {"realpath", [&] { return SftpRealPath(h, path("d/../link").c_str(), text, sizeof text); }, SFTP_OK,
       [&] { EXPECT_EQ(std::string(text), std::filesystem::canonical(this->local("renamed")).string()); }},
      {"realpath of a missing path", [&] { return SftpRealPath(h, path("missing/x").c_str(), text, sizeof text); },
       TypeParam::kRealPathOfMissing},
      {"remove", [&] { return SftpRemove(h, path("link").c_str()); }, SFTP_OK,
       [&] { EXPECT_FALSE(std::filesystem::is_symlink(this->local("link"))); }},
      {"remove of a missing file", [&] { return SftpRemove(h, path("missing").c_str()); }, SFTP_NO_SUCH_FILE},
      {"remove from root's folder", [&] { return SftpRemove(h, path("ro/file").c_str()); }, SFTP_PERMISSION_DENIED},
      {"rmdir", [&] { return SftpRmdir(h, path("d").c_str()); }, SFTP_OK,
       [&] { EXPECT_FALSE(std::filesystem::exists(this->local("d"))); }},
      {"rmdir of a missing folder", [&] { return SftpRmdir(h, path("d").c_str()); }, SFTP_NO_SUCH_FILE},
      {"rmdir of a folder that is not empty", [&] { return SftpRmdir(h, path("ro").c_str()); }, SFTP_FAILURE},
      {"rmdir in root's folder", [&] { return SftpRmdir(h, path("ro/sub").c_str()); }, SFTP_PERMISSION_DENIED},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.run(), row.want);
    if (row.check) row.check();
  }
  EXPECT_EQ(SftpIsConnected(h), 1);
}

// A path that does not fit the buffer with its NUL gives 11 and the empty
// text; one byte more is enough.
TYPED_TEST(SftpPeers, RealPathAndReadLinkIntoExactAndLargerBuffers) {
  SftpSession *h = this->h_;
  char text[300];
  ASSERT_EQ(SftpRealPath(h, ".", text, sizeof text), SFTP_OK);
  EXPECT_EQ(std::string(text), std::filesystem::canonical(this->server().home()).string())
      << "relative paths start in the home";

  this->folder("folder");
  ASSERT_EQ(SftpSymLink(h, "folder", this->remote("link").c_str()), SFTP_OK);
  const std::string real = std::filesystem::canonical(this->local("folder")).string();
  struct Row {
    const char *what;
    int32_t (*op)(SftpSession *, const char *, char *, int32_t);
    std::string path;
    std::string want;
  };
  for (const Row &row : {Row{"realpath", SftpRealPath, this->remote("folder"), real},
                         Row{"readlink", SftpReadLink, this->remote("link"), "folder"}}) {
    SCOPED_TRACE(row.what);
    std::vector<char> buf(row.want.size() + 1, 'x');
    const int32_t exact = static_cast<int32_t>(row.want.size());
    EXPECT_EQ(row.op(h, row.path.c_str(), buf.data(), exact), SFTP_WRONG_BUFFER_SIZE);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(row.op(h, row.path.c_str(), buf.data(), exact + 1), SFTP_OK);
    EXPECT_EQ(std::string(buf.data()), row.want);
  }
}

// Thousands of names, some of 200 characters, reach the callback once each
// across many NAME replies, then the NULL call; a callback that says stop
// is called no more, the NULL call still comes, and the session goes on.
TYPED_TEST(SftpPeers, ListsThousandsOfNamesThroughTheCallback) {
  constexpr int kNames = 3000;
  this->folder("many");
  std::map<std::string, uint64_t> want;  // name -> size
  for (int i = 0; i < kNames; ++i) {
    std::string name = "f";  // not "f" + ...: GCC 12 warns falsely (-Wrestrict) at -O3
    name += std::to_string(i);
    if (i % 10 == 0) name.resize(200, 'n');
    want[name] = static_cast<uint64_t>(i % 50);
    this->put("many/" + name, std::string(i % 50, 'x'));
  }
  SftpSession *h = this->h_;
  Listing all;
  EXPECT_EQ(SftpReadDir(h, this->remote("many").c_str(), on_name, &all), SFTP_OK);
  EXPECT_EQ(all.ends, 1);
  EXPECT_EQ(all.after_end, 0);
  EXPECT_EQ(all.duplicates, 0);
  EXPECT_EQ(all.empty_longnames, 0);
  all.names.erase(".");
  all.names.erase("..");
  EXPECT_EQ(all.names.size(), want.size());
  int wrong = 0;
  for (const auto &[name, size] : want) {
    auto it = all.names.find(name);
    if (it == all.names.end() || (it->second.flags & 0x1) == 0 || it->second.size != size ||
        (it->second.permissions & S_IFMT) != S_IFREG) {
      if (++wrong <= 5) ADD_FAILURE() << "missing or wrong: " << name;
    }
  }
  EXPECT_EQ(wrong, 0);

  Listing stopped;
  stopped.stop_after = 1;
  EXPECT_EQ(SftpReadDir(h, this->remote("many").c_str(), on_name, &stopped), SFTP_USER_BREAK);
  EXPECT_EQ(stopped.entries, 1);
  EXPECT_EQ(stopped.ends, 1);
  EXPECT_EQ(SftpIsConnected(h), 1);

  this->root_folders();
  for (const char *name : {"missing", "locked"}) {
    SCOPED_TRACE(name);
    Listing failed;
    EXPECT_EQ(SftpReadDir(h, this->remote(name).c_str(), on_name, &failed), SFTP_CANT_OPEN_FILE);
    EXPECT_EQ(failed.entries, 0);
    EXPECT_EQ(failed.ends, 1);
  }
  SftpAttrib attrs{};
  EXPECT_EQ(SftpStat(h, this->remote("many").c_str(), &attrs), SFTP_OK) << "the session went on";
}

// Several megabytes of random bytes up and down through the callbacks, in
// one piece and resumed at an offset: the same bytes, offsets in order, one
// final call with 0, and progress at the total. The first upload paces
// itself, the others run with pacing off.
TYPED_TEST(SftpPeers, TransfersThroughCallbacksWithResume) {
  SftpSession *h = this->h_;
  const std::string data = peers::random_bytes((4u << 20) + 777, 1);
  const uint64_t size = data.size();
  const std::string path = this->remote("up");
  {
    Source src;
    src.data = &data;
    EXPECT_EQ(SftpUploadProc(h, path.c_str(), read_source, &src, nullptr, low(size), high(size), 0, -1), SFTP_OK);
    EXPECT_EQ(src.finals, 1);
    EXPECT_EQ(src.final_result, 0);
    EXPECT_EQ(src.out_of_order, 0);
    EXPECT_EQ(src.after_final, 0);
    EXPECT_TRUE(peers::read_file(this->local("up")) == data) << "the uploaded file differs";
    EXPECT_EQ(local_stat(this->local("up")).st_mode & 07777, 0664u);
    expect_progress(h, size);
  }
  {
    Sink sink;
    SftpAttrib attrs{};
    EXPECT_EQ(SftpDownloadProc(h, path.c_str(), write_sink, &sink, &attrs, 0, -1, 0, -1), SFTP_OK);
    EXPECT_EQ(sink.finals, 1);
    EXPECT_EQ(sink.final_result, 0);
    EXPECT_EQ(sink.out_of_order, 0);
    EXPECT_EQ(sink.first_offset, 0u);
    EXPECT_TRUE(sink.data == data) << "the downloaded bytes differ (" << sink.data.size() << " bytes)";
    EXPECT_EQ(attrs.flags & 0x1, 0x1u);
    EXPECT_EQ(attrs.size, size);
    expect_progress(h, size);
  }

  EXPECT_EQ(SftpUploadPacing(h, 0), SFTP_OK);
  EXPECT_EQ(SftpUploadPacing(nullptr, 0), SFTP_WRONG_PARAMETER);
  // An upload of the first part empties the file first; the rest, from an
  // offset and without a size, keeps it and runs until the callback has no
  // more.
  const uint64_t half = (size / 2) | 1;
  const std::string resumed = this->remote("resumed");
  this->put("resumed", peers::random_bytes(size + 5000, 9));
  {
    Source src;
    src.data = &data;
    EXPECT_EQ(SftpUploadProc(h, resumed.c_str(), read_source, &src, nullptr, low(half), high(half), 0, -1), SFTP_OK);
    EXPECT_TRUE(peers::read_file(this->local("resumed")) == data.substr(0, half)) << "not emptied, or not cut at the size";
    expect_progress(h, half);
  }
  {
    const std::string rest = data.substr(half);
    Source src;
    src.data = &rest;
    src.base = half;
    EXPECT_EQ(SftpUploadProc(h, resumed.c_str(), read_source, &src, nullptr, 0, -1, low(half), high(half)), SFTP_OK);
    EXPECT_EQ(src.first_offset, half);
    EXPECT_EQ(src.finals, 1);
    EXPECT_EQ(src.final_result, 0);
    EXPECT_TRUE(peers::read_file(this->local("resumed")) == data) << "the resumed upload differs";
    expect_progress(h, size - half);
  }
  {
    const uint64_t from = (1u << 20) + 5;
    Sink sink;
    EXPECT_EQ(SftpDownloadProc(h, path.c_str(), write_sink, &sink, nullptr, 0, -1, low(from), high(from)), SFTP_OK);
    EXPECT_EQ(sink.first_offset, from);
    EXPECT_EQ(sink.out_of_order, 0);
    EXPECT_EQ(sink.finals, 1);
    EXPECT_TRUE(sink.data == data.substr(from)) << "the resumed download differs";
    expect_progress(h, size - from);
  }
  {
    // An offset of 0, given, writes over the start and keeps the rest.
    const std::string head = "written over";
    Source src;
    src.data = &head;
    EXPECT_EQ(SftpUploadProc(h, resumed.c_str(), read_source, &src, nullptr, 0, -1, 0, 0), SFTP_OK);
    EXPECT_TRUE(peers::read_file(this->local("resumed")) == head + data.substr(head.size())) << "the file was emptied";
  }
  {
    // A source that ends before its size fails instead of leaving a short
    // file that passed for a whole one.
    const std::string part = data.substr(0, 1000);
    Source src;
    src.data = &part;
    EXPECT_EQ(SftpUploadProc(h, this->remote("short").c_str(), read_source, &src, nullptr, 5000, 0, 0, -1), SFTP_EOF);
    EXPECT_EQ(src.finals, 1);
    EXPECT_NE(src.final_result, 0);
  }
}

// The same through local files: whole, then resumed from an offset, and
// the arguments the wrappers refuse before any request (a local folder as
// the source among them).
TYPED_TEST(SftpPeers, TransfersThroughLocalFilesWithResume) {
  SftpSession *h = this->h_;
  peers::TempDir mine;
  const std::string data = peers::random_bytes((3u << 20) + 333, 2);
  const uint64_t size = data.size();
  const uint64_t half = size / 2 + 7;
  const std::string source = mine.write_file("source", data);
  const std::string copy = mine.file("copy");
  const std::string path = this->remote("f");
  ASSERT_EQ(SftpUploadPacing(h, 0), SFTP_OK);

  EXPECT_EQ(SftpUploadFile(h, path.c_str(), source.c_str(), 0, 0, 0), SFTP_OK);
  EXPECT_TRUE(peers::read_file(this->local("f")) == data) << "the uploaded file differs";
  expect_progress(h, size);
  SftpAttrib attrs{};
  EXPECT_EQ(SftpDownloadFile(h, path.c_str(), copy.c_str(), &attrs, 0, 0), SFTP_OK);
  EXPECT_TRUE(peers::read_file(copy) == data) << "the downloaded file differs";
  EXPECT_EQ(attrs.size, size);
  expect_progress(h, size);

  ASSERT_EQ(::truncate(copy.c_str(), static_cast<off_t>(half)), 0);
  EXPECT_EQ(SftpDownloadFile(h, path.c_str(), copy.c_str(), nullptr, low(half), high(half)), SFTP_OK);
  EXPECT_TRUE(peers::read_file(copy) == data) << "the resumed download differs";
  expect_progress(h, size - half);

  ASSERT_EQ(::truncate(this->local("f").c_str(), static_cast<off_t>(half)), 0);
  EXPECT_EQ(SftpUploadFile(h, path.c_str(), source.c_str(), 0, low(half), high(half)), SFTP_OK);
  EXPECT_TRUE(peers::read_file(this->local("f")) == data) << "the resumed upload differs";
  expect_progress(h, size - half);

  const uint64_t beyond = size + 1;
  EXPECT_EQ(SftpUploadFile(h, path.c_str(), source.c_str(), 0, low(beyond), high(beyond)), SFTP_WRONG_PARAMETER);
  EXPECT_EQ(SftpUploadFile(h, path.c_str(), mine.file("missing").c_str(), 0, 0, 0), SFTP_NO_SUCH_FILE);
  // A folder is no source, and the remote file is left alone (checked below).
  EXPECT_EQ(SftpUploadFile(h, path.c_str(), mine.path().c_str(), 1, 0, 0), SFTP_NO_SUCH_FILE);
  EXPECT_EQ(SftpDownloadFile(h, path.c_str(), copy.c_str(), nullptr, low(beyond), high(beyond)),
            SFTP_WRONG_PARAMETER);
  EXPECT_EQ(SftpDownloadFile(h, path.c_str(), mine.file("missing").c_str(), nullptr, 10, 0), SFTP_CANT_OPEN_FILE);
  EXPECT_EQ(SftpDownloadFile(h, path.c_str(), mine.file("no-folder/copy").c_str(), nullptr, 0, 0),
            SFTP_CANT_CREATE_FILE);
  // A local file that takes no byte (a device always full) stops the
  // download with the write error; the session goes on.
  EXPECT_EQ(SftpDownloadFile(h, path.c_str(), "/dev/full", nullptr, 0, 0), SFTP_WRITE_ERROR);
  EXPECT_EQ(SftpIsConnected(h), 1);
  EXPECT_TRUE(peers::read_file(copy) == data);
  EXPECT_TRUE(peers::read_file(this->local("f")) == data);
}

// A resume whose remote file has since become shorter than the local part
// fails with 1 and leaves the local file as it was, whether it resumes at
// the local end or before it.
TYPED_TEST(SftpPeers, ResumeAgainstAShorterRemoteFileFailsAndKeepsTheLocalFile) {
  SftpSession *h = this->h_;
  peers::TempDir mine;
  const std::string part = peers::random_bytes(200000, 11);
  this->put("shrunk", part.substr(0, 100000));
  const std::string path = this->remote("shrunk");
  for (uint64_t offset : {uint64_t{200000}, uint64_t{150000}}) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    const std::string copy = mine.write_file("part", part);
    EXPECT_EQ(SftpDownloadFile(h, path.c_str(), copy.c_str(), nullptr, low(offset), high(offset)), SFTP_EOF);
    EXPECT_TRUE(peers::read_file(copy) == part) << "the local file changed";
    Sink sink;
    EXPECT_EQ(SftpDownloadProc(h, path.c_str(), write_sink, &sink, nullptr, 0, -1, low(offset), high(offset)),
              SFTP_EOF);
    EXPECT_TRUE(sink.data.empty());
    EXPECT_EQ(sink.finals, 1);
    EXPECT_EQ(sink.final_result, -1);
  }
  // At the remote end exactly there is nothing left to fetch.
  const std::string copy = mine.write_file("part", part.substr(0, 100000));
  EXPECT_EQ(SftpDownloadFile(h, path.c_str(), copy.c_str(), nullptr, 100000, 0), SFTP_OK);
  EXPECT_TRUE(peers::read_file(copy) == part.substr(0, 100000));
  EXPECT_EQ(SftpIsConnected(h), 1);
}

// Mode 1 gives the remote file the local permissions and times, mode 2 its
// owner and group too (the account's own: the server is not root); mode 0
// neither, so the file is created 0664.
TYPED_TEST(SftpPeers, UploadFileModesSetPermissionsTimesAndOwner) {
  SftpSession *h = this->h_;
  peers::TempDir mine;
  struct Row {
    int32_t mode;
    mode_t local_mode;
    uint32_t want_mode;
  };
  for (const Row &row : {Row{0, 0640, 0664}, Row{1, 0640, 0640}, Row{2, 0604, 0604}}) {
    SCOPED_TRACE("mode " + std::to_string(row.mode));
    const std::string name = "mode" + std::to_string(row.mode);
    const std::string source = mine.file(name);
    write_local(source, peers::random_bytes(5000, row.mode), row.local_mode, this->uid_, this->gid_);
    const timespec times[2] = {{1111111111 + row.mode, 0}, {1222222222 + row.mode, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    EXPECT_EQ(SftpUploadFile(h, this->remote(name).c_str(), source.c_str(), row.mode, 0, 0), SFTP_OK);
    SftpAttrib got{};
    ASSERT_EQ(SftpStat(h, this->remote(name).c_str(), &got), SFTP_OK);
    // Read after the Stat: reading sets the access time.
    EXPECT_EQ(peers::read_file(this->local(name)), peers::read_file(source));
    EXPECT_EQ(got.permissions & 07777, row.want_mode);
    if (row.mode != 0) {
      EXPECT_EQ(got.atime, static_cast<uint32_t>(times[0].tv_sec));
      EXPECT_EQ(got.mtime, static_cast<uint32_t>(times[1].tv_sec));
    }
    EXPECT_EQ(got.uid, this->uid_);
    EXPECT_EQ(got.gid, this->gid_);
  }
}

// A sparse 5 GiB file: its size, a download from 4.5 GiB whose offsets
// reach the callback with high half 1, an upload at 4.75 GiB into the kept
// file, and a range reaching past the end cut at the end.
TYPED_TEST(SftpPeers, OffsetsBeyondFourGiBOnASparseFile) {
  SftpSession *h = this->h_;
  const uint64_t size = 5 * kGiB;
  const uint64_t at = 4 * kGiB + kGiB / 2;
  const std::string known = peers::random_bytes(8192, 3);
  {
    this->put("sparse", "");
    int fd = ::open(this->local("sparse").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ASSERT_EQ(::pwrite(fd, known.data(), known.size(), static_cast<off_t>(at)), static_cast<ssize_t>(known.size()));
    ::close(fd);
  }
  const std::string path = this->remote("sparse");
  SftpAttrib attrs{};
  ASSERT_EQ(SftpStat(h, path.c_str(), &attrs), SFTP_OK);
  EXPECT_EQ(attrs.size, size);

  {
    Sink sink;
    EXPECT_EQ(SftpDownloadProc(h, path.c_str(), write_sink, &sink, nullptr, low(known.size()), high(known.size()),
                               low(at), high(at)),
              SFTP_OK);
    EXPECT_EQ(sink.first_offset, at);
    EXPECT_EQ(sink.min_high, 1u);
    EXPECT_EQ(sink.max_high, 1u);
    EXPECT_EQ(sink.out_of_order, 0);
    EXPECT_TRUE(sink.data == known) << "the bytes at 4.5 GiB differ (" << sink.data.size() << " bytes)";
    expect_progress(h, known.size());
  }
  {
    const uint64_t up_at = 4 * kGiB + 3 * kGiB / 4;
    const std::string more = peers::random_bytes(4096, 4);
    Source src;
    src.data = &more;
    src.base = up_at;
    ASSERT_EQ(SftpUploadPacing(h, 0), SFTP_OK);
    EXPECT_EQ(SftpUploadProc(h, path.c_str(), read_source, &src, nullptr, low(more.size()), high(more.size()),
                             low(up_at), high(up_at)),
              SFTP_OK);
    EXPECT_EQ(src.min_high, 1u);
    std::string back(more.size(), '\0');
    int fd = ::open(this->local("sparse").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pread(fd, back.data(), back.size(), static_cast<off_t>(up_at)), static_cast<ssize_t>(back.size()));
    ::close(fd);
    EXPECT_TRUE(back == more) << "the bytes written at 4.75 GiB differ";
    EXPECT_EQ(static_cast<uint64_t>(local_stat(this->local("sparse")).st_size), size) << "the file was not kept";
  }
  {
    const uint64_t near_end = size - 100;
    Sink sink;
    EXPECT_EQ(SftpDownloadProc(h, path.c_str(), write_sink, &sink, nullptr, 1000, 0, low(near_end), high(near_end)),
              SFTP_OK);
    EXPECT_EQ(sink.data, std::string(100, '\0'));
    expect_progress(h, 100);
  }
}

// Failed transfers: the server's refusal comes back, the callback gets its
// final call once with -1, and a download that cannot start leaves the
// local file as it was.
TYPED_TEST(SftpPeers, FailedTransfersKeepTheLocalFile) {
  SftpSession *h = this->h_;
  this->root_folders();
  struct Row {
    const char *what;
    bool upload;
    const char *name;
    int32_t want;
  };
  for (const Row &row : {Row{"download of a missing file", false, "missing", SFTP_NO_SUCH_FILE},
                         Row{"download of a file the account may not read", false, "ro/secret", SFTP_CANT_CREATE_FILE},
                         Row{"upload into root's folder", true, "ro/new", SFTP_CANT_CREATE_FILE}}) {
    SCOPED_TRACE(row.what);
    const std::string path = this->remote(row.name);
    Finals *finals;
    int32_t rc;
    Source src;
    Sink sink;
    const std::string data = "data";
    if (row.upload) {
      src.data = &data;
      rc = SftpUploadProc(h, path.c_str(), read_source, &src, nullptr, 4, 0, 0, -1);
      finals = &src;
    } else {
      rc = SftpDownloadProc(h, path.c_str(), write_sink, &sink, nullptr, 0, -1, 0, -1);
      finals = &sink;
    }
    EXPECT_EQ(rc, row.want);
    EXPECT_EQ(finals->finals, 1);
    EXPECT_EQ(finals->final_result, -1);
    EXPECT_EQ(sink.data, "");

    if (!row.upload) {
      peers::TempDir mine;
      const std::string keep = mine.write_file("keep", "precious, not to be lost");
      EXPECT_EQ(SftpDownloadFile(h, path.c_str(), keep.c_str(), nullptr, 0, 0), row.want);
      EXPECT_EQ(peers::read_file(keep), "precious, not to be lost");
    }
  }
  EXPECT_EQ(SftpIsConnected(h), 1);
}

// Break and Close from another thread while a download or upload runs:
// the export returns 10 once the worker has let go of the callback, whose
// final call came exactly once; after a Break the handle serves nothing
// but still makes the final calls.
TYPED_TEST(SftpPeers, BreakAndCloseDuringATransfer) {
  {
    this->put("big", "");
    ASSERT_EQ(::truncate(this->local("big").c_str(), static_cast<off_t>(3 * kGiB)), 0);
  }
  SftpClose(this->h_);
  this->h_ = nullptr;
  for (bool upload : {false, true}) {
    for (bool by_close : {false, true}) {
      SCOPED_TRACE(std::string(by_close ? "Close" : "Break") + " during " + (upload ? "an upload" : "a download"));
      SftpSession *h = this->log_in();
      ASSERT_EQ(SftpUploadPacing(h, 0), SFTP_OK);
      auto src = std::make_unique<Source>();
      src->endless = true;
      auto sink = std::make_unique<Sink>();
      sink->keep = false;
      Finals *finals = upload ? static_cast<Finals *>(src.get()) : sink.get();
      std::atomic<int32_t> rc{-100};
      std::thread runner([&] {
        rc = upload ? SftpUploadProc(h, this->remote("endless").c_str(), read_source, src.get(), nullptr, 0, -1, 0, -1)
                    : SftpDownloadProc(h, this->remote("big").c_str(), write_sink, sink.get(), nullptr, 0, -1, 0, -1);
      });
      // Progress is read from this thread while the worker moves data.
      EXPECT_TRUE(wait_until([&] { return SftpProgress(h, nullptr) > (1 << 20) || rc != -100; }, 30s));
      EXPECT_GT(finals->moved.load(), 0u);
      auto t0 = Clock::now();
      if (by_close) {
        SftpClose(h);
      } else {
        SftpBreak(h);
      }
      EXPECT_TRUE(wait_until([&] { return rc != -100; }, 20s)) << "the transfer went on";
      runner.join();
      EXPECT_LT(seconds_since(t0), 20.0);
      EXPECT_EQ(rc.load(), SFTP_USER_BREAK);
      EXPECT_EQ(finals->finals, 1);
      EXPECT_EQ(finals->final_result, -1);
      EXPECT_EQ(finals->after_final, 0);
      // A late call into a freed context shows under AddressSanitizer.
      src.reset();
      sink.reset();
      if (by_close) continue;

      EXPECT_EQ(SftpIsConnected(h), 0);
      expect_not_serving(h);
      EXPECT_EQ(SftpClose(h), 1);
    }
  }
}

// Connect on a connected handle gives 17 and the session goes on; a wrong
// password 20, a closed port 19, no user 16; a handle that never connected
// answers 6 and still makes the callbacks' final calls.
TYPED_TEST(SftpPeers, ConnectResults) {
  const peers::SshServer &server = this->server();
  const char *user = server.account().user.c_str();
  const char *password = server.account().password.c_str();
  SftpAttrib attrs{};
  EXPECT_EQ(SftpConnect(this->h_, "127.0.0.1", server.port(), user, password, kTimeoutMs), SFTP_ALREADY_OPEN);
  EXPECT_EQ(SftpStat(this->h_, ".", &attrs), SFTP_OK);

  struct Row {
    const char *what;
    uint16_t port;
    const char *user;
    const char *password;
    int32_t want;
  };
  const uint16_t closed = peers::free_loopback_port();
  for (const Row &row : {Row{"wrong password", server.port(), user, "wrong", SFTP_CANT_LOGIN},
                         Row{"closed port", closed, user, password, SFTP_CANT_CONNECT},
                         Row{"no user", server.port(), nullptr, password, SFTP_WRONG_PARAMETER}}) {
    SCOPED_TRACE(row.what);
    SftpSession *h = SftpCreate();
    EXPECT_EQ(SftpConnect(h, "127.0.0.1", row.port, row.user, row.password, kTimeoutMs), row.want);
    EXPECT_EQ(SftpIsConnected(h), 0);
    EXPECT_EQ(SftpClose(h), 1);
  }
  EXPECT_EQ(SftpConnect(nullptr, "127.0.0.1", server.port(), user, password, kTimeoutMs), SFTP_WRONG_PARAMETER);

  SftpSession *idle = SftpCreate();
  expect_not_serving(idle);
  int64_t total = 5;
  EXPECT_EQ(SftpProgress(nullptr, &total), 0);
  EXPECT_EQ(total, 0);
  EXPECT_EQ(SftpProgressSet(nullptr, 1, 0, 1, 0), SFTP_WRONG_PARAMETER);
  EXPECT_EQ(SftpProgressSet(idle, 7, 0, 9, 0), SFTP_OK);
  EXPECT_EQ(SftpProgress(idle, &total), 7);
  EXPECT_EQ(total, 9);
  EXPECT_EQ(SftpClose(idle), 1);
  EXPECT_EQ(SftpClose(nullptr), 0);
}

// The fingerprint is the server's RSA key as OpenSSH prints it; a pinned
// key that matches logs in, one that does not fails Connect with 4 before
// any password is sent.
TYPED_TEST(SftpPeers, HostKeyFingerprintAndPinning) {
  const peers::SshServer &server = this->server();
  const peers::HostKey *key = server.host_key("ssh-rsa");
  ASSERT_NE(key, nullptr);
  const char *user = server.account().user.c_str();
  const char *password = server.account().password.c_str();
  char fp[128];
  EXPECT_EQ(SftpHostKeyFingerprint(this->h_, fp, sizeof fp), static_cast<int32_t>(key->fingerprint.size()));
  EXPECT_EQ(std::string(fp), key->fingerprint);
  char small[8];
  EXPECT_EQ(SftpHostKeyFingerprint(this->h_, small, sizeof small), 7);
  EXPECT_STREQ(small, "SHA256:");
  EXPECT_EQ(SftpExpectHostKey(this->h_, key->fingerprint.c_str()), SFTP_ALREADY_OPEN);

  SftpSession *h = SftpCreate();
  EXPECT_EQ(SftpHostKeyFingerprint(h, fp, sizeof fp), -SFTP_NO_CONNECTION) << "no key exchange yet";
  EXPECT_EQ(SftpExpectHostKey(h, key->fingerprint.c_str()), SFTP_OK);
  EXPECT_EQ(SftpConnect(h, "127.0.0.1", server.port(), user, password, kTimeoutMs), SFTP_OK);
  SftpAttrib attrs{};
  EXPECT_EQ(SftpStat(h, ".", &attrs), SFTP_OK);
  SftpClose(h);

  const int passwords_before = server.auth_requests("password");
  h = SftpCreate();
  std::string other = key->fingerprint;
  other[10] = other[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(SftpExpectHostKey(h, other.c_str()), SFTP_OK);
  EXPECT_EQ(SftpConnect(h, "127.0.0.1", server.port(), user, password, kTimeoutMs), SFTP_HOST_KEY_REFUSED);
  EXPECT_EQ(SftpIsConnected(h), 0);
  SftpClose(h);
  EXPECT_EQ(server.auth_requests("password"), passwords_before) << "a password went to the wrong host";

  h = SftpCreate();
  for (const char *bad : {"", "SHA256:", "MD5:00:11", "SHA256:abc"}) EXPECT_EQ(SftpExpectHostKey(h, bad), SFTP_WRONG_PARAMETER) << bad;
  EXPECT_EQ(SftpExpectHostKey(h, nullptr), SFTP_WRONG_PARAMETER);
  EXPECT_EQ(SftpExpectHostKey(nullptr, key->fingerprint.c_str()), SFTP_WRONG_PARAMETER);
  EXPECT_EQ(SftpHostKeyFingerprint(nullptr, fp, sizeof fp), -SFTP_WRONG_PARAMETER);
  SftpClose(h);
}

// The server's channel numbers are whole 32-bit words: above 2^31 a
// download goes on past the first window, which only returns when our
// window adjustments name the server's channel, and so does an upload.
TEST(SftpChannelNumbers, TransfersAbove2To31) {
  for (uint32_t channel : {0x80000005u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(channel);
    peers::AsyncsshOptions o;
    o.kex_algs = {"diffie-hellman-group14-sha256"};
    o.first_channel = channel;
    peers::AsyncsshServer server(o);
    ASSERT_TRUE(server.ok());
    SftpSession *h = log_in_to(server);
    ASSERT_EQ(SftpIsConnected(h), 1);
    SftpUploadPacing(h, 0);
    const std::string data = peers::random_bytes(5 << 20, channel);
    const std::string home = server.home();
    write_local(home + "/src", data, 0644, ::geteuid(), ::getegid());
    EXPECT_EQ(SftpDownloadFile(h, "src", (home + "/down").c_str(), nullptr, 0, 0), SFTP_OK);
    EXPECT_EQ(SftpUploadFile(h, "up", (home + "/src").c_str(), 0, 0, 0), SFTP_OK);
    EXPECT_TRUE(peers::read_file(home + "/down") == data) << "the download differs";
    EXPECT_TRUE(peers::read_file(home + "/up") == data) << "the upload differs";
    SftpClose(h);
  }
}

// A server that renews its keys every MiB in both directions: transfers go
// on through the exchanges, requests waiting for window included.
TEST(SftpRekeying, TransfersSurviveFrequentKeyExchanges) {
  peers::SshdOptions o;
  o.options = {"KexAlgorithms=diffie-hellman-group14-sha256", "RekeyLimit=1M"};
  peers::Sshd server(o);
  ASSERT_TRUE(server.ok());
  SftpSession *h = log_in_to(server);
  ASSERT_EQ(SftpIsConnected(h), 1);
  SftpUploadPacing(h, 0);
  const std::string data = peers::random_bytes(12 << 20, 7);
  const std::string home = server.home();
  struct stat st = local_stat(home);
  write_local(home + "/src", data, 0644, st.st_uid, st.st_gid);
  EXPECT_EQ(SftpUploadFile(h, "up", (home + "/src").c_str(), 0, 0, 0), SFTP_OK);
  EXPECT_EQ(SftpDownloadFile(h, "up", (home + "/down").c_str(), nullptr, 0, 0), SFTP_OK);
  EXPECT_TRUE(peers::read_file(home + "/up") == data) << "the upload differs";
  EXPECT_TRUE(peers::read_file(home + "/down") == data) << "the download differs";
  SftpClose(h);
}

}  // namespace
