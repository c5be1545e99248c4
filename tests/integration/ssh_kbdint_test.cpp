// What the login asks of a person (SshSetPrompter, SftpSetPrompter) and
// keyboard-interactive authentication, against real servers: OpenSSH's sshd
// (passwords, keys, and keyboard-interactive through PAM) and asyncssh
// (rounds of its own making). The prompter's calls are recorded in order
// with the host-key decision, so a test sees when and how often it is
// asked, and the servers count what reached them.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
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
  // When set, each prompter call first waits |delay|, then breaks the
  // handle with |brk| (given |handle|).
  std::chrono::milliseconds delay{0};
  void (*brk)(void *) = nullptr;
  void *handle = nullptr;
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
  std::this_thread::sleep_for(h.delay);
  if (h.brk != nullptr) h.brk(h.handle);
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
  void (*brk)(void *);
  int32_t no_method, refused_password, bad_passphrase, user_break;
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
    [](void *h) { SshBreak(static_cast<SshSession *>(h)); },
    SSH_NO_AUTH_METHOD, SSH_PERMISSION_DENIED, SSH_KEY_BAD_PASSPHRASE, SSH_USER_BREAK,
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
    [](void *h) { SftpBreak(static_cast<SftpSession *>(h)); },
    SFTP_NO_AUTH_METHOD, SFTP_CANT_LOGIN, SFTP_KEY_BAD_PASSPHRASE, SFTP_USER_BREAK,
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

