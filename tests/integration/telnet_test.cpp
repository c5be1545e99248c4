// End-to-end tests of the Telnet family through its exports: option answers
// and line mode as a scripted loopback server sees them on the wire, the
// automatic log-in through the prompt detectors, and log-ins into real
// telnetd servers, with bash and dash as the shell.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>
#include <memory>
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
using stream_test::kTelnet;
using stream_test::read_until;
using stream_test::seconds_since;
using stream_test::wait_until;

// Command bytes (RFC 854) and the options the tests use.
constexpr int kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250;
constexpr int kSe = 240, kNop = 241;
constexpr int kEcho = 1, kSga = 3, kTtype = 24, kNaws = 31;
constexpr int kTtypeIs = 0, kTtypeSend = 1;

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

std::string cmd(int command, int option) { return bytes({kIac, command, option}); }

std::string ttype_is(const std::string &name) {
  return bytes({kIac, kSb, kTtype, kTtypeIs}) + name + bytes({kIac, kSe});
}

const std::string kTtypeSendRequest = bytes({kIac, kSb, kTtype, kTtypeSend, kIac, kSe});

TelnetSession *connect_to(uint16_t port, const char *user = nullptr,
                          const char *password = nullptr) {
  TelnetSession *h = TelnetCreate();
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(TelnetConnect(h, "127.0.0.1", port, user, password, 5000), 0);
  return h;
}

// Each row is sent on one connection after the rows before it, so the
// option flags carry over. Behind every row the server asks DO of an
// option nobody supports; the client's refusal marks where the answers to
// that row end, so a row that must get no answer is checked without
// waiting for silence.
TEST(Telnet, NegotiationAnswersOnTheWire) {
  struct Row {
    const char *what;
    std::string sent;
    std::string answer;
    size_t split = 0;  // when nonzero, the row goes out in two reads cut here
  };
  const std::vector<Row> rows = {
      {"WILL ECHO on a fresh session", cmd(kWill, kEcho), ""},
      {"WONT ECHO", cmd(kWont, kEcho), cmd(kDont, kEcho)},
      {"a second WONT ECHO", cmd(kWont, kEcho), ""},
      {"WILL ECHO after WONT ECHO", cmd(kWill, kEcho), cmd(kDo, kEcho)},
      {"DO ECHO", cmd(kDo, kEcho), cmd(kWont, kEcho)},
      {"DO TERMINAL-TYPE", cmd(kDo, kTtype), cmd(kWill, kTtype)},
      {"the first terminal-type request", kTtypeSendRequest, ttype_is("ANSI")},
      {"the second terminal-type request", kTtypeSendRequest, ttype_is("NVT")},
      {"a terminal-type request cut in two", kTtypeSendRequest, ttype_is("ANSI"), 3},
      {"WILL TERMINAL-TYPE", cmd(kWill, kTtype), cmd(kDont, kTtype)},
      {"DO window size", cmd(kDo, kNaws), cmd(kWont, kNaws)},
      {"WILL window size", cmd(kWill, kNaws), cmd(kDont, kNaws)},
      {"WONT window size", cmd(kWont, kNaws), ""},
      {"DO window size cut after IAC", cmd(kDo, kNaws), cmd(kWont, kNaws), 1},
      {"an ECHO subnegotiation", bytes({kIac, kSb, kEcho, 'x', kIac, kSe}), ""},
      {"WONT SGA", cmd(kWont, kSga), cmd(kDont, kSga) + cmd(kWont, kSga)},
      {"WILL SGA in line mode", cmd(kWill, kSga),
       cmd(kDo, kSga) + cmd(kWill, kSga) + cmd(kDo, kEcho)},
      {"WILL SGA again", cmd(kWill, kSga), ""},
  };
  const std::string marker = cmd(kDo, 200), marker_answer = cmd(kWont, 200);
  // Data between the commands reaches the caller without escapes, NULs and
  // with IAC IAC as one byte 255.
  const std::string data = "x" + bytes({kIac, kIac}) + "y\x1b[1;31mz" + bytes({0}) + "!\n";
  const std::string data_seen = "x\xffyz!\n";

  std::vector<std::string> answers(rows.size());
  ScriptedServer server([&](Conn &c) {
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row &r = rows[i];
      if (r.split != 0) {
        c.write(r.sent.substr(0, r.split));
        std::this_thread::sleep_for(200ms);
        c.write(r.sent.substr(r.split) + marker);
      } else {
        c.write(r.sent + marker);
      }
      answers[i] = c.read_until(marker_answer, 10s);
    }
    c.write(data);
    c.read_some(10s);
  });
  TelnetSession *h = connect_to(server.port());
  EXPECT_EQ(read_until(kTelnet, h, "\n", 20s), data_seen);
  TelnetClose(h);
  ASSERT_TRUE(wait_until([&] { return server.finished() == 1; }, 15s));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(answers[i], rows[i].answer + marker_answer) << rows[i].what;
  }
}

