// Several threads on one Sftp handle against OpenSSH's sshd (stock
// configuration): a mix of transfers, stats, folders and listings whose
// results must all be right, a callback that calls into its own handle,
// and a Break while many operations run, which must answer every one of
// them at once.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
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
using sftp_test::read_source;
using sftp_test::Sink;
using sftp_test::Source;
using sftp_test::write_sink;

constexpr int32_t kTimeoutMs = 20000;
constexpr int kThreads = 8;

// join appends |b| to |a|: gcc 12 at -O3 takes a one-character literal
// plus a string for an overlapping copy (-Wrestrict).
std::string join(std::string a, const std::string &b) {
  a += b;
  return a;
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(gen());
  return s;
}

struct Names {
  std::set<std::string> names;
  int ends = 0;
  SftpSession *handle = nullptr;  // when set, the callback calls SftpStat on it
  int32_t nested = -1;
};

int32_t BRISKLINK_CALL on_name(void *context, const SftpDirEntry *entry) {
  auto &n = *static_cast<Names *>(context);
  if (entry == nullptr) {
    ++n.ends;
    return 0;
  }
  if (n.handle != nullptr && n.nested == -1) {
    SftpAttrib a{};
    n.nested = SftpStat(n.handle, ".", &a);
  }
  std::string name = entry->filename;
  if (name != "." && name != "..") n.names.insert(name);
  return 0;
}

class SftpConcurrent : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (server_ == nullptr) {
      peers::SshdOptions o;
      o.config = peers::SshdConfig::kStock;
      o.options = {"KexAlgorithms=diffie-hellman-group14-sha256"};
      server_ = std::make_unique<peers::Sshd>(o);
    }
    ASSERT_TRUE(server_->ok()) << "no sshd";
    struct stat home {};
    ASSERT_EQ(::stat(server_->home().c_str(), &home), 0);
    uid_ = home.st_uid;
    gid_ = home.st_gid;
    work_ = std::string("c-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    mkdir_local(work_);
    h_ = SftpCreate();
    ASSERT_NE(h_, nullptr);
    ASSERT_EQ(SftpConnect(h_, "127.0.0.1", server_->port(), server_->account().user.c_str(),
                          server_->account().password.c_str(), kTimeoutMs),
              SFTP_OK);
    ASSERT_EQ(SftpUploadPacing(h_, 0), SFTP_OK);
  }
  void TearDown() override {
    if (h_ != nullptr) SftpClose(h_);
  }

  std::string remote(const std::string &name) const { return work_ + "/" + name; }
  std::string local(const std::string &name) const { return server_->home() + "/" + remote(name); }
  void mkdir_local(const std::string &rel) const {
    const std::string path = server_->home() + "/" + rel;
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), uid_, gid_), 0);
  }
  void put(const std::string &name, const std::string &bytes) const {
    std::ofstream(local(name), std::ios::binary) << bytes;
    ASSERT_EQ(::chown(local(name).c_str(), uid_, gid_), 0);
  }

  static inline std::unique_ptr<peers::SshServer> server_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string work_;
  SftpSession *h_ = nullptr;
};

