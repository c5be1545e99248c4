// The host's decision on the server's host key (SshSetHostKeyCheck,
// SftpSetHostKeyCheck) against real servers: what the callback is given
// and on which thread, what a refusal leaves the server to see (no
// authentication request at all), the pin beside it, re-keys that do not
// ask again, a pin of one of several keys with the host-key list steering
// the choice; and what the login reads back: the server's banner and the
// methods that succeeded.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "brisklink.h"
#include "peers.h"
#include "ssh_peers.h"
#include "stream_support.h"

namespace {

using namespace std::chrono_literals;

constexpr int32_t kTimeoutMs = 20000;

// Seen is what one handle's callback was given, and its answer.
struct Seen {
  int32_t answer = BRISKLINK_HOSTKEY_ACCEPT;
  int calls = 0;
  std::thread::id thread;
  std::string host, algorithm, blob, fingerprint;
  int32_t port = 0;
};

int32_t BRISKLINK_CALL record(void *context, const char *host, int32_t port, const char *algorithm,
                              const void *key, int32_t key_length, const char *fingerprint) {
  Seen &s = *static_cast<Seen *>(context);
  ++s.calls;
  s.thread = std::this_thread::get_id();
  s.host = host;
  s.port = port;
  s.algorithm = algorithm;
  s.blob.assign(static_cast<const char *>(key), static_cast<size_t>(key_length));
  s.fingerprint = fingerprint;
  return s.answer;
}

// base64 as a .pub line carries the blob.
std::string base64(const std::string &in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    for (size_t k = 0; k < 4; ++k)
      out += i + k <= in.size() ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// blob_base64 is the second field of a .pub line.
std::string blob_base64(const peers::HostKey &key) {
  const size_t from = key.public_line.find(' ') + 1;
  return key.public_line.substr(from, key.public_line.find(' ', from) - from);
}

// ---- the two families under one name ----

struct Family {
  const char *name;
  void *(*create)();
  int32_t (*set_check)(void *, SshHostKeyCallback, void *);
  int32_t (*expect)(void *, const char *);
  int32_t (*set_methods)(void *, int32_t, const char *);
  int32_t (*method)(void *, int32_t, char *, int32_t);
  int32_t (*banner)(void *, char *, int32_t);
  int32_t (*connect)(void *, const char *, int32_t, const char *, const char *, int32_t);
  int32_t (*close)(void *);
  int32_t refused;  // Connect's code for a refused host key
  int32_t wrong_parameter, not_idle, not_known;
};

const Family kSsh = {
    "Ssh",
    [] { return static_cast<void *>(SshCreate()); },
    [](void *h, SshHostKeyCallback p, void *c) { return SshSetHostKeyCheck(static_cast<SshSession *>(h), p, c); },
    [](void *h, const char *fp) { return SshExpectHostKey(static_cast<SshSession *>(h), fp); },
    [](void *h, int32_t k, const char *l) { return SshSetMethods(static_cast<SshSession *>(h), k, l); },
    [](void *h, int32_t k, char *b, int32_t n) { return SshMethod(static_cast<SshSession *>(h), k, b, n); },
    [](void *h, char *b, int32_t n) { return SshBanner(static_cast<SshSession *>(h), b, n); },
    [](void *h, const char *host, int32_t port, const char *u, const char *p, int32_t t) {
      return SshConnect(static_cast<SshSession *>(h), host, port, u, p, t);
    },
    [](void *h) { return SshClose(static_cast<SshSession *>(h)); },
    SSH_KEY_FAILURE,
    SSH_WRONG_PARAMETER,
    SSH_ALREADY_OPEN,
    SSH_CANT_RESOLVE,
};

const Family kSftp = {
    "Sftp",
    [] { return static_cast<void *>(SftpCreate()); },
    [](void *h, SshHostKeyCallback p, void *c) { return SftpSetHostKeyCheck(static_cast<SftpSession *>(h), p, c); },
    [](void *h, const char *fp) { return SftpExpectHostKey(static_cast<SftpSession *>(h), fp); },
    [](void *h, int32_t k, const char *l) { return SftpSetMethods(static_cast<SftpSession *>(h), k, l); },
    [](void *h, int32_t k, char *b, int32_t n) { return SftpMethod(static_cast<SftpSession *>(h), k, b, n); },
    [](void *h, char *b, int32_t n) { return SftpBanner(static_cast<SftpSession *>(h), b, n); },
    [](void *h, const char *host, int32_t port, const char *u, const char *p, int32_t t) {
      return SftpConnect(static_cast<SftpSession *>(h), host, port, u, p, t);
    },
    [](void *h) { return SftpClose(static_cast<SftpSession *>(h)); },
    SFTP_HOST_KEY_REFUSED,
    SFTP_WRONG_PARAMETER,
    SFTP_ALREADY_OPEN,
    SFTP_NO_CONNECTION,
};

const Family *const kFamilies[] = {&kSsh, &kSftp};

std::string method_of(const Family &f, void *h, int32_t kind) {
  char buf[256];
  return f.method(h, kind, buf, sizeof buf) >= 0 ? std::string(buf) : std::string("(none)");
}

peers::SshdOptions stock() {
  peers::SshdOptions o;
  o.config = peers::SshdConfig::kStock;
  return o;
}

// The callback's arguments and thread, its answer honoured, the pin beside
// it; a refusal leaves the server without any authentication request.
TEST(HostKeyCheck, DecidesBeforeAnyAuthentication) {
  struct Row {
    const char *what;
    int32_t answer;
    int pin;  // 0 none, 1 the server's key, 2 another key
    bool connects;
    int calls;
  };
  const Row rows[] = {
      {"accepted", BRISKLINK_HOSTKEY_ACCEPT, 0, true, 1},
      {"refused", BRISKLINK_HOSTKEY_REFUSE, 0, false, 1},
      {"another value refuses", 7, 0, false, 1},
      {"pinned and accepted", BRISKLINK_HOSTKEY_ACCEPT, 1, true, 1},
      {"pinned, the callback refuses", BRISKLINK_HOSTKEY_REFUSE, 1, false, 1},
      {"another key pinned: the callback is not asked", BRISKLINK_HOSTKEY_ACCEPT, 2, false, 0},
  };
  peers::Sshd server(stock());
  ASSERT_TRUE(server.ok());
  const peers::HostKey *rsa = server.host_key("ssh-rsa");
  const peers::HostKey *ed25519 = server.host_key("ssh-ed25519");
  ASSERT_NE(rsa, nullptr);
  ASSERT_NE(ed25519, nullptr);
  const auto &a = server.account();
  for (const Family *f : kFamilies) {
    for (const Row &row : rows) {
      SCOPED_TRACE(std::string(f->name) + ": " + row.what);
      const int requests_before = server.auth_requests("none");
      Seen seen;
      seen.answer = row.answer;
      void *h = f->create();
      ASSERT_EQ(f->set_check(h, record, &seen), 0);
      if (row.pin != 0) {
        ASSERT_EQ(f->expect(h, (row.pin == 1 ? rsa : ed25519)->fingerprint.c_str()), 0);
      }
      const int32_t rc = f->connect(h, "127.0.0.1", server.port(), a.user.c_str(), a.password.c_str(), kTimeoutMs);
      EXPECT_EQ(rc, row.connects ? 0 : f->refused) << server.log();
      EXPECT_EQ(seen.calls, row.calls);
      if (seen.calls > 0) {
        EXPECT_EQ(seen.thread, std::this_thread::get_id());
        EXPECT_EQ(seen.host, "127.0.0.1");
        EXPECT_EQ(seen.port, server.port());
        EXPECT_EQ(seen.algorithm, "ssh-rsa");  // the default lists ask for RSA
        EXPECT_EQ(seen.fingerprint, rsa->fingerprint);
        EXPECT_EQ(base64(seen.blob), blob_base64(*rsa));
      }
      EXPECT_EQ(f->set_check(h, record, &seen), f->not_idle);
      f->close(h);
      if (!row.connects) {
        EXPECT_EQ(server.auth_requests("none"), requests_before) << "an authentication request went out";
      }
    }
  }
  EXPECT_EQ(server.auth_requests("password"), 2 * 2) << server.log();
  EXPECT_EQ(kSsh.set_check(nullptr, record, nullptr), kSsh.wrong_parameter);
  EXPECT_EQ(kSftp.set_check(nullptr, record, nullptr), kSftp.wrong_parameter);
}

// Where the worker asks for the user and password in the byte stream, the
// key is decided on Connect's thread before Connect returns, and a refusal
// is Connect's result.
TEST(HostKeyCheck, OnConnectsThreadWhenTheWorkerPrompts) {
  peers::Sshd server;
  ASSERT_TRUE(server.ok());
  const auto &a = server.account();
  for (int32_t answer : {BRISKLINK_HOSTKEY_ACCEPT, BRISKLINK_HOSTKEY_REFUSE}) {
    SCOPED_TRACE(answer);
    const int requests_before = server.auth_requests("none");
    Seen seen;
    seen.answer = answer;
    SshSession *h = SshCreate();
    ASSERT_EQ(SshSetHostKeyCheck(h, record, &seen), SSH_OK);
    const int32_t rc = SshConnect(h, "127.0.0.1", server.port(), nullptr, nullptr, kTimeoutMs);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.thread, std::this_thread::get_id());
    if (answer == BRISKLINK_HOSTKEY_ACCEPT) {
      ASSERT_EQ(rc, SSH_OK);
      const std::string answers = a.user + "\n" + a.password + "\n";
      ASSERT_EQ(SshWrite(h, answers.data(), static_cast<int32_t>(answers.size())),
                static_cast<int32_t>(answers.size()));
      EXPECT_TRUE(stream_test::wait_until([&] { return server.auth_requests("password") == 1; }, 20s))
          << server.log();
      char auth[64];
      EXPECT_TRUE(stream_test::wait_until(
          [&] { return SshMethod(h, BRISKLINK_METHOD_AUTH, auth, sizeof auth) > 0; }, 20s));
      EXPECT_STREQ(auth, "password");
    } else {
      EXPECT_EQ(rc, SSH_KEY_FAILURE);
      EXPECT_EQ(server.auth_requests("none"), requests_before) << server.log();
    }
    SshClose(h);
    EXPECT_EQ(seen.calls, 1) << "the key is decided once";
  }
}

// A server that re-keys during authentication: the key is decided once,
// after the first exchange; the re-keys only compare with it.
TEST(HostKeyCheck, DecidedOnceAcrossReKeys) {
  peers::AsyncsshOptions o;
  o.rekey_during_auth = true;
  peers::AsyncsshServer server(o);
  ASSERT_TRUE(server.ok());
  const auto &a = server.account();
  for (const Family *f : kFamilies) {
    SCOPED_TRACE(f->name);
    Seen seen;
    void *h = f->create();
    ASSERT_EQ(f->set_check(h, record, &seen), 0);
    EXPECT_EQ(f->connect(h, "127.0.0.1", server.port(), a.user.c_str(), a.password.c_str(), kTimeoutMs), 0)
        << server.log();
    f->close(h);
    EXPECT_EQ(seen.calls, 1);
  }
  EXPECT_NE(server.log().find("key exchange during auth done"), std::string::npos) << server.log();
}

// A pin names no key type: a host that pins one key of a server holding
// several puts that key's type first in its host-key list.
TEST(HostKeyCheck, PinOfOneOfSeveralKeys) {
  struct Row {
    const char *what;
    const char *hostkey_list;  // nullptr: the default list
    const char *pinned;
    bool connects;
    const char *chosen;
  };
  const Row rows[] = {
      {"RSA pinned, the default list", nullptr, "ssh-rsa", true, "rsa-sha2-512"},
      {"RSA pinned, RSA first", "rsa-sha2-512,ssh-ed25519", "ssh-rsa", true, "rsa-sha2-512"},
      {"RSA pinned, ed25519 first", BRISKLINK_MODERN_HOSTKEY, "ssh-rsa", false, "ssh-ed25519"},
      {"ed25519 pinned, ed25519 first", BRISKLINK_MODERN_HOSTKEY, "ssh-ed25519", true, "ssh-ed25519"},
  };
  peers::Sshd server(stock());
  ASSERT_TRUE(server.ok());
  const auto &a = server.account();
  for (const Family *f : kFamilies) {
    for (const Row &row : rows) {
      SCOPED_TRACE(std::string(f->name) + ": " + row.what);
      void *h = f->create();
      if (row.hostkey_list != nullptr) {
        ASSERT_EQ(f->set_methods(h, BRISKLINK_METHOD_HOSTKEY, row.hostkey_list), 0);
      }
      ASSERT_EQ(f->expect(h, server.host_key(row.pinned)->fingerprint.c_str()), 0);
      EXPECT_EQ(f->connect(h, "127.0.0.1", server.port(), a.user.c_str(), a.password.c_str(), kTimeoutMs),
                row.connects ? 0 : f->refused)
          << server.log();
      if (row.connects) {
        EXPECT_EQ(method_of(*f, h, BRISKLINK_METHOD_HOSTKEY), row.chosen);
      }
      f->close(h);
    }
  }
}

// The server's banner and the methods that succeeded, read back after
// Connect; before it, and with bad arguments, the families' codes.
TEST(LoginRecord, BannerAndMethodsReadBack) {
  peers::AsyncsshOptions o;
  o.banner = "Authorised use only.\r\nSecond line.\n";
  peers::AsyncsshServer server(o);
  ASSERT_TRUE(server.ok());
  const auto &a = server.account();
  for (const Family *f : kFamilies) {
    SCOPED_TRACE(f->name);
    void *h = f->create();
    char buf[256];
    EXPECT_EQ(f->banner(h, buf, sizeof buf), -f->not_known);
    EXPECT_EQ(f->method(h, BRISKLINK_METHOD_AUTH, buf, sizeof buf), -f->not_known);
    EXPECT_EQ(f->set_methods(h, BRISKLINK_METHOD_AUTH, "password"), f->wrong_parameter);
    ASSERT_EQ(f->connect(h, "127.0.0.1", server.port(), a.user.c_str(), a.password.c_str(), kTimeoutMs), 0)
        << server.log();
    EXPECT_EQ(f->banner(h, buf, sizeof buf), static_cast<int32_t>(o.banner.size()));
    EXPECT_EQ(std::string(buf), o.banner);
    char small[11];
    EXPECT_EQ(f->banner(h, small, sizeof small), 10);
    EXPECT_STREQ(small, "Authorised");
    EXPECT_EQ(method_of(*f, h, BRISKLINK_METHOD_AUTH), "password");
    EXPECT_EQ(f->banner(h, nullptr, 8), -f->wrong_parameter);
    EXPECT_EQ(f->banner(nullptr, buf, sizeof buf), -f->wrong_parameter);
    EXPECT_EQ(f->method(h, 6, buf, sizeof buf), -f->wrong_parameter);
    f->close(h);
  }
}

}  // namespace
