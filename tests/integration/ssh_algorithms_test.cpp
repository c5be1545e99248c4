// The per-handle method lists and the modern algorithms through the
// exports: the argument and state codes of SshSetMethods/SftpSetMethods and
// SshMethod/SftpMethod; the client's KEXINIT as a scripted server receives
// it (the default byte for byte, a refused list changing nothing, set lists
// in place); and against real servers on 127.0.0.1: a stock sshd that
// offers only what newer OpenSSH releases offer, each new algorithm on its
// own, transfers with re-keys under every new cipher, strict key exchange,
// and a server that breaks its rules inside the first key exchange.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brisklink.h"
#include "modern_peers.h"
#include "peers.h"
#include "ssh_peers.h"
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
  int32_t (*server_methods)(void *, int32_t, char *, int32_t);
  int32_t cant_connect;  // Connect's code for a port nothing listens on
  int32_t refused_password;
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
    [](void *h, int32_t k, char *b, int32_t n) { return SshServerMethods(static_cast<SshSession *>(h), k, b, n); },
    SSH_CANT_CONNECT,
    SSH_PERMISSION_DENIED,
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
    [](void *h, int32_t k, char *b, int32_t n) { return SftpServerMethods(static_cast<SftpSession *>(h), k, b, n); },
    SFTP_CANT_CONNECT,
    SFTP_CANT_LOGIN,
};

const Family *const kFamilies[] = {&kSsh, &kSftp};

// The recommended lists, by kind.
const std::array<const char *, 4> kModern = {BRISKLINK_MODERN_KEX, BRISKLINK_MODERN_HOSTKEY,
                                             BRISKLINK_MODERN_CIPHER, BRISKLINK_MODERN_MAC};

void set_modern(const Family &f, void *h) {
  for (int32_t kind = 1; kind <= 4; ++kind)
    EXPECT_EQ(f.set_methods(h, kind, kModern[kind - 1]), 0) << f.name << " kind " << kind;
}

