#include "Sftp/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Sftp/protocol.h"
#include "Ssh/packet.h"
#include "Ssh/queues.h"
#include "Ssh/session.h"
#include "net/net.h"
#include "plain_ssh_server.h"

// The SFTP client against a scripted server on the other end of a
// socketpair, with plain packets: what it sends on the channel can be seen
// byte for byte, window adjustments and packet sizes included.
namespace {

using namespace plain_ssh;
using namespace std::chrono_literals;

// The server's number for the channel; the client's own is 0. Messages to the server carry 9 and
// messages to the client 0, so a mix-up of the two shows.
constexpr uint32_t kServerChannel = 9;

std::string channel_msg(uint8_t type, const std::string &rest = "") {
  return msg(type, u32(kServerChannel) + rest);
}
std::string u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)) + u32(static_cast<uint32_t>(v)); }
// sftp frames one SFTP message: length word, type, the rest.
std::string sftp(uint8_t type, const std::string &rest) {
  // The length word counts the type byte but not itself: a STATUS with 8 bytes of id and code has
  // length 9 and takes 13 bytes in all.
  return u32(static_cast<uint32_t>(1 + rest.size())) + static_cast<char>(type) + rest;
}
// Leaves out the message text and language tag that version 3 defines, so the client must accept a
// STATUS without them.
std::string status(uint32_t id, uint32_t code) { return sftp(SSH_FXP_STATUS, u32(id) + u32(code)); }
// attrs_reply is an ATTRS reply with a size and an extended pair of |pad|
// bytes, so that a test can choose its length.
std::string attrs_reply(uint32_t id, uint64_t size, size_t pad = 0) {
  // Comes to 34 bytes plus pad, length word included.
  return sftp(SSH_FXP_ATTRS, u32(id) + u32(SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_EXTENDED) +
                                 u64(size) + u32(1) + str("x") + str(std::string(pad, 'p')));
}
// The bytes need not be one whole SFTP message: tests also pass pieces of a message, or two
// messages joined.
std::string data_to_client(const std::string &bytes) {
  return msg(SSH_MSG_CHANNEL_DATA, u32(0) + str(bytes));
}

// Request is one SFTP message the client sent, split into its parts.
struct Request {
  uint8_t type = 0;
  // Stays 0 for INIT, which has no id; its body then starts right after the type.
  uint32_t id = 0;
  std::string body;  // after the id
};

struct ServerSetup {
  // 2 MiB, enough for the 300,000-byte upload without any adjustment from the server.
  uint32_t window = 0x200000;
  uint32_t max_packet = 32768;
  uint32_t version = 3;
  // With any other value open() returns false after sending this reply, before the SFTP handshake.
  uint8_t subsystem_reply = SSH_MSG_CHANNEL_SUCCESS;
};

// Client runs sftp_session_loop on a worker thread and hands it requests
// as the exports do.
struct Client {
  SshConn conn;
  SftpConn sc;
  SftpSlot slot;
  SessionQueues queues;
  NetSocket socket;
  NetSocket *wake = wake_new();
  Server server;
  std::thread worker;
  // Written by the worker as it ends, so it may be read only after the join in finish().
  uint32_t result = 0;
  // What the client sent on the channel, not yet taken as messages.
  std::string stream;
  // Other packets the server read while looking for messages.
  Packets others;
  // The data length of every CHANNEL_DATA the client sent.
  std::vector<size_t> data_sizes;

