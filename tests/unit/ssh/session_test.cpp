#include "Ssh/session.h"

#include <brisklink.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Ssh/buffer.h"
#include "Ssh/conn.h"
#include "Ssh/kex.h"
#include "Ssh/login.h"
#include "Ssh/packet.h"
#include "Ssh/queues.h"
#include "net/net.h"
#include "plain_ssh_server.h"

// The session loop against a scripted server on the other end of a
// socketpair. No keys are ever in force: the packet layer frames plain
// packets, so the server side reads and writes them directly.
namespace {

using namespace std::chrono_literals;
using namespace plain_ssh;

// Client packets must carry this number as recipient, while packets to the client carry 0. The two
// differ, so a client that mixed them up would fail the comparisons.
constexpr uint32_t kServerChannel = 7;

// Builds a message in the client's direction, for comparison with what the server receives;
// data_msg and the helpers after it build the server's direction.
std::string channel_msg(uint8_t type, const std::string &rest = "") {
  return msg(type, u32(kServerChannel) + rest);
}
std::string data_msg(const std::string &data) {
  return msg(SSH_MSG_CHANNEL_DATA, u32(0) + str(data));
}
std::string adjust_msg(uint32_t add) {
  return msg(SSH_MSG_CHANNEL_WINDOW_ADJUST, u32(0) + u32(add));
}
std::string exit_status_msg(uint32_t status) {
  // The zero is appended as a char, so it really adds the want-reply byte (false). A "\0" literal
  // would add nothing, as it ends at its first byte.
  return msg(SSH_MSG_CHANNEL_REQUEST, u32(0) + str("exit-status") + '\0' + u32(status));
}
// The fields after the want-reply byte are the signal name, the core-dump flag, the message text
// and an empty language tag.
std::string exit_signal_msg(const std::string &name, bool core, const std::string &text) {
  return msg(SSH_MSG_CHANNEL_REQUEST, u32(0) + str("exit-signal") + '\0' + str(name) +
                                          char(core ? 1 : 0) + str(text) + str(""));
}
const std::string kEof = msg(SSH_MSG_CHANNEL_EOF, u32(0));
const std::string kClose = msg(SSH_MSG_CHANNEL_CLOSE, u32(0));

// The server's answers during setup. The defaults accept both requests and grant 2 MiB, so tests
// that aren't about the window don't run into it; a case overrides just the field it is about.
struct Shell {
  uint32_t window = 0x200000;
  uint32_t max_packet = 32768;
  uint8_t pty_reply = SSH_MSG_CHANNEL_SUCCESS;
  uint8_t shell_reply = SSH_MSG_CHANNEL_SUCCESS;
};

// Client runs ssh_session_loop on a worker thread, as an Ssh handle does.
struct Client {
  SshConn conn;
  SessionQueues queues;
  NetSocket socket;
  NetSocket *wake = wake_new();
  Server server;
  std::thread worker;
  // Set after result, so finish can poll it without blocking. result itself is a plain field and
  // is read after the join.
  std::atomic<bool> finished{false};
  uint32_t result = 0;

  Client() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The flag goes on the client's end alone; the server's end is a separate open file and keeps
    // its mode.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    socket.handle = fds[0];
    socket.kind = kNetKindStream;
    server.fd = fds[1];
    EXPECT_NE(wake, nullptr);
    // Checks in here use EXPECT because gtest's ASSERT macros return from the function, which a
    // constructor does not allow.
    EXPECT_TRUE(buffer_init(queues.send_queue) && buffer_init(queues.recv_queue));
    conn.socket = &socket;
    conn.wake = wake;
    conn.queues = &queues;
    packet_set_connection(conn);
  }
  ~Client() {
    // A test that leaves early through a failed ASSERT still has its worker running, and
    // destroying a joinable std::thread ends the process. The join also has to come before the
    // descriptors and the wake object go, since the worker uses them.
    if (worker.joinable()) stop();
    close(socket.handle);
    close(server.fd);
    wake_free(wake);
  }

  void start() {
    // The thread captures this, so the Client must stay where it is until the join.
    worker = std::thread([this] {
      result = ssh_session_loop(conn);
      finished = true;
    });
  }

  // open_shell plays the server's side of the setup; it returns false when
  // the client did not ask for the shell.
  bool open_shell(const Shell &s = {}) {
    await_open();
    server.send(confirmation(s));
    // Each mode is an opcode byte followed by a 32-bit value, and a zero byte ends the list: 4 * 5
    // + 1 = 21 bytes.
    const std::string modes = std::string("\x03") + u32(127) + '\x2a' + u32(1) + '\x80' +
                              u32(921600) + '\x81' + u32(921600) + '\0';
    EXPECT_EQ(server.expect(), channel_msg(SSH_MSG_CHANNEL_REQUEST,
                                           str("pty-req") + '\x01' + str("xterm") + u32(80) +
                                               u32(24) + u32(0) + u32(0) + str(modes)));
    server.send(msg(s.pty_reply, u32(0)));
    // Returns without reading further, so a shell request sent in spite of the refusal would still
    // turn up in the caller's server.rest().
    if (s.pty_reply != SSH_MSG_CHANNEL_SUCCESS) return false;
    EXPECT_EQ(server.expect(), channel_msg(SSH_MSG_CHANNEL_REQUEST, str("shell") + '\x01'));
    server.send(msg(s.shell_reply, u32(0)));
    return s.shell_reply == SSH_MSG_CHANNEL_SUCCESS;
  }