Result login(const Family &f, const peers::SshServer &server, Host &host, const Login &l,
             int32_t timeout_ms = kTimeoutMs) {
  void *h = f.create();
  host.handle = h;
  auto add_keys = [&] {
    for (const auto &[path, passphrase] : l.identities) f.add_file(h, path.c_str(), passphrase);
  };
  if (l.keys_first) add_keys();
  EXPECT_EQ(f.set_check(h, decide, &host), 0);
  if (l.prompter) {
    EXPECT_EQ(f.set_prompter(h, prompt, &host), 0);
  }
  if (!l.keys_first) add_keys();
  Result r{f.connect(h, "127.0.0.1", server.port(), server.account().user.c_str(), l.password, timeout_ms), {}};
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

// The host's time inside the prompter is its own: a person slower than
// Connect's time-out still logs in. A Break from inside ends Connect with
// the Break's code.
TEST(PromptedPassword, TheHostsTimeAndBreak) {
  peers::Sshd server;
  ASSERT_TRUE(server.ok());
  for (const Family *f : kFamilies) {
    SCOPED_TRACE(f->name);
    Host slow;
    slow.answers = {{server.account().password}};
    slow.delay = std::chrono::milliseconds(3000);
    EXPECT_EQ(login(*f, server, slow, {}, 2000).code, 0) << server.log();

    Host breaking;
    breaking.answers = {{server.account().password}};
    breaking.brk = f->brk;
    EXPECT_EQ(login(*f, server, breaking, {}).code, f->user_break);
    EXPECT_EQ(breaking.calls.size(), 1u);
  }
}

// Without a user name the worker asks for both in the byte stream, as
// without a prompter, which is then never called.
TEST(PromptedPassword, TheStreamAsksWithoutAUser) {
  peers::Sshd server;
  ASSERT_TRUE(server.ok());
  Host host;
  SshSession *h = SshCreate();
  ASSERT_EQ(SshSetPrompter(h, prompt, &host), 0);
  ASSERT_EQ(SshConnect(h, "127.0.0.1", server.port(), nullptr, nullptr, kTimeoutMs), 0);
  std::string got;
  auto read_until = [&](const std::string &want) {
    for (int i = 0; i < 200 && got.find(want) == std::string::npos; ++i) {
      SshWait(h, 100, 0);
      char buf[4096];
      const int32_t n = SshRead(h, buf, sizeof buf);
      if (n < 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.find(want) != std::string::npos;
  };
  auto write = [&](const std::string &line) {
    EXPECT_EQ(SshWrite(h, line.data(), static_cast<int32_t>(line.size())), static_cast<int32_t>(line.size()));
  };
  EXPECT_TRUE(read_until("login:")) << got;
  write(server.account().user + "\n");
  EXPECT_TRUE(read_until("password:")) << got;
  write(server.account().password + "\n");
  write("echo stream-$((40+2))\n");
  EXPECT_TRUE(read_until("stream-42")) << got;
  SshClose(h);
  EXPECT_TRUE(host.calls.empty());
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

// ---- keyboard-interactive ----

// PamSshd is sshd taking keyboard-interactive alone, through PAM (Debian's
// /etc/pam.d/sshd, pam_unix: one echo-off "Password: " round).
peers::SshdOptions pam_only() {
  peers::SshdOptions o;
  o.config = peers::SshdConfig::kStock;
  o.options = {"UsePAM=yes", "KbdInteractiveAuthentication=yes", "PasswordAuthentication=no"};
  return o;
}

// Without a prompter Connect's password answers PAM's round; with one, and
// no password, the round goes to the prompter; with both, the password
// answers and the prompter is not called.
TEST(Kbdint, PamAgainstSshd) {
  peers::Sshd server(pam_only());
  ASSERT_TRUE(server.ok());
  const std::string pw = server.account().password;
  const struct {
    const char *what;
    bool prompter;
    const char *password;
    std::vector<std::string> events;
  } rows[] = {
      {"Connect's password", false, pw.c_str(), {"host key"}},
      {"the prompter's answer", true, nullptr, {"host key", "prompt 1"}},
      {"both: the password", true, pw.c_str(), {"host key"}},
  };
  for (const Family *f : kFamilies) {
    for (const auto &row : rows) {
      SCOPED_TRACE(std::string(f->name) + ": " + row.what);
      Host host;
      host.answers = {{pw}};
      const Result r = login(*f, server, host, {.identities = {}, .password = row.password, .prompter = row.prompter});
      EXPECT_EQ(r.code, 0) << server.log();
      EXPECT_EQ(r.methods, "keyboard-interactive");
      EXPECT_EQ(host.events, row.events);
      if (!host.calls.empty()) {
        EXPECT_EQ(host.calls[0].kind, BRISKLINK_PROMPT_KEYBOARD);
        ASSERT_EQ(host.calls[0].prompts.size(), 1u);
        EXPECT_NE(host.calls[0].prompts[0].find("assword"), std::string::npos);
        EXPECT_EQ(host.calls[0].echo, std::vector<int32_t>{0});
      }
    }
  }
}

// KbdintAsyncssh is tests/peers/asyncssh_server.py with its
// keyboard-interactive options; it logs each round it sends ("kbdint round
// prompts=N") and where the password came in the answers ("kbdint answers=N
// password-at=0", "-" for nowhere).
class KbdintAsyncssh : public peers::PythonSshServer {
 public:
  explicit KbdintAsyncssh(const std::vector<std::string> &args) : PythonSshServer({}) {
    start_script("asyncssh server", "asyncssh_server.py", {}, args);
  }
  // answered counts the answered rounds, password_at_0 those that held
  // the password (as their first answer: no other place ever held it).
  int answered() const {
    return count_log_lines([](std::string_view line) { return line.starts_with("kbdint answers="); });
  }
  int password_at_0() const {
    return count_log_lines([](std::string_view line) {
      return line.starts_with("kbdint answers=") && line.ends_with(" password-at=0");
    });
  }
  int password_elsewhere() const {
    return count_log_lines([](std::string_view line) {
      return line.starts_with("kbdint answers=") && !line.ends_with(" password-at=0") &&
             !line.ends_with(" password-at=-");
    });
  }
};

// Rounds of asyncssh's own: a two-prompt round (one echoed) is the
// prompter's to answer; without a prompter it is left unanswered, for the
// password method when there is one; the password leaves once, also when
// keyboard-interactive refused it and the password method is offered next.
TEST(Kbdint, RoundsAgainstAsyncssh) {
  const std::string pw = peers::SshAccount{}.password;
  const struct {
    const char *what;
    std::vector<std::string> args;
    bool prompter;
    int code;  // 0, or -1 for the family's refused password, -2 for no method
    std::string methods;
    int answered, password_at_0, password_requests;
  } rows[] = {
      {"two prompts, the prompter", {"--kbdint", "two", "--no-password"}, true, 0, "keyboard-interactive", 1, 1, 0},
      {"two prompts, no prompter", {"--kbdint", "two", "--no-password"}, false, -2, "", 0, 0, 0},
      {"two prompts, no prompter, then the password", {"--kbdint", "two"}, false, 0, "password", 0, 0, 1},
      {"refused there, not sent again", {"--kbdint", "one", "--kbdint-refuse"}, false, -1, "", 1, 1, 0},
      {"asyncssh's own password round", {"--kbdint", "password"}, false, 0, "keyboard-interactive", 0, 0, 0},
  };
  for (const auto &row : rows) {
    KbdintAsyncssh server(row.args);
    ASSERT_TRUE(server.ok());
    for (const Family *f : kFamilies) {
      SCOPED_TRACE(std::string(f->name) + ": " + row.what);
      const int answered_before = server.answered(), password_before = server.password_at_0(),
                requests_before = server.auth_requests("password");
      Host host;
      host.answers = {{pw, "424242"}};
      const Result r = login(*f, server, host, {.identities = {}, .password = pw.c_str(), .prompter = row.prompter});
      const int32_t expected = row.code == -1 ? f->refused_password : row.code == -2 ? f->no_method : 0;
      EXPECT_EQ(r.code, expected) << server.log();
      if (r.code == 0) {
        EXPECT_EQ(r.methods, row.methods);
      }
      EXPECT_EQ(server.answered() - answered_before, row.answered) << server.log();
      EXPECT_EQ(server.password_at_0() - password_before, row.password_at_0) << server.log();
      EXPECT_EQ(server.password_elsewhere(), 0) << server.log();
      EXPECT_EQ(server.auth_requests("password") - requests_before, row.password_requests) << server.log();
      if (row.prompter) {
        ASSERT_EQ(host.calls.size(), 1u);
        EXPECT_EQ(host.calls[0].kind, BRISKLINK_PROMPT_KEYBOARD);
        EXPECT_EQ(host.calls[0].name, "Brisk check");
        EXPECT_EQ(host.calls[0].instruction, "Answer each prompt.");
        EXPECT_EQ(host.calls[0].prompts, (std::vector<std::string>{"Password: ", "Code: "}));
        EXPECT_EQ(host.calls[0].echo, (std::vector<int32_t>{0, 1}));
      } else {
        EXPECT_TRUE(host.calls.empty());
      }
    }
  }
}

// ---- encrypted keys added without their passphrase ----

// With a prompter set first, an OpenSSH key added without its passphrase
// is kept locked; without one, or with one set only afterwards, the add
// call refuses it as before.
TEST(PromptedPassphrase, LockedKeysNeedThePrompterFirst) {
  peers::TempDir dir;
  std::optional<peers::ClientKey> key = peers::make_client_key(dir, "locked", {"-t", "ed25519"}, "pass phrase");
  std::optional<peers::ClientKey> pem = peers::make_client_key(dir, "pem", {"-t", "ecdsa", "-m", "PEM"}, "pass phrase");
  ASSERT_TRUE(key && pem);
  Host host;
  for (const Family *f : kFamilies) {
    SCOPED_TRACE(f->name);
    void *h = f->create();
    EXPECT_EQ(f->add_file(h, key->path.c_str(), nullptr), f->bad_passphrase);
    EXPECT_EQ(f->set_prompter(h, prompt, &host), 0);
    EXPECT_EQ(f->add_file(h, key->path.c_str(), nullptr), 0);
    // PEM encrypts the public half too: nothing to offer before unlocking.
    EXPECT_EQ(f->add_file(h, pem->path.c_str(), nullptr), f->bad_passphrase);
    f->close(h);
  }
  EXPECT_TRUE(host.calls.empty());
}

// The passphrase is asked for only once the server has accepted the key's
// public half: a locked key it does not know costs no question. A wrong
// answer is asked again (three times in all), a cancel passes the key over
// for what comes next.
TEST(PromptedPassphrase, AskedOnlyForAnAcceptedKey) {
  peers::TempDir dir;
  const std::string phrase = "pass phrase";
  std::optional<peers::ClientKey> good = peers::make_client_key(dir, "good", {"-t", "ed25519"}, phrase);
  std::optional<peers::ClientKey> unknown = peers::make_client_key(dir, "unknown", {"-t", "ed25519"}, phrase);
  std::optional<peers::ClientKey> plain = peers::make_client_key(dir, "plain", {"-t", "ed25519"});
  ASSERT_TRUE(good && unknown && plain);
  peers::SshdOptions o;
  o.options = {"PubkeyAuthentication=yes", "PasswordAuthentication=no"};
  peers::Sshd server(o);
  ASSERT_TRUE(server.ok());
  server.authorize(good->public_line + "\n" + plain->public_line);
  const struct {
    const char *what;
    std::vector<std::string> keys;  // the locked key files, then "plain" for the unencrypted one
    std::vector<std::vector<std::string>> answers;
    bool logs_in;
    size_t calls;
  } rows[] = {
      {"an unknown locked key first", {unknown->path, good->path}, {{phrase}}, true, 1},
      {"wrong, then right", {good->path}, {{"wrong"}, {phrase}}, true, 2},
      {"wrong three times", {good->path}, {{"wrong"}, {"wrong"}, {"wrong"}, {phrase}}, false, 3},
      {"cancelled: the next key", {good->path, plain->path}, {}, true, 1},
      {"cancelled, nothing left", {good->path}, {}, false, 1},
  };
  for (const Family *f : kFamilies) {
    for (const auto &row : rows) {
      SCOPED_TRACE(std::string(f->name) + ": " + row.what);
      Host host;
      host.answers = row.answers;
      Login l;
      for (const std::string &path : row.keys) l.identities.emplace_back(path, nullptr);
      const Result r = login(*f, server, host, l);
      EXPECT_EQ(r.code, row.logs_in ? 0 : f->no_method) << server.log();
      ASSERT_EQ(host.calls.size(), row.calls);
      EXPECT_EQ(host.events.front(), "host key");
      for (const Host::Call &call : host.calls) {
        EXPECT_EQ(call.kind, BRISKLINK_PROMPT_PASSPHRASE);
        EXPECT_EQ(call.name, good->path);
        EXPECT_EQ(call.instruction, "");
        EXPECT_EQ(call.prompts, std::vector<std::string>{"Enter passphrase for key '" + good->path + "': "});
        EXPECT_EQ(call.echo, std::vector<int32_t>{0});
      }
    }
  }
}

}  // namespace