// While the server refuses to suppress go-ahead, caller bytes go out in
// whole lines, or once 1024 bytes are queued; WILL SGA ends that.
TEST(Telnet, LineModeSendsWholeLinesUntilWillSga) {
  std::atomic<int> step{0};
  auto reach = [&](int n) { step.store(n); };
  auto at = [&](int n) { return wait_until([&] { return step.load() >= n; }, 15s); };
  ScriptedServer server([&](Conn &c) {
    c.write(cmd(kWont, kSga));
    EXPECT_EQ(c.read_exact(6, 10s), cmd(kDont, kSga) + cmd(kWont, kSga));
    reach(1);
    if (!at(2)) return;  // "abc" written
    EXPECT_EQ(c.read_some(1000ms), "") << "a partial line must be held";
    reach(3);
    EXPECT_EQ(c.read_exact(4, 10s), "abc\n");
    if (!at(4)) return;  // "de\nfg" written
    EXPECT_EQ(c.read_exact(3, 10s), "de\n") << "everything up to the last line feed";
    reach(5);
    if (!at(6)) return;  // queue now 1023 bytes without a line feed
    EXPECT_EQ(c.read_some(1000ms), "") << "1023 bytes stay below the limit";
    reach(7);
    EXPECT_EQ(c.read_exact(1024, 10s), "fg" + std::string(1021, 'x') + "y");
    c.write(cmd(kWill, kSga));
    EXPECT_EQ(c.read_exact(9, 10s), cmd(kDo, kSga) + cmd(kWill, kSga) + cmd(kDo, kEcho));
    reach(8);
    EXPECT_EQ(c.read_exact(1, 10s), "k") << "out of line mode a keystroke goes at once";
    reach(9);
    c.read_some(10s);
  });
  TelnetSession *h = connect_to(server.port());
  ASSERT_TRUE(at(1));
  EXPECT_EQ(TelnetWrite(h, "abc", 3), 3);
  reach(2);
  ASSERT_TRUE(at(3));
  EXPECT_EQ(TelnetWriteCount(h), 3);
  EXPECT_EQ(TelnetWrite(h, "\n", 1), 1);
  EXPECT_EQ(TelnetWrite(h, "de\nfg", 5), 5);
  reach(4);
  ASSERT_TRUE(at(5));
  const std::string filler(1021, 'x');
  EXPECT_EQ(TelnetWrite(h, filler.data(), 1021), 1021);
  reach(6);
  ASSERT_TRUE(at(7));
  EXPECT_EQ(TelnetWriteCount(h), 1023);
  EXPECT_EQ(TelnetWrite(h, "y", 1), 1);
  ASSERT_TRUE(at(8));
  EXPECT_EQ(TelnetWriteCount(h), 0);
  EXPECT_EQ(TelnetWrite(h, "k", 1), 1);
  EXPECT_TRUE(at(9));
  TelnetClose(h);
}