  // open_with plays the server's side of a set-up other than the default:
  // it confirms the channel, checks the requests |setup| calls for and
  // grants those that want an answer.
  void open_with(const Shell &s = {}) {
    await_open();
    server.send(confirmation(s));
    const SessionSetup &setup = conn.setup;
    if (setup.pty) {
      const std::string sent = server.expect();
      EXPECT_TRUE(sent.starts_with(channel_msg(SSH_MSG_CHANNEL_REQUEST, str("pty-req") + '\x01' + str(setup.term))));
      server.send(msg(SSH_MSG_CHANNEL_SUCCESS, u32(0)));
    }
    for (const auto &[name, value] : setup.env)
      EXPECT_EQ(server.expect(), channel_msg(SSH_MSG_CHANNEL_REQUEST, str("env") + '\0' + str(name) + str(value)));
    EXPECT_EQ(server.expect(), channel_msg(SSH_MSG_CHANNEL_REQUEST,
                                           setup.exec ? str("exec") + '\x01' + str(setup.command)
                                                      : str("shell") + '\x01'));
    server.send(msg(s.shell_reply, u32(0)));
  }

  // Starts the worker and consumes its channel open, which offers channel 0, a window of 0x100000
  // bytes and packets of up to 32768. Call it once per Client and not after start(), because
  // assigning to a running std::thread ends the process.
  void await_open() {
    start();
    EXPECT_EQ(server.expect(),
              msg(SSH_MSG_CHANNEL_OPEN, str("session") + u32(0) + u32(0x100000) + u32(32768)));
  }
  // Static so that a case table can use it before a Client exists, as the second-confirmation case
  // does.
  static std::string confirmation(const Shell &s = {}) {
    return msg(SSH_MSG_CHANNEL_OPEN_CONFIRMATION,
               u32(0) + u32(kServerChannel) + u32(s.window) + u32(s.max_packet));
  }

  // write is what the host's Write does: queue, then wake the worker once.
  void write(const std::string &bytes) {
    {
      SemaphoreLock lock(queues.send_lock);
      ASSERT_TRUE(buffer_append(queues.send_queue, bytes.data(), uint32_t(bytes.size())));
    }
    if (!queues.wake_pending.exchange(true)) wake_signal(wake);
  }
  void set_consumed(uint32_t n) {
    SemaphoreLock lock(queues.recv_lock);
    queues.consumed = n;
  }
  std::string received(bool err = false) {
    SemaphoreLock lock(queues.recv_lock);
    const Buffer &b = err ? queues.err_queue : queues.recv_queue;
    return buffer_len(b) == 0 ? std::string()
                              : std::string(reinterpret_cast<const char *>(buffer_ptr(b)), buffer_len(b));
  }
  // shut is what SshSendEof does.
  void shut() {
    {
      SemaphoreLock lock(queues.send_lock);
      queues.send_shut = true;
    }
    if (!queues.wake_pending.exchange(true)) wake_signal(wake);
  }