  Client() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Only the client's end is made non-blocking; the server's end keeps the blocking mode it was
    // created with.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    socket.handle = fds[0];
    socket.kind = kNetKindStream;
    server.fd = fds[1];
    conn.socket = &socket;
    conn.queues = &queues;
    packet_set_connection(conn);
    EXPECT_TRUE(sftp_conn_init(sc, conn));
    // Long enough that only tests which lower it run into it. They must do so before open(), which
    // starts the worker.
    sc.op_timeout = 20000;
    sc.pacing = false;
  }
  ~Client() {
    // Still joinable unless finish() was called, for example when an ASSERT left the test early.
    // The loop is then broken off by failing the connection and shutting down the socket, because
    // destroying a joinable thread would end the process. The descriptors are closed only after
    // the join, while nothing uses them any more.
    if (worker.joinable()) {
      conn_fail(conn, SSH_USER_BREAK);
      net_shutdown(&socket);
      worker.join();
    }
    close(socket.handle);
    close(server.fd);
    wake_free(wake);
  }

  void start() {
    // The worker refers to the members in place, so a Client must not move while it runs.
    worker = std::thread([this] { result = sftp_session_loop(sc, slot, wake, queues); });
  }
  uint32_t finish() {
    // Blocks until the loop ends by itself, so the test must first have brought that about. It can
    // be called once, as a second join would throw.
    worker.join();
    return result;
  }

  // next_request returns the next SFTP message the client sent.
  Request next_request() {
    // Each round first tries to cut a whole message from stream and reads another packet only when
    // that fails, so messages that share a packet are returned one by one and split ones are put
    // together.
    for (;;) {
      if (stream.size() >= 4) {
        const uint32_t len = be32(stream.data());
        if (stream.size() >= 4 + len) {
          Request r;
          r.type = static_cast<uint8_t>(stream[4]);
          if (r.type != SSH_FXP_INIT && len >= 5) r.id = be32(stream.data() + 5);
          // A STAT for /f has length 11: type, id and a 6-byte path string. Its body is the 11 + 4
          // - 9 = 6 bytes from position 9, and 15 bytes are then removed from stream. For INIT the
          // body starts at 5 and holds the version.
          r.body = stream.substr(r.type == SSH_FXP_INIT ? 5 : 9, len + 4 - (r.type == SSH_FXP_INIT ? 5 : 9));
          stream.erase(0, 4 + len);
          return r;
        }
      }
      std::optional<std::string> p = server.read();
      if (!p) {
        ADD_FAILURE() << "the client sent no message";
        // The empty request has type 0, so the type checks of the caller fail too.
        return {};
      }
      // Nine bytes are the type, the channel number and the data length that precede the data.
      if (!p->empty() && static_cast<uint8_t>((*p)[0]) == SSH_MSG_CHANNEL_DATA && p->size() >= 9) {
        EXPECT_EQ(be32(p->data() + 1), kServerChannel);
        const uint32_t n = be32(p->data() + 5);
        EXPECT_EQ(p->size(), 9 + size_t{n}) << "channel data that its packet does not hold";
        data_sizes.push_back(n);
        stream += p->substr(9);
      } else {
        others.push_back(*p);
      }
    }
  }
  void reply(const std::string &sftp_bytes) { server.send(data_to_client(sftp_bytes)); }

  // open plays the server's side of the setup.
  bool open(const ServerSetup &s = {}) {
    start();
    // The client offers a window of 1 MiB and packets of up to 32768 bytes.
    EXPECT_EQ(server.expect(),
              msg(SSH_MSG_CHANNEL_OPEN, str("session") + u32(0) + u32(0x100000) + u32(32768)));
    server.send(msg(SSH_MSG_CHANNEL_OPEN_CONFIRMATION,
                    u32(0) + u32(kServerChannel) + u32(s.window) + u32(s.max_packet)));
    // The zero byte says that no reply is wanted, so the script sends none; the subsystem request
    // after it carries a 1 and gets one.
    EXPECT_EQ(server.expect(), channel_msg(SSH_MSG_CHANNEL_REQUEST, str("env") + '\0' + str("LANG") +
                                                                        str("de_DE.UTF-8")));
    EXPECT_EQ(server.expect(),
              channel_msg(SSH_MSG_CHANNEL_REQUEST, str("subsystem") + '\x01' + str("sftp")));
    server.send(msg(s.subsystem_reply, u32(0)));
    if (s.subsystem_reply != SSH_MSG_CHANNEL_SUCCESS) return false;
    Request init = next_request();
    EXPECT_EQ(init.type, SSH_FXP_INIT);
    EXPECT_EQ(init.body, u32(3));
    reply(sftp(SSH_FXP_VERSION, u32(s.version)));
    // Read here so that a later expect() does not meet it.
    EXPECT_EQ(server.expect(), channel_msg(SSH_MSG_CHANNEL_WINDOW_ADJUST, u32(0x20000)));
    return true;
  }

  // call hands |r| to the worker on another thread, as an export does.
  std::future<uint32_t> call(const SftpRequest &r) {
    return std::async(std::launch::async, [this, r] {
      SftpCall c;
      c.request = r;
      if (!slot.post(c)) return uint32_t{0xFFFF};
      queues_wake(queues, wake);
      return slot.wait(c, 30000) ? c.result : uint32_t{0xFFFF};
    });
  }
};

