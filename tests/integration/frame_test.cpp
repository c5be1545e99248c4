// End-to-end tests of what the families share through the session frame:
// sending to a slow reader, a peer that never reads, cancelling a Connect
// while the host name is still being resolved, waiters learning that the
// session ended, and the lifetime of a handle's record (Break and Close
// racing a Connect, a waiter or a callback that runs long after Close or a
// time-out). Each runs against every family where the behaviour is theirs
// alike.
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brisklink.h"
#include "loopback.h"
#include "peers.h"
#include "slow_resolve.h"
#include "ssh_peers.h"
#include "stream_support.h"

namespace {

using namespace std::chrono_literals;
using peers::Conn;
using peers::counted_lookups;
using peers::kCountedHost;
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

// A waiter that the machine does not run again until long after Close
// (held here in a signal handler, as a loaded machine may hold it) still
// finds its record when it does: the record goes only once the last export
// inside it has returned, not after some time.
constexpr std::chrono::seconds kWaiterHeld{4};

void hold_this_thread(int) {
  const int saved = errno;
  timespec left{kWaiterHeld.count(), 0};
  while (nanosleep(&left, &left) != 0) {
  }
  errno = saved;
}

TEST_P(Frame, AWaiterHeldLongAfterCloseStillFindsItsRecord) {
  ScriptedServer server([](Conn &c) { c.read_some(20s); });
  struct sigaction hold {}, before {};
  hold.sa_handler = hold_this_thread;
  sigemptyset(&hold.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &hold, &before), 0);
  void *h = connect(server.port());
  std::atomic<int> woke{-1};
  std::thread waiter([&] { woke = f().wait(h, BRISKLINK_INFINITE, 0); });
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(woke.load(), -1) << "Wait returned with nothing to read";
  ASSERT_EQ(pthread_kill(waiter.native_handle(), SIGUSR1), 0);
  auto t0 = Clock::now();
  EXPECT_EQ(f().close(h), 1);
  EXPECT_LT(seconds_since(t0), 1.0) << "Close waited";
  waiter.join();
  EXPECT_EQ(woke.load(), 0);
  sigaction(SIGUSR1, &before, nullptr);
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

// ---- Record lifetimes across the four families ----------------------------

namespace {

// AnyFamily is what the lifetime tests need of each family.
struct AnyFamily {
  const char *name;
  void *(*create)();
  int32_t (*connect)(void *, const char *host, int32_t port);
  void (*brk)(void *);
  int32_t (*close)(void *);
};

const AnyFamily kAllFamilies[] = {
    {"Raw", [] { return static_cast<void *>(RawCreate()); },
     [](void *h, const char *host, int32_t port) {
       return RawConnect(static_cast<RawSession *>(h), host, port, nullptr, nullptr, 5000);
     },
     [](void *h) { RawBreak(static_cast<RawSession *>(h)); },
     [](void *h) { return RawClose(static_cast<RawSession *>(h)); }},
    {"Telnet", [] { return static_cast<void *>(TelnetCreate()); },
     [](void *h, const char *host, int32_t port) {
       return TelnetConnect(static_cast<TelnetSession *>(h), host, port, nullptr, nullptr, 5000);
     },
     [](void *h) { TelnetBreak(static_cast<TelnetSession *>(h)); },
     [](void *h) { return TelnetClose(static_cast<TelnetSession *>(h)); }},
    {"Ssh", [] { return static_cast<void *>(SshCreate()); },
     [](void *h, const char *host, int32_t port) {
       return SshConnect(static_cast<SshSession *>(h), host, port, "user", "password", 5000);
     },
     [](void *h) { SshBreak(static_cast<SshSession *>(h)); },
     [](void *h) { return SshClose(static_cast<SshSession *>(h)); }},
    {"Sftp", [] { return static_cast<void *>(SftpCreate()); },
     [](void *h, const char *host, int32_t port) {
       return SftpConnect(static_cast<SftpSession *>(h), host, port, "user", "password", 5000);
     },
     [](void *h) { SftpBreak(static_cast<SftpSession *>(h)); },
     [](void *h) { return SftpClose(static_cast<SftpSession *>(h)); }},
};

// RefusingPort is a loopback port that refuses every connection: bound,
// so no one else gets it, and never listening.
class RefusingPort {
 public:
  RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort &) = delete;
  RefusingPort &operator=(const RefusingPort &) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

constexpr int kRaceRounds = 200;

// Break (again and again) or Close (once) comes while Connect fails on
// another thread, a little later in each round: from the name lookup to the
// refused connect and the clean-up behind it. Under the sanitizers a use of
// the wake object or the record after either went shows up.
TEST(FrameLifetime, BreakOrCloseRacingAFailingConnect) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  for (const AnyFamily &f : kAllFamilies) {
    for (bool by_close : {false, true}) {
      SCOPED_TRACE(std::string(f.name) + (by_close ? ": Close" : ": Break"));
      int refused = 0;
      for (int round = 0; round < kRaceRounds; ++round) {
        void *h = f.create();
        ASSERT_NE(h, nullptr);
        const int lookups = counted_lookups.load();
        std::atomic<bool> returned{false};
        std::atomic<int32_t> rc{-1};
        std::thread connector([&] {
          rc = f.connect(h, kCountedHost, refusing.port());
          returned = true;
        });
        // Connect is inside the record once its lookup began.
        while (counted_lookups.load() == lookups) std::this_thread::yield();
        for (int i = 0; i < round % 50; ++i) std::this_thread::yield();
        if (by_close) {
          EXPECT_EQ(f.close(h), 1);
        } else {
          while (!returned.load()) f.brk(h);
        }
        connector.join();
        EXPECT_NE(rc.load(), 0);
        if (!by_close) {
          f.brk(h);
          EXPECT_EQ(f.close(h), 1);
        }
        refused += rc.load() != 0;
      }
      EXPECT_EQ(refused, kRaceRounds);
    }
  }
}

// A callback holds its call: an SFTP download whose write callback blocks
// far past the operation time-out (5 s here) returns only after the
// callback returned, and the callback is never called after the export
// returned, whether the handle is left alone or closed meanwhile (Close
// then returns at once and the record stays until the worker let go).
constexpr std::chrono::seconds kCallbackHeld{40};

struct HeldDownload {
  std::atomic<bool> entered{false};
  std::atomic<bool> left{false};      // the blocking call returned
  std::atomic<bool> returned{false};  // the export returned
  std::atomic<int> calls_after_return{0};
  bool left_before_return = false;
  int32_t rc = -100;
};

int32_t BRISKLINK_CALL held_write(void *context, const void *, int32_t length, uint32_t, uint32_t) {
  auto &d = *static_cast<HeldDownload *>(context);
  if (d.returned.load()) d.calls_after_return.fetch_add(1);
  if (length > 0 && !d.entered.exchange(true)) {
    std::this_thread::sleep_for(kCallbackHeld);
    d.left = true;
  }
  return length;
}

TEST(FrameLifetime, SftpCallbackBlockedPastTheTimeOutHoldsItsCall) {
  peers::Sshd server;
  ASSERT_TRUE(server.ok());
  const std::string file = server.home() + "/held";
  {
    FILE *out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const std::string bytes = peers::random_bytes(1 << 20, 7);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
    std::fclose(out);
  }
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto run = [&](bool close_meanwhile, double *close_took) {
    auto d = std::make_unique<HeldDownload>();
    SftpSession *h = SftpCreate();
    EXPECT_EQ(SftpConnect(h, "127.0.0.1", server.port(), server.account().user.c_str(),
                          server.account().password.c_str(), 5000),
              SFTP_OK);
    std::thread caller([&] {
      d->rc = SftpDownloadProc(h, "held", held_write, d.get(), nullptr, 0xFFFFFFFFu, -1, 0, 0);
      d->left_before_return = d->left.load();
      d->returned = true;
    });
    EXPECT_TRUE(wait_until([&] { return d->entered.load(); }, 20s));
    if (close_meanwhile) {
      auto t0 = Clock::now();
      EXPECT_EQ(SftpClose(h), 1);
      *close_took = seconds_since(t0);
    }
    caller.join();
    EXPECT_TRUE(d->left_before_return) << "the export returned while its callback still ran";
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(d->calls_after_return.load(), 0) << "the callback was called after its export returned";
    const int32_t rc = d->rc;
    // A late call into a freed context shows under AddressSanitizer.
    d.reset();
    if (!close_meanwhile) {
      EXPECT_EQ(SftpClose(h), 1);
    }
    return rc;
  };
  // Both at once, so the test takes the callback's time once.
  double close_took = -1;
  int32_t closed_rc = -100;
  std::thread closed([&] { closed_rc = run(true, &close_took); });
  EXPECT_EQ(run(false, nullptr), SFTP_TIMEOUT);
  closed.join();
  EXPECT_TRUE(closed_rc == SFTP_TIMEOUT || closed_rc == SFTP_USER_BREAK) << closed_rc;
  EXPECT_GE(close_took, 0.0);
  EXPECT_LT(close_took, 2.0) << "Close waited for the worker";
}

// Close while the worker is busy moving a shell's output: Close returns at
// once, the record goes when the worker has let go of it, and nothing of
// the worker's touches it after that (AddressSanitizer watches).
TEST(FrameLifetime, SshCloseWhileTheWorkerIsBusy) {
  peers::Sshd server;
  ASSERT_TRUE(server.ok());
  const char command[] = "head -c 100000000 /dev/zero\n";
  for (int round = 0; round < 20; ++round) {
    SshSession *h = SshCreate();
    ASSERT_EQ(SshConnect(h, "127.0.0.1", server.port(), server.account().user.c_str(),
                         server.account().password.c_str(), 10000),
              SSH_OK);
    ASSERT_EQ(SshWrite(h, command, sizeof command - 1), static_cast<int32_t>(sizeof command - 1));
    // Output flows once the shell ran the command; the later rounds close
    // while it does, the first ones sooner.
    if (round >= 5) {
      EXPECT_EQ(SshWait(h, 10000, 0), 1);
    }
    auto t0 = Clock::now();
    EXPECT_EQ(SshClose(h), 1);
    EXPECT_LT(seconds_since(t0), 1.0) << "Close waited for the worker";
  }
}

// Calls of one handle from two threads run one at a time, and each gets
// its own name result: the next call cannot overwrite it while it is being
// copied out.
TEST(FrameLifetime, SftpNameResultsOfConcurrentCallsStayTheirs) {
  peers::Sshd server;
  ASSERT_TRUE(server.ok());
  for (const char *dir : {"/a", "/b"}) {
    const std::string path = server.home() + dir;
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  }
  SftpSession *h = SftpCreate();
  ASSERT_EQ(SftpConnect(h, "127.0.0.1", server.port(), server.account().user.c_str(),
                        server.account().password.c_str(), 5000),
            SFTP_OK);
  std::atomic<int> wrong{0};
  auto ask = [&](const char *name) {
    const std::string want = std::string("/") + name;
    for (int i = 0; i < 300; ++i) {
      char buf[512];
      if (SftpRealPath(h, name, buf, sizeof buf) != SFTP_OK) {
        wrong.fetch_add(1);
        continue;
      }
      const std::string got = buf;
      if (got.size() < want.size() || got.compare(got.size() - want.size(), want.size(), want) != 0)
        wrong.fetch_add(1);
    }
  };
  std::thread a(ask, "a");
  std::thread b(ask, "b");
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(SftpClose(h), 1);
}

}  // namespace
