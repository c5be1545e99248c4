// End-to-end tests of the Sftp family through the exports against a
// scripted SFTP server (asyncssh carrying a subsystem that answers byte by
// byte), for what real servers will not do: short DATA replies, a small
// maximum packet, foreign reply ids, over-long messages, silence, a refused
// subsystem, old protocol versions, status codes beyond the table, replies
// packed together or cut into pieces, long handles, a refused WRITE, a
// server that stops answering mid-transfer and a Break before the subsystem
// has opened.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "brisklink.h"
#include "sftp_scripted.h"
#include "stream_support.h"

namespace {

using namespace std::chrono_literals;
using peers::SftpRequest;
using peers::SftpScriptedOptions;
using peers::SftpScriptedServer;
using stream_test::Clock;
using stream_test::seconds_since;
using stream_test::wait_until;

constexpr int32_t kTimeoutMs = 20000;

// Message types as the server logs them.
constexpr uint32_t kRead = 5, kWrite = 6, kLstat = 7, kStat = 17, kSymlink = 20;

uint32_t low(uint64_t v) { return static_cast<uint32_t>(v); }
int32_t high(uint64_t v) { return static_cast<int32_t>(v >> 32); }

SftpScriptedOptions scenario(std::string name) {
  SftpScriptedOptions o;
  o.scenario = std::move(name);
  return o;
}

// Session is a handle logged in to |server|, closed at the end. Uploads
// run without pacing, which these tests do not look at.
class Session {
 public:
  explicit Session(const SftpScriptedServer &server, int32_t timeout_ms = kTimeoutMs) : h_(SftpCreate()) {
    EXPECT_NE(h_, nullptr);
    rc_ = SftpConnect(h_, "127.0.0.1", server.port(), server.account().user.c_str(),
                      server.account().password.c_str(), timeout_ms);
    EXPECT_EQ(SftpUploadPacing(h_, 0), 0);
  }
  ~Session() { EXPECT_EQ(SftpClose(h_), 1); }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  SftpSession *get() const { return h_; }
  int32_t connect_result() const { return rc_; }

 private:
  SftpSession *h_;
  int32_t rc_ = -1;
};

// ---- transfers through callbacks ----

// Both callbacks count their final call (length 0 or -1) and keep what it
// said; a transfer must make it exactly once.
struct FinalCall {
  int count = 0;
  int32_t status = 1;
  void take(int32_t length) {
    ++count;
    status = length;
  }
};

struct Sink {
  std::string data;
  bool in_order = true;  // every call continued where the previous ended
  FinalCall final;
};

int32_t BRISKLINK_CALL sink_write(void *context, const void *data, int32_t length, uint32_t offset_low,
                                  uint32_t offset_high) {
  auto *sink = static_cast<Sink *>(context);
  if (length <= 0) {
    sink->final.take(length);
    return 0;
  }
  uint64_t offset = (uint64_t{offset_high} << 32) | offset_low;
  sink->in_order = sink->in_order && offset == sink->data.size();
  sink->data.append(static_cast<const char *>(data), static_cast<size_t>(length));
  return length;
}

struct Source {
  std::string data;
  FinalCall final;
};

int32_t BRISKLINK_CALL source_read(void *context, void *buffer, int32_t length, uint32_t offset_low,
                                   uint32_t offset_high) {
  auto *source = static_cast<Source *>(context);
  if (length <= 0) {
    source->final.take(length);
    return 0;
  }
  uint64_t offset = (uint64_t{offset_high} << 32) | offset_low;
  if (offset >= source->data.size()) return 0;
  size_t n = std::min(static_cast<size_t>(length), source->data.size() - static_cast<size_t>(offset));
  std::memcpy(buffer, source->data.data() + offset, n);
  return static_cast<int32_t>(n);
}

struct Downloaded {
  int32_t rc;
  Sink sink;
};

// download reads the whole of |path|.
Downloaded download(const Session &s, const char *path) {
  Downloaded d;
  SftpAttrib attrs{};
  d.rc = SftpDownloadProc(s.get(), path, sink_write, &d.sink, &attrs, 0, -1, 0, 0);
  EXPECT_EQ(d.sink.final.count, 1) << path;
  EXPECT_EQ(d.sink.final.status, d.rc == SFTP_OK ? 0 : -1) << path;
  return d;
}

// upload writes |data| as |path|, its size given.
int32_t upload(const Session &s, const char *path, const std::string &data) {
  Source source{data, {}};
  int32_t rc = SftpUploadProc(s.get(), path, source_read, &source, nullptr, low(data.size()), high(data.size()), 0, 0);
  EXPECT_EQ(source.final.count, 1) << path;
  EXPECT_EQ(source.final.status, rc == SFTP_OK ? 0 : -1) << path;
  return rc;
}

std::vector<SftpRequest> of_type(const std::vector<SftpRequest> &all, uint32_t type) {
  std::vector<SftpRequest> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out), [&](const SftpRequest &r) { return r.type == type; });
  return out;
}

