// tinysshd, a keys-only server written apart from OpenSSH, with nothing
// but ed25519, curve25519 and chacha20-poly1305: a shell and SFTP logged
// in with an ed25519 key from a file, an encrypted file and OpenSSH's
// ssh-agent; keys and passwords it cannot take end as no method accepted.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "brisklink.h"
#include "peers.h"
#include "ssh_peers.h"

namespace {

constexpr int32_t kTimeoutMs = 20000;

// Login is what one handle brings: a key file (with its passphrase), the
// agent's socket, a password; each may be missing.
struct Login {
  std::string key = {};
  const char *passphrase = nullptr;
  std::string agent = {};
  const char *password = nullptr;
};

// add sets up a fresh handle: the modern method lists, which hold the
// only algorithms tinysshd has (the default lists have none of them), and
// what |login| brings.
void add(SshSession *h, const Login &login) {
  EXPECT_EQ(SshSetMethods(h, BRISKLINK_METHOD_KEX, BRISKLINK_MODERN_KEX), SSH_OK);
  EXPECT_EQ(SshSetMethods(h, BRISKLINK_METHOD_HOSTKEY, BRISKLINK_MODERN_HOSTKEY), SSH_OK);
  EXPECT_EQ(SshSetMethods(h, BRISKLINK_METHOD_CIPHER, BRISKLINK_MODERN_CIPHER), SSH_OK);
  if (!login.key.empty()) {
    EXPECT_EQ(SshAddIdentityFile(h, login.key.c_str(), login.passphrase), SSH_OK);
  }
  if (!login.agent.empty()) {
    EXPECT_EQ(SshUseAgent(h, login.agent.c_str()), SSH_OK);
  }
}

void add(SftpSession *h, const Login &login) {
  EXPECT_EQ(SftpSetMethods(h, BRISKLINK_METHOD_KEX, BRISKLINK_MODERN_KEX), SFTP_OK);
  EXPECT_EQ(SftpSetMethods(h, BRISKLINK_METHOD_HOSTKEY, BRISKLINK_MODERN_HOSTKEY), SFTP_OK);
  EXPECT_EQ(SftpSetMethods(h, BRISKLINK_METHOD_CIPHER, BRISKLINK_MODERN_CIPHER), SFTP_OK);
  if (!login.key.empty()) {
    EXPECT_EQ(SftpAddIdentityFile(h, login.key.c_str(), login.passphrase), SFTP_OK);
  }
  if (!login.agent.empty()) {
    EXPECT_EQ(SftpUseAgent(h, login.agent.c_str()), SFTP_OK);
  }
}

// read_to_end reads the shell's output until the session stops and
// returns it; |stop| gets the code ReadCount reports once all was read.
std::string read_to_end(SshSession *h, int32_t &stop) {
  std::string got;
  stop = 0;
  for (int i = 0; i < 400 && stop == 0; ++i) {
    const int32_t queued = SshReadCount(h, nullptr);
    if (queued < 0) {
      stop = -queued;
    } else if (queued == 0) {
      SshWait(h, 250, 0);
    } else {
      char buf[4096];
      const int32_t n = SshRead(h, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
  }
  return got;
}

std::string method(SshSession *h, int32_t kind) {
  char buf[128];
  return SshMethod(h, kind, buf, sizeof buf) > 0 ? std::string(buf) : std::string("(none)");
}

struct Fixture {
  peers::TempDir dir;
  std::optional<peers::ClientKey> plain = peers::make_client_key(dir, "ed25519", {"-t", "ed25519"});
  std::optional<peers::ClientKey> encrypted =
      peers::make_client_key(dir, "ed25519_encrypted", {"-t", "ed25519"}, "tiny pass phrase");
  std::optional<peers::ClientKey> in_agent = peers::make_client_key(dir, "ed25519_agent", {"-t", "ed25519"});
  peers::SshAgent agent;
  peers::Tinysshd server;

  bool ok() {
    if (!plain || !encrypted || !in_agent || !agent.ok() || !agent.add(in_agent->path) || !server.ok()) return false;
    server.authorize(plain->public_line + "\n" + encrypted->public_line + "\n" + in_agent->public_line);
    return true;
  }
};

// A shell logged in with each way of holding an ed25519 key: a command's
// output and its exit status come back; the host key is the server's.
TEST(Tinyssh, ShellWithAnEd25519Key) {
  Fixture fx;
  ASSERT_TRUE(fx.ok());
  const peers::HostKey *host = fx.server.host_key("ssh-ed25519");
  ASSERT_NE(host, nullptr);
  const struct {
    const char *what;
    Login login;
  } rows[] = {
      {"a key file", {.key = fx.plain->path}},
      {"an encrypted key file", {.key = fx.encrypted->path, .passphrase = "tiny pass phrase"}},
      {"the agent", {.agent = fx.agent.socket()}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    SshSession *h = SshCreate();
    add(h, row.login);
    ASSERT_EQ(SshConnect(h, "127.0.0.1", fx.server.port(), fx.server.account().user.c_str(), nullptr, kTimeoutMs),
              SSH_OK)
        << fx.server.log();
    EXPECT_EQ(method(h, BRISKLINK_METHOD_AUTH), "publickey");
    EXPECT_EQ(method(h, BRISKLINK_METHOD_HOSTKEY), "ssh-ed25519");
    char fingerprint[128];
    EXPECT_GT(SshHostKeyFingerprint(h, fingerprint, sizeof fingerprint), 0);
    EXPECT_EQ(std::string(fingerprint), host->fingerprint);
    const char command[] = "echo tiny-$((40+2)); exit 3\n";
    EXPECT_EQ(SshWrite(h, command, sizeof command - 1), static_cast<int32_t>(sizeof command - 1));
    int32_t stop = 0;
    const std::string out = read_to_end(h, stop);
    EXPECT_NE(out.find("tiny-42"), std::string::npos) << out;
    EXPECT_EQ(stop, 3) << out;
    SshClose(h);
  }
}

// SFTP through tinysshd's subsystem: a few MiB up and back down, the same.
TEST(Tinyssh, SftpUpAndDown) {
  Fixture fx;
  ASSERT_TRUE(fx.ok());
  const std::string data = peers::random_bytes((3u << 20) + 4321, 7);
  const std::string source = fx.dir.write_file("source", data, 0600);
  const std::string copy = fx.dir.file("copy");
  for (const Login &login : {Login{.key = fx.plain->path}, Login{.agent = fx.agent.socket()}}) {
    SCOPED_TRACE(login.key.empty() ? "the agent" : "a key file");
    SftpSession *h = SftpCreate();
    add(h, login);
    ASSERT_EQ(SftpConnect(h, "127.0.0.1", fx.server.port(), fx.server.account().user.c_str(), nullptr, kTimeoutMs),
              SFTP_OK)
        << fx.server.log();
    EXPECT_EQ(SftpUploadPacing(h, 0), SFTP_OK);  // paced, the upload alone would take seconds
    EXPECT_EQ(SftpUploadFile(h, "blob", source.c_str(), 0, 0, 0), SFTP_OK);
    EXPECT_EQ(SftpDownloadFile(h, "blob", copy.c_str(), nullptr, 0, 0), SFTP_OK);
    EXPECT_TRUE(peers::read_file(copy) == data) << "the copy differs";
    EXPECT_TRUE(peers::read_file(fx.server.home() + "/blob") == data) << "the server's file differs";
    EXPECT_EQ(SftpRemove(h, "blob"), SFTP_OK);
    SftpClose(h);
  }
}

// Keys tinysshd does not take (RSA, ECDSA, even when authorized) and a
// password it never asks for: no method accepted.
TEST(Tinyssh, WhatItCannotUseIsNoMethod) {
  peers::TempDir dir;
  std::optional<peers::ClientKey> rsa = peers::make_client_key(dir, "rsa", {"-t", "rsa", "-b", "2048"});
  std::optional<peers::ClientKey> ecdsa = peers::make_client_key(dir, "ecdsa", {"-t", "ecdsa"});
  std::optional<peers::ClientKey> unknown = peers::make_client_key(dir, "unknown", {"-t", "ed25519"});
  ASSERT_TRUE(rsa && ecdsa && unknown);
  peers::Tinysshd server;
  ASSERT_TRUE(server.ok());
  server.authorize(rsa->public_line + "\n" + ecdsa->public_line);
  const char *password = server.account().password.c_str();
  const struct {
    const char *what;
    Login login;
  } rows[] = {
      {"an RSA key", {.key = rsa->path}},
      {"an ECDSA key", {.key = ecdsa->path}},
      {"an ed25519 key it does not know", {.key = unknown->path}},
      {"a password", {.password = password}},
      {"an RSA key and a password", {.key = rsa->path, .password = password}},
  };
  const char *user = server.account().user.c_str();
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    SshSession *s = SshCreate();
    add(s, row.login);
    EXPECT_EQ(SshConnect(s, "127.0.0.1", server.port(), user, row.login.password, kTimeoutMs), SSH_NO_AUTH_METHOD)
        << server.log();
    SshClose(s);
    SftpSession *f = SftpCreate();
    add(f, row.login);
    EXPECT_EQ(SftpConnect(f, "127.0.0.1", server.port(), user, row.login.password, kTimeoutMs), SFTP_NO_AUTH_METHOD)
        << server.log();
    SftpClose(f);
  }
}

}  // namespace
