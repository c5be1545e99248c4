// What the login asks of a person (SshSetPrompter, SftpSetPrompter) and
// keyboard-interactive authentication, against real servers: OpenSSH's sshd
// (passwords, keys, and keyboard-interactive through PAM) and asyncssh
// (rounds of its own making). The prompter's calls are recorded in order
// with the host-key decision, so a test sees when and how often it is
// asked, and the servers count what reached them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brisklink.h"
#include "peers.h"
#include "ssh_peers.h"

namespace {

constexpr int32_t kTimeoutMs = 20000;

// Host is one handle's host: it records the host-key decision and each
// prompter call as events, and answers call i with answers[i] (a call past
// the list cancels).
struct Host {
  struct Call {
    int32_t kind;
    std::string name, instruction;
    std::vector<std::string> prompts;
    std::vector<int32_t> echo;
  };
  std::vector<std::vector<std::string>> answers;
  std::vector<std::string> events;
  std::vector<Call> calls;
};

int32_t BRISKLINK_CALL decide(void *context, const char *, int32_t, const char *, const void *,
                              int32_t, const char *) {
  static_cast<Host *>(context)->events.push_back("host key");
  return BRISKLINK_HOSTKEY_ACCEPT;
}

int32_t BRISKLINK_CALL prompt(void *context, int32_t kind, const char *name, const char *instruction,
                              int32_t count, const char *const *prompts, const int32_t *echo,
                              char *const *answers, int32_t answer_size) {
  Host &h = *static_cast<Host *>(context);
  h.events.push_back("prompt " + std::to_string(kind));
  Host::Call call{kind, name, instruction, {}, {}};
  for (int32_t i = 0; i < count; ++i) {
    call.prompts.emplace_back(prompts[i]);
    call.echo.push_back(echo[i]);
  }
  const size_t at = h.calls.size();
  h.calls.push_back(call);
  if (at >= h.answers.size() || h.answers[at].size() != static_cast<size_t>(count))
    return BRISKLINK_PROMPT_CANCEL;
  for (int32_t i = 0; i < count; ++i) {
    const std::string &a = h.answers[at][static_cast<size_t>(i)];
    if (a.size() >= static_cast<size_t>(answer_size)) return BRISKLINK_PROMPT_CANCEL;
    a.copy(answers[i], a.size());
    answers[i][a.size()] = '\0';
  }
  return BRISKLINK_PROMPT_ANSWERED;
}

// ---- the two families under one name ----

struct Family {
  const char *name;
  void *(*create)();
  int32_t (*set_check)(void *, SshHostKeyCallback, void *);
  int32_t (*set_prompter)(void *, SshPromptCallback, void *);
  int32_t (*add_file)(void *, const char *, const char *);
  int32_t (*method)(void *, int32_t, char *, int32_t);
  int32_t (*connect)(void *, const char *, int32_t, const char *, const char *, int32_t);
  int32_t (*close)(void *);
  int32_t no_method, refused_password, bad_passphrase;
};

const Family kSsh = {
    "Ssh",
    [] { return static_cast<void *>(SshCreate()); },
    [](void *h, SshHostKeyCallback p, void *c) { return SshSetHostKeyCheck(static_cast<SshSession *>(h), p, c); },
    [](void *h, SshPromptCallback p, void *c) { return SshSetPrompter(static_cast<SshSession *>(h), p, c); },
    [](void *h, const char *f, const char *p) { return SshAddIdentityFile(static_cast<SshSession *>(h), f, p); },
    [](void *h, int32_t k, char *b, int32_t n) { return SshMethod(static_cast<SshSession *>(h), k, b, n); },
    [](void *h, const char *host, int32_t port, const char *u, const char *p, int32_t t) {
      return SshConnect(static_cast<SshSession *>(h), host, port, u, p, t);
    },
    [](void *h) { return SshClose(static_cast<SshSession *>(h)); },
    SSH_NO_AUTH_METHOD, SSH_PERMISSION_DENIED, SSH_KEY_BAD_PASSPHRASE,
};

const Family kSftp = {
    "Sftp",
    [] { return static_cast<void *>(SftpCreate()); },
    [](void *h, SshHostKeyCallback p, void *c) { return SftpSetHostKeyCheck(static_cast<SftpSession *>(h), p, c); },
    [](void *h, SshPromptCallback p, void *c) { return SftpSetPrompter(static_cast<SftpSession *>(h), p, c); },
    [](void *h, const char *f, const char *p) { return SftpAddIdentityFile(static_cast<SftpSession *>(h), f, p); },
    [](void *h, int32_t k, char *b, int32_t n) { return SftpMethod(static_cast<SftpSession *>(h), k, b, n); },
    [](void *h, const char *host, int32_t port, const char *u, const char *p, int32_t t) {
      return SftpConnect(static_cast<SftpSession *>(h), host, port, u, p, t);
    },
    [](void *h) { return SftpClose(static_cast<SftpSession *>(h)); },
    SFTP_NO_AUTH_METHOD, SFTP_CANT_LOGIN, SFTP_KEY_BAD_PASSPHRASE,
};

const Family *const kFamilies[] = {&kSsh, &kSftp};

// Login is one handle's attempt: the identities added (path, passphrase;
// added after the prompter is set unless |keys_first|), Connect's password
// (NULL: none) and whether there is a prompter at all.
struct Login {
  std::vector<std::pair<std::string, const char *>> identities;
  const char *password = nullptr;
  bool prompter = true;
  bool keys_first = false;
};

// Result is Connect's code and the methods read back after it.
struct Result {
  int32_t code;
  std::string methods;
};

Result login(const Family &f, const peers::SshServer &server, Host &host, const Login &l) {
  void *h = f.create();
  auto add_keys = [&] {
    for (const auto &[path, passphrase] : l.identities) f.add_file(h, path.c_str(), passphrase);
  };
  if (l.keys_first) add_keys();
  EXPECT_EQ(f.set_check(h, decide, &host), 0);
  if (l.prompter) {
    EXPECT_EQ(f.set_prompter(h, prompt, &host), 0);
  }
  if (!l.keys_first) add_keys();
  Result r{f.connect(h, "127.0.0.1", server.port(), server.account().user.c_str(), l.password, kTimeoutMs), {}};
  char buf[256];
  r.methods = f.method(h, BRISKLINK_METHOD_AUTH, buf, sizeof buf) >= 0 ? std::string(buf) : "(none)";
  f.close(h);
  return r;
}

std::string password_prompt(const peers::SshServer &server) {
  return server.account().user + "@127.0.0.1's password: ";
}

// The password Connect was not given is asked for after the host-key
// decision, once the server takes passwords, in one echo-off prompt; a
// cancel leaves no password and a wrong one is refused after one request.
TEST(PromptedPassword, AskedOnceAfterTheHostKey) {
  peers::Sshd server;
  ASSERT_TRUE(server.ok());
  const std::string right = server.account().password;
  const struct {
    const char *what;
    std::vector<std::vector<std::string>> answers;
    bool ssh_code;  // the Ssh code below, else the family's
    int32_t code;
    int requests;
  } rows[] = {
      {"right", {{right}}, true, 0, 1},
      {"wrong", {{"not-" + right}}, false, -1, 1},
      {"cancelled", {}, false, -2, 0},
  };
  for (const Family *f : kFamilies) {
    for (const auto &row : rows) {
      SCOPED_TRACE(std::string(f->name) + ": " + row.what);
      Host host;
      host.answers = row.answers;
      const int before = server.auth_requests("password");
      const Result r = login(*f, server, host, {});
      const int32_t expected = row.code == -1 ? f->refused_password : row.code == -2 ? f->no_method : row.code;
      EXPECT_EQ(r.code, expected) << server.log();
      EXPECT_EQ(host.events, (std::vector<std::string>{"host key", "prompt 2"}));
      ASSERT_EQ(host.calls.size(), 1u);
      EXPECT_EQ(host.calls[0].name, server.account().user);
      EXPECT_EQ(host.calls[0].instruction, "");
      EXPECT_EQ(host.calls[0].prompts, std::vector<std::string>{password_prompt(server)});
      EXPECT_EQ(host.calls[0].echo, std::vector<int32_t>{0});
      EXPECT_EQ(server.auth_requests("password") - before, row.requests);
      if (r.code == 0) {
        EXPECT_EQ(r.methods, "password");
      }
    }
  }
}

// With a key the server accepts, the password is never asked for; with
// one it refuses, it is, after the key.
TEST(PromptedPassword, NotAskedWhenAKeyLogsIn) {
  peers::TempDir dir;
  std::optional<peers::ClientKey> good = peers::make_client_key(dir, "good", {"-t", "ed25519"});
  std::optional<peers::ClientKey> other = peers::make_client_key(dir, "other", {"-t", "ed25519"});
  ASSERT_TRUE(good && other);
  peers::SshdOptions o;
  o.options = {"PubkeyAuthentication=yes"};
  peers::Sshd server(o);
  ASSERT_TRUE(server.ok());
  server.authorize(good->public_line);
  for (const Family *f : kFamilies) {
    SCOPED_TRACE(f->name);
    Host accepted;
    Result r = login(*f, server, accepted, {.identities = {{good->path, nullptr}}});
    EXPECT_EQ(r.code, 0) << server.log();
    EXPECT_EQ(r.methods, "publickey");
    EXPECT_EQ(accepted.events, std::vector<std::string>{"host key"});

    Host refused;
    refused.answers = {{server.account().password}};
    r = login(*f, server, refused, {.identities = {{other->path, nullptr}}});
    EXPECT_EQ(r.code, 0) << server.log();
    EXPECT_EQ(r.methods, "password");
    EXPECT_EQ(refused.events, (std::vector<std::string>{"host key", "prompt 2"}));
  }
}

}  // namespace
