// End-to-end tests of SshConnect against real servers on 127.0.0.1: every
// key-exchange method, host-key algorithm, cipher and MAC of the client's
// proposal against a server that speaks it, the password sent once, the
// login bounded and cancellable, and the result codes of what fails.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "brisklink.h"
#include "loopback.h"
#include "peers.h"
#include "ssh_peers.h"
#include "stream_support.h"

namespace {

using namespace std::chrono_literals;
using peers::AsyncsshOptions;
using peers::AsyncsshServer;
using peers::Conn;
using peers::ScriptedServer;
using peers::SshServer;
using peers::Sshd;
using peers::SshdConfig;
using peers::SshdOptions;
using stream_test::Clock;
using stream_test::seconds_since;

constexpr int32_t kTimeoutMs = 20000;

std::string error_text(int32_t code) {
  char text[128];
  SshErrorText(nullptr, code, text, sizeof text);
  return text;
}

// login connects to |server| as its account (or with |password|) and
// returns Connect's result; the handle is closed again.
int32_t login(const SshServer &server, const std::string *password = nullptr) {
  SshSession *h = SshCreate();
  EXPECT_NE(h, nullptr);
  const std::string &pw = password != nullptr ? *password : server.account().password;
  int32_t rc = SshConnect(h, "127.0.0.1", server.port(), server.account().user.c_str(),
                          pw.c_str(), kTimeoutMs);
  if (rc == SSH_OK) {
    EXPECT_EQ(SshIsConnected(h), 1);
  }
  EXPECT_EQ(SshClose(h), 1);
  return rc;
}

SshdOptions sshd_options(std::vector<std::string> options, SshdConfig config = SshdConfig::kLegacy) {
  SshdOptions o;
  o.config = config;
  o.options = std::move(options);
  return o;
}

#define EXPECT_LOGIN(rc, want, what) \
  EXPECT_EQ(rc, want) << (what) << ": " << error_text(rc)

TEST(Ssh, EveryKeyExchangeAndHostKeyAlgorithmAgainstOpenSsh) {
  const char *kex[] = {"diffie-hellman-group18-sha512", "diffie-hellman-group16-sha512",
                       "diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1",
                       "diffie-hellman-group1-sha1"};
  const char *host_keys[] = {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa", "ssh-dss"};
  for (const char *k : kex) {
    for (const char *hk : host_keys) {
      // Group 18 is slow; one host-key algorithm shows it works.
      if (std::string(k).find("group18") != std::string::npos && std::string(hk) != "ssh-rsa") {
        continue;
      }
      std::string what = std::string(k) + " with " + hk;
      Sshd server(sshd_options({std::string("KexAlgorithms=") + k, std::string("HostKeyAlgorithms=") + hk}));
      ASSERT_TRUE(server.ok()) << what;
      EXPECT_LOGIN(login(server), SSH_OK, what) << "\n" << server.log();
    }
  }
}

// Each cipher and each MAC of the proposal that OpenSSH still speaks, each
// forced on its own (paired so that every one of both lists appears).
TEST(Ssh, EveryCipherAndMacOpenSshSpeaks) {
  const char *ciphers[] = {"aes256-cbc", "aes192-cbc", "aes128-cbc", "3des-cbc",
                           "aes128-ctr", "aes192-ctr", "aes256-ctr"};
  const char *macs[] = {"hmac-sha1", "hmac-sha1-96", "hmac-sha2-256",
                        "hmac-sha2-512", "hmac-md5", "hmac-md5-96"};
  const size_t rows = std::max(std::size(ciphers), std::size(macs));
  for (size_t i = 0; i < rows; ++i) {
    const char *c = ciphers[i % std::size(ciphers)];
    const char *m = macs[i % std::size(macs)];
    std::string what = std::string(c) + " + " + m;
    Sshd server(sshd_options({std::string("Ciphers=") + c, std::string("MACs=") + m}));
    ASSERT_TRUE(server.ok()) << what;
    EXPECT_LOGIN(login(server), SSH_OK, what) << "\n" << server.log();
  }
}

// A stock-configured sshd offers only modern host keys (rsa-sha2 among
// them) and no SHA-1 key exchange: the default proposal still reaches it.
TEST(Ssh, StockOpenSshIsReachedWithTheDefaultProposal) {
  Sshd server(sshd_options({}, SshdConfig::kStock));
  ASSERT_TRUE(server.ok());
  EXPECT_LOGIN(login(server), SSH_OK, "stock sshd") << "\n" << server.log();
}

// The password goes out once: a refusal ends the login with 8 after one
// "none" and one "password" request. With password logins off, 8 too.
TEST(Ssh, RefusedPasswordIsSentOnceAndGivesPermissionDenied) {
  {
    Sshd server;
    ASSERT_TRUE(server.ok());
    const std::string wrong = "not-the-password";
    EXPECT_LOGIN(login(server, &wrong), SSH_PERMISSION_DENIED, "wrong password");
    EXPECT_EQ(server.auth_requests("none"), 1) << server.log();
    EXPECT_EQ(server.auth_requests("password"), 1) << server.log();
  }
  {
    Sshd server(sshd_options({"PasswordAuthentication=no"}));
    ASSERT_TRUE(server.ok());
    EXPECT_LOGIN(login(server), SSH_PERMISSION_DENIED, "password logins off");
    // With every method off, sshd lists none; an empty list counts as
    // "password", which is then refused like a wrong one.
    EXPECT_LE(server.auth_requests("password"), 1) << server.log();
  }
}

TEST(Ssh, ParallelLoginsFromOneProcess) {
  Sshd server(sshd_options({"KexAlgorithms=diffie-hellman-group14-sha256"}));
  ASSERT_TRUE(server.ok());
  constexpr int kLogins = 12;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kLogins; ++i) {
    threads.emplace_back([&] {
      if (login(server) == SSH_OK) ++ok;
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(ok.load(), kLogins);
}

TEST(Ssh, DropbearLogin) {
  peers::Dropbear server;
  ASSERT_TRUE(server.ok());
  EXPECT_LOGIN(login(server), SSH_OK, "dropbear") << "\n" << server.log();
}

// asyncssh still speaks what OpenSSH dropped.
TEST(Ssh, OldAlgorithmsAgainstAsyncssh) {
  struct Row {
    std::vector<std::string> kex, ciphers, macs;
  };
  const Row rows[] = {
      {{"diffie-hellman-group1-sha1"}, {"blowfish-cbc"}, {"hmac-md5"}},
      {{"diffie-hellman-group14-sha1"}, {"cast128-cbc"}, {"hmac-md5-96"}},
      {{"diffie-hellman-group16-sha512"}, {"arcfour"}, {"hmac-sha1-96"}},
  };
  for (const Row &r : rows) {
    std::string what = r.kex[0] + ", " + r.ciphers[0] + ", " + r.macs[0];
    AsyncsshOptions o;
    o.kex_algs = r.kex;
    o.encryption_algs = r.ciphers;
    o.mac_algs = r.macs;
    AsyncsshServer server(o);
    ASSERT_TRUE(server.ok()) << what;
    EXPECT_LOGIN(login(server), SSH_OK, what) << "\n" << server.log();
  }
}

// A password-change request is answered (with the same password), and a
// banner before the success does not disturb the login.
TEST(Ssh, PasswordChangeAndBannerAgainstAsyncssh) {
  {
    AsyncsshOptions o;
    o.new_password = o.account.password;
    AsyncsshServer server(o);
    ASSERT_TRUE(server.ok());
    EXPECT_LOGIN(login(server), SSH_OK, "password change") << "\n" << server.log();
    EXPECT_NE(server.log().find("accepted"), std::string::npos) << server.log();
  }
  {
    AsyncsshOptions o;
    o.banner = "Authorised use only.\r\n";
    AsyncsshServer server(o);
    ASSERT_TRUE(server.ok());
    EXPECT_LOGIN(login(server), SSH_OK, "banner") << "\n" << server.log();
  }
}

// A key exchange the server starts during user authentication (RFC 4253
// section 9), before its answer to "none" and again before its answer to
// the password, is served and the login goes on.
TEST(Ssh, KeyExchangeDuringAuthenticationAgainstAsyncssh) {
  AsyncsshOptions o;
  o.rekey_during_auth = true;
  AsyncsshServer server(o);
  ASSERT_TRUE(server.ok());
  EXPECT_LOGIN(login(server), SSH_OK, "re-keyed during authentication") << "\n" << server.log();
  const std::string log = server.log();
  size_t exchanges = 0;
  for (size_t at = log.find("key exchange during auth done"); at != std::string::npos;
       at = log.find("key exchange during auth done", at + 1))
    ++exchanges;
  EXPECT_EQ(exchanges, 2u) << log;
}

// No common cipher: 19, and the key exchange ends before any
// authentication message is sent.
TEST(Ssh, NoCommonCipherFailsBeforeAuthentication) {
  AsyncsshOptions o;
  o.encryption_algs = {"chacha20-poly1305@openssh.com"};
  AsyncsshServer server(o);
  ASSERT_TRUE(server.ok());
  EXPECT_LOGIN(login(server), SSH_NO_CIPHER, "no common cipher") << "\n" << server.log();
  EXPECT_EQ(server.auth_requests("none"), 0) << server.log();
  EXPECT_EQ(server.auth_requests("password"), 0) << server.log();
}

// hmac-ripemd160 and its alias: no Debian server speaks them; paramiko's
// MAC table is extended for them.
TEST(Ssh, RipemdMacsAgainstParamiko) {
  for (const char *mac : {"hmac-ripemd160", "hmac-ripemd160@openssh.com"}) {
    peers::PythonSshOptions o;
    o.mac_algs = {mac};
    peers::ParamikoServer server(o);
    ASSERT_TRUE(server.ok()) << mac;
    EXPECT_LOGIN(login(server), SSH_OK, mac) << "\n" << server.log();
  }
}

TEST(Ssh, ConnectFailuresAndBadArguments) {
  SshSession *h = SshCreate();
  EXPECT_EQ(SshConnect(h, "name.invalid", 22, "u", "p", 5000), SSH_CANT_RESOLVE);
  EXPECT_EQ(SshConnect(h, "127.0.0.1", 22, "u", "p", 5000), SSH_ALREADY_OPEN);
  SshClose(h);

  // A port whose listener is gone refuses at once.
  uint16_t port = 0;
  {
    LoopbackListener probe;
    port = probe.port();
  }
  h = SshCreate();
  EXPECT_EQ(SshConnect(h, "127.0.0.1", port, "u", "p", 5000), SSH_CANT_CONNECT);
  SshClose(h);

  EXPECT_EQ(SshConnect(nullptr, "127.0.0.1", 22, "u", "p", 0), SSH_WRONG_PARAMETER);
  const std::string long_text(256, 'x'), longest(255, 'x');
  struct Row {
    const char *user;
    const char *password;
    int32_t port;
  };
  const Row bad[] = {{long_text.c_str(), "p", 22}, {"u", long_text.c_str(), 22},
                     {"u", "p", -1},               {"u", "p", 65536}};
  for (const Row &r : bad) {
    h = SshCreate();
    EXPECT_EQ(SshConnect(h, "127.0.0.1", r.port, r.user, r.password, 1000), SSH_WRONG_PARAMETER);
    EXPECT_EQ(SshIsConnected(h), 0);
    SshClose(h);
  }
  EXPECT_EQ(SshIsConnected(nullptr), 0);
  SshBreak(nullptr);
  EXPECT_EQ(SshClose(nullptr), 0);
}

// User names and passwords are taken whole up to 255 bytes, not cut.
TEST(Ssh, LongestPasswordIsSentWhole) {
  AsyncsshOptions o;
  o.account.password = std::string(255, 'p');
  AsyncsshServer server(o);
  ASSERT_TRUE(server.ok());
  EXPECT_LOGIN(login(server), SSH_OK, "255-byte password") << "\n" << server.log();
}

// A server that accepts the connection and then says nothing: the login is
// bounded by the connect time-out (1), and Break and Close end it at once.
TEST(Ssh, SilentServerLoginIsBoundedAndCancellable) {
  ScriptedServer server([](Conn &c) { c.read_some(30s); });
  SshSession *h = SshCreate();
  auto t0 = Clock::now();
  EXPECT_EQ(SshConnect(h, "127.0.0.1", server.port(), "u", "p", 1500), SSH_CONNECTION_LOST);
  EXPECT_GE(seconds_since(t0), 1.4);
  EXPECT_LT(seconds_since(t0), 10.0);
  SshClose(h);

  h = SshCreate();
  std::thread breaker([h] {
    std::this_thread::sleep_for(500ms);
    SshBreak(h);
  });
  t0 = Clock::now();
  EXPECT_EQ(SshConnect(h, "127.0.0.1", server.port(), "u", "p", 60000), SSH_USER_BREAK);
  EXPECT_LT(seconds_since(t0), 5.0);
  breaker.join();
  EXPECT_EQ(SshIsConnected(h), 0);
  SshClose(h);

  h = SshCreate();
  std::atomic<double> close_took{-1};
  std::thread closer([&] {
    std::this_thread::sleep_for(500ms);
    auto t1 = Clock::now();
    SshClose(h);
    close_took = seconds_since(t1);
  });
  t0 = Clock::now();
  EXPECT_NE(SshConnect(h, "127.0.0.1", server.port(), "u", "p", 60000), SSH_OK);
  EXPECT_LT(seconds_since(t0), 5.0);
  closer.join();
  EXPECT_LT(close_took.load(), 1.0);
}

}  // namespace