// The detectors follow the data bytes one at a time: a prompt cut across
// reads, with either case of its first letter, or with Telnet commands and
// escape sequences inside, is found. The name and the password then go out
// at once, well before their fixed delays (about 4.9 s after the start and
// 1.9 s after the name), and caller bytes written meanwhile follow the
// password.
TEST(Telnet, PromptsAreRecognisedInTheDataStream) {
  struct Case {
    const char *what;
    std::vector<std::string> login_prompt;     // sent as separate reads
    std::string login_answers;                 // negotiation answers before the name
    std::vector<std::string> password_prompt;
    std::string password_answers;
  };
  const Case cases[] = {
      {"a login prompt split over two reads and a capitalised password prompt",
       {"Welcome\r\nlo", "gin: "}, "", {"Password: "}, ""},
      {"commands and escapes inside both prompts",
       {"Lo" + bytes({kIac}), bytes({kNop}) + "g" + cmd(kDo, kNaws) + "i\x1b[0mn: "},
       cmd(kWont, kNaws),
       {"pa" + cmd(kWill, kNaws) + "s", "s" + bytes({kIac, kIac}) + "word: "},
       cmd(kDont, kNaws)},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    std::string name_line, password_line, caller_line;
    double name_after = -1, password_after = -1;
    std::atomic<bool> done{false};
    ScriptedServer server([&](Conn &c) {
      auto t0 = Clock::now();
      for (size_t i = 0; i < k.login_prompt.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(300ms);
        c.write(k.login_prompt[i]);
      }
      name_line = c.read_until("\n", 10s);
      name_after = seconds_since(t0);
      auto t1 = Clock::now();
      for (size_t i = 0; i < k.password_prompt.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(100ms);
        c.write(k.password_prompt[i]);
      }
      password_line = c.read_until("\n", 10s);
      password_after = seconds_since(t1);
      caller_line = c.read_until("\n", 10s);
      done = true;
      c.read_some(10s);
    });
    TelnetSession *h = connect_to(server.port(), "alice", "s3cret");
    EXPECT_EQ(TelnetWrite(h, "ls\n", 3), 3);
    EXPECT_TRUE(wait_until([&] { return done.load(); }, 30s));
    TelnetClose(h);
    ASSERT_TRUE(wait_until([&] { return server.finished() == 1; }, 15s));
    EXPECT_EQ(name_line, k.login_answers + "alice\n");
    EXPECT_LT(name_after, 3.0) << "the name waited for its fixed delay";
    EXPECT_EQ(password_line, k.password_answers + "s3cret\n");
    EXPECT_LT(password_after, 1.5) << "the password waited for its fixed delay";
    EXPECT_EQ(caller_line, "ls\n");
  }
}

TEST(Telnet, PortZeroMeansTheTelnetPort) {
  LoopbackListener listener(4, AF_INET, 23);
  ASSERT_TRUE(listener.ok()) << listener.error();
  TelnetSession *h = TelnetCreate();
  EXPECT_EQ(TelnetConnect(h, "127.0.0.1", 0, nullptr, nullptr, 5000), 0);
  int c = listener.accept_one(10000);
  EXPECT_GE(c, 0) << "nothing connected to port 23";
  TelnetClose(h);
  if (c >= 0) close(c);
}

// A real telnetd, and the terminal type the shell it starts sees when our
// answer to the server's request reaches it. inetutils asks and lower-cases
// the answer; busybox never asks, so nothing of ours reaches the shell.
struct RealTelnetd {
  const char *name;
  std::unique_ptr<peers::TelnetServer> (*start)(peers::TelnetAccount);
  const char *term;  // null: the server does not ask
};

template <class Server>
std::unique_ptr<peers::TelnetServer> start_telnetd(peers::TelnetAccount account) {
  return std::make_unique<Server>(std::move(account));
}

const RealTelnetd kBusybox{"busybox telnetd", start_telnetd<peers::BusyboxTelnetd>, nullptr};
const RealTelnetd kInetutils{"inetutils telnetd", start_telnetd<peers::InetutilsTelnetd>, "ansi"};

// log_in logs into a real telnetd through its prompts and reads up to the
// shell's first prompt; |seen| then holds the whole session so far. It
// returns the session, or null after failing the test.
TelnetSession *log_in(peers::TelnetServer &server, std::string &seen) {
  if (!server.ok()) return nullptr;  // the launcher has failed the test
  const peers::TelnetAccount &account = server.account();
  TelnetSession *h = TelnetCreate();
  if (h == nullptr) {
    ADD_FAILURE() << "TelnetCreate failed";
    return nullptr;
  }
  int32_t rc = TelnetConnect(h, "127.0.0.1", server.port(), account.user.c_str(),
                             account.password.c_str(), 10000);
  if (rc != 0) {
    ADD_FAILURE() << "TelnetConnect returned " << rc;
    TelnetClose(h);
    return nullptr;
  }
  seen = read_until(kTelnet, h, std::string(peers::kShellPrompt), 30s);
  EXPECT_NE(seen.find(account.greeting), std::string::npos) << "no greeting after the log-in";
  EXPECT_NE(seen.find(peers::kPasswordPrompt), std::string::npos);
  EXPECT_EQ(seen.find(peers::kLoginIncorrect), std::string::npos);
  EXPECT_EQ(seen.find(account.password), std::string::npos) << "the password was echoed";
  if (seen.find(peers::kShellPrompt) == std::string::npos) {
    ADD_FAILURE() << "no shell prompt after the log-in; the session showed:\n" << seen;
    TelnetClose(h);
    return nullptr;
  }
  return h;
}