// The worker writes the attributes through out, so it must stay valid until the future is ready.
SftpRequest stat_request(SftpAttrib *out, const char *path = "/f") {
  SftpRequest r;
  r.op_code = kSftpOpStat;
  r.op_path = path;
  r.op_attrs = out;
  return r;
}

TEST(SftpSetup, RefusedSubsystemEndsTheLoopAndAnswersNothing) {
  Client client;
  EXPECT_FALSE(client.open({.subsystem_reply = SSH_MSG_CHANNEL_FAILURE}));
  EXPECT_EQ(client.finish(), uint32_t{SSH_CHANNEL_FAILURE});
  SftpCall c;
  c.request = stat_request(nullptr);
  EXPECT_FALSE(client.slot.post(c)) << "a stopped worker takes no request";
}

// A download of a 100,000-byte file shows the block size in its READs.
TEST(SftpSetup, BlockSizeFollowsMaxPacketAndVersion) {
  struct Case {
    const char *name;
    ServerSetup setup;
    uint32_t block;
    uint8_t stat_type;
  };
  // At version 3 the block equals the packet limit. At version 0 it is 20480 although packets of
  // 32768 are allowed, and the size is asked with LSTAT.
  const Case cases[] = {
      {"version 3, 32 KiB packets", {}, 32768, SSH_FXP_STAT},
      {"version 3, 16 KiB packets", {.max_packet = 16384}, 16384, SSH_FXP_STAT},
      {"version 0", {.version = 0}, 20480, SSH_FXP_LSTAT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    ASSERT_TRUE(client.open(c.setup));
    std::string got;
    SftpRequest r;
    r.op_code = kSftpOpDownload;
    r.op_path = "/f";
    r.op_context = &got;
    // A lambda used as a plain function pointer cannot capture, so the target string travels
    // through op_context.
    r.write_callback = [](void *ctx, const void *data, int32_t len, uint32_t, uint32_t) -> int32_t {
      if (len > 0) static_cast<std::string *>(ctx)->append(static_cast<const char *>(data), len);
      return len;
    };
    auto done = client.call(r);
    Request stat = client.next_request();
    EXPECT_EQ(stat.type, c.stat_type);
    client.reply(attrs_reply(stat.id, 100000));
    Request open = client.next_request();
    ASSERT_EQ(open.type, SSH_FXP_OPEN);
    client.reply(sftp(SSH_FXP_HANDLE, u32(open.id) + str("h1")));
    uint64_t expect_at = 0;
    // READs must follow each other without gaps and the last one is shortened: with 32768 three
    // full blocks make 98304 and the fourth asks for 1696 bytes; with 20480 four make 81920 and
    // the fifth asks for 18080.
    while (expect_at < 100000) {
      Request read = client.next_request();
      ASSERT_EQ(read.type, SSH_FXP_READ);
      ASSERT_EQ(read.body.substr(0, 6), str("h1"));
      // The handle string h1 takes 6 bytes, which puts the offset's two words at 6 and 10 and the
      // length at 14.
      const uint64_t at = uint64_t{be32(read.body.data() + 6)} << 32 | be32(read.body.data() + 10);
      const uint32_t len = be32(read.body.data() + 14);
      EXPECT_EQ(at, expect_at);
      EXPECT_EQ(len, std::min<uint64_t>(c.block, 100000 - at));
      client.reply(sftp(SSH_FXP_DATA, u32(read.id) + str(std::string(len, char('a' + at % 26)))));
      expect_at += len;
    }
    Request close = client.next_request();
    EXPECT_EQ(close.type, SSH_FXP_CLOSE) << "no READ of length 0 follows the last byte";
    client.reply(status(close.id, SSH_FX_OK));
    EXPECT_EQ(done.get(), 0u);
    EXPECT_EQ(got.size(), 100000u);
  }
}

TEST(SftpMessages, WindowReturnedOnceFourBlocksWereTaken) {
  Client client;
  ASSERT_TRUE(client.open());
  SftpAttrib a{};
  // Two replies of 70,000 and 62,000 bytes (length words included) after
  // the 9-byte VERSION, four blocks only with the second: the window comes
  // back when the next reply is awaited, all at once.
  const size_t fixed = attrs_reply(0, 0).size();
  auto first = client.call(stat_request(&a));
  Request r1 = client.next_request();
  client.reply(attrs_reply(r1.id, 1, 70000 - fixed));
  EXPECT_EQ(first.get(), 0u);
  EXPECT_EQ(a.size, 1u);
  auto second = client.call(stat_request(&a));
  Request r2 = client.next_request();
  client.reply(attrs_reply(r2.id, 2, 62000 - fixed));
  EXPECT_EQ(second.get(), 0u);
  auto third = client.call(stat_request(&a));
  Request r3 = client.next_request();
  EXPECT_EQ(client.server.expect(), channel_msg(SSH_MSG_CHANNEL_WINDOW_ADJUST, u32(9 + 70000 + 62000)));
  client.reply(attrs_reply(r3.id, 3));
  EXPECT_EQ(third.get(), 0u);
  EXPECT_EQ(client.others, Packets{});
}

TEST(SftpMessages, RepliesSharedOrSplitAcrossChannelData) {
  Client client;
  ASSERT_TRUE(client.open());
  SftpAttrib a{};
  // A late answer to an abandoned request and the real one in one message.
  auto first = client.call(stat_request(&a));
  Request r1 = client.next_request();
  // No call waits for this id, so its failure must be dropped and not become the result of the
  // current call.
  client.reply(status(r1.id - 3, SSH_FX_FAILURE) + attrs_reply(r1.id, 11));
  EXPECT_EQ(first.get(), 0u);
  EXPECT_EQ(a.size, 11u);
  // One reply in three pieces.
  auto second = client.call(stat_request(&a));
  Request r2 = client.next_request();
  const std::string whole = attrs_reply(r2.id, 22, 100);
  // The first cut falls inside the length word and the second inside the body: 134 bytes go out as
  // 3, 50 and 81.
  client.reply(whole.substr(0, 3));
  client.reply(whole.substr(3, 50));
  client.reply(whole.substr(53));
  EXPECT_EQ(second.get(), 0u);
  EXPECT_EQ(a.size, 22u);
}

TEST(SftpMessages, OverlongMessageStopsTheSessionWith5) {
  Client client;
  ASSERT_TRUE(client.open());
  SftpAttrib a{};
  auto call = client.call(stat_request(&a));
  client.next_request();
  // One over the limit, followed by only 100 bytes: the client must refuse on the length word
  // alone and not wait for the rest.
  client.reply(u32(kSftpMaxMessage + 1) + std::string(100, '\0'));
  EXPECT_EQ(call.get(), uint32_t{SFTP_BAD_MESSAGE});
  // The loop ends as well, not just the request.
  EXPECT_NE(client.finish(), 0u);
}

// upload sends |size| bytes of a pattern through the read callback.
SftpRequest upload_request(uint64_t size) {
  SftpRequest r;
  r.op_code = kSftpOpUpload;
  r.op_path = "/up";
  r.op_size = static_cast<int64_t>(size);
  r.op_offset = 0;
  r.read_callback = [](void *, void *buffer, int32_t len, uint32_t low, uint32_t) -> int32_t {
    // The pattern depends on the file offset, and 23 shares no factor with the power-of-two block
    // sizes, so a block that is shifted or sent twice shows up.
    for (int32_t i = 0; i < len; ++i) static_cast<char *>(buffer)[i] = char('A' + (low + i) % 23);
    return len;
  };
  return r;
}

// serve_upload answers an upload until its CLOSE and returns the data.
std::string serve_upload(Client &client) {
  std::string data;
  for (;;) {
    Request q = client.next_request();
    if (q.type == SSH_FXP_OPEN) {
      client.reply(sftp(SSH_FXP_HANDLE, u32(q.id) + str("handle-7")));
    } else if (q.type == SSH_FXP_WRITE) {
      // The size of the handle field, 12 for handle-7. The offset follows at h, the data length at
      // h + 8 and the data at h + 12. It is read from each message because some tests hand out a
      // shorter handle.
      const size_t h = 4 + be32(q.body.data());
      const uint64_t at = uint64_t{be32(q.body.data() + h)} << 32 | be32(q.body.data() + h + 4);
      // Writes must arrive in file order, with neither gap nor overlap.
      EXPECT_EQ(at, data.size());
      EXPECT_EQ(be32(q.body.data() + h + 8), q.body.size() - h - 12);
      data += q.body.substr(h + 12);
      client.reply(status(q.id, SSH_FX_OK));
    } else {
      // Everything else must be the CLOSE. The empty request that next_request() returns on
      // failure also lands here, which ends the loop.
      EXPECT_EQ(q.type, SSH_FXP_CLOSE);
      client.reply(status(q.id, SSH_FX_OK));
      return data;
    }
  }
}

TEST(SftpUpload, WritesFitTheServersMaximumPacket) {
  for (uint32_t max_packet : {32768u, 16384u, 20000u}) {
    SCOPED_TRACE(max_packet);
    Client client;
    ASSERT_TRUE(client.open({.max_packet = max_packet}));
    const uint64_t size = 300000;
    auto done = client.call(upload_request(size));
    const std::string data = serve_upload(client);
    EXPECT_EQ(done.get(), 0u);
    ASSERT_EQ(data.size(), size);
    for (size_t i = 0; i < data.size(); ++i) {
      if (data[i] != char('A' + i % 23)) {
        ADD_FAILURE() << "byte " << i << " differs";
        // One report is enough; a shifted block would otherwise give thousands.
        break;
      }
    }
    // These sizes include the SFTP header, 33 bytes with this handle. A WRITE with 32768 bytes of
    // data would come to 32801, so a full packet's worth of data cannot travel in one packet with
    // its header.
    for (size_t n : client.data_sizes) EXPECT_LE(n, max_packet);
  }
}

TEST(SftpUpload, WaitsForWindowAcrossServerTraffic) {
  Client client;
  // Enough for INIT and OPEN, but not for the 5000 bytes of data.
  ASSERT_TRUE(client.open({.window = 1000}));
  auto done = client.call(upload_request(5000));
  Request open = client.next_request();
  ASSERT_EQ(open.type, SSH_FXP_OPEN);
  client.reply(sftp(SSH_FXP_HANDLE, u32(open.id) + str("h")));
  // The WRITE waits for window; a keep-alive meanwhile is answered and
  // does not spoil it.
  std::this_thread::sleep_for(200ms);
  client.server.send(msg(SSH_MSG_GLOBAL_REQUEST, str("keepalive@openssh.com") + '\x01'));
  // The request wants a reply, so one must come even while the upload is blocked. As this reads
  // the next packet, it also shows that no part of the WRITE was sent before it.
  EXPECT_EQ(client.server.expect(), msg(SSH_MSG_REQUEST_FAILURE));
  client.server.send(msg(SSH_MSG_CHANNEL_WINDOW_ADJUST, u32(0) + u32(100000)));
  // The OPEN was answered above, so only the WRITE and CLOSE traffic is left to serve.
  EXPECT_EQ(serve_upload(client).size(), 5000u);
  EXPECT_EQ(done.get(), 0u);
}

TEST(SftpUpload, ShutWindowTimesOutWith9) {
  Client client;
  client.sc.op_timeout = 500;
  ASSERT_TRUE(client.open({.window = 1000}));
  auto done = client.call(upload_request(5000));
  Request open = client.next_request();
  client.reply(sftp(SSH_FXP_HANDLE, u32(open.id) + str("h")));
  // The server never enlarges the window, so the wait for it must end at 500 ms and take the
  // session with it.
  EXPECT_EQ(done.get(), uint32_t{SFTP_TIMEOUT});
  EXPECT_NE(client.finish(), 0u);
}

// A download whose replies come slowly but steadily goes on however long it
// takes in all; one whose server falls silent for the operation time-out
// ends with 9 and a broken session.
TEST(SftpDownload, TimesOutAfterTheTimeOutOfSilenceOnly) {
  for (bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "stalled" : "slow");
    Client client;
    // More than the 400 ms one reply takes, but less than the 1200 ms that three take, so a limit
    // on the whole download would fail the slow run.
    client.sc.op_timeout = 600;
    ASSERT_TRUE(client.open());
    SftpRequest r;
    r.op_code = kSftpOpDownload;
    r.op_path = "/f";
    r.write_callback = [](void *, const void *, int32_t len, uint32_t, uint32_t) -> int32_t { return len > 0 ? len : 0; };
    auto done = client.call(r);
    Request stat = client.next_request();
    client.reply(attrs_reply(stat.id, 3 * 32768));
    Request open = client.next_request();
    client.reply(sftp(SSH_FXP_HANDLE, u32(open.id) + str("h")));
    std::vector<Request> reads{client.next_request()};
    // Goes by index because the vector grows inside the loop, which may move its elements.
    for (size_t i = 0; i < reads.size(); ++i) {
      std::this_thread::sleep_for(200ms);
      // By now the first block has been answered and two READs are outstanding, so the silence
      // falls in the middle of the transfer.
      if (stall && i == 1) break;
      // Each reply in two pieces, 200 ms apart: the reply takes 400 ms,
      // the download far more than the time-out.
      const std::string whole = sftp(SSH_FXP_DATA, u32(reads[i].id) + str(std::string(32768, 'x')));
      client.reply(whole.substr(0, 100));
      std::this_thread::sleep_for(200ms);
      client.reply(whole.substr(100));
      if (i == 0) {
        // The client sends one READ at first and two more after its answer; three blocks of 32768
        // cover the file exactly.
        reads.push_back(client.next_request());
        reads.push_back(client.next_request());
      }
    }
    if (stall) {
      EXPECT_EQ(done.get(), uint32_t{SFTP_TIMEOUT});
      EXPECT_NE(client.finish(), 0u);
      continue;
    }
    Request close = client.next_request();
    EXPECT_EQ(close.type, SSH_FXP_CLOSE);
    client.reply(status(close.id, SSH_FX_OK));
    EXPECT_EQ(done.get(), 0u);
  }
}

