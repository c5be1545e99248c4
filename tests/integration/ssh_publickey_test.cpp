// Public-key logins (SshAddIdentity, SshAddIdentityFile, SshUseAgent and
// their Sftp twins) against real servers: OpenSSH's sshd with password
// logins off and the keys in the account's authorized_keys, OpenSSH's own
// ssh-agent, and dropbear; the order of methods and what the server's log
// shows of it; the add calls' codes, given at once without any network.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brisklink.h"
#include "peers.h"
#include "ssh_peers.h"

namespace {

using namespace std::chrono_literals;

constexpr int32_t kTimeoutMs = 20000;

// ---- the two families under one name ----

struct Family {
  const char *name;
  void *(*create)();
  int32_t (*add)(void *, const void *, int32_t, const char *);
  int32_t (*add_file)(void *, const char *, const char *);
  int32_t (*use_agent)(void *, const char *);
  int32_t (*method)(void *, int32_t, char *, int32_t);
  int32_t (*connect)(void *, const char *, int32_t, const char *, const char *, int32_t);
  int32_t (*close)(void *);
  // works proves the logged-in session serves: a shell command's output,
  // or a listing of the home folder that shows ".".
  bool (*works)(void *);
  int32_t no_method, too_many, refused_password;
  int32_t unreadable, bad_format, bad_passphrase, unsupported, wrong_parameter, not_idle;
};

bool shell_works(void *h) {
  auto *s = static_cast<SshSession *>(h);
  const char command[] = "echo key-login-$((40+2))\n";
  if (SshWrite(s, command, sizeof command - 1) != static_cast<int32_t>(sizeof command - 1)) return false;
  std::string got;
  for (int i = 0; i < 60 && got.find("key-login-42") == std::string::npos; ++i) {
    SshWait(s, 250, 0);
    char buf[4096];
    const int32_t n = SshRead(s, buf, sizeof buf);
    if (n < 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.find("key-login-42") != std::string::npos;
}

int32_t BRISKLINK_CALL note_name(void *context, const SftpDirEntry *entry) {
  if (entry != nullptr) *static_cast<std::string *>(context) += std::string(entry->filename) + "\n";
  return 0;
}

bool listing_works(void *h) {
  std::string names;
  return SftpReadDir(static_cast<SftpSession *>(h), ".", note_name, &names) == SFTP_OK &&
         ("\n" + names).find("\n.\n") != std::string::npos;
}

const Family kSsh = {
    "Ssh",
    [] { return static_cast<void *>(SshCreate()); },
    [](void *h, const void *k, int32_t n, const char *p) { return SshAddIdentity(static_cast<SshSession *>(h), k, n, p); },
    [](void *h, const char *f, const char *p) { return SshAddIdentityFile(static_cast<SshSession *>(h), f, p); },
    [](void *h, const char *s) { return SshUseAgent(static_cast<SshSession *>(h), s); },
    [](void *h, int32_t k, char *b, int32_t n) { return SshMethod(static_cast<SshSession *>(h), k, b, n); },
    [](void *h, const char *host, int32_t port, const char *u, const char *p, int32_t t) {
      return SshConnect(static_cast<SshSession *>(h), host, port, u, p, t);
    },
    [](void *h) { return SshClose(static_cast<SshSession *>(h)); },
    shell_works,
    SSH_NO_AUTH_METHOD, SSH_TOO_MANY_AUTH_FAILURES, SSH_PERMISSION_DENIED,
    SSH_KEY_UNREADABLE, SSH_KEY_BAD_FORMAT, SSH_KEY_BAD_PASSPHRASE, SSH_KEY_UNSUPPORTED,
    SSH_WRONG_PARAMETER, SSH_ALREADY_OPEN,
};

const Family kSftp = {
    "Sftp",
    [] { return static_cast<void *>(SftpCreate()); },
    [](void *h, const void *k, int32_t n, const char *p) { return SftpAddIdentity(static_cast<SftpSession *>(h), k, n, p); },
    [](void *h, const char *f, const char *p) { return SftpAddIdentityFile(static_cast<SftpSession *>(h), f, p); },
    [](void *h, const char *s) { return SftpUseAgent(static_cast<SftpSession *>(h), s); },
    [](void *h, int32_t k, char *b, int32_t n) { return SftpMethod(static_cast<SftpSession *>(h), k, b, n); },
    [](void *h, const char *host, int32_t port, const char *u, const char *p, int32_t t) {
      return SftpConnect(static_cast<SftpSession *>(h), host, port, u, p, t);
    },
    [](void *h) { return SftpClose(static_cast<SftpSession *>(h)); },
    listing_works,
    SFTP_NO_AUTH_METHOD, SFTP_TOO_MANY_AUTH_FAILURES, SFTP_CANT_LOGIN,
    SFTP_KEY_UNREADABLE, SFTP_KEY_BAD_FORMAT, SFTP_KEY_BAD_PASSPHRASE, SFTP_KEY_UNSUPPORTED,
    SFTP_WRONG_PARAMETER, SFTP_ALREADY_OPEN,
};

const Family *const kFamilies[] = {&kSsh, &kSftp};

std::string auth_methods(const Family &f, void *h) {
  char buf[256];
  return f.method(h, BRISKLINK_METHOD_AUTH, buf, sizeof buf) >= 0 ? std::string(buf) : "(none)";
}

// Login is one handle's attempt: identities added (with their
// passphrases), the agent, the password (NULL: none).
struct Login {
  std::vector<std::pair<std::string, const char *>> identities;
  const char *agent = "";
  const char *password = nullptr;
};

// login connects a fresh handle of |f| as |login| says and returns
// Connect's code; on success it also proves the session and checks that
// the methods read back are |methods|.
int32_t login(const Family &f, const peers::SshServer &server, const Login &login,
              const std::string &methods = "publickey") {
  void *h = f.create();
  for (const auto &[path, passphrase] : login.identities) EXPECT_EQ(f.add_file(h, path.c_str(), passphrase), 0) << path;
  EXPECT_EQ(f.use_agent(h, login.agent), 0);
  const int32_t rc = f.connect(h, "127.0.0.1", server.port(), server.account().user.c_str(), login.password, kTimeoutMs);
  if (rc == 0) {
    EXPECT_EQ(auth_methods(f, h), methods);
    EXPECT_TRUE(f.works(h));
  }
  f.close(h);
  return rc;
}

// Key-only sshd: public keys from the account's authorized_keys, no
// passwords.
// passwords (unless |passwords|: sshd takes the first value of an option).
peers::SshdOptions keys_only(peers::SshdConfig config = peers::SshdConfig::kLegacy,
                             std::vector<std::string> more = {}, bool passwords = false) {
  peers::SshdOptions o;
  o.config = config;
  o.options = {"PubkeyAuthentication=yes", passwords ? "PasswordAuthentication=yes" : "PasswordAuthentication=no"};
  o.options.insert(o.options.end(), more.begin(), more.end());
  return o;
}

// count counts the places where |log| holds |text|.
int count(const std::string &log, const std::string &text) {
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

std::string fingerprint_of(const peers::ClientKey &key) {
  std::optional<std::string> listed = peers::run_tool({peers::require_program("ssh-keygen"), "-lf", key.path + ".pub"});
  std::istringstream fields(listed.value_or(""));
  std::string bits, fingerprint;
  fields >> bits >> fingerprint;
  return fingerprint;
}

// Every key type, from files in each format ssh-keygen writes, with and
// without a passphrase, logs in. (For ed25519 ssh-keygen writes its own
// format whatever -m says.)
TEST(Publickey, EachKeyTypeAndFormatLogsIn) {
  struct Type {
    const char *name;
    std::vector<std::string> args;
  };
  const Type types[] = {
      {"ed25519", {"-t", "ed25519"}},          {"ecdsa256", {"-t", "ecdsa", "-b", "256"}},
      {"ecdsa384", {"-t", "ecdsa", "-b", "384"}}, {"ecdsa521", {"-t", "ecdsa", "-b", "521"}},
      {"rsa", {"-t", "rsa", "-b", "2048"}},    {"dsa", {"-t", "dsa"}},
  };
  struct Row {
    std::string name, passphrase;
    peers::ClientKey key;
  };
  peers::TempDir dir;
  std::vector<Row> rows;
  std::string authorized;
  for (const Type &type : types) {
    for (const char *format : {"", "PEM", "PKCS8"}) {
      for (const char *passphrase : {"", "key pass phrase"}) {
        Row row{std::string(type.name) + (*format ? "_" : "") + format + (*passphrase ? "_encrypted" : ""),
                passphrase, {}};
        std::vector<std::string> args = type.args;
        if (*format) args.insert(args.end(), {"-m", format});
        std::optional<peers::ClientKey> key = peers::make_client_key(dir, row.name, args, passphrase);
        ASSERT_TRUE(key) << row.name;
        row.key = *key;
        authorized += key->public_line + "\n";
        rows.push_back(row);
      }
    }
  }
  // sshd takes no DSA keys unless told to.
  peers::Sshd server(keys_only(peers::SshdConfig::kLegacy, {"PubkeyAcceptedAlgorithms=+ssh-dss"}));
  ASSERT_TRUE(server.ok());
  server.authorize(authorized);
  for (const Family *f : kFamilies) {
    for (const Row &row : rows) {
      SCOPED_TRACE(std::string(f->name) + ": " + row.name);
      const char *passphrase = row.passphrase.empty() ? nullptr : row.passphrase.c_str();
      EXPECT_EQ(login(*f, server, {.identities = {{row.key.path, passphrase}}}), 0) << server.log();
    }
  }
  EXPECT_EQ(server.auth_requests("password"), 0);
}

// An RSA key signs with SHA-2 where the server no longer takes ssh-rsa
// signatures.
TEST(Publickey, RsaSignsWithSha2WhereSshRsaIsRefused) {
  peers::TempDir dir;
  std::optional<peers::ClientKey> key = peers::make_client_key(dir, "rsa", {"-t", "rsa", "-b", "2048"});
  ASSERT_TRUE(key);
  peers::Sshd server(keys_only(peers::SshdConfig::kStock, {"PubkeyAcceptedAlgorithms=rsa-sha2-512,rsa-sha2-256"}));
  ASSERT_TRUE(server.ok());
  server.authorize(key->public_line);
  for (const Family *f : kFamilies) {
    SCOPED_TRACE(f->name);
    EXPECT_EQ(login(*f, server, {.identities = {{key->path, nullptr}}}), 0) << server.log();
  }
}

// Keys the server does not know: the no-method code, not the refused
// password's; the first of two keys unknown: asked without a signature,
// then the second logs in.
TEST(Publickey, UnknownKeysAreAskedAboutNotSigned) {
  peers::TempDir dir;
  std::optional<peers::ClientKey> unknown = peers::make_client_key(dir, "unknown", {"-t", "ed25519"});
  std::optional<peers::ClientKey> known = peers::make_client_key(dir, "known", {"-t", "ecdsa"});
  ASSERT_TRUE(unknown && known);
  peers::Sshd server(keys_only());
  ASSERT_TRUE(server.ok());
  server.authorize(known->public_line);
  const std::string unknown_fp = fingerprint_of(*unknown);
  for (const Family *f : kFamilies) {
    SCOPED_TRACE(f->name);
    EXPECT_EQ(login(*f, server, {.identities = {{unknown->path, nullptr}}}), f->no_method);
    EXPECT_EQ(login(*f, server, {.identities = {{unknown->path, nullptr}, {known->path, nullptr}}}), 0)
        << server.log();
  }
  const std::string log = server.log();
  // sshd logs a request without a signature as a "test"; the unknown key
  // was asked about once in each of the four logins and never signed.
  EXPECT_EQ(count(log, "publickey test pkalg ssh-ed25519 pkblob ED25519 " + unknown_fp), 4) << log;
  // That is 4 of the requests; the known key's two logins add a query and
  // a signed request each.
  EXPECT_EQ(server.auth_requests("publickey"), 2 * (1 + 3)) << log;
}

// read_stream reads an Ssh handle's bytes until |want| came, or its stop
// code (negated) once it stopped; 0 at the time-out.
int32_t read_stream(SshSession *h, const std::string &want, std::string &got) {
  for (int i = 0; i < 80 && got.find(want) == std::string::npos; ++i) {
    SshWait(h, 250, 0);
    const int32_t queued = SshReadCount(h, nullptr);
    if (queued < 0) return queued;
    char buf[4096];
    const int32_t n = SshRead(h, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  return got.find(want) != std::string::npos ? 1 : 0;
}

// Without a user name the worker asks for it in the stream, but with a key
// set never for a password; a key the server does not know stops the
// session with the no-method code.
TEST(Publickey, WorkerAsksForTheUserOnly) {
  peers::TempDir dir;
  std::optional<peers::ClientKey> known = peers::make_client_key(dir, "known", {"-t", "ed25519"});
  std::optional<peers::ClientKey> unknown = peers::make_client_key(dir, "unknown", {"-t", "ed25519"});
  ASSERT_TRUE(known && unknown);
  peers::Sshd server(keys_only());
  ASSERT_TRUE(server.ok());
  server.authorize(known->public_line);
  for (const peers::ClientKey *key : {&*known, &*unknown}) {
    SCOPED_TRACE(key->path);
    SshSession *h = SshCreate();
    ASSERT_EQ(SshAddIdentityFile(h, key->path.c_str(), nullptr), 0);
    ASSERT_EQ(SshConnect(h, "127.0.0.1", server.port(), nullptr, nullptr, kTimeoutMs), 0);
    std::string got;
    EXPECT_EQ(read_stream(h, "login:", got), 1);
    const std::string line = server.account().user + "\n";
    EXPECT_EQ(SshWrite(h, line.data(), static_cast<int32_t>(line.size())), static_cast<int32_t>(line.size()));
    if (key == &*known) {
      EXPECT_TRUE(shell_works(h));
    } else {
      EXPECT_EQ(read_stream(h, "never", got), -SSH_NO_AUTH_METHOD);
    }
    EXPECT_EQ(got.find("password:"), std::string::npos) << got;
    SshClose(h);
  }
}

// A server that wants a key and then the password gets both.
TEST(Publickey, PartialSuccessGoesOnWithThePassword) {
  peers::TempDir dir;
  std::optional<peers::ClientKey> key = peers::make_client_key(dir, "key", {"-t", "ed25519"});
  ASSERT_TRUE(key);
  peers::Sshd server(keys_only(peers::SshdConfig::kLegacy,
                               {"AuthenticationMethods=publickey,password"}, true));
  ASSERT_TRUE(server.ok());
  server.authorize(key->public_line);
  const char *password = server.account().password.c_str();
  for (const Family *f : kFamilies) {
    SCOPED_TRACE(f->name);
    EXPECT_EQ(login(*f, server, {.identities = {{key->path, nullptr}}, .password = password}, "publickey,password"), 0)
        << server.log();
    // Without the password the key alone is not enough.
    EXPECT_EQ(login(*f, server, {.identities = {{key->path, nullptr}}}), f->no_method);
  }
  EXPECT_EQ(server.auth_requests("password"), 2);
}

// The server's attempt limit ends the login with a code of its own.
TEST(Publickey, TooManyAuthenticationFailures) {
  peers::TempDir dir;
  Login many;
  for (const char *name : {"a", "b", "c"}) {
    std::optional<peers::ClientKey> key = peers::make_client_key(dir, name, {"-t", "ed25519"});
    ASSERT_TRUE(key);
    many.identities.emplace_back(key->path, nullptr);
  }
  peers::Sshd server(keys_only(peers::SshdConfig::kLegacy, {"MaxAuthTries=2"}));
  ASSERT_TRUE(server.ok());
  server.authorize("");
  for (const Family *f : kFamilies) {
    SCOPED_TRACE(f->name);
    EXPECT_EQ(login(*f, server, many), f->too_many) << server.log();
  }
}

// OpenSSH's ssh-agent holds the keys, ssh-added: a key of each type that
// stock sshd takes logs in through it. That sshd takes no "ssh-rsa"
// signatures, so the RSA key signs with SHA-2 through the agent too. An
// agent that is not there leaves the password.
TEST(Publickey, ThroughTheAgent) {
  peers::TempDir dir;
  const std::vector<std::vector<std::string>> types = {
      {"-t", "ed25519"}, {"-t", "ecdsa", "-b", "256"}, {"-t", "ecdsa", "-b", "384"},
      {"-t", "ecdsa", "-b", "521"}, {"-t", "rsa", "-b", "2048"}};
  peers::SshAgent agent;
  ASSERT_TRUE(agent.ok());
  std::vector<peers::ClientKey> keys;
  for (const auto &args : types) {
    std::optional<peers::ClientKey> key = peers::make_client_key(dir, args[1] + std::to_string(keys.size()), args);
    ASSERT_TRUE(key);
    ASSERT_TRUE(agent.add(key->path));
    keys.push_back(*key);
  }
  peers::Sshd server(keys_only(peers::SshdConfig::kStock, {}, true));
  ASSERT_TRUE(server.ok());
  for (const peers::ClientKey &key : keys) {
    server.authorize(key.public_line);
    for (const Family *f : kFamilies) {
      SCOPED_TRACE(std::string(f->name) + ": " + key.path);
      EXPECT_EQ(login(*f, server, {.identities = {}, .agent = agent.socket().c_str()}), 0) << server.log();
    }
  }
  // sshd logs the algorithm each key was offered with.
  EXPECT_GT(count(server.log(), "pkalg rsa-sha2-512 pkblob RSA "), 0) << server.log();
  EXPECT_EQ(count(server.log(), "pkalg ssh-rsa "), 0);
  const std::string missing = dir.file("no-agent.sock");
  const char *password = server.account().password.c_str();
  for (const Family *f : kFamilies) {
    SCOPED_TRACE(f->name);
    EXPECT_EQ(login(*f, server, {.identities = {}, .agent = missing.c_str(), .password = password}, "password"), 0);
    EXPECT_EQ(login(*f, server, {.identities = {}, .agent = missing.c_str()}), f->no_method);
  }
}

// FakeAgent listens on a Unix socket and either hangs up on each
// connection at once (an agent that dies) or holds it without a word.
class FakeAgent {
 public:
  FakeAgent(const peers::TempDir &dir, bool silent)
      : path_(dir.file(silent ? "silent-agent.sock" : "dying-agent.sock")) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this, silent] {
      std::vector<int> held;
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        if (silent) {
          held.push_back(c);
        } else {
          ::close(c);
        }
      }
      for (int c : held) ::close(c);
    });
  }
  ~FakeAgent() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An agent that dies leaves the password; one that never answers holds
// the login no longer than Connect's deadline.
TEST(Publickey, AnAgentThatDiesOrHangs) {
  peers::TempDir dir;
  peers::Sshd server(keys_only(peers::SshdConfig::kLegacy, {}, true));
  ASSERT_TRUE(server.ok());
  const char *password = server.account().password.c_str();
  {
    FakeAgent dies(dir, false);
    for (const Family *f : kFamilies) {
      SCOPED_TRACE(f->name);
      EXPECT_EQ(login(*f, server, {.identities = {}, .agent = dies.path().c_str(), .password = password}, "password"), 0);
    }
  }
  FakeAgent silent(dir, true);
  for (const Family *f : kFamilies) {
    SCOPED_TRACE(f->name);
    void *h = f->create();
    ASSERT_EQ(f->use_agent(h, silent.path().c_str()), 0);
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t rc = f->connect(h, "127.0.0.1", server.port(), server.account().user.c_str(), password, 3000);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_NE(rc, 0);
    EXPECT_LT(took, 3.0 + 5.0) << "the agent held the login past its deadline";
    f->close(h);
  }
}

// Dropbear takes the keys from the account's ~/.ssh/authorized_keys.
TEST(Publickey, Dropbear) {
  peers::TempDir dir;
  std::optional<peers::ClientKey> ed25519 = peers::make_client_key(dir, "ed25519", {"-t", "ed25519"});
  std::optional<peers::ClientKey> rsa = peers::make_client_key(dir, "rsa", {"-t", "rsa", "-b", "2048"});
  ASSERT_TRUE(ed25519 && rsa);
  peers::Dropbear server;
  ASSERT_TRUE(server.ok());
  server.authorize(ed25519->public_line + "\n" + rsa->public_line);
  for (const peers::ClientKey *key : {&*ed25519, &*rsa}) {
    for (const Family *f : kFamilies) {
      SCOPED_TRACE(std::string(f->name) + ": " + key->path);
      EXPECT_EQ(login(*f, server, {.identities = {{key->path, nullptr}}}), 0) << server.log();
    }
  }
}

// The add calls say what is wrong with a key at once, without a server.
TEST(Publickey, AddCallsCodes) {
  peers::TempDir dir;
  std::optional<peers::ClientKey> encrypted = peers::make_client_key(dir, "encrypted", {"-t", "ed25519"}, "right");
  std::optional<peers::ClientKey> chacha =
      peers::make_client_key(dir, "chacha", {"-t", "ed25519", "-Z", "chacha20-poly1305@openssh.com"}, "right");
  std::optional<peers::ClientKey> plain = peers::make_client_key(dir, "plain", {"-t", "ecdsa"});
  ASSERT_TRUE(encrypted && chacha && plain);
  const std::string whole = peers::read_file(plain->path);
  const std::string truncated = dir.write_file("truncated", whole.substr(0, whole.size() / 2), 0600);
  for (const Family *f : kFamilies) {
    SCOPED_TRACE(f->name);
    const struct {
      const char *what;
      std::string path;
      const char *passphrase;
      int32_t expected;
    } rows[] = {
        {"a plain key", plain->path, nullptr, 0},
        {"the right passphrase", encrypted->path, "right", 0},
        {"a wrong passphrase", encrypted->path, "wrong", f->bad_passphrase},
        {"no passphrase", encrypted->path, nullptr, f->bad_passphrase},
        {"a public key", plain->path + ".pub", nullptr, f->bad_format},
        {"a truncated file", truncated, nullptr, f->bad_format},
        {"a cipher not read here", chacha->path, "right", f->unsupported},
        {"a folder", dir.path(), nullptr, f->unreadable},
        {"no such file", dir.file("missing"), nullptr, f->unreadable},
    };
    void *h = f->create();
    for (const auto &row : rows) {
      SCOPED_TRACE(row.what);
      EXPECT_EQ(f->add_file(h, row.path.c_str(), row.passphrase), row.expected);
    }
    EXPECT_EQ(f->add(h, whole.data(), static_cast<int32_t>(whole.size()), nullptr), 0);
    EXPECT_EQ(f->add(h, "garbage", 7, nullptr), f->bad_format);
    EXPECT_EQ(f->add(h, nullptr, 7, nullptr), f->wrong_parameter);
    EXPECT_EQ(f->add_file(nullptr, plain->path.c_str(), nullptr), f->wrong_parameter);
    EXPECT_EQ(f->use_agent(nullptr, ""), f->wrong_parameter);
    f->close(h);
  }
  char text[128];
  for (int32_t code : {SSH_KEY_UNREADABLE, SSH_KEY_BAD_FORMAT, SSH_KEY_BAD_PASSPHRASE, SSH_KEY_UNSUPPORTED,
                       SSH_NO_AUTH_METHOD, SSH_TOO_MANY_AUTH_FAILURES}) {
    SshErrorText(nullptr, code, text, sizeof text);
    EXPECT_EQ(std::string(text).find("unknown"), std::string::npos) << code;
  }
}

}  // namespace