// ---- short DATA replies ----

struct ShortCase {
  const char *name;
  const char *cuts;  // the offsets at which the server cuts a READ's data
  std::vector<int64_t> offsets;
};

class ShortData : public ::testing::TestWithParam<ShortCase> {};

TEST_P(ShortData, DownloadGoesOnFromTheByteAfterTheShortData) {
  const ShortCase &c = GetParam();
  SftpScriptedServer server(scenario(std::string("short:") + c.cuts));
  ASSERT_TRUE(server.ok());
  const size_t kSize = 300000;
  std::string file = peers::random_bytes(kSize, 1);
  std::ofstream(server.home() + "/file.bin", std::ios::binary) << file;
  Session s(server);
  ASSERT_EQ(s.connect_result(), SFTP_OK);

  Downloaded d = download(s, "file.bin");
  EXPECT_EQ(d.rc, SFTP_OK);
  EXPECT_TRUE(d.sink.in_order);
  EXPECT_TRUE(d.sink.data == file) << "got " << d.sink.data.size() << " of " << kSize << " bytes";
  int64_t total = -1;
  EXPECT_EQ(SftpProgress(s.get(), &total), static_cast<int64_t>(kSize));
  EXPECT_EQ(total, static_cast<int64_t>(kSize));

  std::vector<SftpRequest> reads = of_type(server.requests(), kRead);
  size_t short_replies = std::count_if(reads.begin(), reads.end(), [](const SftpRequest &r) { return r.field("cut") >= 0; });
  // A READ already in flight over a cut is cut again after its reissue.
  EXPECT_GE(short_replies, c.offsets.size()) << server.log_text();
  for (int64_t offset : c.offsets)
    EXPECT_TRUE(std::any_of(reads.begin(), reads.end(), [&](const SftpRequest &r) { return r.field("offset") == offset; }))
        << "no READ from offset " << offset << "\n" << server.log_text();
  EXPECT_EQ(SftpIsConnected(s.get()), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Scripted, ShortData,
    ::testing::Values(ShortCase{"OneByteAtTheStart", "1", {1}},
                      ShortCase{"OneByteShortOfTheFirstBlock", "32767", {32767}},
                      ShortCase{"SeveralInTheMiddleAndTwoInARow", "40000,100001,100002", {40000, 100001, 100002}},
                      ShortCase{"OneByteBeforeTheEnd", "299999", {299999}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- a server maximum packet below 32 KiB ----

class ServerMaxPacket : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ServerMaxPacket, UploadKeepsEveryChannelDataMessageWithinIt) {
  SftpScriptedOptions o;
  o.max_packet = GetParam();
  SftpScriptedServer server(o);
  ASSERT_TRUE(server.ok());
  std::string file = peers::random_bytes((size_t{1} << 20) + 777, 2);
  Session s(server);
  ASSERT_EQ(s.connect_result(), SFTP_OK);

  EXPECT_EQ(upload(s, "up.bin", file), SFTP_OK);
  EXPECT_TRUE(server.home_file("up.bin") == file);

  std::vector<uint32_t> sizes = server.channel_data();
  ASSERT_FALSE(sizes.empty());
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), GetParam());
  std::vector<SftpRequest> writes = of_type(server.requests(), kWrite);
  ASSERT_FALSE(writes.empty());
  int64_t written = 0;
  for (const SftpRequest &w : writes) {
    EXPECT_EQ(w.field("offset"), written) << "WRITEs out of order or overlapping";
    written += w.field("length", 0);
  }
  EXPECT_EQ(written, static_cast<int64_t>(file.size()));
  EXPECT_EQ(SftpIsConnected(s.get()), 1);
}

INSTANTIATE_TEST_SUITE_P(Scripted, ServerMaxPacket, ::testing::Values(16384u, 20000u));

// ---- foreign reply ids ----

struct ForeignCase {
  const char *name;
  int32_t id_offset;  // the foreign STATUS 3 comes under the request's id plus this
  int32_t result;
};

class ForeignReplyId : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(ForeignReplyId, IsSkippedWhenJustBehindAndTakenOtherwise) {
  const ForeignCase &c = GetParam();
  SftpScriptedServer server(scenario("foreign:" + std::to_string(c.id_offset)));
  ASSERT_TRUE(server.ok());
  std::ofstream(server.home() + "/victim") << "x";
  std::ofstream(server.home() + "/other") << "12345";
  Session s(server);
  ASSERT_EQ(s.connect_result(), SFTP_OK);

  EXPECT_EQ(SftpRemove(s.get(), "victim"), c.result) << server.log_text();
  // The reply left behind is at most 32 behind the next request: the
  // session is back in step.
  SftpAttrib a{};
  EXPECT_EQ(SftpStat(s.get(), "other", &a), SFTP_OK) << server.log_text();
  EXPECT_EQ(a.size, 5u);
  EXPECT_EQ(SftpIsConnected(s.get()), 1);
}

INSTANTIATE_TEST_SUITE_P(Scripted, ForeignReplyId,
                         ::testing::Values(ForeignCase{"ThreeBehindIsSkipped", -3, SFTP_OK},
                                           ForeignCase{"FortyBehindIsTheAnswer", -40, SFTP_PERMISSION_DENIED},
                                           ForeignCase{"OneAheadIsTheAnswer", 1, SFTP_PERMISSION_DENIED}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the largest message ----

struct LengthCase {
  const char *name;
  uint32_t length_word;
  bool stops;
};

class MessageLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(MessageLength, AboveTheLimitStopsTheSession) {
  const LengthCase &c = GetParam();
  SftpScriptedServer server(scenario("oversize:" + std::to_string(c.length_word)));
  ASSERT_TRUE(server.ok());
  std::ofstream(server.home() + "/other") << "12345";
  Session s(server);
  ASSERT_EQ(s.connect_result(), SFTP_OK);

  char path[300];
  std::memset(path, 'z', sizeof path);
  int32_t rc = SftpRealPath(s.get(), "anything", path, sizeof path);
  EXPECT_EQ(path[0], '\0');
  SftpAttrib a{};
  if (c.stops) {
    EXPECT_TRUE(rc == SFTP_BAD_MESSAGE || rc == SFTP_CONNECTION_LOST) << rc;
    EXPECT_TRUE(wait_until([&] { return SftpIsConnected(s.get()) == 0; }, 10s));
    EXPECT_EQ(SftpStat(s.get(), "other", &a), SFTP_NO_CONNECTION);
  } else {
    // A message of the largest size is read whole; only its name does
    // not fit.
    EXPECT_EQ(rc, SFTP_WRONG_BUFFER_SIZE);
    EXPECT_EQ(SftpIsConnected(s.get()), 1);
    EXPECT_EQ(SftpStat(s.get(), "other", &a), SFTP_OK);
    EXPECT_EQ(a.size, 5u);
  }
}

INSTANTIATE_TEST_SUITE_P(Scripted, MessageLength,
                         ::testing::Values(LengthCase{"OneAboveTheLimit", 256 * 1024 + 1, true},
                                           LengthCase{"LargestLengthWord", 0xFFFFFFFFu, true},
                                           LengthCase{"AtTheLimit", 256 * 1024, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- silence and refusal ----

TEST(SilentServer, OperationTimesOutAfterTheOperationTimeOutAndBreaksTheSession) {
  SftpScriptedServer server(scenario("silent"));
  ASSERT_TRUE(server.ok());
  Session s(server, 5000);  // the operation time-out is then 5 s
  ASSERT_EQ(s.connect_result(), SFTP_OK);

  SftpAttrib a{};
  Clock::time_point t0 = Clock::now();
  EXPECT_EQ(SftpStat(s.get(), "anything", &a), SFTP_TIMEOUT);
  double waited = seconds_since(t0);
  EXPECT_GE(waited, 4.5);
  EXPECT_LE(waited, 60.0);
  EXPECT_EQ(SftpIsConnected(s.get()), 0);
  EXPECT_EQ(SftpStat(s.get(), "anything", &a), SFTP_NO_CONNECTION);
  EXPECT_EQ(of_type(server.requests(), kLstat).size(), 1u) << server.log_text();
}

TEST(RefusedSubsystem, LoginSucceedsThenTheHandleIsNotConnected) {
  SftpScriptedServer server(scenario("refuse"));
  ASSERT_TRUE(server.ok());
  Session s(server);
  ASSERT_EQ(s.connect_result(), SFTP_OK);

  EXPECT_TRUE(wait_until([&] { return SftpIsConnected(s.get()) == 0; }, 10s));
  SftpAttrib a{};
  EXPECT_EQ(SftpStat(s.get(), "anything", &a), SFTP_NO_CONNECTION);
  EXPECT_EQ(server.subsystem(), "refused");
  EXPECT_EQ(server.init_version(), -1) << "INIT sent on a refused channel";
}

// ---- protocol versions ----

struct SymlinkCase {
  uint32_t version;
  int32_t result;
  bool sent;
};

class SymlinkByVersion : public ::testing::TestWithParam<SymlinkCase> {};

TEST_P(SymlinkByVersion, NeedsVersionThree) {
  const SymlinkCase &c = GetParam();
  SftpScriptedOptions o;
  o.version = c.version;
  SftpScriptedServer server(o);
  ASSERT_TRUE(server.ok());
  Session s(server);
  ASSERT_EQ(s.connect_result(), SFTP_OK);

  EXPECT_EQ(SftpSymLink(s.get(), "target", "link"), c.result);
  // A request after it shows that it had its turn on the wire.
  SftpAttrib a{};
  SftpStat(s.get(), "link", &a);
  EXPECT_EQ(of_type(server.requests(), kSymlink).size(), c.sent ? 1u : 0u) << server.log_text();
  EXPECT_EQ(server.init_version(), 3);
}

INSTANTIATE_TEST_SUITE_P(Scripted, SymlinkByVersion,
                         ::testing::Values(SymlinkCase{2, SFTP_OP_UNSUPPORTED, false}, SymlinkCase{3, SFTP_OK, true}),
                         [](const auto &info) { return "Version" + std::to_string(info.param.version); });

TEST(VersionZero, StatSendsLstatAndReadsStayWithin20480Bytes) {
  SftpScriptedOptions o;
  o.version = 0;
  SftpScriptedServer server(o);
  ASSERT_TRUE(server.ok());
  std::string file = peers::random_bytes(100000, 3);
  std::ofstream(server.home() + "/file.bin", std::ios::binary) << file;
  Session s(server);
  ASSERT_EQ(s.connect_result(), SFTP_OK);

  SftpAttrib a{};
  EXPECT_EQ(SftpStat(s.get(), "file.bin", &a), SFTP_OK);
  EXPECT_EQ(a.size, file.size());
  Downloaded d = download(s, "file.bin");
  EXPECT_EQ(d.rc, SFTP_OK);
  EXPECT_TRUE(d.sink.data == file);

  std::vector<SftpRequest> all = server.requests();
  EXPECT_FALSE(of_type(all, kLstat).empty());
  EXPECT_TRUE(of_type(all, kStat).empty()) << "STAT sent to a version-0 server";
  std::vector<SftpRequest> reads = of_type(all, kRead);
  ASSERT_FALSE(reads.empty());
  for (const SftpRequest &r : reads) EXPECT_LE(r.field("length"), 20480) << "READ at " << r.field("offset");
}

// ---- status codes beyond the table ----

struct StatusCase {
  uint32_t server_status;
  int32_t result;
};

class ServerStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ServerStatus, AboveEightBecomesFailure) {
  const StatusCase &c = GetParam();
  SftpScriptedServer server(scenario("status:" + std::to_string(c.server_status)));
  ASSERT_TRUE(server.ok());
  Session s(server);
  ASSERT_EQ(s.connect_result(), SFTP_OK);
  EXPECT_EQ(SftpRemove(s.get(), "anything"), c.result);
  EXPECT_EQ(SftpIsConnected(s.get()), 1);
}

INSTANTIATE_TEST_SUITE_P(Scripted, ServerStatus,
                         ::testing::Values(StatusCase{8, SFTP_OP_UNSUPPORTED}, StatusCase{9, SFTP_FAILURE},
                                           StatusCase{31, SFTP_FAILURE}, StatusCase{0xFFFFFFFFu, SFTP_FAILURE}),
                         [](const auto &info) { return "Status" + std::to_string(info.param.server_status); });

// ---- how replies are cut into channel data ----

class ReplyFraming : public ::testing::TestWithParam<const char *> {};

TEST_P(ReplyFraming, OperationsAndTransfersWork) {
  SftpScriptedServer server(scenario(GetParam()));
  ASSERT_TRUE(server.ok());
  std::string file = peers::random_bytes(200001, 4);
  Session s(server);
  ASSERT_EQ(s.connect_result(), SFTP_OK);

  EXPECT_EQ(upload(s, "up.bin", file), SFTP_OK);
  EXPECT_TRUE(server.home_file("up.bin") == file);
  Downloaded d = download(s, "up.bin");
  EXPECT_EQ(d.rc, SFTP_OK);
  EXPECT_TRUE(d.sink.data == file);
  SftpAttrib a{};
  EXPECT_EQ(SftpStat(s.get(), "up.bin", &a), SFTP_OK);
  EXPECT_EQ(a.size, file.size());
  EXPECT_EQ(SftpRemove(s.get(), "up.bin"), SFTP_OK);
  EXPECT_EQ(SftpIsConnected(s.get()), 1);

  // The server did cut its replies as the scenario says (the VERSION is
  // always written whole).
  size_t replies = server.replies().size(), writes = server.writes().size() - 1;
  if (std::string(GetParam()) == "pair")
    EXPECT_LT(writes, replies) << "no two replies went out together";
  else
    EXPECT_EQ(writes, 3 * replies);
}

INSTANTIATE_TEST_SUITE_P(Scripted, ReplyFraming, ::testing::Values("pair", "split3"),
                         [](const auto &info) { return std::string(info.param) == "pair" ? "TwoRepliesInOneMessage"
                                                                                          : "EachReplyInThreePieces"; });

// ---- long handles ----

struct HandleCase {
  uint32_t length;
  bool kept;
};

class LongHandle : public ::testing::TestWithParam<HandleCase> {};

TEST_P(LongHandle, IsKeptWholeUpTo256Bytes) {
  const HandleCase &c = GetParam();
  SftpScriptedServer server(scenario("handle:" + std::to_string(c.length)));
  ASSERT_TRUE(server.ok());
  std::string file = peers::random_bytes(100000, 5);
  std::ofstream(server.home() + "/file.bin", std::ios::binary) << file;
  Session s(server);
  ASSERT_EQ(s.connect_result(), SFTP_OK);

  Downloaded d = download(s, "file.bin");
  int32_t up = upload(s, "up.bin", file);
  std::vector<SftpRequest> all = server.requests();
  std::vector<SftpRequest> with_handle;
  std::copy_if(all.begin(), all.end(), std::back_inserter(with_handle),
               [](const SftpRequest &r) { return r.field("handle") >= 0; });
  for (const SftpRequest &r : with_handle) {
    EXPECT_EQ(r.field("handle"), c.length) << "type " << r.type;
    EXPECT_FALSE(r.marked("bad-handle")) << "type " << r.type;
  }
  if (c.kept) {
    EXPECT_EQ(d.rc, SFTP_OK);
    EXPECT_TRUE(d.sink.data == file);
    EXPECT_EQ(up, SFTP_OK);
    EXPECT_TRUE(server.home_file("up.bin") == file);
  } else {
    EXPECT_NE(d.rc, SFTP_OK);
    EXPECT_NE(up, SFTP_OK);
    EXPECT_TRUE(with_handle.empty()) << "a refused handle was sent back\n" << server.log_text();
  }
}

INSTANTIATE_TEST_SUITE_P(Scripted, LongHandle,
                         ::testing::Values(HandleCase{200, true}, HandleCase{256, true}, HandleCase{257, false}),
                         [](const auto &info) { return "Bytes" + std::to_string(info.param.length); });

// ---- a WRITE refused half-way ----

// The upload fails, and the remote file must not pass for the source: not
// its size (a size in the final FSETSTAT pads it with zeros) and not its
// modification time.
TEST(RefusedWrite, FailedUploadFileSetsNeitherSizeNorTimes) {
  SftpScriptedServer server(scenario("refusewrite:65536"));
  ASSERT_TRUE(server.ok());
  peers::TempDir mine;
  const std::string data = peers::random_bytes(256 * 1024, 6);
  const std::string source = mine.write_file("source.bin", data, 0640);
  const timespec times[2] = {{1111111111, 0}, {1222222222, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  Session s(server);
  ASSERT_EQ(s.connect_result(), SFTP_OK);

  for (int32_t mode : {1, 2}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    const std::string name = "up" + std::to_string(mode) + ".bin";
    EXPECT_EQ(SftpUploadFile(s.get(), name.c_str(), source.c_str(), mode, 0, 0), SFTP_FAILURE);
    struct stat st {};
    ASSERT_EQ(::stat((server.home() + "/" + name).c_str(), &st), 0);
    EXPECT_LE(st.st_size, 65536) << server.log_text();
    EXPECT_NE(st.st_mtime, times[1].tv_sec) << server.log_text();
    EXPECT_TRUE(data.starts_with(server.home_file(name))) << "the written part differs";
    EXPECT_EQ(SftpIsConnected(s.get()), 1);
  }
}

// ---- a server that stops answering mid-transfer ----

// The stall is caught one operation time-out after the last reply, not
// after up to twice that: the time-out counts from the last activity.
TEST(StalledServer, DownloadTimesOutOneTimeOutAfterTheLastReply) {
  SftpScriptedServer server(scenario("stall:2"));
  ASSERT_TRUE(server.ok());
  std::ofstream(server.home() + "/file.bin", std::ios::binary) << peers::random_bytes(2 << 20, 7);
  Session s(server, 2000);  // the operation time-out is then its least, 5 s
  ASSERT_EQ(s.connect_result(), SFTP_OK);

  Clock::time_point t0 = Clock::now();
  Downloaded d = download(s, "file.bin");
  double waited = seconds_since(t0);
  EXPECT_EQ(d.rc, SFTP_TIMEOUT);
  EXPECT_GE(waited, 4.5);
  EXPECT_LE(waited, 7.5) << "twice the time-out is 10 s";
  EXPECT_FALSE(d.sink.data.empty()) << "the transfer never moved";
  EXPECT_EQ(SftpIsConnected(s.get()), 0);
}

// ---- a Break before the subsystem has opened ----

// An operation handed over while the worker still waits for the VERSION
// ends with 10, as after any Break, and a transfer's callback still gets
// its final call.
TEST(BreakBeforeSubsystem, WaitingOperationReturns10) {
  const std::vector<std::pair<const char *, std::function<int32_t(SftpSession *)>>> ops = {
      {"stat", [](SftpSession *h) {
         SftpAttrib a{};
         return SftpStat(h, "anything", &a);
       }},
      {"download", [](SftpSession *h) {
         Sink sink;
         SftpAttrib a{};
         const int32_t rc = SftpDownloadProc(h, "anything", sink_write, &sink, &a, 0, -1, 0, 0);
         EXPECT_EQ(sink.final.count, 1);
         EXPECT_EQ(sink.final.status, -1);
         return rc;
       }},
  };
  for (const auto &[name, op] : ops) {
    SCOPED_TRACE(name);
    SftpScriptedServer server(scenario("lateversion:4000"));
    ASSERT_TRUE(server.ok());
    Session s(server);
    ASSERT_EQ(s.connect_result(), SFTP_OK);
    auto waiting = std::async(std::launch::async, [&, op = op] { return op(s.get()); });
    EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout) << "answered before the VERSION";
    SftpBreak(s.get());
    EXPECT_EQ(waiting.get(), SFTP_USER_BREAK);
  }
}

}  // namespace
