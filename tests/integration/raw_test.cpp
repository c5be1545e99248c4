// End-to-end tests of the Raw family through its exports, against loopback
// servers scripted by the tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "brisklink.h"
#include "loopback.h"
#include "peers.h"
#include "stream_support.h"

namespace {

using namespace std::chrono_literals;
using peers::Conn;
using peers::ScriptedServer;
using stream_test::Clock;
using stream_test::kRaw;
using stream_test::read_until;
using stream_test::seconds_since;
using stream_test::wait_until;

// Returns a handle that the caller must release with RawClose. A failed create or connect is only
// recorded, because gtest's ASSERT macros need a function that returns void; the test then goes on
// with whatever handle came back.
RawSession *connect_to(uint16_t port, const char *user = nullptr, const char *password = nullptr) {
  RawSession *h = RawCreate();
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(RawConnect(h, "127.0.0.1", port, user, password, 5000), 0);
  return h;
}

// timed_line reads one line and notes how long after |t0| it arrived.
void timed_line(Conn &c, Clock::time_point t0, std::vector<std::pair<std::string, double>> &seen) {
  // The 15 s limit outlasts the latest line a test accepts (9.5 s), so a late line is still noted
  // and fails on its time.
  std::string line = c.read_until("\n", 15s);
  seen.emplace_back(line, seconds_since(t0));
}

// The server sends its second block only after it has read "more\n", and the client has taken "got
// hello\n" off the queue by then. So the counts checked below cover "ab\ncd" alone.
TEST(Raw, BytesBothWaysAndLineCounts) {
  ScriptedServer server([](Conn &c) {
    std::string line = c.read_until("\n", 10s);
    c.write("got " + line);
    c.read_until("more\n", 10s);
    c.write("ab\ncd");
    c.read_some(10s);  // hold the connection until the client closes
  });
  RawSession *h = connect_to(server.port());
  EXPECT_EQ(RawIsConnected(h), 1);
  EXPECT_EQ(RawWrite(h, "hello\n", 6), 6);
  EXPECT_EQ(read_until(kRaw, h, "got hello\n", 10s), "got hello\n");
  EXPECT_EQ(RawWrite(h, "more\n", 5), 5);

  // "ab\ncd" arrives after the first line was read: wait for all of it.
  int32_t line = -1;
  wait_until([&] { return RawReadCount(h, &line) >= 5; }, 10s);
  EXPECT_EQ(RawReadCount(h, &line), 5);
  // The line count is the number of bytes up to and including the first line feed: "ab\n" makes 3.
  // Reading those 3 leaves "cd", hence 2 bytes and a line count of 0.
  EXPECT_EQ(line, 3);
  char buf[8];
  EXPECT_EQ(RawRead(h, buf, 3), 3);
  EXPECT_EQ(RawReadCount(h, &line), 2);
  EXPECT_EQ(line, 0) << "no line feed left";
  EXPECT_EQ(RawReadCount(h, nullptr), 2);
  EXPECT_EQ(RawClose(h), 1);
}

TEST(Raw, LastBytesBeforeThePeerClosedAreStillReadable) {
  ScriptedServer server([](Conn &c) {
    c.write("bye");
    c.close();
  });
  RawSession *h = connect_to(server.port());
  // Let the worker notice the close before anything is read.
  wait_until([&] { return RawIsConnected(h) == 0; }, 10s);
  EXPECT_EQ(RawIsConnected(h), 0);
  // Writing fails as soon as the end is noticed, while reading goes on until the queue is empty:
  // first the 3 bytes of "bye", then the error.
  EXPECT_EQ(RawWrite(h, "x", 1), -RAW_CONNECTION_BROKEN);
  char buf[16];
  EXPECT_EQ(RawRead(h, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "bye");
  EXPECT_EQ(RawRead(h, buf, sizeof buf), -RAW_CONNECTION_BROKEN);
  // The end itself wakes waiters, also after the last bytes were read.
  auto t0 = Clock::now();
  // Two endless waits in a row, one for data and one for a line: if the first used up the signal
  // of the end, the second would hang.
  EXPECT_EQ(RawWait(h, BRISKLINK_INFINITE, 0), 1);
  EXPECT_EQ(RawWait(h, BRISKLINK_INFINITE, 1), 1);
  EXPECT_LT(seconds_since(t0), 1.0);
  EXPECT_EQ(RawClose(h), 1);
}

TEST(Raw, DataAndLineWaitersWakeOnTheRightBytes) {
  // step lets the test decide when each byte leaves the server: 1 releases the letter, 2 the line
  // feed.
  std::atomic<int> step{0};
  ScriptedServer server([&](Conn &c) {
    while (step.load() == 0) std::this_thread::sleep_for(5ms);
    c.write("a");
    while (step.load() == 1) std::this_thread::sleep_for(5ms);
    c.write("\n");
    c.read_some(10s);
  });
  RawSession *h = connect_to(server.port());
  // -1 stands for "has not returned yet"; the waits themselves are expected to give 1.
  std::atomic<int> data_woke{-1}, line_woke{-1};
  std::thread data_waiter([&] { data_woke = RawWait(h, 10000, 0); });
  std::thread line_waiter([&] { line_woke = RawWait(h, 10000, 1); });
  // Gives both threads time to enter RawWait before the first byte is sent, so that they are woken
  // and do not merely find the data there.
  std::this_thread::sleep_for(100ms);
  step = 1;
  data_waiter.join();
  EXPECT_EQ(data_woke.load(), 1);
  // The letter has certainly arrived, since the data waiter woke on it. The pause gives a line
  // waiter that was wrongly woken time to show it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(line_woke.load(), -1) << "one letter must not wake the line waiter";
  step = 2;
  line_waiter.join();
  EXPECT_EQ(line_woke.load(), 1);
  RawClose(h);
}

TEST(Raw, FiveFullChunksAreQueuedWhileNobodyReads) {
  // 5 * 8192 is 40960 bytes. The test never calls RawRead, so the count can only reach this if the
  // session goes on receiving without a reader.
  const std::string block(5 * 8192, 'z');
  ScriptedServer server([&](Conn &c) {
    c.write(block);
    c.read_some(30s);
  });
  RawSession *h = connect_to(server.port());
  wait_until([&] { return RawReadCount(h, nullptr) >= static_cast<int32_t>(block.size()); }, 20s);
  EXPECT_EQ(RawReadCount(h, nullptr), static_cast<int32_t>(block.size()));
  RawClose(h);
}

TEST(Raw, LargeWritesArriveWholeAndInOrder) {
  std::string block(3 * 1024 * 1024 + 17, '\0');
  // i * 131 alone would repeat every 256 bytes; with i / 7 added the pattern repeats only every
  // 896. A lost or swapped piece of 4096 or 8192 bytes therefore changes the content and not just
  // the length.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + i / 7);
  std::string received;
  ScriptedServer server([&](Conn &c) { received = c.read_exact(2 * block.size(), 30s); });
  RawSession *h = connect_to(server.port());
  EXPECT_EQ(RawWrite(h, block.data(), static_cast<int32_t>(block.size())),
            static_cast<int32_t>(block.size()));
  EXPECT_EQ(RawWrite(h, block.data(), static_cast<int32_t>(block.size())),
            static_cast<int32_t>(block.size()));
  // received is filled on the server's thread, so the test waits for the script to finish before
  // it looks at the string.
  wait_until([&] { return server.finished() >= 1; }, 30s);
  ASSERT_EQ(received.size(), 2 * block.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data, as
  // EXPECT_EQ would.
  EXPECT_TRUE(received == block + block);
  RawClose(h);
}

TEST(Raw, AWriteThatDoesNotFitTheQueueQueuesNothing) {
  // While the log-in waits for its delay, caller bytes stay queued.
  ScriptedServer server([](Conn &c) { c.read_some(30s); });
  // The server never prompts, so the name is held back for the fixed delay, at least 4.8 s in
  // UnpromptedLogInUsesTheFixedDelays. Both writes below have to fall within that time.
  RawSession *h = connect_to(server.port(), "user");
  // One block of 6 MiB fits, two (12 MiB) do not. Each is well below the 0x1000001 bytes that are
  // refused for their size alone, so the second refusal comes from the lack of room.
  std::vector<char> six(6 * 1024 * 1024, 'q');
  const auto n = static_cast<int32_t>(six.size());
  EXPECT_EQ(RawWrite(h, six.data(), n), n);
  EXPECT_EQ(RawWrite(h, six.data(), n), -RAW_WRONG_PARAMETER);
  EXPECT_EQ(RawWriteCount(h), n) << "the refused block left nothing behind";
  RawClose(h);
}

// A peer that stops reading: once the send time-out runs out with bytes
// still unsent, the session ends instead of dropping them silently.
TEST(Raw, ASendThatCannotCompleteEndsTheSession) {
  // Declared before server, whose script holds a reference to it and loops until it is set. The
  // test must set it before server goes out of scope.
  std::atomic<bool> release{false};
  ScriptedServer server([&](Conn &) {
    while (!release) std::this_thread::sleep_for(20ms);
  });
  RawSession *h = connect_to(server.port());
  std::vector<char> block(9 * 1024 * 1024, 'w');
  EXPECT_EQ(RawWrite(h, block.data(), static_cast<int32_t>(block.size())),
            static_cast<int32_t>(block.size()));
  auto t0 = Clock::now();
  while (RawIsConnected(h) && seconds_since(t0) < 60) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(RawIsConnected(h), 0);
  // The clock starts after the block was queued. A session that ended much sooner would have given
  // up on a peer that is merely slow.
  EXPECT_GE(seconds_since(t0), 10.0) << "the send waited for the peer first";
  char buf[4];
  EXPECT_EQ(RawRead(h, buf, sizeof buf), -RAW_CONNECTION_BROKEN);
  release = true;
  RawClose(h);
}

// Raw's search for "pass" is case-sensitive: a small-p prompt sends the
// password at once, a capitalised one is missed and the password waits for
// the step delay. Caller bytes written meanwhile follow the password.
TEST(Raw, PromptedLogInTypesNameAtOnceAndHoldsCallerBytes) {
  struct Case {
    const char *prompt;
    bool recognised;
  };
  const Case cases[] = {{"password: ", true}, {"Password: ", false}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.prompt);
    std::vector<std::pair<std::string, double>> seen;
    std::atomic<bool> done{false};
    ScriptedServer server([&](Conn &c) {
      auto t0 = Clock::now();
      c.write("Welcome\r\nlogin: ");
      timed_line(c, t0, seen);
      // The clock restarts with the password prompt; the times of the password and of the caller's
      // line both count from here.
      auto t1 = Clock::now();
      c.write(k.prompt);
      timed_line(c, t1, seen);
      timed_line(c, t1, seen);
      done = true;
      c.read_some(10s);
    });
    RawSession *h = connect_to(server.port(), "alice", "s3cret");
    // After 300 ms the name has normally gone out. With the capitalised prompt the password is
    // still pending then, so "ls" really has to be held back behind it.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(RawWrite(h, "ls\n", 3), 3);
    wait_until([&] { return done.load(); }, 20s);
    RawClose(h);
    // The server's thread appends to seen, so its script must have finished before the entries are
    // read. RawClose above cuts short its last 10 s read.
    ASSERT_TRUE(wait_until([&] { return server.finished() == 1; }, 15s));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, "alice\n");
    EXPECT_LT(seen[0].second, 1.5) << "the name goes out as soon as the prompt arrives";
    EXPECT_EQ(seen[1].first, "s3cret\n");
    if (k.recognised) {
      EXPECT_LT(seen[1].second, 1.5) << "the password goes out as soon as the prompt arrives";
    } else {
      // The step delay is about 2 s, the same gap as between the 4.8 s and 6.8 s lower bounds of
      // the unprompted log-in.
      EXPECT_GE(seen[1].second, 1.7) << "the password waits for the step delay";
      EXPECT_LT(seen[1].second, 4.5);
    }
    EXPECT_EQ(seen[2].first, "ls\n") << "caller bytes follow the password";
  }
}

TEST(Raw, UnpromptedLogInUsesTheFixedDelays) {
  std::vector<std::pair<std::string, double>> seen;
  std::atomic<bool> done{false};
  ScriptedServer server([&](Conn &c) {
    // Both lines are timed from the start of the script, so the password's bounds (6.8 to 9.5 s)
    // include the wait for the name.
    auto t0 = Clock::now();
    for (int i = 0; i < 2; ++i) timed_line(c, t0, seen);
    done = true;
    c.read_some(10s);
  });
  RawSession *h = connect_to(server.port(), "bob", "pw");
  wait_until([&] { return done.load(); }, 20s);
  // Stops here if a line is missing, as the checks below index both entries.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "bob\n");
  EXPECT_GE(seen[0].second, 4.8);
  EXPECT_LT(seen[0].second, 7.5);
  EXPECT_EQ(seen[1].first, "pw\n");
  EXPECT_GE(seen[1].second, 6.8);
  EXPECT_LT(seen[1].second, 9.5);
  RawClose(h);
}

TEST(Raw, PartialCredentialsTypeOnlyWhatWasGiven) {
  struct Case {
    const char *user;
    const char *password;
    const char *prompt;
    std::string want;  // bytes before the caller's "go\n"
  };
  // The second case gives a password without a name: although the server prompts for both, nothing
  // at all may be typed.
  const Case cases[] = {
      {"carol", nullptr, "login:", "carol\n"},
      {nullptr, "ignored", "login: password:", ""},
  };
  for (const Case &c : cases) {
    std::string got;
    std::atomic<bool> done{false};
    ScriptedServer server([&](Conn &conn) {
      conn.write(c.prompt);
      // Collects everything up to the caller's line, so a name or password typed by mistake would
      // show up in front of "go\n".
      got = conn.read_until("go\n", 10s);
      done = true;
      conn.read_some(5s);
    });
    RawSession *h = connect_to(server.port(), c.user, c.password);
    auto t0 = Clock::now();
    // With nothing left to type, caller bytes pass through at once.
    if (c.user != nullptr) read_until(kRaw, h, c.prompt, 5s);
    std::this_thread::sleep_for(200ms);
    RawWrite(h, "go\n", 3);
    wait_until([&] { return done.load(); }, 10s);
    EXPECT_EQ(got, c.want + "go\n") << c.prompt;
    // 3 s is less than the 4.8 s an unprompted name waits at least, so caller bytes held back for
    // the log-in delay would fail here.
    EXPECT_LT(seconds_since(t0), 3.0) << c.prompt;
    RawClose(h);
  }
}

// A server bound to the default port shows that port 0 means 1000.
TEST(Raw, PortZeroMeansThePortOneThousand) {
  // Linux by default reserves ports below 1024 for privileged processes; without that right the
  // bind fails and the ASSERT below ends the test.
  LoopbackListener listener(4, AF_INET, 1000);
  ASSERT_TRUE(listener.ok()) << listener.error();
  RawSession *h = RawCreate();
  EXPECT_EQ(RawConnect(h, "127.0.0.1", 0, nullptr, nullptr, 5000), 0);
  // The kernel completes the handshake from the listen backlog, so RawConnect can succeed before
  // this accept. Accepting here proves that the connection came to port 1000.
  int c = listener.accept_one(5000);
  EXPECT_GE(c, 0);
  RawClose(h);
  if (c >= 0) close(c);
}

TEST(Raw, ConnectFailuresAndRepeatedConnect) {
  // A port nobody listens on is refused at once.
  uint16_t closed_port = peers::free_loopback_port();
  RawSession *h = RawCreate();
  auto t0 = Clock::now();
  EXPECT_EQ(RawConnect(h, "127.0.0.1", closed_port, nullptr, nullptr, 10000), RAW_CANT_CONNECT);
  EXPECT_LT(seconds_since(t0), 2.0);
  EXPECT_EQ(RawConnect(h, "127.0.0.1", closed_port, nullptr, nullptr, 0), RAW_ALREADY_OPEN)
      << "a failed handle cannot be connected again";
  char buf[4];
  // The handle keeps the reason its Connect failed, and RawRead returns it negated.
  EXPECT_EQ(RawRead(h, buf, 4), -RAW_CANT_CONNECT);
  EXPECT_EQ(RawClose(h), 1);

  h = RawCreate();
  EXPECT_EQ(RawConnect(h, "", 80, nullptr, nullptr, 0), RAW_CANT_CONNECT);
  RawClose(h);
  h = RawCreate();
  // The top-level name "invalid" is reserved and never resolves. Raw reports a failed lookup with
  // the same code as a refused connection.
  EXPECT_EQ(RawConnect(h, "name.invalid", 80, nullptr, nullptr, 0), RAW_CANT_CONNECT);
  RawClose(h);

  ScriptedServer server([](Conn &c) { c.read_some(5s); });
  h = connect_to(server.port());
  EXPECT_EQ(RawConnect(h, "127.0.0.1", server.port(), nullptr, nullptr, 0), RAW_ALREADY_OPEN);
  EXPECT_EQ(RawIsConnected(h), 1) << "the refused Connect changed nothing";
  RawClose(h);
}

// A connect the server never answers stays pending (see UnansweredListener)
// until Break cancels it.
TEST(Raw, BreakCancelsAPendingConnectLongBeforeItsTimeOut) {
  UnansweredListener unanswered;
  ASSERT_TRUE(unanswered.ok());
  RawSession *h = RawCreate();
  std::thread breaker([h] {
    std::this_thread::sleep_for(500ms);
    RawBreak(h);
  });
  auto t0 = Clock::now();
  EXPECT_EQ(RawConnect(h, "127.0.0.1", unanswered.port(), nullptr, nullptr, 60000), RAW_USER_BREAK);
  EXPECT_LT(seconds_since(t0), 5.0);
  // Joined before RawClose, so that RawBreak cannot run on a handle already released.
  breaker.join();
  char buf[4];
  EXPECT_EQ(RawRead(h, buf, 4), -RAW_USER_BREAK);
  EXPECT_EQ(RawIsConnected(h), 0);
  EXPECT_EQ(RawClose(h), 1);
}

// Close during a connect hands the record to the Connect still running,
// which releases it; the family's other handles are not held up meanwhile.
TEST(Raw, CloseDuringAPendingConnectReleasesTheRecord) {
  UnansweredListener unanswered;
  ASSERT_TRUE(unanswered.ok());
  ScriptedServer server([](Conn &c) {
    c.write("ok");
    c.read_some(5s);
  });
  for (int round = 0; round < 3; ++round) {
    RawSession *h = RawCreate();
    std::atomic<int32_t> result{-100};
    std::thread connector([&] {
      result = RawConnect(h, "127.0.0.1", unanswered.port(), nullptr, nullptr, 60000);
    });
    // Connect must be inside the record before RawClose is called; otherwise the thread would
    // start it on a released handle.
    std::this_thread::sleep_for(300ms);
    // Another Raw handle connects while the first one waits.
    auto t0 = Clock::now();
    RawSession *other = connect_to(server.port());
    EXPECT_LT(seconds_since(t0), 2.0) << "the pending connect must not hold the family's lock";
    EXPECT_EQ(read_until(kRaw, other, "ok", 5s), "ok");
    RawClose(other);

    // Close reports success while Connect is still running. From here on the test must not use h
    // again; only the connector's call still does.
    EXPECT_EQ(RawClose(h), 1);
    connector.join();
    // Close makes the pending Connect return RAW_CANT_CONNECT, whereas RawBreak makes it return
    // RAW_USER_BREAK.
    EXPECT_EQ(result.load(), RAW_CANT_CONNECT);
  }
}

// A Telnet Connect does not wait for a Raw Connect: each family has its lock.
TEST(Raw, FamiliesDoNotShareTheirLock) {
  UnansweredListener unanswered;
  ASSERT_TRUE(unanswered.ok());
  ScriptedServer server([](Conn &c) { c.read_some(5s); });
  RawSession *raw = RawCreate();
  std::thread connector([&] { RawConnect(raw, "127.0.0.1", unanswered.port(), nullptr, nullptr, 60000); });
  std::this_thread::sleep_for(300ms);
  TelnetSession *t = TelnetCreate();
  auto t0 = Clock::now();
  EXPECT_EQ(TelnetConnect(t, "127.0.0.1", server.port(), nullptr, nullptr, 5000), 0);
  EXPECT_LT(seconds_since(t0), 2.0);
  TelnetClose(t);
  // Break ends the pending Connect instead of letting it run for its 60 s; after the join no call
  // is left inside the handle when it is closed.
  RawBreak(raw);
  connector.join();
  RawClose(raw);
}

TEST(Raw, NullHandleStateAndSizeChecks) {
  char buf[8];
  // A value no call would set: the count has to be overwritten with 0 even when RawReadCount
  // fails.
  int32_t line = 99;
  EXPECT_EQ(RawConnect(nullptr, "127.0.0.1", 1, nullptr, nullptr, 0), RAW_WRONG_PARAMETER);
  EXPECT_EQ(RawWait(nullptr, 0, 0), 0);
  EXPECT_EQ(RawReadCount(nullptr, &line), -RAW_WRONG_PARAMETER);
  EXPECT_EQ(line, 0);
  EXPECT_EQ(RawWriteCount(nullptr), -RAW_WRONG_PARAMETER);
  EXPECT_EQ(RawRead(nullptr, buf, 8), -RAW_WRONG_PARAMETER);
  EXPECT_EQ(RawWrite(nullptr, "x", 1), -RAW_WRONG_PARAMETER);
  EXPECT_EQ(RawIsConnected(nullptr), 0);
  RawBreak(nullptr);
  EXPECT_EQ(RawClose(nullptr), 0);

  // An Idle handle serves nothing; bad sizes are refused in every state.
  RawSession *h = RawCreate();
  // -1 and 65536 lie just outside the port range; 0 is valid and selects the default port.
  EXPECT_EQ(RawConnect(h, "127.0.0.1", -1, nullptr, nullptr, 0), RAW_WRONG_PARAMETER);
  EXPECT_EQ(RawConnect(h, "127.0.0.1", 65536, nullptr, nullptr, 0), RAW_WRONG_PARAMETER);
  EXPECT_EQ(RawWait(h, 10, 0), 0);
  line = 99;
  EXPECT_EQ(RawReadCount(h, &line), -RAW_CONNECTION_BROKEN);
  EXPECT_EQ(line, 0);
  EXPECT_EQ(RawWriteCount(h), -RAW_CONNECTION_BROKEN);
  // On an Idle handle RawRead reports the state whatever the size, while RawWrite below reports a
  // bad size before the state. Once connected, a negative size is a wrong parameter for both.
  EXPECT_EQ(RawRead(h, buf, 0), -RAW_CANT_CONNECT);
  EXPECT_EQ(RawRead(h, buf, -1), -RAW_CANT_CONNECT);
  EXPECT_EQ(RawWrite(h, "x", 1), -RAW_CONNECTION_BROKEN);
  EXPECT_EQ(RawWrite(h, "x", -1), -RAW_WRONG_PARAMETER);
  // 0x1000001 is one byte more than 16 MiB. The size has to be refused before the data is touched,
  // since "x" is only two bytes long.
  EXPECT_EQ(RawWrite(h, "x", 0x1000001), -RAW_WRONG_PARAMETER);
  EXPECT_EQ(RawIsConnected(h), 0);
  RawBreak(h);
  EXPECT_EQ(RawClose(h), 1) << "an Idle handle is released at once";

  ScriptedServer server([](Conn &c) { c.read_some(5s); });
  h = connect_to(server.port());
  EXPECT_EQ(RawRead(h, buf, 0), 0);
  EXPECT_EQ(RawRead(h, buf, -1), -RAW_WRONG_PARAMETER);
  // 0 means that nothing has arrived yet; the end of a session is reported as a negative code
  // instead.
  EXPECT_EQ(RawRead(h, buf, 8), 0) << "nothing queued yet";
  EXPECT_EQ(RawWrite(h, "x", 0), 0);
  EXPECT_EQ(RawWrite(h, "x", -1), -RAW_WRONG_PARAMETER);
  EXPECT_EQ(RawWrite(h, "x", 0x1000001), -RAW_WRONG_PARAMETER);
  EXPECT_EQ(RawWriteCount(h), 0);
  RawClose(h);
}

TEST(Raw, BreakEndsARunningSession) {
  ScriptedServer server([](Conn &c) { c.read_some(10s); });
  RawSession *h = connect_to(server.port());
  RawBreak(h);
  // Checked without waiting: the session counts as ended by the time RawBreak returns.
  EXPECT_EQ(RawIsConnected(h), 0);
  char buf[4];
  EXPECT_EQ(RawWrite(h, "x", 1), -RAW_USER_BREAK);
  EXPECT_EQ(RawRead(h, buf, 4), -RAW_CONNECTION_BROKEN) << "ended, nothing queued";
  EXPECT_EQ(RawClose(h), 1);
}

TEST(Raw, ErrorTexts) {
  struct Case {
    int32_t code;
    int32_t size;
    const char *text;
  };
  const Case cases[] = {
      {9, 64, "can't connect to target"},  {11, 64, "unknown error 11"},
      {-4, 64, "unknown error -4"},         {4, 64, "a user break was happend"},
      {0, 5, "no e"},                       {0, 1, ""},
      {10, 64, "DLL isn't loaded"},
  };
  for (const Case &c : cases) {
    char buf[64];
    std::memset(buf, 'X', sizeof buf);
    int32_t n = RawErrorText(nullptr, c.code, buf, c.size);
    EXPECT_EQ(n, static_cast<int32_t>(std::strlen(c.text))) << c.code;
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(TelnetErrorText(nullptr, c.code, buf, c.size), n);
    EXPECT_EQ(buf[c.size - 1], '\0');
  }
  char buf[64] = "untouched";
  EXPECT_EQ(RawErrorText(nullptr, 0, buf, 0), 0);
  EXPECT_STREQ(buf, "untouched");

  char a[64], b[64];
  EXPECT_EQ(SshErrorText(nullptr, 25, a, 64), SshErrorText(nullptr, 18, b, 64));
  EXPECT_STREQ(a, b);
  EXPECT_STREQ(a, "can't connect to target");
  SshErrorText(nullptr, 16, a, 64);
  EXPECT_STREQ(a, "a user break was happend");
  SshErrorText(nullptr, SSH_NO_EXIT_STATUS + 1, a, 64);
  EXPECT_STREQ(a, "unknown error 35");
}

}  // namespace