// Eight threads, each with files of its own, in three rounds: downloads
// and uploads compared byte for byte, a stat of each file, a folder made,
// listed with the files put into it and removed, the canonical path of its
// own folder, and a listing of a shared folder of 300 names.
TEST_F(SftpConcurrent, EightThreadsShareOneHandle) {
  const size_t sizes[] = {0, 1, 4096, 70000, 300001};
  std::vector<std::vector<std::string>> contents(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (size_t i = 0; i < std::size(sizes); ++i) {
      contents[t].push_back(random_bytes(sizes[i], static_cast<uint32_t>(t * 100 + i)));
      put("down-" + std::to_string(t) + "-" + std::to_string(i), contents[t][i]);
    }
  }
  mkdir_local(remote("shared"));
  std::set<std::string> shared;
  for (int i = 0; i < 300; ++i) {
    shared.insert(join("n", std::to_string(i)));
    put(join("shared/n", std::to_string(i)), "");
  }

  std::vector<std::vector<std::string>> failures(kThreads);
  auto worker = [&](int t) {
    auto fail = [&](const std::string &what) { failures[t].push_back(what); };
    const std::string me = std::to_string(t);
    for (int round = 0; round < 3; ++round) {
      const std::string tag = me + "-r" + std::to_string(round);
      for (size_t i = 0; i < std::size(sizes); ++i) {
        const std::string name = "down-" + me + "-" + std::to_string(i);
        Sink sink;
        SftpAttrib attrs{};
        int32_t rc = SftpDownloadProc(h_, remote(name).c_str(), write_sink, &sink, &attrs, 0, -1, 0, -1);
        if (rc != SFTP_OK || sink.data != contents[t][i] || sink.out_of_order != 0 || sink.finals != 1 ||
            sink.final_result != 0 || attrs.size != sizes[i])
          fail("download " + name + " rc " + std::to_string(rc));
        SftpAttrib st{};
        rc = SftpStat(h_, remote(name).c_str(), &st);
        if (rc != SFTP_OK || st.size != sizes[i]) fail("stat " + name);

        const std::string up = "up-" + tag + "-" + std::to_string(i);
        Source src;
        src.data = &contents[t][(i + 1) % std::size(sizes)];
        rc = SftpUploadProc(h_, remote(up).c_str(), read_source, &src, nullptr,
                            static_cast<uint32_t>(src.data->size()), 0, 0, -1);
        if (rc != SFTP_OK || src.finals != 1 || src.final_result != 0) fail("upload " + up);
      }
      const std::string dir = "dir-" + tag;
      if (SftpMkdir(h_, remote(dir).c_str(), nullptr) != SFTP_OK) fail("mkdir " + dir);
      std::set<std::string> want;
      for (int k = 0; k < 3; ++k) {
        const std::string file = dir + "/f" + std::to_string(k);
        Source src;
        src.data = &contents[t][2];
        if (SftpUploadProc(h_, remote(file).c_str(), read_source, &src, nullptr, 4096, 0, 0, -1) != SFTP_OK)
          fail("upload " + file);
        want.insert(join("f", std::to_string(k)));
      }
      Names names;
      if (SftpReadDir(h_, remote(dir).c_str(), on_name, &names) != SFTP_OK || names.names != want ||
          names.ends != 1)
        fail("listing " + dir);
      for (int k = 0; k < 3; ++k) {
        if (SftpRemove(h_, remote(dir + "/f" + std::to_string(k)).c_str()) != SFTP_OK) fail("remove in " + dir);
      }
      if (SftpRmdir(h_, remote(dir).c_str()) != SFTP_OK) fail("rmdir " + dir);
      SftpAttrib gone{};
      if (SftpStat(h_, remote(dir).c_str(), &gone) != SFTP_NO_SUCH_FILE) fail("stat of removed " + dir);

      char path[300];
      const std::string mine = "down-" + me + "-0";
      const std::string tail = join("/", remote(mine));
      if (SftpRealPath(h_, remote(mine).c_str(), path, sizeof path) != SFTP_OK || std::strlen(path) < tail.size() ||
          std::string(path).substr(std::strlen(path) - tail.size()) != tail)
        fail(std::string("realpath ") + path);
      Names listed;
      if (SftpReadDir(h_, remote("shared").c_str(), on_name, &listed) != SFTP_OK || listed.names != shared)
        fail("shared listing");
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (std::thread &th : threads) th.join();

  for (int t = 0; t < kThreads; ++t) {
    for (const std::string &f : failures[t]) ADD_FAILURE() << "thread " << t << ": " << f;
  }
  // What the uploads left on the server, byte for byte.
  for (int t = 0; t < kThreads; ++t) {
    for (int round = 0; round < 3; ++round) {
      for (size_t i = 0; i < std::size(sizes); ++i) {
        const std::string up = "up-" + std::to_string(t) + "-r" + std::to_string(round) + "-" + std::to_string(i);
        EXPECT_TRUE(peers::read_file(local(up)) == contents[t][(i + 1) % std::size(sizes)]) << up;
      }
    }
  }
  EXPECT_EQ(SftpIsConnected(h_), 1);
}

// A callback that calls into its own handle gets 16 at once instead of
// waiting for the worker it runs on; the listing goes on.
TEST_F(SftpConcurrent, CallbackCallingItsOwnHandleGets16) {
  put("a", "x");
  Names names;
  names.handle = h_;
  EXPECT_EQ(SftpReadDir(h_, work_.c_str(), on_name, &names), SFTP_OK);
  EXPECT_EQ(names.nested, SFTP_WRONG_PARAMETER);
  EXPECT_EQ(names.names, std::set<std::string>{"a"});
  SftpAttrib a{};
  EXPECT_EQ(SftpStat(h_, remote("a").c_str(), &a), SFTP_OK);
}

// A Break while twenty endless transfers and two threads of stats run
// (more calls than may run at once, so some wait their turn) answers every
// call promptly with 10, each transfer's final call made once.
TEST_F(SftpConcurrent, BreakAnswersEveryOperation) {
  put("big", "");
  ASSERT_EQ(::truncate(local("big").c_str(), static_cast<off_t>(1) << 32), 0);
  constexpr int kTransfers = 20;
  std::vector<std::unique_ptr<Sink>> sinks;
  std::vector<std::unique_ptr<Source>> sources;
  std::vector<std::atomic<int32_t>> rcs(kTransfers + 2);
  for (auto &rc : rcs) rc = -100;
  std::vector<std::thread> threads;
  std::atomic<int> stats{0};
  for (int i = kTransfers; i < kTransfers + 2; ++i) {
    threads.emplace_back([&, i] {
      SftpAttrib a{};
      int32_t rc = SFTP_OK;
      while ((rc = SftpStat(h_, remote("big").c_str(), &a)) == SFTP_OK) ++stats;
      rcs[i] = rc;
    });
  }
  EXPECT_TRUE(wait_until([&] { return stats > 10; }, 30s));
  for (int i = 0; i < kTransfers; ++i) {
    if (i % 3 == 2) {
      sources.push_back(std::make_unique<Source>());
      sources.back()->endless = true;
      Source *src = sources.back().get();
      threads.emplace_back([&, src, i] {
        rcs[i] = SftpUploadProc(h_, remote("endless-" + std::to_string(i)).c_str(), read_source, src, nullptr, 0,
                                -1, 0, -1);
      });
    } else {
      sinks.push_back(std::make_unique<Sink>());
      Sink *sink = sinks.back().get();
      sink->keep = false;
      threads.emplace_back([&, sink, i] {
        rcs[i] = SftpDownloadProc(h_, remote("big").c_str(), write_sink, sink, nullptr, 0, -1, 0, -1);
      });
    }
  }
  // More transfers than may run at once, none of which ends: the last
  // ones (and the stats behind them) wait their turn until the Break.
  // Which calls run first is up to the threads' start: wait for some
  // download and some upload to move (with 16 running, at least two of
  // them are uploads).
  const auto moving = [](const auto &ends) {
    return std::any_of(ends.begin(), ends.end(), [](const auto &e) { return e->moved > (1 << 20); });
  };
  EXPECT_TRUE(wait_until([&] { return moving(sinks) && moving(sources); }, 30s));
  const auto t0 = Clock::now();
  SftpBreak(h_);
  EXPECT_TRUE(wait_until(
      [&] {
        for (auto &rc : rcs) {
          if (rc == -100) return false;
        }
        return true;
      },
      20s))
      << "a call went on after the Break";
  for (std::thread &th : threads) th.join();
  EXPECT_LT(seconds_since(t0), 10.0);
  for (int i = 0; i < kTransfers; ++i) EXPECT_EQ(rcs[i].load(), SFTP_USER_BREAK) << "transfer " << i;
  for (int i = kTransfers; i < kTransfers + 2; ++i) {
    EXPECT_TRUE(rcs[i] == SFTP_USER_BREAK || rcs[i] == SFTP_NO_CONNECTION) << rcs[i];
  }
  for (auto &s : sinks) {
    EXPECT_EQ(s->finals, 1);
    EXPECT_EQ(s->final_result, -1);
  }
  for (auto &s : sources) {
    EXPECT_EQ(s->finals, 1);
    EXPECT_EQ(s->final_result, -1);
  }
  EXPECT_EQ(SftpIsConnected(h_), 0);
}

}  // namespace