std::string name_reply(uint32_t id, const std::vector<std::string> &names) {
  std::string body = u32(id) + u32(static_cast<uint32_t>(names.size()));
  // Long name and size are both derived from the file name, so the callback can tell whether the
  // fields of an entry belong together.
  for (const std::string &n : names) body += str(n) + str("-rw- " + n) + u32(SSH_FILEXFER_ATTR_SIZE) + u64(n.size());
  return sftp(SSH_FXP_NAME, body);
}

struct Listed {
  std::vector<std::string> names;
  // Counts the calls with a null entry, which mark the end. There must be exactly one, even when
  // the callback itself stopped the listing.
  int ends = 0;
  size_t stop_after = SIZE_MAX;
};

TEST(SftpListing, FiveReaddirsInFlightAfterTheFirstAnswer) {
  for (size_t stop_after : {size_t{SIZE_MAX}, size_t{1}}) {
    SCOPED_TRACE(stop_after);
    Client client;
    ASSERT_TRUE(client.open());
    Listed listed;
    listed.stop_after = stop_after;
    SftpRequest r;
    r.op_code = kSftpOpReadDir;
    r.op_path = "/d";
    r.op_context = &listed;
    r.dir_callback = [](void *ctx, const SftpDirEntry *e) -> int32_t {
      auto &l = *static_cast<Listed *>(ctx);
      if (e == nullptr) {
        ++l.ends;
        return 0;
      }
      EXPECT_EQ(e->longname, "-rw- " + std::string(e->filename));
      EXPECT_EQ(e->attrs.size, std::string(e->filename).size());
      l.names.push_back(e->filename);
      // A non-zero return asks the client to stop.
      return l.names.size() >= l.stop_after ? 1 : 0;
    };
    auto done = client.call(r);
    Request open = client.next_request();
    ASSERT_EQ(open.type, SSH_FXP_OPENDIR);
    client.reply(sftp(SSH_FXP_HANDLE, u32(open.id) + str("dh")));
    Request first = client.next_request();
    ASSERT_EQ(first.type, SSH_FXP_READDIR);
    EXPECT_EQ(first.body, str("dh"));
    client.reply(name_reply(first.id, {"a", "bb", "ccc"}));
    std::vector<Request> flight;
    if (stop_after == SIZE_MAX) {
      // None of the five is answered until all have arrived, so a client that waited for an answer
      // in between would get stuck here.
      for (int i = 0; i < 5; ++i) flight.push_back(client.next_request());
      for (const Request &q : flight) EXPECT_EQ(q.type, SSH_FXP_READDIR);
      client.reply(name_reply(flight[0].id, {"dddd"}));
      // An EOF must not lead to a further READDIR: the CLOSE has to be the next message after the
      // extra one.
      for (size_t i = 1; i < flight.size(); ++i) client.reply(status(flight[i].id, SSH_FX_EOF));
      // The answer to the first of these asks for one more.
      Request extra = client.next_request();
      ASSERT_EQ(extra.type, SSH_FXP_READDIR);
      client.reply(status(extra.id, SSH_FX_EOF));
    }
    // In the stopped run this comes straight after the first answer, with no further READDIR sent.
    Request close = client.next_request();
    EXPECT_EQ(close.type, SSH_FXP_CLOSE);
    EXPECT_EQ(close.body, str("dh"));
    client.reply(status(close.id, SSH_FX_OK));
    if (stop_after == SIZE_MAX) {
      EXPECT_EQ(done.get(), 0u);
      EXPECT_EQ(listed.names, (std::vector<std::string>{"a", "bb", "ccc", "dddd"}));
    } else {
      EXPECT_EQ(done.get(), uint32_t{SFTP_USER_BREAK});
      // The names bb and ccc were in the same reply and must be dropped.
      EXPECT_EQ(listed.names, std::vector<std::string>{"a"}) << "no call after a non-zero return";
    }
    EXPECT_EQ(listed.ends, 1);
  }
}