// log_out leaves the shell; the session then ends by itself.
void log_out(TelnetSession *h) {
  EXPECT_EQ(TelnetWrite(h, "exit\n", 5), 5);
  EXPECT_TRUE(wait_until([&] { return TelnetIsConnected(h) == 0; }, 30s))
      << "the session did not end when the shell exited";
  TelnetClose(h);
}

// Logs into real telnetd servers and runs a command in the shell each
// starts. bash writes escape sequences that do not end in "m" around its
// prompt and while readline redraws a line; dash writes none.
TEST(Telnet, LogsIntoRealServers) {
  for (const RealTelnetd *telnetd : {&kBusybox, &kInetutils}) {
    for (const char *shell : {"/bin/bash", "/bin/sh"}) {
      SCOPED_TRACE(std::string(telnetd->name) + " with " + shell);
      peers::TelnetAccount account;
      account.shell = shell;
      std::unique_ptr<peers::TelnetServer> server = telnetd->start(account);
      std::string seen;
      TelnetSession *h = log_in(*server, seen);
      if (h == nullptr) continue;
      if (telnetd->term != nullptr) {
        EXPECT_NE(seen.find(std::string(peers::kTermIs) + telnetd->term + "\r\n"), std::string::npos)
            << "our terminal type did not reach the shell:\n" << seen;
      }

      // The command is typed with a slip that DEL takes back, and bash's
      // readline redraws the line with cursor escapes (ESC[K under xterm,
      // ESC[D under ansi). Its output holds a bare CR, which a server may
      // send as CR NUL; only the shell's answer, not the echo of the typed
      // line, holds "brisk-42".
      const std::string command = "printf 'cr\\rbrisk-%s\\n' $((6*8\x7f" "7))\n";
      EXPECT_EQ(TelnetWrite(h, command.data(), static_cast<int32_t>(command.size())),
                static_cast<int32_t>(command.size()));
      seen = read_until(kTelnet, h, "brisk-42", 30s);
      EXPECT_NE(seen.find("cr\rbrisk-42"), std::string::npos) << seen;
      EXPECT_EQ(seen.find('\0'), std::string::npos) << "a NUL reached the caller";
      log_out(h);
    }
  }
}

// A data byte 0xFF in a write reaches the server's program as that one
// byte, and the bytes after it are intact: sent undoubled, the server takes
// it for IAC and swallows it with the byte after it. The program's terminal
// first stops stripping the eighth bit, which would turn 0xFF into DEL, an
// erase; it also stops echoing, so only the dump comes back. dash writes no
// escapes, so the outcome depends on the sending side alone.
TEST(Telnet, ByteFFInAWriteReachesTheServerProgramIntact) {
  peers::TelnetAccount account;
  account.shell = "/bin/sh";
  peers::InetutilsTelnetd server(account);
  std::string seen;
  TelnetSession *h = log_in(server, seen);
  ASSERT_NE(h, nullptr);
  const std::string command =
      "stty -echo -istrip; printf 'ready-%s\\n' $((40+2)); IFS= read -r l; "
      "printf 'dump%s' :; printf '%s' \"$l\" | od -An -tx1\n";
  EXPECT_EQ(TelnetWrite(h, command.data(), static_cast<int32_t>(command.size())),
            static_cast<int32_t>(command.size()));
  // The line must arrive after stty has run: the terminal treats input
  // bytes as they arrive.
  seen = read_until(kTelnet, h, "ready-42", 30s);
  ASSERT_NE(seen.find("ready-42"), std::string::npos) << seen;
  const std::string line = "a\xff" "b\xff\xff" "c\xfe\n";
  EXPECT_EQ(TelnetWrite(h, line.data(), static_cast<int32_t>(line.size())),
            static_cast<int32_t>(line.size()));
  seen = read_until(kTelnet, h, std::string(peers::kShellPrompt), 30s);
  size_t at = seen.find("dump:");
  ASSERT_NE(at, std::string::npos) << seen;
  at += 5;
  EXPECT_EQ(seen.substr(at, seen.find_first_of("\r\n", at) - at), " 61 ff 62 ff ff 63 fe") << seen;
  log_out(h);
}

}  // namespace