  // finish waits for the loop to end by itself and returns its code.
  uint32_t finish() {
    // Waits at most 400 * 50 ms = 20 s. Past that the test has failed, and stop() forces the loop
    // to end so that the join cannot hang.
    for (int i = 0; i < 400 && !finished; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(finished) << "the loop did not end";
    if (!finished) stop();
    if (worker.joinable()) worker.join();
    return result;
  }
  // stop is what Break does.
  uint32_t stop() {
    uint32_t none = 0;
    // Stores the break code only if no error is recorded yet, so an earlier cause is kept. It
    // comes before the shutdown, so that a worker that finds the socket dead already has the break
    // as the reason rather than a lost connection.
    conn.error_code.compare_exchange_strong(none, SSH_USER_BREAK);
    net_shutdown(&socket);
    // Joins without a check, so the worker must be running or not yet joined; calling stop() after
    // finish() would throw.
    worker.join();
    return result;
  }
};

TEST(SessionSetup, RefusalsEndWithChannelFailure) {
  struct Case {
    const char *name;
    Shell shell;
  };
  const Case cases[] = {
      {"pty-req refused", {.pty_reply = SSH_MSG_CHANNEL_FAILURE}},
      {"shell refused", {.shell_reply = SSH_MSG_CHANNEL_FAILURE}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    EXPECT_FALSE(client.open_shell(c.shell));
    EXPECT_EQ(client.finish(), uint32_t{SSH_CHANNEL_FAILURE});
    // A client that sent the shell request without waiting for the pty reply would be caught here.
    EXPECT_EQ(client.server.rest(), Packets{}) << "nothing follows the refusal";
  }

  // The third refusal comes one step earlier: the server turns down the channel open itself, so
  // open_shell cannot be used.
  Client client;
  client.start();
  client.server.expect();
  client.server.send(msg(SSH_MSG_CHANNEL_OPEN_FAILURE, u32(0) + u32(1) + str("no") + str("")));
  EXPECT_EQ(client.finish(), uint32_t{SSH_CHANNEL_FAILURE});
}

// The set-up asks for what SessionSetup says, in OpenSSH's order: the
// terminal (when one is wanted), the variables (no answer wanted), then the
// shell or the command.
TEST(SessionSetup, RequestsFollowTheSetup) {
  struct Case {
    const char *name;
    SessionSetup setup;
    uint64_t size = uint64_t{80} << 32 | 24;
    std::string pty_req = {};  // the whole pty-req, when one is expected
  };
  const std::string modes = std::string("\x03") + u32(127) + '\x2a' + u32(1) + '\x80' + u32(921600) +
                            '\x81' + u32(921600) + '\0';
  const Case cases[] = {
      {"exec on pipes", {.exec = true, .command = "cat -n", .pty = false}},
      {"shell on a terminal of another type and size, with variables",
       {.term = "vt100", .env = {{"LC_A", "1"}, {"LANG", ""}}},
       uint64_t{132} << 32 | 43,
       channel_msg(SSH_MSG_CHANNEL_REQUEST,
                   str("pty-req") + '\x01' + str("vt100") + u32(132) + u32(43) + u32(0) + u32(0) + str(modes))},
      {"exec on a terminal", {.exec = true, .command = "top"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    client.conn.setup = c.setup;
    client.conn.control.size = c.size;
    if (!c.pty_req.empty()) {
      // The whole request once, as it goes out.
      client.await_open();
      client.server.send(Client::confirmation());
      EXPECT_EQ(client.server.expect(), c.pty_req);
      client.server.send(msg(SSH_MSG_CHANNEL_SUCCESS, u32(0)));
      for (const auto &[name, value] : c.setup.env)
        EXPECT_EQ(client.server.expect(),
                  channel_msg(SSH_MSG_CHANNEL_REQUEST, str("env") + '\0' + str(name) + str(value)));
      EXPECT_EQ(client.server.expect(), channel_msg(SSH_MSG_CHANNEL_REQUEST, str("shell") + '\x01'));
      client.server.send(msg(SSH_MSG_CHANNEL_SUCCESS, u32(0)));
    } else {
      client.open_with();
    }
    EXPECT_EQ(client.server.settled(), Packets{});
    EXPECT_EQ(client.stop(), uint32_t{SSH_USER_BREAK});
  }
}

// Only a refused terminal, shell or command ends the session; an answer
// nobody waits for (a server answering "env" all the same) is passed over.
TEST(SessionSetup, OnlyTheRequestsAwaitedCanEndIt) {
  {
    SCOPED_TRACE("exec refused");
    Client client;
    client.conn.setup = {.exec = true, .command = "false", .pty = false};
    client.open_with({.shell_reply = SSH_MSG_CHANNEL_FAILURE});
    EXPECT_EQ(client.finish(), uint32_t{SSH_CHANNEL_FAILURE});
  }
  {
    SCOPED_TRACE("stray answers");
    Client client;
    client.conn.setup.env = {{"NOPE", "x"}};
    client.open_with();
    client.server.send(msg(SSH_MSG_CHANNEL_FAILURE, u32(0)));
    client.server.send(msg(SSH_MSG_CHANNEL_SUCCESS, u32(0)));
    client.server.send(data_msg("still here"));
    EXPECT_EQ(client.server.settled(), Packets{});
    EXPECT_EQ(client.received(), "still here");
    EXPECT_EQ(client.stop(), uint32_t{SSH_USER_BREAK});
  }
}

// Each stderr mode takes the bytes from the window; only dropped ones give
// it back at once, queued ones once the host has read them. A host that
// reads nothing holds no more than the window.
TEST(SessionData, StderrModesAndTheirWindow) {
  struct Case {
    uint8_t mode;
    std::string out, err;
    Packets at_once;
  };
  const std::string e(5000, 'e');
  const Case cases[] = {
      {0, "", "", {channel_msg(SSH_MSG_CHANNEL_WINDOW_ADJUST, u32(5000))}},
      {1, "o" + e, "", {}},
      {2, "o", e, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(int(c.mode));
    Client client;
    client.conn.setup.stderr_mode = c.mode;
    ASSERT_TRUE(client.open_shell());
    client.server.send(data_msg("o"));
    client.server.send(msg(SSH_MSG_CHANNEL_EXTENDED_DATA, u32(0) + u32(1) + str(e)));
    EXPECT_EQ(client.server.settled(), c.at_once);
    EXPECT_EQ(client.received(), c.mode == 0 ? "o" : c.out);
    EXPECT_EQ(client.received(true), c.err);
    EXPECT_TRUE(client.queues.data_event.is_set());
    client.stop();
  }

  // Kept apart and never read, stderr fills the window; a byte more is
  // refused like any data beyond it.
  Client client;
  client.conn.setup.stderr_mode = 2;
  ASSERT_TRUE(client.open_shell());
  const std::string piece(32768, 'e');
  for (uint32_t sent = 0; sent < kSessionInitialWindow; sent += uint32_t(piece.size()))
    client.server.send(msg(SSH_MSG_CHANNEL_EXTENDED_DATA, u32(0) + u32(1) + str(piece)));
  EXPECT_EQ(client.server.settled(), Packets{}) << "no window comes back unread";
  EXPECT_EQ(client.received(true).size(), kSessionInitialWindow);
  client.set_consumed(kSessionInitialWindow);
  EXPECT_EQ(client.server.expect(), channel_msg(SSH_MSG_CHANNEL_WINDOW_ADJUST, u32(kSessionInitialWindow)));
  client.stop();
}

// The host's end of file goes out after every byte it wrote, however long
// the window keeps them; the server's data still comes in afterwards.
TEST(SessionEof, FollowsTheQueuedBytes) {
  Client client;
  ASSERT_TRUE(client.open_shell({.window = 100}));
  const std::string a300(300, 'a');
  client.write(a300);
  client.shut();
  EXPECT_EQ(client.server.settled(), Packets{channel_msg(SSH_MSG_CHANNEL_DATA, str(a300.substr(0, 100)))});
  client.server.send(adjust_msg(1000));
  EXPECT_EQ(client.server.settled(),
            (Packets{channel_msg(SSH_MSG_CHANNEL_DATA, str(a300.substr(0, 200))), channel_msg(SSH_MSG_CHANNEL_EOF)}));
  client.server.send(data_msg("after"));
  client.server.send(kClose);
  EXPECT_EQ(client.finish(), uint32_t{SSH_CLOSED_BY_REMOTE});
  EXPECT_EQ(client.received(), "after");
  EXPECT_EQ(client.server.rest(), Packets{channel_msg(SSH_MSG_CHANNEL_CLOSE)}) << "no second EOF";
}

// A size change goes out as "window-change" (no answer wanted) on a
// terminal, and not at all without one.
TEST(SessionResize, WindowChangeOnlyForATerminal) {
  for (bool pty : {true, false}) {
    SCOPED_TRACE(pty);
    Client client;
    client.conn.setup.pty = pty;
    client.open_with();
    client.conn.control.size = uint64_t{120} << 32 | 40;
    client.conn.control.size_changes.fetch_add(1);
    client.write("x");
    Packets want;
    if (pty)
      want.push_back(channel_msg(SSH_MSG_CHANNEL_REQUEST,
                                 str("window-change") + '\0' + u32(120) + u32(40) + u32(0) + u32(0)));
    want.push_back(channel_msg(SSH_MSG_CHANNEL_DATA, str("x")));
    // The worker may be amid a pass when the size changes, and send the
    // data first: only what goes out counts, not its order.
    Packets got = client.server.settled();
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    client.stop();
  }
}

// Keep-alives go out while the server is silent; any packet answers them.
// Once as many as allowed went unanswered the session ends as lost.
TEST(SessionKeepAlive, UnansweredOnesEndTheSession) {
  const std::string request = msg(SSH_MSG_GLOBAL_REQUEST, str("keepalive@openssh.com") + '\x01');
  {
    SCOPED_TRACE("silent server");
    Client client;
    client.conn.keepalive = {.interval_ms = 100, .max_missed = 2};
    ASSERT_TRUE(client.open_shell());
    EXPECT_EQ(client.server.expect(), request);
    EXPECT_EQ(client.server.expect(), request);
    EXPECT_EQ(client.finish(), uint32_t{SSH_CONNECTION_LOST});
    EXPECT_EQ(client.server.rest(), Packets{}) << "no third request";
  }
  {
    SCOPED_TRACE("answering server");
    Client client;
    // Long enough for an answer to come back on a loaded machine.
    client.conn.keepalive = {.interval_ms = 500, .max_missed = 1};
    ASSERT_TRUE(client.open_shell());
    for (uint8_t answer : {SSH_MSG_REQUEST_FAILURE, SSH_MSG_REQUEST_SUCCESS, SSH_MSG_REQUEST_FAILURE}) {
      EXPECT_EQ(client.server.expect(), request);
      client.server.send(msg(answer));
    }
    EXPECT_EQ(client.server.expect(), request);
    EXPECT_EQ(client.stop(), uint32_t{SSH_USER_BREAK}) << "answered ones never end it";
  }
}

TEST(SessionData, DeliveredWithLinesCounted) {
  Client client;
  ASSERT_TRUE(client.open_shell());
  client.server.send(data_msg("ab\ncd\n"));
  // Has to come before the checks below, as it gives the worker time to take the data in. It also
  // shows that six unread bytes draw no window adjustment.
  EXPECT_EQ(client.server.settled(), Packets{});
  EXPECT_EQ(client.received(), "ab\ncd\n");
  {
    SemaphoreLock lock(client.queues.recv_lock);
    EXPECT_EQ(client.queues.line_count, 2);
  }
  EXPECT_TRUE(client.queues.line_event.is_set());
  EXPECT_TRUE(client.queues.data_event.is_set());
  EXPECT_EQ(client.stop(), uint32_t{SSH_USER_BREAK});
}

// The host never sees these bytes and so cannot report them as consumed; the client has to return
// them to the window itself, or the window would shrink for good. 5000 bytes are above the 4096
// threshold, so the adjustment leaves at once.
TEST(SessionData, ExtendedDataCountsAsReadButIsNotQueued) {
  Client client;
  ASSERT_TRUE(client.open_shell());
  client.server.send(
      msg(SSH_MSG_CHANNEL_EXTENDED_DATA, u32(0) + u32(1) + str(std::string(5000, 'e'))));
  EXPECT_EQ(client.server.settled(),
            Packets{channel_msg(SSH_MSG_CHANNEL_WINDOW_ADJUST, u32(5000))});
  EXPECT_EQ(client.received(), "");
  client.stop();
}

TEST(SessionData, MalformedDataStopsWithIntegrityError) {
  struct Case {
    const char *name;
    std::string message;
    std::string queued;
  };
  // In the first case the string is complete and reaches the host before the three extra bytes are
  // noticed. In the second the length says 10 but 3 bytes follow, so nothing is queued.
  const Case cases[] = {
      {"trailing bytes", data_msg("xyz") + "tra", "xyz"},
      {"length past the packet", msg(SSH_MSG_CHANNEL_DATA, u32(0) + u32(10) + "xyz"), ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    ASSERT_TRUE(client.open_shell());
    client.server.send(c.message);
    EXPECT_EQ(client.server.expect(),
              msg(SSH_MSG_DISCONNECT, u32(2) + str("Packet integrity error.") + str("")));
    EXPECT_EQ(client.finish(), uint32_t{SSH_PACKET_INTEGRITY});
    EXPECT_EQ(client.received(), c.queued);
  }
}

// Channel messages that do not fit the channel (another recipient, the
// wrong moment, more than the window we granted) are a protocol error: the
// session stops with an integrity error, and none of their bytes reach the
// host.
TEST(SessionData, MessagesTheChannelCannotTakeStopTheSession) {
  struct Case {
    const char *name;
    bool confirmed;  // the script follows the shell's setup, else the open
    Packets script;
    std::string queued = {};
  };
  const std::string piece(32768, 'w');
  // 0x100000 / 32768 = 32 packets fill the granted window exactly, which is allowed. The one-byte
  // packet added to overrun is the first offence, so the host still gets the full 1048576 bytes
  // before it.
  Packets whole_window(0x100000 / piece.size(), data_msg(piece));
  Packets overrun = whole_window;
  overrun.push_back(data_msg("x"));
  // Neither the client's channel (0) nor the server's (7), so a check against either number
  // rejects it.
  const std::string foreign = u32(5);
  const Case cases[] = {
      {"data before the open is confirmed", false, {data_msg("early")}},
      {"confirmation for a channel never opened", false,
       {msg(SSH_MSG_CHANNEL_OPEN_CONFIRMATION, foreign + u32(kServerChannel) + u32(0x200000) + u32(32768))}},
      {"data for a channel never opened", true, {msg(SSH_MSG_CHANNEL_DATA, foreign + str("stray"))}},
      {"extended data for it", true, {msg(SSH_MSG_CHANNEL_EXTENDED_DATA, foreign + u32(1) + str("e"))}},
      {"window adjustment for it", true, {msg(SSH_MSG_CHANNEL_WINDOW_ADJUST, foreign + u32(1000))}},
      {"request for it", true, {msg(SSH_MSG_CHANNEL_REQUEST, foreign + str("exit-status") + '\0' + u32(0))}},
      {"EOF for it", true, {msg(SSH_MSG_CHANNEL_EOF, foreign)}},
      {"CLOSE for it", true, {msg(SSH_MSG_CHANNEL_CLOSE, foreign)}},
      {"a second confirmation", true, {Client::confirmation()}},
      {"an open failure once open", true, {msg(SSH_MSG_CHANNEL_OPEN_FAILURE, u32(0) + u32(1) + str("") + str(""))}},
      {"data beyond the window we granted", true, overrun, std::string(0x100000, 'w')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    if (c.confirmed) {
      ASSERT_TRUE(client.open_shell());
    } else {
      client.await_open();
    }
    for (const std::string &m : c.script) client.server.send(m);
    EXPECT_EQ(client.server.expect(),
              msg(SSH_MSG_DISCONNECT, u32(2) + str("Packet integrity error.") + str("")));
    EXPECT_EQ(client.finish(), uint32_t{SSH_PACKET_INTEGRITY});
    // Compared inside EXPECT_TRUE so that a failure prints a size and not a megabyte of text.
    EXPECT_TRUE(client.received() == c.queued) << client.received().size() << " bytes";
    EXPECT_EQ(client.server.rest(), Packets{});
  }
}

// The client sends no more than the server's window, however long the
// bytes have to wait, and no chunk larger than the server's packet limit.
TEST(SessionWindow, DataStaysWithinTheWindow) {
  struct Case {
    const char *name;
    Shell shell;
    std::string written;
    Packets at_once;                // before any adjustment
    std::vector<uint32_t> adjusts;  // then sent by the server
    Packets after;                  // what they release
  };
  const std::string a300(300, 'a');
  const Case cases[] = {
      {"shut window held until adjusted",
       {.window = 0},
       "abc",
       {},
       {1000},
       {channel_msg(SSH_MSG_CHANNEL_DATA, str("abc"))}},
      {"only what the window takes",
       {.window = 100},
       a300,
       {channel_msg(SSH_MSG_CHANNEL_DATA, str(a300.substr(0, 100)))},
       {1000},
       {channel_msg(SSH_MSG_CHANNEL_DATA, str(a300.substr(0, 200)))}},
      {"additions saturate",
       {.window = 0},
       a300,
       {},
       {0xFFFFFFFF, 2},
       {channel_msg(SSH_MSG_CHANNEL_DATA, str(a300))}},
      {"chunks cut to the server's packet limit",
       {.max_packet = 120},
       a300,
       {channel_msg(SSH_MSG_CHANNEL_DATA, str(a300.substr(0, 120))),
        channel_msg(SSH_MSG_CHANNEL_DATA, str(a300.substr(0, 120))),
        channel_msg(SSH_MSG_CHANNEL_DATA, str(a300.substr(0, 60)))},
       {},
       {}},
      {"chunks of at most kChannelDataMax bytes",
       {},
       std::string(kChannelDataMax + 1, 'a'),
       {channel_msg(SSH_MSG_CHANNEL_DATA, str(std::string(kChannelDataMax, 'a'))),
        channel_msg(SSH_MSG_CHANNEL_DATA, str("a"))},
       {},
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    ASSERT_TRUE(client.open_shell(c.shell));
    client.write(c.written);
    EXPECT_EQ(client.server.settled(), c.at_once);
    for (uint32_t add : c.adjusts) client.server.send(adjust_msg(add));
    EXPECT_EQ(client.server.settled(), c.after);
    client.stop();
  }
}

// A command on pipes is fed in the chunks a terminal is.
TEST(SessionWindow, CommandOnPipesTakesTheSameChunks) {
  Client client;
  client.conn.setup = {.exec = true, .command = "cat", .pty = false};
  client.open_with();
  client.write(std::string(kChannelDataMax + 1, 'b'));
  EXPECT_EQ(client.server.settled(),
            (Packets{channel_msg(SSH_MSG_CHANNEL_DATA, str(std::string(kChannelDataMax, 'b'))),
                     channel_msg(SSH_MSG_CHANNEL_DATA, str("b"))}));
  client.stop();
}

TEST(SessionWindow, ConsumedBytesReturnedPastTheThreshold) {
  struct Case {
    uint32_t consumed;
    Packets sent;
  };
  // The threshold is exclusive: 4096 consumed bytes send nothing, and 4097 send one adjustment for
  // the full count.
  const Case cases[] = {
      {4096, {}},
      {4097, {channel_msg(SSH_MSG_CHANNEL_WINDOW_ADJUST, u32(4097))}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.consumed);
    Client client;
    ASSERT_TRUE(client.open_shell());
    client.set_consumed(c.consumed);
    // Read before any probe, whose answer would flush it: the adjustment
    // leaves in a pass of its own, with no Write to wake the worker.
    for (const std::string &p : c.sent) EXPECT_EQ(client.server.expect(), p);
    // If the count were left in place after the adjustment, the same bytes would be returned again
    // and show up here.
    EXPECT_EQ(client.server.settled(), Packets{}) << "one adjustment only";
    client.stop();
  }
}

// A Write's wake-up is seen before the data leaves, so the next Write
// signals again instead of waiting for the pass's time-out.
TEST(SessionWindow, WakeUpLoweredBeforeTheQueueIsRead) {
  Client client;
  ASSERT_TRUE(client.open_shell());
  client.write("a");
  EXPECT_EQ(client.server.expect(), channel_msg(SSH_MSG_CHANNEL_DATA, str("a")));
  // A pass that was already under way may have sent the byte before it saw
  // the wake-up; the next wait then lowers the flag at once.
  bool lowered = false;
  // Polls for up to 200 * 10 ms = 2 s. Nothing may be written meanwhile, since a write would raise
  // the flag again.
  for (int i = 0; i < 200 && !lowered; ++i) {
    lowered = !client.queues.wake_pending.load();
    if (!lowered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(lowered);
  client.stop();
}

// After a burst each way, a session that idles a whole pass gives the
// queues and the packet layer their small storage back, and goes on
// without losing a byte.
TEST(SessionIdle, StorageGrownByABurstIsGivenBack) {
  Client client;
  ASSERT_TRUE(client.open_shell());
  const std::string burst(8000, 'd');
  for (int i = 0; i < 40; ++i) client.server.send(data_msg(burst));
  client.write(std::string(100000, 'u'));
  size_t up = 0;
  while (up < 100000) {
    const std::string sent = client.server.expect();
    ASSERT_TRUE(sent.starts_with(channel_msg(SSH_MSG_CHANNEL_DATA))) << "data only";
    up += sent.size() - channel_msg(SSH_MSG_CHANNEL_DATA).size() - 4;
  }
  for (int i = 0; i < 400 && client.received().size() < 40 * burst.size(); ++i)
    std::this_thread::sleep_for(10ms);
  {
    SemaphoreLock lock(client.queues.recv_lock);
    ASSERT_EQ(buffer_len(client.queues.recv_queue), 40 * burst.size());
    EXPECT_GT(client.queues.recv_queue.capacity, kBufferInitialCapacity);
    buffer_clear(client.queues.recv_queue);  // what a Read of it all leaves
  }
  auto capacities = [&] {
    SemaphoreLock send(client.queues.send_lock);
    SemaphoreLock recv(client.queues.recv_lock);
    return std::pair(client.queues.send_queue.capacity, client.queues.recv_queue.capacity);
  };
  const auto small = std::pair(kBufferInitialCapacity, kBufferInitialCapacity);
  for (int i = 0; i < 300 && capacities() != small; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(capacities(), small);

  client.server.send(data_msg("after"));
  client.write("again");
  EXPECT_EQ(client.server.expect(), channel_msg(SSH_MSG_CHANNEL_DATA, str("again")));
  for (int i = 0; i < 200 && client.received() != "after"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(client.received(), "after");
  client.stop();
  EXPECT_EQ(client.conn.input.capacity, kBufferInitialCapacity);
  EXPECT_EQ(client.conn.output.capacity, kBufferInitialCapacity);
}

// Writes racing the worker's drain (which takes the whole queue in one swap)
// leave in the order written, every byte once, and the count of what is
// still to send comes back to 0.
TEST(SessionWrite, RacingWritesLeaveInOrder) {
  Client client;
  ASSERT_TRUE(client.open_shell());
  std::string all;
  for (uint32_t size = 1; all.size() < 1500000; size = size * 7 % 40009 + 1)
    all += std::string(size, static_cast<char>('a' + all.size() % 26));
  std::thread writer([&] {
    for (size_t at = 0, size = 1; at < all.size(); at += size, size = size * 5 % 30011 + 1)
      client.write(all.substr(at, size));
  });
  std::string got;
  const std::string head = channel_msg(SSH_MSG_CHANNEL_DATA);
  while (got.size() < all.size()) {
    const std::string sent = client.server.expect();
    if (!sent.starts_with(head)) break;
    got += sent.substr(head.size() + 4);
  }
  writer.join();
  EXPECT_TRUE(got == all) << "sent " << got.size() << " of " << all.size() << " bytes, or out of order";
  uint32_t left = 1;
  for (int i = 0; i < 500 && left != 0; ++i) {
    {
      SemaphoreLock lock(client.queues.send_lock);
      left = buffer_len(client.queues.send_queue) + client.queues.send_taken_len.load();
    }
    if (left != 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(left, 0u);
  client.stop();
}

TEST(SessionRequests, AnsweredWithoutAWrite) {
  struct Case {
    const char *name;
    std::string request;
    Packets answer;
  };
  // The byte after the request name is want-reply, which decides whether an answer is due. The
  // answer to a global request names no channel, while the one to a channel request is addressed
  // to the server's channel.
  const Case cases[] = {
      {"global request with want-reply",
       msg(SSH_MSG_GLOBAL_REQUEST, str("keepalive@openssh.com") + '\x01'),
       {msg(SSH_MSG_REQUEST_FAILURE)}},
      {"global request without",
       msg(SSH_MSG_GLOBAL_REQUEST, str("keepalive@openssh.com") + '\0'),
       {}},
      {"channel request of another type",
       msg(SSH_MSG_CHANNEL_REQUEST, u32(0) + str("keepalive@openssh.com") + '\x01'),
       {channel_msg(SSH_MSG_CHANNEL_FAILURE)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    ASSERT_TRUE(client.open_shell());
    client.server.send(c.request);
    for (const std::string &p : c.answer) EXPECT_EQ(client.server.expect(), p);
    EXPECT_EQ(client.server.settled(), Packets{});
    client.stop();
  }
}

TEST(SessionEnd, ServerEndsTheSession) {
  // The client's reply to the server's CLOSE: its own EOF, then its own CLOSE. Cases in which no
  // CLOSE is handled expect something else.
  const Packets answered = {channel_msg(SSH_MSG_CHANNEL_EOF), channel_msg(SSH_MSG_CHANNEL_CLOSE)};
  struct Case {
    const char *name;
    Packets script;
    uint32_t code;
    std::string queued;
    Packets rest;
  };
  // A nonzero status becomes the return code, but status 0 gives the same SSH_CLOSED_BY_REMOTE as
  // no status at all, and one too large is cut to kMaxExitCode. A signal gives 128 plus its
  // number, so KILL gives 137, and an unlisted name gives plain 128. Without a CLOSE the loop ends
  // by itself after the grace period and sends nothing. A malformed exit-signal ends in a
  // DISCONNECT, and the CLOSE behind it goes unanswered.
  const Case cases[] = {
      {"status, output after it, EOF, CLOSE",
       {exit_status_msg(3), data_msg("bye\n"), kEof, kClose},
       3,
       "bye\n",
       answered},
      {"CLOSE without a status", {kClose}, SSH_CLOSED_BY_REMOTE, "", answered},
      {"status 0, reply wanted",
       {msg(SSH_MSG_CHANNEL_REQUEST, u32(0) + str("exit-status") + '\x01' + u32(0)), kEof, kClose},
       SSH_CLOSED_BY_REMOTE,
       "",
       {channel_msg(SSH_MSG_CHANNEL_SUCCESS), answered[0], answered[1]}},
      {"status that a negated code cannot hold",
       {exit_status_msg(0x80000005), kClose},
       kMaxExitCode,
       "",
       answered},
      {"status and no CLOSE within the grace period",
       {exit_status_msg(5), data_msg("x")},
       5,
       "x",
       {}},
      {"killed by a signal", {exit_signal_msg("KILL", false, ""), kEof, kClose}, 128 + 9, "", answered},
      {"killed by a signal, core dumped",
       {data_msg("out"), exit_signal_msg("SEGV", true, "Segmentation fault"), kClose},
       128 + 11,
       "out",
       answered},
      {"a signal of a name RFC 4254 does not list", {exit_signal_msg("WINCH", false, ""), kClose}, 128, "",
       answered},
      {"exit-signal without its fields",
       {msg(SSH_MSG_CHANNEL_REQUEST, u32(0) + str("exit-signal") + '\0' + str("KILL")), kClose},
       SSH_PACKET_INTEGRITY,
       "",
       {msg(SSH_MSG_DISCONNECT, u32(2) + str("Packet integrity error.") + str(""))}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    ASSERT_TRUE(client.open_shell());
    for (const std::string &m : c.script) client.server.send(m);
    EXPECT_EQ(client.finish(), c.code);
    EXPECT_EQ(client.received(), c.queued);
    EXPECT_EQ(client.server.rest(), c.rest);
  }
}

TEST(SessionEnd, TheSignalIsKeptWithItsDetails) {
  Client client;
  ASSERT_TRUE(client.open_shell());
  client.server.send(exit_signal_msg("SEGV", true, "Segmentation fault"));
  client.server.send(kClose);
  EXPECT_EQ(client.finish(), 128u + 11);
  // Safe to read without a lock because finish() has joined the worker.
  const ChannelExit &e = client.conn.exit;
  EXPECT_TRUE(e.signal_seen);
  EXPECT_EQ(e.signal, "SEGV");
  EXPECT_TRUE(e.core_dumped);
  EXPECT_EQ(e.message, "Segmentation fault");
  // The code 139 comes from the signal alone; it must not be recorded as though the server had
  // sent a status.
  EXPECT_FALSE(e.status_seen);
}

// Output that follows the exit status is all read, however long it takes:
// the session waits for the server's CLOSE while data still flows, and
// while a host slow to read keeps our window shut.
TEST(SessionEnd, OutputAfterTheStatusOutlastsTheGracePeriod) {
  const auto past_grace = std::chrono::milliseconds(kExitOutputGraceMs + 1000);
  {
    SCOPED_TRACE("data keeps flowing");
    Client client;
    ASSERT_TRUE(client.open_shell());
    client.server.send(exit_status_msg(4));
    std::string sent;
    // The whole run outlasts the grace period while the gaps are 400 ms, so the session survives
    // only if arriving data extends the wait. The gap has to stay shorter than the grace period
    // for this to hold.
    for (auto t0 = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t0 < past_grace;) {
      std::this_thread::sleep_for(400ms);
      sent += "more\n";
      client.server.send(data_msg("more\n"));
    }
    client.server.send(kClose);
    EXPECT_EQ(client.finish(), 4u);
    EXPECT_EQ(client.received(), sent);
  }
  {
    SCOPED_TRACE("our window shut by a slow host");
    Client client;
    ASSERT_TRUE(client.open_shell());
    const std::string piece(32768, 'w');
    // The pieces must add up to the window exactly, so kSessionInitialWindow has to be a multiple
    // of 32768; a last piece reaching past it would stop the session with an integrity error.
    for (uint32_t sent = 0; sent < kSessionInitialWindow; sent += uint32_t(piece.size()))
      client.server.send(data_msg(piece));
    client.server.send(exit_status_msg(4));
    std::this_thread::sleep_for(past_grace);
    // With the window used up the server cannot send more, so silence here does not mean that the
    // output is over.
    ASSERT_FALSE(client.finished) << "the session ended while the host was still reading";
    client.set_consumed(kSessionInitialWindow);
    // Reading the adjustment first matters: until it is granted, "tail" would overrun the window.
    EXPECT_EQ(client.server.expect(), channel_msg(SSH_MSG_CHANNEL_WINDOW_ADJUST, u32(kSessionInitialWindow)));
    client.server.send(data_msg("tail"));
    client.server.send(kClose);
    EXPECT_EQ(client.finish(), 4u);
    EXPECT_EQ(client.server.rest(),
              (Packets{channel_msg(SSH_MSG_CHANNEL_EOF), channel_msg(SSH_MSG_CHANNEL_CLOSE)}));
    EXPECT_TRUE(client.received() == std::string(kSessionInitialWindow, 'w') + "tail")
        << client.received().size() << " bytes";
  }
}

TEST(SessionEnd, ConnectionLossAndBreak) {
  {
    Client client;
    ASSERT_TRUE(client.open_shell());
    // Shuts the server's end down without closing it, so the client sees the connection end while
    // the descriptor stays valid for ~Client to close.
    shutdown(client.server.fd, SHUT_RDWR);
    EXPECT_EQ(client.finish(), uint32_t{SSH_CONNECTION_LOST});
  }
  {
    Client client;
    ASSERT_TRUE(client.open_shell());
    EXPECT_EQ(client.stop(), uint32_t{SSH_USER_BREAK});
  }
}

// rekey_after_first_chunk arms |client| to start a key exchange once its
// keys carried the set-up and one chunk of data (they are used enough:
// more than the set-up takes, less than a whole chunk), opens the shell,
// writes two chunks and returns the KEXINIT that follows the first.
std::string rekey_after_first_chunk(Client &client, const KexProposal &proposal) {
  Kex *kex = new Kex;
  EXPECT_TRUE(buffer_init(kex->peer_kexinit) && buffer_init(kex->my_kexinit) &&
              kex_proposal_to_buffer(kex->my_kexinit, proposal));
  kex->done = 1;
  client.conn.kex = kex;
  client.conn.max_blocks_out = 200;
  EXPECT_TRUE(client.open_shell());
  client.write(std::string(2 * kChannelDataMax, 'a'));
  EXPECT_EQ(client.server.expect(),
            channel_msg(SSH_MSG_CHANNEL_DATA, str(std::string(kChannelDataMax, 'a'))));
  const std::string kexinit = client.server.expect();
  EXPECT_TRUE(!kexinit.empty() && kexinit[0] == char(SSH_MSG_KEXINIT));
  return kexinit;
}

// When the keys have been used enough, the client starts a key exchange on
// its own, before the next chunk of data, and no data leaves until it is
// done.
TEST(SessionRekey, ClientStartsTheExchangeAndHoldsDataBack) {
  Client client;
  std::optional<KexProposal> proposal = ssh_default_proposal();
  ASSERT_TRUE(proposal.has_value());
  const std::string kexinit = rekey_after_first_chunk(client, *proposal);
  ASSERT_FALSE(kexinit.empty());
  KexProposal sent;
  EXPECT_EQ(kex_parse_kexinit(reinterpret_cast<const uint8_t *>(kexinit.data()) + 1,
                              kexinit.size() - 1, sent, nullptr),
            0);
  EXPECT_EQ(sent, *proposal);

  client.write("more");
  EXPECT_EQ(client.server.settled(), Packets{}) << "no data and no second KEXINIT";
  client.stop();
}

// A server that falls silent in the middle of a key exchange is given up
// on as well: the exchange's time counts, and nothing but its KEXINIT
// reaches the wire meanwhile.
TEST(SessionKeepAlive, SilenceDuringAKeyExchangeCounts) {
  Client client;
  std::optional<KexProposal> proposal = ssh_default_proposal();
  ASSERT_TRUE(proposal.has_value());
  // Long enough that none is due before the data and the KEXINIT.
  client.conn.keepalive = {.interval_ms = 300, .max_missed = 1};
  rekey_after_first_chunk(client, *proposal);
  EXPECT_EQ(client.finish(), uint32_t{SSH_CONNECTION_LOST});
  EXPECT_EQ(client.server.rest(), Packets{}) << "no request, no data during the exchange";
}

}  // namespace