// Calls from several threads at once: the worker runs up to 16 of them,
// the others wait their turn, and each reply reaches the call whose
// request it answers, in whatever order the server sends them.
TEST(SftpConcurrency, SixteenRunAtOnceAndRepliesInAnyOrderReachTheirCalls) {
  Client client;
  ASSERT_TRUE(client.open());
  constexpr size_t kCalls = 20;
  std::vector<std::string> paths;
  std::vector<SftpAttrib> got(kCalls);
  std::vector<std::unique_ptr<SftpCall>> calls;
  for (size_t i = 0; i < kCalls; ++i) paths.push_back("/file-" + std::to_string(i));
  for (size_t i = 0; i < kCalls; ++i) {
    calls.push_back(std::make_unique<SftpCall>());
    calls.back()->request = stat_request(&got[i], paths[i].c_str());
    ASSERT_TRUE(client.slot.post(*calls.back()));
  }
  queues_wake(client.queues, client.wake);
  auto read = [&](size_t n) {
    std::vector<Request> asked;
    for (size_t i = 0; i < n; ++i) asked.push_back(client.next_request());
    return asked;
  };
  // answer replies to |asked|, the last first, each with the index of its
  // path as the size.
  auto answer = [&](const std::vector<Request> &asked) {
    for (auto q = asked.rbegin(); q != asked.rend(); ++q) {
      ASSERT_EQ(q->type, SSH_FXP_LSTAT);
      const auto at = std::find(paths.begin(), paths.end(), q->body.substr(4));
      ASSERT_NE(at, paths.end()) << q->body;
      client.reply(attrs_reply(q->id, static_cast<uint64_t>(at - paths.begin())));
    }
  };
  const std::vector<Request> first = read(kSftpMaxActive);
  EXPECT_EQ(client.server.read(300), std::nullopt) << "more calls ran than may run at once";
  answer(first);
  answer(read(kCalls - kSftpMaxActive));
  for (size_t i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(client.slot.wait(*calls[i], 20000)) << i;
    EXPECT_EQ(calls[i]->result, 0u);
    EXPECT_EQ(got[i].size, i) << paths[i];
  }
}

