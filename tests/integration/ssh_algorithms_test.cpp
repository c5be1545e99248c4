// The per-handle method lists through the exports: the argument and state
// codes of SshSetMethods/SftpSetMethods and SshMethod/SftpMethod, and the
// client's KEXINIT as a scripted server receives it (the default byte for
// byte, a refused list changing nothing, set lists in place).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brisklink.h"
#include "peers.h"
#include "stream_support.h"

namespace {

using namespace std::chrono_literals;
using stream_test::Clock;
using stream_test::wait_until;

constexpr int32_t kTimeoutMs = 20000;
constexpr const char *kStrictClient = "kex-strict-c-v00@openssh.com";

// ---- the two families under one name ----

struct Family {
  const char *name;
  void *(*create)();
  int32_t (*set_methods)(void *, int32_t, const char *);
  int32_t (*method)(void *, int32_t, char *, int32_t);
  int32_t (*connect)(void *, const char *, int32_t, const char *, const char *, int32_t);
  int32_t (*close)(void *);
  int32_t wrong_parameter;
  int32_t not_idle;
  int32_t not_negotiated;  // SshMethod's code (negated) before a key exchange
};

const Family kSsh = {
    "Ssh",
    [] { return static_cast<void *>(SshCreate()); },
    [](void *h, int32_t k, const char *l) { return SshSetMethods(static_cast<SshSession *>(h), k, l); },
    [](void *h, int32_t k, char *b, int32_t n) { return SshMethod(static_cast<SshSession *>(h), k, b, n); },
    [](void *h, const char *host, int32_t port, const char *u, const char *p, int32_t t) {
      return SshConnect(static_cast<SshSession *>(h), host, port, u, p, t);
    },
    [](void *h) { return SshClose(static_cast<SshSession *>(h)); },
    SSH_WRONG_PARAMETER,
    SSH_ALREADY_OPEN,
    SSH_CANT_RESOLVE,
};

const Family kSftp = {
    "Sftp",
    [] { return static_cast<void *>(SftpCreate()); },
    [](void *h, int32_t k, const char *l) { return SftpSetMethods(static_cast<SftpSession *>(h), k, l); },
    [](void *h, int32_t k, char *b, int32_t n) { return SftpMethod(static_cast<SftpSession *>(h), k, b, n); },
    [](void *h, const char *host, int32_t port, const char *u, const char *p, int32_t t) {
      return SftpConnect(static_cast<SftpSession *>(h), host, port, u, p, t);
    },
    [](void *h) { return SftpClose(static_cast<SftpSession *>(h)); },
    SFTP_WRONG_PARAMETER,
    SFTP_ALREADY_OPEN,
    SFTP_NO_CONNECTION,
};

const Family *const kFamilies[] = {&kSsh, &kSftp};

// ---- the client's KEXINIT, as a scripted server receives it ----

using Lists = std::array<std::string, 10>;

struct Kexinit {
  bool ok = false;
  Lists lists;
  std::string tail;  // first_kex_packet_follows and the reserved word
};

uint32_t be32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// parse_kexinit reads a KEXINIT payload (type byte first) strictly.
Kexinit parse_kexinit(std::string_view p) {
  Kexinit k;
  if (p.size() < 17 || p[0] != 20) return k;
  size_t at = 17;  // type and cookie
  for (std::string &list : k.lists) {
    if (p.size() - at < 4) return k;
    uint32_t len = be32(p, at);
    at += 4;
    if (p.size() - at < len) return k;
    list = p.substr(at, len);
    at += len;
  }
  k.tail = p.substr(at);
  k.ok = true;
  return k;
}

// capture_kexinit connects a fresh handle of |f|, after |setup|, to a
// scripted server that answers the identification, keeps the client's
// KEXINIT and hangs up.
Kexinit capture_kexinit(const Family &f, const std::function<void(void *)> &setup) {
  Kexinit seen;
  peers::ScriptedServer server([&](peers::Conn &c) {
    c.write("SSH-2.0-BrisklinkKexinitProbe\r\n");
    if (c.read_until("\n", 10s).empty()) return;
    std::string head = c.read_exact(4, 10s);
    if (head.size() != 4) return;
    uint32_t len = be32(head, 0);
    if (len < 2 || len > 35000) return;
    std::string body = c.read_exact(len, 10s);
    if (body.size() != len) return;
    size_t padding = static_cast<uint8_t>(body[0]);
    if (padding + 1 > len) return;
    seen = parse_kexinit(std::string_view(body).substr(1, len - 1 - padding));
  });
  void *h = f.create();
  EXPECT_NE(h, nullptr);
  setup(h);
  EXPECT_NE(f.connect(h, "127.0.0.1", server.port(), "alice", "secret", kTimeoutMs), 0);
  f.close(h);
  EXPECT_TRUE(wait_until([&] { return server.finished() >= 1; }, 10s));
  return seen;
}

// What every handle that chose nothing offers, whatever the family.
const Lists kDefaultLists = {
    "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256,"
    "diffie-hellman-group14-sha1,diffie-hellman-group1-sha1",
    "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-dss",
    "aes256-cbc,aes192-cbc,aes128-cbc,rijndael-cbc@lysator.liu.se,3des-cbc,blowfish-cbc,cast128-cbc,arcfour,"
    "aes128-ctr,aes192-ctr,aes256-ctr",
    "aes256-cbc,aes192-cbc,aes128-cbc,rijndael-cbc@lysator.liu.se,3des-cbc,blowfish-cbc,cast128-cbc,arcfour,"
    "aes128-ctr,aes192-ctr,aes256-ctr",
    "hmac-sha1,hmac-sha1-96,hmac-sha2-256,hmac-sha2-512,hmac-md5,hmac-md5-96,hmac-ripemd160,"
    "hmac-ripemd160@openssh.com",
    "hmac-sha1,hmac-sha1-96,hmac-sha2-256,hmac-sha2-512,hmac-md5,hmac-md5-96,hmac-ripemd160,"
    "hmac-ripemd160@openssh.com",
    "none",
    "none",
    "",
    "",
};
// first_kex_packet_follows false, reserved word 0.
const std::string kDefaultTail(5, '\0');

struct Call {
  int32_t kind;
  const char *list;
  bool accepted;
};

struct KexinitRow {
  const char *what;
  std::vector<Call> calls;
  // The lists that differ from the default: index and value.
  std::vector<std::pair<size_t, std::string>> changed;
};

TEST(SshMethods, KexinitAsTheServerReceivesIt) {
  const std::vector<KexinitRow> rows = {
      {"no call", {}, {}},
      {"a list with one unknown name, in every kind",
       {{1, "diffie-hellman-group14-sha256,diffie-hellman-group99-sha1", false},
        {2, "ssh-dss,ssh-foo", false},
        {3, "aes128-ctr,aes128-xyz", false},
        {4, "hmac-sha2-256,hmac-sha3", false}},
       {}},
      {"empty lists and names, a pseudo-name, the cipher none, names in the wrong case",
       {{1, "", false},
        {1, kStrictClient, false},
        {2, "ssh-dss,", false},
        {3, ",aes128-ctr", false},
        {3, "none", false},
        {3, "AES128-CTR", false},
        {4, "hmac-sha1,,hmac-md5", false},
        {4, "hmac-sha1 ", false}},
       {}},
      {"unknown kinds", {{0, "aes128-ctr", false}, {5, "aes128-ctr", false}, {-1, "aes128-ctr", false}}, {}},
      {"set, then restored with NULL",
       {{1, "diffie-hellman-group14-sha256", true},
        {2, "ssh-dss", true},
        {3, "aes128-ctr", true},
        {4, "hmac-md5", true},
        {1, nullptr, true},
        {2, nullptr, true},
        {3, nullptr, true},
        {4, nullptr, true}},
       {}},
      {"one list per kind, the last call wins",
       {{1, "diffie-hellman-group1-sha1", true},
        {1, "diffie-hellman-group14-sha1,diffie-hellman-group14-sha256", true},
        {2, "ssh-dss,rsa-sha2-256", true},
        {3, "aes256-ctr,3des-cbc", true},
        {4, "hmac-sha2-512,hmac-sha1-96", true}},
       {{0, "diffie-hellman-group14-sha1,diffie-hellman-group14-sha256"},
        {1, "ssh-dss,rsa-sha2-256"},
        {2, "aes256-ctr,3des-cbc"},
        {3, "aes256-ctr,3des-cbc"},
        {4, "hmac-sha2-512,hmac-sha1-96"},
        {5, "hmac-sha2-512,hmac-sha1-96"}}},
  };
  for (const Family *f : kFamilies) {
    for (const KexinitRow &row : rows) {
      SCOPED_TRACE(std::string(f->name) + ": " + row.what);
      Kexinit k = capture_kexinit(*f, [&](void *h) {
        for (const Call &c : row.calls)
          EXPECT_EQ(f->set_methods(h, c.kind, c.list), c.accepted ? 0 : f->wrong_parameter)
              << c.kind << " " << (c.list ? c.list : "NULL");
      });
      ASSERT_TRUE(k.ok) << "no KEXINIT came";
      Lists want = kDefaultLists;
      for (const auto &[i, list] : row.changed) want[i] = list;
      for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(k.lists[i], want[i]) << "list " << i;
      EXPECT_EQ(k.tail, kDefaultTail);
    }
  }
}

TEST(SshMethods, ArgumentAndStateCodes) {
  char buf[64];
  for (const Family *f : kFamilies) {
    SCOPED_TRACE(f->name);
    EXPECT_EQ(f->set_methods(nullptr, BRISKLINK_METHOD_CIPHER, "aes128-ctr"), f->wrong_parameter);
    EXPECT_EQ(f->method(nullptr, BRISKLINK_METHOD_CIPHER, buf, sizeof buf), -f->wrong_parameter);
    void *h = f->create();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(f->method(h, BRISKLINK_METHOD_CIPHER, nullptr, 8), -f->wrong_parameter);
    EXPECT_EQ(f->method(h, 0, buf, sizeof buf), -f->wrong_parameter);
    EXPECT_EQ(f->method(h, 5, buf, sizeof buf), -f->wrong_parameter);
    for (int32_t kind = 1; kind <= 4; ++kind)
      EXPECT_EQ(f->method(h, kind, buf, sizeof buf), -f->not_negotiated) << kind;
    f->close(h);
  }
}

// A handle that is connecting, connected or failed keeps its lists.
TEST(SshMethods, RefusedOnceConnectStarted) {
  // Ssh: without credentials Connect returns once the connection stands.
  {
    peers::ScriptedServer server([](peers::Conn &c) { c.read_some(5s); });
    SshSession *h = SshCreate();
    ASSERT_EQ(SshConnect(h, "127.0.0.1", server.port(), nullptr, nullptr, kTimeoutMs), SSH_OK);
    EXPECT_EQ(SshSetMethods(h, BRISKLINK_METHOD_CIPHER, "aes128-ctr"), SSH_ALREADY_OPEN);
    EXPECT_EQ(SshSetMethods(h, BRISKLINK_METHOD_CIPHER, nullptr), SSH_ALREADY_OPEN);
    EXPECT_EQ(SshSetMethods(h, BRISKLINK_METHOD_CIPHER, "no-such"), SSH_ALREADY_OPEN);
    SshClose(h);
  }
  // Sftp: while Connect waits for a server that says nothing, and after it failed.
  {
    peers::ScriptedServer server([](peers::Conn &c) { c.read_some(3s); });
    SftpSession *h = SftpCreate();
    std::thread connecting([&] { SftpConnect(h, "127.0.0.1", server.port(), "alice", "pw", 10000); });
    ASSERT_TRUE(server.wait_connections(1, 10s));
    EXPECT_EQ(SftpSetMethods(h, BRISKLINK_METHOD_KEX, "diffie-hellman-group14-sha256"), SFTP_ALREADY_OPEN);
    connecting.join();
    EXPECT_EQ(SftpSetMethods(h, BRISKLINK_METHOD_KEX, "diffie-hellman-group14-sha256"), SFTP_ALREADY_OPEN);
    SftpClose(h);
  }
}

}  // namespace