std::string method_of(const Family &f, void *h, int32_t kind) {
  char buf[128];
  int32_t n = f.method(h, kind, buf, sizeof buf);
  return n >= 0 ? std::string(buf, static_cast<size_t>(n)) : "(code " + std::to_string(n) + ")";
}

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
// The first KEXINIT offers strict key exchange and takes EXT_INFO (RFC
// 8308), behind the methods, whatever they are.
constexpr const char *kFirstMarkers = ",kex-strict-c-v00@openssh.com,ext-info-c";
const Lists kDefaultLists = {
    "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256,"
    "diffie-hellman-group14-sha1,diffie-hellman-group1-sha1,kex-strict-c-v00@openssh.com,ext-info-c",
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
        {1, "ext-info-c", false},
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
       {{0, std::string("diffie-hellman-group14-sha1,diffie-hellman-group14-sha256") + kFirstMarkers},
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

// The recommended lists are offered as they are, with the strict
// key-exchange and ext-info markers behind the key-exchange methods.
TEST(SshMethods, RecommendedListsOffered) {
  for (const Family *f : kFamilies) {
    SCOPED_TRACE(f->name);
    Kexinit k = capture_kexinit(*f, [&](void *h) { set_modern(*f, h); });
    ASSERT_TRUE(k.ok) << "no KEXINIT came";
    EXPECT_EQ(k.lists[0], std::string(BRISKLINK_MODERN_KEX) + kFirstMarkers);
    EXPECT_EQ(k.lists[1], BRISKLINK_MODERN_HOSTKEY);
    EXPECT_EQ(k.lists[2], BRISKLINK_MODERN_CIPHER);
    EXPECT_EQ(k.lists[3], BRISKLINK_MODERN_CIPHER);
    EXPECT_EQ(k.lists[4], BRISKLINK_MODERN_MAC);
    EXPECT_EQ(k.lists[5], BRISKLINK_MODERN_MAC);
    for (size_t i = 6; i < 10; ++i) EXPECT_EQ(k.lists[i], kDefaultLists[i]) << i;
    EXPECT_EQ(k.tail, kDefaultTail);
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
    EXPECT_EQ(f->method(h, 6, buf, sizeof buf), -f->wrong_parameter);
    for (int32_t kind = 1; kind <= BRISKLINK_METHOD_AUTH; ++kind)
      EXPECT_EQ(f->method(h, kind, buf, sizeof buf), -f->not_negotiated) << kind;
    f->close(h);
  }
}

// A handle that is connecting, connected or failed keeps its lists.
TEST(SshMethods, RefusedOnceConnectStarted) {
  // Ssh: without credentials Connect returns once the host key is decided.
  {
    peers::Sshd server;
    ASSERT_TRUE(server.ok());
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

// ---- real servers ----

// What OpenSSH releases from 10.0 on offer: no finite-field
// Diffie-Hellman, no "ssh-rsa", no DSA.
std::vector<std::string> newer_release_options() {
  return {"KexAlgorithms=curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
          "ecdh-sha2-nistp521",
          "HostKeyAlgorithms=ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
          "rsa-sha2-256"};
}

peers::SshdOptions stock(std::vector<std::string> options) {
  peers::SshdOptions o;
  o.config = peers::SshdConfig::kStock;
  o.options = std::move(options);
  return o;
}

// shell_echo runs a command in the shell of |h| and tells whether its
// output came.
bool shell_echo(SshSession *h) {
  const std::string cmd = "echo brisk-$((6*7))\n";
  if (SshWrite(h, cmd.data(), static_cast<int32_t>(cmd.size())) != static_cast<int32_t>(cmd.size())) return false;
  std::string seen;
  char buf[4096];
  auto t0 = Clock::now();
  while (seen.find("brisk-42\r\n") == std::string::npos && Clock::now() - t0 < 15s) {
    SshWait(h, 200, 0);
    int32_t n = SshRead(h, buf, sizeof buf);
    if (n < 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(seen.find("brisk-42\r\n"), std::string::npos) << seen;
  return seen.find("brisk-42\r\n") != std::string::npos;
}

// sftp_round_trip uploads |bytes| and downloads them again through |h|.
void sftp_round_trip(SftpSession *h, const std::string &bytes, const std::string &name) {
  peers::TempDir local;
  std::string up = local.write_file("up", bytes), down = local.file("down");
  ASSERT_EQ(SftpUploadPacing(h, 0), SFTP_OK);
  ASSERT_EQ(SftpUploadFile(h, name.c_str(), up.c_str(), 0, 0, 0), SFTP_OK);
  ASSERT_EQ(SftpDownloadFile(h, name.c_str(), down.c_str(), nullptr, 0, 0), SFTP_OK);
  std::string back = peers::read_file(down);
  EXPECT_EQ(back.size(), bytes.size());
  EXPECT_TRUE(back == bytes) << "the downloaded bytes differ";
}

TEST(SshModern, StockServerWithTheRecommendedLists) {
  peers::Sshd server(stock(newer_release_options()));
  ASSERT_TRUE(server.ok());
  const auto &a = server.account();
  SshSession *ssh = SshCreate();
  set_modern(kSsh, ssh);
  ASSERT_EQ(SshConnect(ssh, "127.0.0.1", server.port(), a.user.c_str(), a.password.c_str(), kTimeoutMs), SSH_OK);
  EXPECT_EQ(method_of(kSsh, ssh, BRISKLINK_METHOD_KEX), "curve25519-sha256");
  EXPECT_EQ(method_of(kSsh, ssh, BRISKLINK_METHOD_HOSTKEY), "ssh-ed25519");
  shell_echo(ssh);
  SshClose(ssh);

  SftpSession *sftp = SftpCreate();
  set_modern(kSftp, sftp);
  ASSERT_EQ(SftpConnect(sftp, "127.0.0.1", server.port(), a.user.c_str(), a.password.c_str(), kTimeoutMs),
            SFTP_OK);
  sftp_round_trip(sftp, peers::random_bytes(1 << 20, 1), "modern.bin");
  SftpClose(sftp);
}

TEST(SshModern, StockServerRefusesTheDefaultLists) {
  peers::Sshd server(stock(newer_release_options()));
  ASSERT_TRUE(server.ok());
  const auto &a = server.account();
  SshSession *ssh = SshCreate();
  EXPECT_EQ(SshConnect(ssh, "127.0.0.1", server.port(), a.user.c_str(), a.password.c_str(), kTimeoutMs),
            SSH_KEY_FAILURE);
  SshClose(ssh);
  SftpSession *sftp = SftpCreate();
  EXPECT_EQ(SftpConnect(sftp, "127.0.0.1", server.port(), a.user.c_str(), a.password.c_str(), kTimeoutMs),
            SFTP_FAILURE);
  SftpClose(sftp);
  EXPECT_EQ(server.auth_requests("none"), 0) << server.log();
  EXPECT_EQ(server.auth_requests("password"), 0) << server.log();
}

std::string server_list(const Family &f, void *h, int32_t kind) {
  char buf[4096];
  int32_t n = f.server_methods(h, kind, buf, sizeof buf);
  return n >= 0 ? std::string(buf, static_cast<size_t>(n)) : "(code " + std::to_string(n) + ")";
}

// What the server offered is there to say why a Connect failed: its
// lists once its KEXINIT came, also when nothing matched, and the login
// methods it named once it refused a password; a port nothing listens on
// leaves errno at the refusal.
TEST(SshModern, TheServersOfferIsReadAfterAFailedConnect) {
  peers::Sshd server(stock(newer_release_options()));
  ASSERT_TRUE(server.ok());
  const auto &a = server.account();
  for (const Family *f : kFamilies) {
    SCOPED_TRACE(f->name);
    void *h = f->create();
    char buf[8];
    EXPECT_EQ(f->server_methods(h, BRISKLINK_METHOD_CIPHER, buf, sizeof buf), -f->not_negotiated);
    EXPECT_EQ(f->server_methods(h, 0, buf, sizeof buf), -f->wrong_parameter);
    EXPECT_EQ(f->server_methods(h, BRISKLINK_METHOD_AUTH + 1, buf, sizeof buf), -f->wrong_parameter);
    EXPECT_EQ(f->server_methods(h, BRISKLINK_METHOD_KEX, nullptr, 8), -f->wrong_parameter);
    EXPECT_EQ(f->server_methods(nullptr, BRISKLINK_METHOD_KEX, buf, sizeof buf), -f->wrong_parameter);
    set_modern(*f, h);
    EXPECT_EQ(f->set_methods(h, BRISKLINK_METHOD_CIPHER, "aes128-cbc,3des-cbc"), 0);
    EXPECT_NE(f->connect(h, "127.0.0.1", server.port(), a.user.c_str(), a.password.c_str(), kTimeoutMs), 0);
    EXPECT_NE(server_list(*f, h, BRISKLINK_METHOD_KEX).find("curve25519-sha256"), std::string::npos);
    EXPECT_NE(server_list(*f, h, BRISKLINK_METHOD_HOSTKEY).find("ssh-ed25519"), std::string::npos);
    const std::string ciphers = server_list(*f, h, BRISKLINK_METHOD_CIPHER);
    EXPECT_NE(ciphers.find("aes128-ctr"), std::string::npos) << ciphers;
    EXPECT_EQ(ciphers.find("aes128-cbc"), std::string::npos) << ciphers;
    EXPECT_NE(server_list(*f, h, BRISKLINK_METHOD_MAC).find("hmac-sha2-256"), std::string::npos);
    EXPECT_EQ(f->server_methods(h, BRISKLINK_METHOD_AUTH, buf, sizeof buf), -f->not_negotiated);
    f->close(h);

    h = f->create();
    set_modern(*f, h);
    EXPECT_EQ(f->connect(h, "127.0.0.1", server.port(), a.user.c_str(), "wrong", kTimeoutMs), f->refused_password);
    // The server takes passwords alone.
    EXPECT_EQ(server_list(*f, h, BRISKLINK_METHOD_AUTH), "password");
    f->close(h);
  }
  EXPECT_EQ(server.auth_requests("password"), 2) << server.log();

  // A port nothing listens on: the server's (now stopped) one.
  const uint16_t port = server.port();
  server.process().stop();
  for (const Family *f : kFamilies) {
    SCOPED_TRACE(f->name);
    void *h = f->create();
    errno = 0;
    EXPECT_EQ(f->connect(h, "127.0.0.1", port, a.user.c_str(), a.password.c_str(), kTimeoutMs), f->cant_connect);
    EXPECT_EQ(errno, ECONNREFUSED);
    f->close(h);
  }
}

struct AlgorithmRow {
  int32_t kind;
  std::string name;
  // The sshd option that leaves the server only |name|.
  std::string option;
  // The host key's type when |kind| is the host key.
  std::string key_type = {};
  // The P-384 or P-521 key the stock server lacks.
  int extra_ecdsa_bits = 0;
};

std::vector<AlgorithmRow> algorithm_rows() {
  std::vector<AlgorithmRow> rows;
  for (const char *kex : {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
                          "ecdh-sha2-nistp384", "ecdh-sha2-nistp521"})
    rows.push_back({BRISKLINK_METHOD_KEX, kex, std::string("KexAlgorithms=") + kex});
  rows.push_back({BRISKLINK_METHOD_HOSTKEY, "ssh-ed25519", "HostKeyAlgorithms=ssh-ed25519", "ssh-ed25519"});
  rows.push_back({BRISKLINK_METHOD_HOSTKEY, "ecdsa-sha2-nistp256", "HostKeyAlgorithms=ecdsa-sha2-nistp256",
                  "ecdsa-sha2-nistp256"});
  for (int bits : {384, 521}) {
    std::string alg = "ecdsa-sha2-nistp" + std::to_string(bits);
    rows.push_back({BRISKLINK_METHOD_HOSTKEY, alg, "HostKeyAlgorithms=" + alg, alg, bits});
  }
  for (const char *rsa : {"rsa-sha2-256", "rsa-sha2-512"})
    rows.push_back({BRISKLINK_METHOD_HOSTKEY, rsa, std::string("HostKeyAlgorithms=") + rsa, "ssh-rsa"});
  for (const char *cipher : {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com"})
    rows.push_back({BRISKLINK_METHOD_CIPHER, cipher, std::string("Ciphers=") + cipher});
  for (const char *mac : {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com",
                          "hmac-sha1-etm@openssh.com"})
    rows.push_back({BRISKLINK_METHOD_MAC, mac, std::string("MACs=") + mac});
  return rows;
}

// Each new algorithm, the only one of its kind the server offers, chosen
// and used for a shell command.
TEST(SshModern, EachNewAlgorithmAgainstSshd) {
  peers::TempDir keys;
  for (const AlgorithmRow &row : algorithm_rows()) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> options = {row.option};
    std::optional<peers::HostKeyFile> extra;
    if (row.extra_ecdsa_bits != 0) {
      extra = peers::make_ecdsa_host_key(keys.path(), row.extra_ecdsa_bits);
      if (!extra) continue;
      options.push_back("HostKey=" + extra->path);
    }
    // Under an AEAD cipher the MAC list is not used: the MAC rows run a
    // counter-mode cipher.
    if (row.kind == BRISKLINK_METHOD_MAC) options.push_back("Ciphers=aes128-ctr");
    peers::Sshd server(stock(options));
    if (!server.ok()) continue;
    SshSession *h = SshCreate();
    set_modern(kSsh, h);
    EXPECT_EQ(SshSetMethods(h, row.kind, row.name.c_str()), SSH_OK);
    const auto &a = server.account();
    int32_t rc = SshConnect(h, "127.0.0.1", server.port(), a.user.c_str(), a.password.c_str(), kTimeoutMs);
    EXPECT_EQ(rc, SSH_OK) << server.log();
    if (rc == SSH_OK) {
      EXPECT_EQ(method_of(kSsh, h, row.kind), row.name);
      // The recommended cipher list puts the AEAD ciphers first.
      const std::string cipher = method_of(kSsh, h, BRISKLINK_METHOD_CIPHER);
      const bool aead = cipher.ends_with("-gcm@openssh.com") || cipher == "chacha20-poly1305@openssh.com";
      EXPECT_EQ(method_of(kSsh, h, BRISKLINK_METHOD_MAC).empty(), aead) << cipher;
      if (!row.key_type.empty()) {
        const peers::HostKey *key = extra ? &extra->key : server.host_key(row.key_type);
        ASSERT_NE(key, nullptr);
        char fp[128];
        ASSERT_GT(SshHostKeyFingerprint(h, fp, sizeof fp), 0);
        EXPECT_EQ(std::string(fp), key->fingerprint);
      }
      shell_echo(h);
    }
    SshClose(h);
  }
}

// newkeys_received counts the key changes sshd logged (DEBUG1).
int newkeys_received(const peers::SshServer &server) {
  const std::string log = server.log();
  int n = 0;
  for (size_t at = log.find("SSH2_MSG_NEWKEYS received"); at != std::string::npos;
       at = log.find("SSH2_MSG_NEWKEYS received", at + 1))
    ++n;
  return n;
}

// A few MiB each way under every new cipher (and an -etm MAC), while the
// server re-keys every MiB; every byte checked.
TEST(SshModern, TransfersAcrossRekeysUnderEachNewCipher) {
  struct Row {
    const char *cipher;
    const char *mac;  // nullptr: the cipher authenticates its packets
  };
  const Row rows[] = {{"aes128-gcm@openssh.com", nullptr},
                      {"aes256-gcm@openssh.com", nullptr},
                      {"chacha20-poly1305@openssh.com", nullptr},
                      {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"}};
  const std::string bytes = peers::random_bytes(4 << 20, 7);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.cipher);
    std::vector<std::string> options = {std::string("Ciphers=") + row.cipher, "RekeyLimit=1M"};
    if (row.mac != nullptr) options.push_back(std::string("MACs=") + row.mac);
    peers::Sshd server(stock(options));
    if (!server.ok()) continue;
    SftpSession *h = SftpCreate();
    set_modern(kSftp, h);
    const auto &a = server.account();
    int32_t rc = SftpConnect(h, "127.0.0.1", server.port(), a.user.c_str(), a.password.c_str(), kTimeoutMs);
    EXPECT_EQ(rc, SFTP_OK) << server.log();
    if (rc == SFTP_OK) {
      EXPECT_EQ(method_of(kSftp, h, BRISKLINK_METHOD_CIPHER), row.cipher);
      EXPECT_EQ(method_of(kSftp, h, BRISKLINK_METHOD_MAC), row.mac != nullptr ? row.mac : "");
      sftp_round_trip(h, bytes, "rekeyed.bin");
      EXPECT_GE(newkeys_received(server), 4) << "the server did not re-key\n" << server.log();
    }
    SftpClose(h);
  }
}

// Strict key exchange with sshd: offered with every method, sshd starts
// both sequence numbers again after NEWKEYS (it logs that), and the
// connection runs, which a client that kept counting would not survive.
TEST(SshModern, StrictKexWithSshd) {
  struct Row {
    const char *kex;
    const char *cipher;
  };
  const Row rows[] = {{"curve25519-sha256", "aes128-ctr"},
                      {"curve25519-sha256", "chacha20-poly1305@openssh.com"},
                      {"diffie-hellman-group14-sha256", "aes128-ctr"},
                      {"diffie-hellman-group16-sha512", "chacha20-poly1305@openssh.com"}};
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.kex) + " " + row.cipher);
    peers::Sshd server(stock({std::string("Ciphers=") + row.cipher}));
    ASSERT_TRUE(server.ok());
    SshSession *h = SshCreate();
    set_modern(kSsh, h);
    EXPECT_EQ(SshSetMethods(h, BRISKLINK_METHOD_KEX, row.kex), SSH_OK);
    const auto &a = server.account();
    EXPECT_EQ(SshConnect(h, "127.0.0.1", server.port(), a.user.c_str(), a.password.c_str(), kTimeoutMs), SSH_OK)
        << server.log();
    shell_echo(h);
    SshClose(h);
    const std::string log = server.log();
    for (const char *text : {"resetting send seqnr", "resetting read seqnr"})
      EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
  }
}

// kex_lists_received returns the key-exchange list of every client KEXINIT
// that sshd logged (DEBUG2), in order.
std::vector<std::string> kex_lists_received(const std::string &log) {
  std::vector<std::string> lists;
  constexpr std::string_view kLine = "KEX algorithms: ";
  for (size_t at = log.find("peer client KEXINIT proposal"); at != std::string::npos;
       at = log.find("peer client KEXINIT proposal", at + 1)) {
    const size_t line = log.find(kLine, at);
    if (line == std::string::npos) break;
    const size_t from = line + kLine.size();
    lists.push_back(log.substr(from, log.find_first_of(" \r\n", from) - from));
  }
  return lists;
}

// A handle of either family that chose nothing: sshd receives the strict
// and ext-info markers behind the default methods in the client's first
// KEXINIT (it logs the whole proposal at DEBUG2), agrees strict key
// exchange, sends EXT_INFO and the session runs; the KEXINITs of the
// re-keys the server asks for go without either marker.
TEST(SshModern, StrictKexWithTheDefaultLists) {
  std::string without_marker = kDefaultLists[0];
  without_marker.erase(without_marker.size() - std::strlen(kFirstMarkers));
  for (const Family *f : kFamilies) {
    SCOPED_TRACE(f->name);
    peers::SshdOptions o;
    o.options = {"LogLevel=DEBUG2", "RekeyLimit=64K"};
    peers::Sshd server(o);
    ASSERT_TRUE(server.ok());
    const auto &a = server.account();
    void *h = f->create();
    ASSERT_EQ(f->connect(h, "127.0.0.1", server.port(), a.user.c_str(), a.password.c_str(), kTimeoutMs), 0)
        << server.log();
    if (f == &kSsh) {
      shell_echo(static_cast<SshSession *>(h));
    } else {
      sftp_round_trip(static_cast<SftpSession *>(h), peers::random_bytes(512 << 10, 3), "strict.bin");
    }
    f->close(h);
    const std::string log = server.log();
    const std::vector<std::string> lists = kex_lists_received(log);
    ASSERT_FALSE(lists.empty()) << log;
    EXPECT_EQ(lists[0], kDefaultLists[0]) << log;
    for (const char *text : {"resetting send seqnr", "resetting read seqnr"})
      EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    if (f == &kSftp) {
      EXPECT_GE(lists.size(), 2u) << "the server did not re-key\n" << log;
    }
    for (size_t i = 1; i < lists.size(); ++i) EXPECT_EQ(lists[i], without_marker) << "re-key " << i;
  }
}

// A server that sends IGNORE inside the first key exchange is refused with
// 11: every handle offers strict key exchange, the one with the default
// lists (fixed-group methods alone) too, and the server agrees it.
TEST(SshModern, IgnoreInsideTheFirstKexExchange) {
  peers::AsyncsshIgnoreInKex server;
  ASSERT_TRUE(server.ok());
  const auto &a = server.account();
  SshSession *modern = SshCreate();
  set_modern(kSsh, modern);
  EXPECT_EQ(SshConnect(modern, "127.0.0.1", server.port(), a.user.c_str(), a.password.c_str(), kTimeoutMs),
            SSH_KEY_FAILURE);
  SshClose(modern);

  SshSession *fixed = SshCreate();
  ASSERT_EQ(SshSetMethods(fixed, BRISKLINK_METHOD_KEX, "diffie-hellman-group14-sha256"), SSH_OK);
  EXPECT_EQ(SshConnect(fixed, "127.0.0.1", server.port(), a.user.c_str(), a.password.c_str(), kTimeoutMs),
            SSH_KEY_FAILURE);
  SshClose(fixed);
  EXPECT_EQ(server.auth_requests("password"), 0) << server.log();
}

}  // namespace
