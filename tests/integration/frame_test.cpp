// End-to-end tests of what Raw and Telnet share through the session frame:
// sending to a slow reader, a peer that never reads, cancelling a Connect
// while the host name is still being resolved, and waiters learning that
// the session ended. Each runs against both families where the behaviour
// is theirs alike.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brisklink.h"
#include "loopback.h"
#include "peers.h"
#include "slow_resolve.h"
#include "stream_support.h"

namespace {

using namespace std::chrono_literals;
using peers::Conn;
using peers::kSlowHost;
using peers::ScriptedServer;
using stream_test::Clock;
using stream_test::Family;
using stream_test::kRaw;
using stream_test::kTelnet;
using stream_test::seconds_since;
using stream_test::wait_until;

class Frame : public ::testing::TestWithParam<const Family *> {
 protected:
  const Family &f() const { return *GetParam(); }
  void *connect(uint16_t port) {
    void *h = f().create();
    EXPECT_EQ(f().connect(h, "127.0.0.1", port, nullptr, nullptr, 5000), 0);
    return h;
  }
};

// Bytes that the Telnet family would turn into commands are avoided, so
// the same block reaches the server unchanged from both families.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// A peer with a small receive buffer that reads 32 KiB every 100 ms (about
// 320 KiB/s) takes about 30 s for the block, far longer than the send
// time-out, and much of it waits in the library beyond what the kernel's
// buffers hold; yet the peer makes progress all the time. The block
// arrives whole, and a Write made meanwhile neither waits for the network
// nor overtakes the block.
TEST_P(Frame, SlowReaderGetsAMultiMegabyteWriteWhole) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok()) << listener.error();
  int small = 16384;
  ASSERT_EQ(setsockopt(listener.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  const std::string block = pattern(9 * 1024 * 1024);
  std::string received;
  std::atomic<bool> done{false};
  std::thread peer([&] {
    int c = listener.accept_one(10000);
    if (c < 0) return;
    char buf[32768];
    auto t0 = Clock::now();
    while (received.size() < block.size() + 1 && seconds_since(t0) < 120) {
      ssize_t n = recv(c, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) break;
      if (n > 0) received.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(100ms);
    }
    done = true;
    close(c);
  });
  void *h = connect(listener.port());
  ASSERT_EQ(f().write(h, block.data(), static_cast<int32_t>(block.size())),
            static_cast<int32_t>(block.size()));
  std::this_thread::sleep_for(2s);
  EXPECT_GT(f().write_count(h), 0) << "the peer cannot have read it all yet";
  auto t0 = Clock::now();
  EXPECT_EQ(f().write(h, "!", 1), 1);
  EXPECT_LT(seconds_since(t0), 1.0) << "a Write waited for the network";
  peer.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(received.size(), block.size() + 1);
  EXPECT_TRUE(received == block + "!") << "the block did not arrive whole and in order";
  f().close(h);
}

// A Wait with no time-out returns soon after the session ended, whether
// the peer closed or Break ended it, for a data and a line waiter alike.
TEST_P(Frame, InfiniteWaitReturnsWhenTheSessionEnds) {
  for (bool by_break : {false, true}) {
    SCOPED_TRACE(by_break ? "Break" : "the peer closed");
    ScriptedServer server([&](Conn &c) {
      if (!by_break) {
        std::this_thread::sleep_for(500ms);
        c.close();
      } else {
        c.read_some(20s);
      }
    });
    void *h = connect(server.port());
    std::atomic<int> data_woke{-1}, line_woke{-1};
    std::atomic<double> woke_after{-1};
    auto t0 = Clock::now();
    std::thread data_waiter([&] { data_woke = f().wait(h, BRISKLINK_INFINITE, 0); });
    std::thread line_waiter([&] {
      line_woke = f().wait(h, BRISKLINK_INFINITE, 1);
      woke_after = seconds_since(t0);
    });
    if (by_break) {
      std::this_thread::sleep_for(500ms);
      f().brk(h);
    }
    ASSERT_TRUE(wait_until([&] { return data_woke.load() >= 0 && line_woke.load() >= 0; }, 10s))
        << "a waiter slept on after the end";
    data_waiter.join();
    line_waiter.join();
    EXPECT_EQ(data_woke.load(), 1);
    EXPECT_EQ(line_woke.load(), 1);
    EXPECT_LT(woke_after.load(), 5.0);
    char buf[4];
    EXPECT_EQ(f().read(h, buf, sizeof buf), -RAW_CONNECTION_BROKEN);
    EXPECT_EQ(f().write(h, "x", 1), by_break ? -RAW_USER_BREAK : -RAW_CONNECTION_BROKEN);
    f().close(h);
  }
}

// Break while the host name is still being resolved: the connect that
// follows the lookup is cancelled, Connect returns 4 and the handle serves
// nothing. Close at that point returns at once and the Connect still
// running releases the record.
TEST_P(Frame, BreakOrCloseDuringNameResolution) {
  ScriptedServer server([](Conn &c) { c.read_some(10s); });
  void *h = f().create();
  std::thread breaker([&] {
    std::this_thread::sleep_for(300ms);
    f().brk(h);
  });
  auto t0 = Clock::now();
  EXPECT_EQ(f().connect(h, kSlowHost, server.port(), nullptr, nullptr, 5000), RAW_USER_BREAK);
  EXPECT_GE(seconds_since(t0), 1.0) << "the resolver stand-in was not used";
  breaker.join();
  EXPECT_EQ(f().is_connected(h), 0);
  char buf[4];
  EXPECT_EQ(f().read(h, buf, sizeof buf), -RAW_USER_BREAK);
  EXPECT_EQ(f().write(h, "x", 1), -RAW_USER_BREAK);
  EXPECT_EQ(f().close(h), 1);
  EXPECT_EQ(server.connections(), 0) << "the cancelled Connect still connected";

  h = f().create();
  std::atomic<double> close_took{-1};
  std::thread closer([&] {
    std::this_thread::sleep_for(300ms);
    auto t1 = Clock::now();
    f().close(h);
    close_took = seconds_since(t1);
  });
  t0 = Clock::now();
  EXPECT_NE(f().connect(h, kSlowHost, server.port(), nullptr, nullptr, 60000), RAW_OK);
  EXPECT_LT(seconds_since(t0), 5.0) << "the connect ran on after Close";
  closer.join();
  EXPECT_LT(close_took.load(), 1.0);
  EXPECT_EQ(server.connections(), 0);
}

// A peer that never reads: once the output has made no progress for the
// send time-out (15 s), the socket is shut down, so the peer sees the end,
// and the session ends.
TEST_P(Frame, PeerThatNeverReadsEndsTheSessionAndSeesTheEnd) {
  std::atomic<bool> release{false};
  std::atomic<bool> saw_end{false};
  ScriptedServer server([&](Conn &c) {
    while (!release) std::this_thread::sleep_for(20ms);
    // Everything our side sent, then the end of stream.
    while (!c.eof() && !c.read_some(5s).empty()) {
    }
    saw_end = c.eof();
  });
  void *h = connect(server.port());
  const std::string block = pattern(8 * 1024 * 1024);
  ASSERT_EQ(f().write(h, block.data(), static_cast<int32_t>(block.size())),
            static_cast<int32_t>(block.size()));
  auto t0 = Clock::now();
  EXPECT_TRUE(wait_until([&] { return f().is_connected(h) == 0; }, 60s));
  EXPECT_GE(seconds_since(t0), 10.0) << "the send did not wait for the peer first";
  release = true;
  EXPECT_TRUE(wait_until([&] { return server.finished() == 1; }, 60s));
  EXPECT_TRUE(saw_end.load());
  f().close(h);
}

INSTANTIATE_TEST_SUITE_P(Families, Frame, ::testing::Values(&kRaw, &kTelnet),
                         [](const ::testing::TestParamInfo<const Family *> &info) {
                           return std::string(info.param->name);
                         });

// Telnet's own: a data byte 255 goes out as IAC IAC in caller data and in
// the typed log-in, and a peer that floods negotiations without reading
// ends the session instead of stalling its worker.
TEST(TelnetFrame, DataByte255IsSentAsIacIac) {
  std::string name_line, data_line;
  std::atomic<bool> done{false};
  ScriptedServer server([&](Conn &c) {
    c.write("login: ");
    name_line = c.read_until("\n", 10s);
    data_line = c.read_until("\n", 10s);
    done = true;
    c.read_some(5s);
  });
  TelnetSession *h = TelnetCreate();
  ASSERT_EQ(TelnetConnect(h, "127.0.0.1", server.port(), "u\xffv", nullptr, 5000), 0);
  EXPECT_EQ(TelnetWrite(h, "a\xff" "b\xff\xff" "c\n", 7), 7);
  ASSERT_TRUE(wait_until([&] { return done.load(); }, 15s));
  EXPECT_EQ(name_line, "u\xff\xffv\n");
  EXPECT_EQ(data_line, "a\xff\xff" "b\xff\xff\xff\xff" "c\n");
  TelnetClose(h);
}

TEST(TelnetFrame, NegotiationFloodFromAPeerThatNeverReadsEndsTheSession) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok()) << listener.error();
  int small = 4096;
  ASSERT_EQ(setsockopt(listener.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    int c = listener.accept_one(10000);
    if (c < 0) return;
    const std::string flood = [] {
      std::string s;
      for (int i = 0; i < 4096; ++i) s += "\xff\xfd\x1f";  // DO window size, refused each time
      return s;
    }();
    auto t0 = Clock::now();
    while (!stop && seconds_since(t0) < 60) {
      ssize_t n = send(c, flood.data(), flood.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) break;
      if (n <= 0) std::this_thread::sleep_for(10ms);
    }
    close(c);
  });
  TelnetSession *h = TelnetCreate();
  ASSERT_EQ(TelnetConnect(h, "127.0.0.1", listener.port(), nullptr, nullptr, 5000), 0);
  EXPECT_TRUE(wait_until([&] { return TelnetIsConnected(h) == 0; }, 40s))
      << "the flood kept the session running";
  stop = true;
  peer.join();
  TelnetClose(h);
}

}  // namespace