TEST(SftpEnd, ServerEndsTheSubsystem) {
  // The server's messages name our channel, 0.
  const std::string exit_status =
      msg(SSH_MSG_CHANNEL_REQUEST, u32(0) + str("exit-status") + '\0' + u32(3));
  {
    SCOPED_TRACE("CLOSE");
    Client client;
    ASSERT_TRUE(client.open());
    client.server.send(msg(SSH_MSG_CHANNEL_CLOSE, u32(0)));
    EXPECT_EQ(client.finish(), uint32_t{SSH_CLOSED_BY_REMOTE});
    // The client's EOF and CLOSE wait in the socket buffer and can still be read after the loop
    // has ended, as its descriptor stays open until the destructor runs.
    EXPECT_EQ(client.server.expect(), channel_msg(SSH_MSG_CHANNEL_EOF));
    EXPECT_EQ(client.server.expect(), channel_msg(SSH_MSG_CHANNEL_CLOSE));
  }
  {
    SCOPED_TRACE("exit-status, no CLOSE");
    Client client;
    ASSERT_TRUE(client.open());
    client.server.send(exit_status);
    // The exit status itself becomes the result of the loop, which must not wait for a CLOSE.
    EXPECT_EQ(client.finish(), 3u);
  }
}

}  // namespace
