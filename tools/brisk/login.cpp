/*
 * Takes a secure connection from command-line options to a finished login or a one-line reason for
 * failure. secure_options merges the arguments with the ssh configuration, prepare loads the known
 * hosts and sets up the library handle, and log_in connects, shows the banner and reports the
 * outcome; they must run in that order. A SecureFamily table of functions hides whether the handle
 * is an Ssh or an Sftp session. The Login object is the shared state: the library's callbacks
 * receive its address, note a refused host key and add up the time spent on questions, which the
 * failure report reads afterwards.
 */
#include "login.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "prompt.h"
#include "ssh_config.h"

namespace brisk {
namespace {

// Indexed by method kind - 1, like kKindNames and kKindWords; the order kex, hostkey, cipher, mac
// must stay the same in all three.
constexpr const char *kRecommended[4] = {BRISKLINK_MODERN_KEX, BRISKLINK_MODERN_HOSTKEY,
                                         BRISKLINK_MODERN_CIPHER, BRISKLINK_MODERN_MAC};
constexpr const char *kKindNames[4] = {"kex", "hostkey", "cipher", "mac"};
constexpr const char *kDefaultIdentities[] = {"id_ed25519", "id_ecdsa", "id_rsa"};
constexpr const char kSystemKnownHosts[] = "/etc/ssh/ssh_known_hosts";

// An empty USER counts as unset; then the account database is asked, and "" is left when that has
// no entry either.
std::string local_user() {
  if (const char *u = std::getenv("USER"); u != nullptr && *u != '\0') return u;
  if (const passwd *pw = getpwuid(getuid()); pw != nullptr) return pw->pw_name;
  return "";
}

// home is $HOME, else the account's home folder, else "".
std::string home() {
  if (const char *h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const passwd *pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";
}

// A negative result from the library becomes "", which announce reads as "no MAC" for the MAC
// kind.
std::string method_of(const SecureFamily &family, void *handle, int32_t kind) {
  char name[128];
  int32_t n = family.method(handle, kind, name, sizeof name);
  return n >= 0 ? std::string(name, static_cast<size_t>(n)) : std::string();
}

std::string ssh_text(int32_t code) {
  char text[128];
  SshErrorText(nullptr, code, text, sizeof text);
  return text;
}

// The Sftp family's codes of the add-identity calls, as the Ssh family's.
int32_t as_ssh_code(int32_t sftp) {
  // add_identity compares with the SSH codes and looks up their text whichever family it serves,
  // so the Sftp results have to be translated first.
  switch (sftp) {
    case SFTP_OK: return SSH_OK;
    case SFTP_WRONG_PARAMETER: return SSH_WRONG_PARAMETER;
    case SFTP_ALREADY_OPEN: return SSH_ALREADY_OPEN;
    case SFTP_NO_RESOURCE: return SSH_NO_RESOURCE;
    case SFTP_KEY_UNREADABLE: return SSH_KEY_UNREADABLE;
    case SFTP_KEY_BAD_FORMAT: return SSH_KEY_BAD_FORMAT;
    case SFTP_KEY_BAD_PASSPHRASE: return SSH_KEY_BAD_PASSPHRASE;
    case SFTP_KEY_UNSUPPORTED: return SSH_KEY_UNSUPPORTED;
    default: return SSH_INTERNAL_AUTH_ERROR;
  }
}

// The Sftp family's results of a failed Connect, as the Ssh family's.
int32_t sftp_connect_code(int32_t sftp, int system_error) {
  switch (sftp) {
    // One Sftp code covers a failed name lookup and a failed connection; a system error of 0 is
    // read as the lookup, since no socket call left an error.
    case SFTP_CANT_CONNECT: return system_error == 0 ? SSH_CANT_RESOLVE : SSH_CANT_CONNECT;
    // Reported as a lost connection; failure_text then tells a time-out from a real loss by
    // timed_out, not by the code.
    case SFTP_TIMEOUT: return SSH_CONNECTION_LOST;
    case SFTP_USER_BREAK: return SSH_USER_BREAK;
    case SFTP_CANT_LOGIN: return SSH_PERMISSION_DENIED;
    case SFTP_HOST_KEY_REFUSED: return SSH_KEY_FAILURE;
    case SFTP_NO_AUTH_METHOD: return SSH_NO_AUTH_METHOD;
    case SFTP_TOO_MANY_AUTH_FAILURES: return SSH_TOO_MANY_AUTH_FAILURES;
    case SFTP_NO_RESOURCE: return SSH_NO_RESOURCE;
    case SFTP_WRONG_PARAMETER: return SSH_WRONG_PARAMETER;
    // Sends failure_text to compare the method lists before it falls back on a general sentence.
    default: return kLoginFailed;
  }
}

// record appends the server's key for the check's host to the user's file.
void record(const HostKeyCheck &c, const char *algorithm, std::string_view blob) {
  // Without a file the key is still accepted, but the next connection will meet it as unknown
  // again.
  if (c.user_file.empty()) {
    std::fprintf(stderr, "brisk: no home folder: the key of %s is accepted this once, not recorded\n",
                 shown(c.name).c_str());
    return;
  }
  // The raw name is hashed here, as matching will hash it later; shown is only for the messages.
  std::optional<std::string> line = known_hosts::hashed_line(c.name, algorithm, blob);
  std::string why = line ? known_hosts::append(c.user_file, *line) : "no random salt";
  if (why.empty()) {
    std::fprintf(stderr, "brisk: added %s (%s) to the known hosts in %s\n", shown(c.name).c_str(),
                 shown(algorithm).c_str(), c.user_file.c_str());
  } else {
    std::fprintf(stderr, "brisk: the key of %s is accepted but not recorded: %s\n", shown(c.name).c_str(),
                 why.c_str());
  }
}

// judge_host_key decides on the server's key: the known_hosts files decide,
// else the person at the terminal, else --accept-new. Every refusal says
// why on stderr, loudly for a key that is not the recorded one.
int32_t judge_host_key(const HostKeyCheck &c, const char *algorithm, std::string_view blob, const char *fingerprint) {
  // Display copies only: the check and the recording use the unaltered name and algorithm.
  const std::string name = shown(c.name), type = shown(algorithm);
  known_hosts::Verdict v = known_hosts::check(c.entries, c.name, blob);
  // Only an unknown host gets past this switch, so neither accept_new nor the person at the
  // terminal can override a changed or revoked key.
  switch (v.kind) {
    case known_hosts::Verdict::kKnown:
      return BRISKLINK_HOSTKEY_ACCEPT;
    case known_hosts::Verdict::kRevoked:
      std::fprintf(stderr,
                   "brisk: @@@ THE HOST KEY OF %s IS REVOKED @@@\n"
                   "brisk: its %s key %s is marked @revoked in %s:%d; the connection is refused\n",
                   name.c_str(), type.c_str(), fingerprint, v.at->file.c_str(), v.at->line);
      return BRISKLINK_HOSTKEY_REFUSE;
    case known_hosts::Verdict::kChanged: {
      // Tells a replaced key from a server that presents a different type: with an ssh-rsa line on
      // file and an ssh-ed25519 key presented, it reads "a key of type ssh-rsa".
      std::string recorded = v.at->type == algorithm ? "another " + type + " key" : "a key of type " + shown(v.at->type);
      std::fprintf(stderr,
                   "brisk: @@@ WARNING: THE HOST KEY OF %s HAS CHANGED @@@\n"
                   "brisk: someone may be listening in on the connection (or the server's key was replaced).\n"
                   "brisk: the server presented the %s key %s,\n"
                   "brisk: %s:%d records %s for %s.\n"
                   "brisk: the connection is refused; if the new key is right, remove that line.\n",
                   name.c_str(), type.c_str(), fingerprint, v.at->file.c_str(), v.at->line, recorded.c_str(),
                   name.c_str());
      return BRISKLINK_HOSTKEY_REFUSE;
    }
    case known_hosts::Verdict::kUnknown:
      break;
  }
  // Tested before never_ask; secure_options never leaves both set, since --accept-new clears the
  // other.
  if (c.accept_new) {
    record(c, algorithm, blob);
    return BRISKLINK_HOSTKEY_ACCEPT;
  }
  if (c.never_ask) {
    std::fprintf(stderr,
                 "brisk: the host key of %s is not known (%s %s) and StrictHostKeyChecking is yes;\n"
                 "brisk: the connection is refused\n",
                 name.c_str(), type.c_str(), fingerprint);
    return BRISKLINK_HOSTKEY_REFUSE;
  }
  std::optional<bool> yes = ask_yes("The authenticity of host '" + name + "' can't be established.\n" + type +
                                    " key fingerprint is " + fingerprint +
                                    ".\nAre you sure you want to continue connecting (yes/no)? ");
  // No answer could be had, which is not the same as a "no": this message names the options that
  // work without a terminal.
  if (!yes) {
    std::fprintf(stderr,
                 "brisk: the host key of %s is not known (%s %s) and there is no terminal to ask;\n"
                 "brisk: once the fingerprint is checked, --accept-new records it, or\n"
                 "brisk: --expect-host-key %s pins it\n",
                 name.c_str(), type.c_str(), fingerprint, fingerprint);
    return BRISKLINK_HOSTKEY_REFUSE;
  }
  if (!*yes) {
    std::fprintf(stderr, "brisk: the host key of %s was not accepted\n", name.c_str());
    return BRISKLINK_HOSTKEY_REFUSE;
  }
  // The result of recording does not change the decision: when the file cannot be written, record
  // says so and the login goes on.
  record(c, algorithm, blob);
  return BRISKLINK_HOSTKEY_ACCEPT;
}

// Timed adds the time from its making to its end to |asked_ms|.
class Timed {
 public:
  // Keeps a reference to the counter, so the counter must outlive this object.
  explicit Timed(int64_t &asked_ms) : asked_ms_(asked_ms), start_(std::chrono::steady_clock::now()) {}
  ~Timed() {
    // Runs on leaving the scope, after the return value has been worked out, so the whole question
    // is counted on every return path.
    asked_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  }
  // A copy would add the same stretch of time a second time when it ends.
  Timed(const Timed &) = delete;
  Timed &operator=(const Timed &) = delete;

 private:
  int64_t &asked_ms_;
  std::chrono::steady_clock::time_point start_;
};

// ask_login is the prompter: prompt_login, timed.
int32_t BRISKLINK_CALL ask_login(void *context, int32_t kind, const char *name, const char *instruction,
                                 int32_t count, const char *const *prompts, const int32_t *echo, char *const *answers,
                                 int32_t answer_size) {
  // The object needs a name: an unnamed temporary would end on this line and measure nothing. The
  // context is the Login that prepare registered.
  Timed timed(static_cast<Login *>(context)->asked_ms);
  return prompt_login(nullptr, kind, name, instruction, count, prompts, echo, answers, answer_size);
}

// check_host_key is the host-key callback: judge_host_key, remembered and
// timed.
int32_t BRISKLINK_CALL check_host_key(void *context, const char *, int32_t, const char *algorithm, const void *key,
                                      int32_t key_length, const char *fingerprint) {
  auto &login = *static_cast<Login *>(context);
  Timed timed(login.asked_ms);
  HostKeyCheck &c = login.check;
  // The key is binary and may hold zero bytes, so it is taken by length; a length of 0 or less
  // gives an empty blob.
  std::string_view blob(static_cast<const char *>(key), key_length > 0 ? static_cast<size_t>(key_length) : 0);
  int32_t decision = judge_host_key(c, algorithm, blob, fingerprint);
  // The library's result code alone does not tell a refusal made here from a signature that
  // failed; failure_text uses this flag to name the right one.
  c.refused = decision != BRISKLINK_HOSTKEY_ACCEPT;
  return decision;
}

// add_identity hands one key file to the library, unless group or others
// may read or change it (as ssh, which skips such a key too).
void add_identity(const SecureFamily &family, void *handle, const std::string &path, const char *passphrase) {
  struct stat st {};
  // Any permission bit of group or others is enough: 0640 & 077 is 040 and skips the key, 0600 &
  // 077 is 0 and lets it through. When stat itself fails, the path still goes to the library,
  // whose error is printed below.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    std::fprintf(stderr,
                 "brisk: WARNING: the private key %s is open to others (mode %04o); it is skipped.\n"
                 "brisk: a private key must be readable by its owner alone: chmod 600 %s\n",
                 path.c_str(), static_cast<unsigned>(st.st_mode & 07777), path.c_str());
    return;
  }
  int32_t rc = family.add_identity_file(handle, path.c_str(), passphrase);
  // A key that cannot be added is not fatal; the remaining keys, the agent and the password are
  // still tried.
  if (rc == SSH_OK) return;
  std::fprintf(stderr, "brisk: %s: %s; the key is skipped\n", path.c_str(), ssh_text(rc).c_str());
  // Only a key in OpenSSH's format shows its public half while locked, so
  // that its passphrase can wait until the server wants the key.
  if (rc == SSH_KEY_BAD_PASSPHRASE && passphrase == nullptr) {
    std::fprintf(stderr,
                 "brisk: its format locks the public half too: give the passphrase in BRISK_PASSPHRASE,\n"
                 "brisk: or rewrite the key in OpenSSH's format: ssh-keygen -p -f %s\n",
                 path.c_str());
  }
}

// The longest server list a failure line shows, and what the server's
// lists are read into.
constexpr size_t kShownListMax = 600;
// Size of the buffer that connect_failure reuses for each kind of method.
constexpr int32_t kServerListMax = 8192;
constexpr const char *kKindWords[4] = {"key-exchange method", "host-key type", "cipher", "MAC"};

// Returns views into the list, valid only while its text lives; empty names, as between two
// commas, are dropped.
std::vector<std::string_view> names_of(std::string_view list) {
  std::vector<std::string_view> names;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    if (!name.empty()) names.push_back(name);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return names;
}

// first_common is the first name of |ours| that |theirs| lists too.
std::optional<std::string_view> first_common(std::string_view ours, std::string_view theirs) {
  std::vector<std::string_view> offered = names_of(theirs);
  // Our order decides, as in SSH's negotiation: the client's first name that the server also lists
  // is chosen. With ours "a,b" and theirs "b,a" the result is "a".
  for (std::string_view name : names_of(ours)) {
    if (std::find(offered.begin(), offered.end(), name) != offered.end()) return name;
  }
  return std::nullopt;
}

// A cipher that authenticates its packets takes no MAC.
bool authenticates(std::string_view cipher) {
  // The GCM names carry the key size in front, so "-gcm" is looked for anywhere, while the other
  // cipher is known by its prefix.
  return cipher.starts_with("chacha20-poly1305") || cipher.find("-gcm") != std::string_view::npos;
}

// offer_shown is the server's list as a line shows it: escaped, without
// the pseudo-methods that negotiate nothing, cut when it is very long.
std::string offer_shown(std::string_view list) {
  std::string kept;
  for (std::string_view name : names_of(list)) {
    if (name.starts_with("ext-info-") || name.starts_with("kex-strict-")) continue;
    if (!kept.empty()) kept += ',';
    kept += name;
  }
  std::string out = shown(kept);
  // Cut after escaping, so the limit holds for the text as printed, however much escaping
  // lengthened it.
  if (out.size() > kShownListMax) out = out.substr(0, kShownListMax) + "...";
  return out.empty() ? "nothing" : out;
}

// negotiation_text names the first kind of method that had nothing in
// common with the server, and what the server offered; nullopt when the
// lists do not show one.
std::optional<std::string> negotiation_text(const ConnectFailure &f) {
  // Remembers the cipher agreed on, because it decides whether the MAC lists matter.
  std::optional<std::string_view> cipher;
  for (size_t kind = 0; kind < 4; ++kind) {
    // Without the server's list for a kind nothing can be concluded about it or the later ones, so
    // the caller falls back on its own wording.
    if (!f.offered[kind]) return std::nullopt;
    std::optional<std::string_view> common = first_common(f.ours[kind], *f.offered[kind]);
    if (kind == 2) cipher = common;
    // Under a cipher that authenticates, the MAC lists are not matched.
    if (kind == 3 && cipher && authenticates(*cipher)) return std::nullopt;
    // The kinds are tested in table order and the first mismatch is reported. With ours
    // "aes128-ctr" and theirs "aes256-cbc" the text is "no cipher in common with the server: it
    // offers aes256-cbc".
    if (!common) {
      return std::string("no ") + kKindWords[kind] + " in common with the server: it offers " +
             offer_shown(*f.offered[kind]);
    }
  }
  return std::nullopt;
}

// Rounds up, so that a short limit does not read as "0 s": 1500 ms gives (1500 + 999) / 1000 = 2,
// and 1000 ms gives 1.
std::string seconds(int32_t ms) { return std::to_string((ms + 999) / 1000) + " s"; }

std::string denied(const ConnectFailure &f) {
  // The list at the authentication kind holds the login methods the server named; when there is
  // none, the parentheses are left out.
  const std::optional<std::string> &methods = f.offered[BRISKLINK_METHOD_AUTH - 1];
  if (!methods || methods->empty()) return "permission denied";
  return "permission denied (" + shown(methods->substr(0, kShownListMax)) + ")";
}

}  // namespace

// Expects codes of the Ssh family, into which connect_code has translated. Most cases return their
// sentence directly; the few whose cause needs a closer look break out of the switch and are
// sorted out below it.
std::string failure_text(const ConnectFailure &f) {
  const std::string host = shown(f.host);
  const std::string at = host + " port " + std::to_string(f.port);
  switch (f.code) {
    case SSH_CANT_RESOLVE:
      return f.timed_out ? "the host name " + host + " could not be looked up within " + seconds(f.timeout_ms)
                         : "could not resolve the host name " + host;
    case SSH_CANT_CONNECT:
      // The code says only that connecting failed; the saved errno picks the sentence.
      switch (f.system_error) {
        case ECONNREFUSED: return "connection refused by " + at + " (no server listens there)";
        case EHOSTUNREACH:
        case EHOSTDOWN: return "no route to " + at;
        case ENETUNREACH: return "network unreachable on the way to " + at;
        case ETIMEDOUT: return "timed out after " + seconds(f.timeout_ms) + " connecting to " + at;
        // With no system error to quote, strerror would print a success text, so the reason is
        // left out.
        case 0: return "could not connect to " + at;
        default: return "could not connect to " + at + ": " + std::strerror(f.system_error);
      }
    case SSH_CONNECTION_LOST:
      return f.timed_out ? "timed out after " + seconds(f.timeout_ms) + " logging in to " + at +
                               " (the server stopped answering)"
                         : "the connection to " + at + " was lost during the login";
    case SSH_CLOSED_BY_REMOTE:
    case SSH_ABNORMAL_DISCONNECT:
      return "the server at " + at + " closed the connection during the login";
    case SSH_VERSION_NOT_SUPPORTED:
    case SSH_UNKNOWN_VERSION:
      return at + " does not speak SSH protocol 2 (is it an SSH server?)";
    case SSH_PACKET_INTEGRITY:
    case SSH_PADDING_ERROR:
    case SSH_BAD_AUTH_MESSAGE:
      return "the server at " + at + " sent a corrupted or malformed message";
    case SSH_AUTH_DENIED:
      return "the server at " + at + " refused to start the login";
    case SSH_PERMISSION_DENIED:
      return denied(f) + ": the server refused the user name or password";
    case SSH_NO_AUTH_METHOD:
      return denied(f) + ": no key or password brisk could offer was accepted";
    case SSH_TOO_MANY_AUTH_FAILURES:
      return denied(f) + ": the server ended the login after too many failed attempts "
                         "(too many keys? -i KEY with --no-agent offers one)";
    case SSH_NO_COMPRESSION:
      return "the server at " + at + " insists on compression, which brisk does not do";
    case SSH_USER_BREAK:
      return "interrupted";
    case SSH_OUT_OF_MEMORY:
    case SSH_NO_RESOURCE:
      return "out of memory or another resource";
    case SSH_NO_CIPHER:
    case SSH_KEY_FAILURE:
    case kLoginFailed:
      // These codes may all come from lists without a common name, so the lists are compared
      // first, and only when they show nothing does the code decide.
      if (std::optional<std::string> text = negotiation_text(f)) return *text;
      break;
    default:
      return "the login to " + at + " failed: " + ssh_text(f.code);
  }
  if (f.code == SSH_NO_CIPHER) return "no cipher or MAC in common with the server";
  if (f.code == kLoginFailed) return "the login to " + at + " failed";
  // Most specific cause first. With a pinned fingerprint the host-key callback is not registered,
  // so the refusal flag and the pin describe separate situations.
  if (f.key_refused) return "the host key was refused";
  if (!f.pin.empty()) return "the host key is not " + shown(f.pin);
  return "the server's host key failed its check (its signature did not verify)";
}

// Gathers what failure_text needs, which itself touches neither the handle nor the options. The
// handle must still exist, since the server's lists are read from it.
ConnectFailure connect_failure(const SecureFamily &family, void *handle, int32_t code, const SecureOptions &options,
                               const Login &login, int64_t elapsed_ms, int system_error) {
  ConnectFailure f;
  f.code = family.connect_code(code, system_error);
  f.host = options.target.host;
  f.port = options.port;
  f.timeout_ms = options.timeout_ms;
  // The library gives up at its deadline, which the questions do not
  // count toward; a little less, for the clock's steps.
  f.timed_out = elapsed_ms - login.asked_ms + 50 >= options.timeout_ms;
  f.system_error = system_error;
  for (size_t kind = 0; kind < f.ours.size(); ++kind) {
    // prepare may have reordered the host-key list, but the names are the same, and for that kind
    // only the presence of a common one matters here.
    f.ours[kind] = options.methods[kind].empty() ? kRecommended[kind] : options.methods[kind];
  }
  // On the heap because of its size, and reused for every kind up to the login methods.
  std::vector<char> list(kServerListMax);
  for (int32_t kind = BRISKLINK_METHOD_KEX; kind <= BRISKLINK_METHOD_AUTH; ++kind) {
    int32_t n = family.server_methods(handle, kind, list.data(), kServerListMax);
    // A negative result leaves the entry unset, meaning "not known", as opposed to an empty list
    // that the server really sent.
    if (n >= 0) f.offered[kind - 1] = std::string(list.data(), static_cast<size_t>(n));
  }
  f.key_refused = login.check.refused;
  f.pin = options.expected_host_key;
  return f;
}

// The initializers are positional, so this table and kSftpFamily must follow the member order of
// SecureFamily. Each function casts the handle back to its session type; passing a handle with the
// other family's table would reinterpret the wrong object. The Ssh codes are the common currency,
// so connect_code returns its argument unchanged.
const SecureFamily kSshFamily = {
    [](void *h, int32_t kind, const char *list) { return SshSetMethods(static_cast<SshSession *>(h), kind, list); },
    [](void *h, int32_t kind, char *buf, int32_t size) { return SshMethod(static_cast<SshSession *>(h), kind, buf, size); },
    [](void *h, const char *fp) { return SshExpectHostKey(static_cast<SshSession *>(h), fp); },
    [](void *h, char *buf, int32_t size) { return SshHostKeyFingerprint(static_cast<SshSession *>(h), buf, size); },
    [](void *h, SshHostKeyCallback proc, void *ctx) { return SshSetHostKeyCheck(static_cast<SshSession *>(h), proc, ctx); },
    [](void *h, SshPromptCallback proc, void *ctx) { return SshSetPrompter(static_cast<SshSession *>(h), proc, ctx); },
    [](void *h, const char *path, const char *pass) { return SshAddIdentityFile(static_cast<SshSession *>(h), path, pass); },
    [](void *h, const char *socket) { return SshUseAgent(static_cast<SshSession *>(h), socket); },
    [](void *h, char *buf, int32_t size) { return SshBanner(static_cast<SshSession *>(h), buf, size); },
    [](void *h, int32_t seconds, int32_t missed) { return SshSetKeepAlive(static_cast<SshSession *>(h), seconds, missed); },
    [](void *h, int32_t kind, char *buf, int32_t size) {
      return SshServerMethods(static_cast<SshSession *>(h), kind, buf, size);
    },
    [](int32_t code, int) { return code; },
    [](void *h, const char *host, int32_t port, const char *user, const char *password, int32_t timeout_ms) {
      return SshConnect(static_cast<SshSession *>(h), host, port, user, password, timeout_ms);
    },
    SSH_OK,
};

// Mostly forwards like the table above, but key-file results and connect results are translated to
// Ssh codes. connect itself returns the raw Sftp code, which is why log_in compares it with this
// table's own ok value.
const SecureFamily kSftpFamily = {
    [](void *h, int32_t kind, const char *list) { return SftpSetMethods(static_cast<SftpSession *>(h), kind, list); },
    [](void *h, int32_t kind, char *buf, int32_t size) { return SftpMethod(static_cast<SftpSession *>(h), kind, buf, size); },
    [](void *h, const char *fp) { return SftpExpectHostKey(static_cast<SftpSession *>(h), fp); },
    [](void *h, char *buf, int32_t size) { return SftpHostKeyFingerprint(static_cast<SftpSession *>(h), buf, size); },
    [](void *h, SshHostKeyCallback proc, void *ctx) { return SftpSetHostKeyCheck(static_cast<SftpSession *>(h), proc, ctx); },
    [](void *h, SshPromptCallback proc, void *ctx) { return SftpSetPrompter(static_cast<SftpSession *>(h), proc, ctx); },
    [](void *h, const char *path, const char *pass) {
      // add_identity tests for SSH_OK and SSH_KEY_BAD_PASSPHRASE, so the Sftp code must not reach
      // it as it is.
      return as_ssh_code(SftpAddIdentityFile(static_cast<SftpSession *>(h), path, pass));
    },
    [](void *h, const char *socket) { return SftpUseAgent(static_cast<SftpSession *>(h), socket); },
    [](void *h, char *buf, int32_t size) { return SftpBanner(static_cast<SftpSession *>(h), buf, size); },
    [](void *h, int32_t seconds, int32_t missed) { return SftpSetKeepAlive(static_cast<SftpSession *>(h), seconds, missed); },
    [](void *h, int32_t kind, char *buf, int32_t size) {
      return SftpServerMethods(static_cast<SftpSession *>(h), kind, buf, size);
    },
    sftp_connect_code,
    [](void *h, const char *host, int32_t port, const char *user, const char *password, int32_t timeout_ms) {
      return SftpConnect(static_cast<SftpSession *>(h), host, port, user, password, timeout_ms);
    },
    SFTP_OK,
};

// The first spelling is the main name under which parse_args stores the option, so secure_options
// has to ask for "-p" and not "--port". Changing the order of a pair breaks those lookups.
const std::vector<OptionDef> kSecureOptions = {
    {"-p", "--port", true},
    {"-v", "--verbose", false},
    {"-i", "--identity", true},
    {"--no-agent", "", false},
    {"--accept-new", "", false},
    {"--expect-host-key", "", true},
    {"--methods", "", true},
    {"-F", "--config", true},
    {"--help", "-h", false},
};

// Restates rules that are coded elsewhere: the default key names, the order of login methods, and
// what wins between file and command line. A change to kDefaultIdentities, prepare or
// secure_options has to be carried over here.
const char kSecureOptionsHelp[] =
    "  -p, --port PORT          the server's port (default 22)\n"
    "  -i, --identity FILE      log in with the private key in FILE (repeatable);\n"
    "                           without -i: ~/.ssh/id_ed25519, id_ecdsa and\n"
    "                           id_rsa, those that exist\n"
    "  --no-agent               leave the agent of SSH_AUTH_SOCK out\n"
    "  --accept-new             record the key of a host not yet known in\n"
    "                           ~/.ssh/known_hosts without asking (a changed key\n"
    "                           is still refused)\n"
    "  --expect-host-key SHA256:...\n"
    "                           accept only the host key with this fingerprint;\n"
    "                           the pin decides alone: known_hosts is then\n"
    "                           neither read nor written\n"
    "  --methods KIND=NAME,...  offer these algorithms instead of the recommended\n"
    "                           ones; KIND is kex, hostkey, cipher or mac, e.g.\n"
    "                           --methods kex=curve25519-sha256,cipher=aes128-ctr\n"
    "  -F, --config FILE        read FILE instead of ~/.ssh/config\n"
    "  -v, --verbose            print the negotiated methods, the host key and\n"
    "                           the login methods\n"
    "  -h, --help               show this help\n"
    "Host keys: the server's key is checked against ~/.ssh/known_hosts and\n"
    "/etc/ssh/ssh_known_hosts (OpenSSH's format, hashed names too) before\n"
    "anything of the login is sent. A known key logs in; a key other than the\n"
    "recorded one, or one marked @revoked, is refused, naming the file and line.\n"
    "The key types recorded for the host are asked for first (unless --methods\n"
    "gives the hostkey list).\n"
    "A host not yet known is asked about on the terminal, with the key's\n"
    "fingerprint: \"yes\" records it (hashed) in ~/.ssh/known_hosts; without a\n"
    "terminal it is refused unless --accept-new is given.\n"
    "Login: the keys (-i or the default ones; a key file others can read is\n"
    "skipped), then the agent's keys, then the password or the server's\n"
    "questions. The password comes from BRISK_PASSWORD, a key's passphrase\n"
    "from BRISK_PASSPHRASE; otherwise brisk asks on the terminal when the\n"
    "server wants them, never on standard input.\n"
    "Configuration: ~/.ssh/config (or -F FILE) is read as ssh reads it for the\n"
    "host named: Host blocks (patterns with *, ? and !), Include, and HostName\n"
    "(%h: the name given), User, Port, IdentityFile (added after -i),\n"
    "UserKnownHostsFile, StrictHostKeyChecking (yes: an unknown host is refused;\n"
    "accept-new, no: as --accept-new; ask), ConnectTimeout, ServerAliveInterval\n"
    "and ServerAliveCountMax. The first value found wins, the command line wins\n"
    "over the file; Match blocks and other keywords are left out.\n";

// Builds the options in layers: defaults, then the configuration file, then the command line, each
// overwriting the one before. The user name goes the other way and is filled in only while still
// empty. On a mistake the reason has been printed and nullopt is returned.
std::optional<SecureOptions> secure_options(const char *command, const Args &args,
                                            const std::string &target) {
  SecureOptions o;
  o.target = parse_target(target);
  if (o.target.host.empty()) {
    usage_error(command, "no host in '" + target + "'");
    return std::nullopt;
  }
  const std::string home_dir = home();
  std::optional<std::string> config = args.value("-F");
  // Only a file named with -F is checked here, as the person asked for it; the default path below
  // goes to load unchecked.
  if (config && ::access(config->c_str(), R_OK) != 0) {
    usage_error(command, "-F: cannot read '" + *config + "'");
    return std::nullopt;
  }
  if (!config && !home_dir.empty()) config = home_dir + "/.ssh/config";
  ssh_config::Settings file;
  // Looked up by the host as typed, before HostName replaces it, because Host blocks are written
  // for that name.
  if (config) file = ssh_config::load(*config, o.target.host, home_dir);
  // All problems are printed before giving up, so that the file can be corrected in one go.
  for (const std::string &problem : file.problems) std::fprintf(stderr, "brisk %s: %s\n", command, problem.c_str());
  if (!file.problems.empty()) return std::nullopt;
  // Replaced before the paths are expanded, so expand_path below receives the real host name, and
  // so do the known-hosts lookup and the connection.
  if (file.hostname) o.target.host = *file.hostname;
  if (o.target.user.empty() && file.user) o.target.user = *file.user;
  // Last resort: the order is USER@ on the command line, User in the file, then the local account.
  if (o.target.user.empty()) o.target.user = local_user();
  if (file.port) o.port = *file.port;
  if (file.user_known_hosts_file) o.known_hosts_file = ssh_config::expand_path(*file.user_known_hosts_file, home_dir, o.target.host);
  // Any value other than these two leaves both flags false, and judge_host_key then asks on the
  // terminal.
  if (file.strict) {
    o.accept_new = *file.strict == ssh_config::Strict::kAcceptNew;
    o.never_ask = *file.strict == ssh_config::Strict::kYes;
  }
  // ssh's ConnectTimeout 0 is no time-out of its own; the library's wait
  // stays bounded all the same.
  if (file.connect_timeout && *file.connect_timeout > 0) o.timeout_ms = *file.connect_timeout * 1000;
  if (file.alive_interval) o.alive_interval = *file.alive_interval;
  if (file.alive_count_max) o.alive_count_max = *file.alive_count_max;
  // Read after the file's Port so that it overrides it.
  if (auto p = args.value("-p")) {
    auto port = parse_port(*p);
    if (!port) {
      usage_error(command, "bad port '" + *p + "'");
      return std::nullopt;
    }
    o.port = *port;
  }
  o.verbose = args.has("-v");
  o.expected_host_key = args.value("--expect-host-key").value_or("");
  o.identities = args.values("-i");
  // Added behind the -i keys, so those are offered to the library first; these alone also suffice
  // to switch off the default identities in prepare.
  for (const std::string &path : file.identity_files) o.identities.push_back(ssh_config::expand_path(path, home_dir, o.target.host));
  o.no_agent = args.has("--no-agent");
  if (args.has("--accept-new")) {
    o.accept_new = true;
    // Needed because the file may have asked for strict checking; the command line wins, and the
    // two flags must not both stand.
    o.never_ask = false;
  }
  auto methods = parse_methods(command, args.values("--methods"));
  if (!methods) return std::nullopt;
  o.methods = *methods;
  return o;
}

// Must run once on a new handle before log_in. The address of login is handed to the library for
// its callbacks, so the object has to stay in place until the connection attempt is over. Returns
// 0, or kExitUsage after printing the reason.
int prepare(const SecureFamily &family, void *handle, const char *command, const SecureOptions &options,
            Login &login) {
  const bool pinned = !options.expected_host_key.empty();
  const std::string home_dir = home();
  // With a pin the check's name and entries stay empty and no known-hosts file is opened.
  if (!pinned) {
    HostKeyCheck &c = login.check;
    // The port is part of the name, so the same host on port 2222 has lines of its own.
    c.name = known_hosts::host_name(options.target.host, options.port);
    c.user_file = !options.known_hosts_file.empty() ? options.known_hosts_file
                  : home_dir.empty()                  ? ""
                                                      : home_dir + "/.ssh/known_hosts";
    c.accept_new = options.accept_new;
    c.never_ask = options.never_ask;
    if (!c.user_file.empty()) c.entries = known_hosts::load(c.user_file);
    std::vector<known_hosts::Entry> system = known_hosts::load(kSystemKnownHosts);
    // The user's lines come first, so a changed key is reported against that file when both name
    // the host; a revoked line counts from either.
    c.entries.insert(c.entries.end(), system.begin(), system.end());
  }
  for (int32_t kind = BRISKLINK_METHOD_KEX; kind <= BRISKLINK_METHOD_MAC; ++kind) {
    const std::string &given = options.methods[kind - 1];
    std::string list = given.empty() ? kRecommended[kind - 1] : given;
    // A server with several keys presents the first of our list it has:
    // the recorded one then, unless the list was given outright.
    if (kind == BRISKLINK_METHOD_HOSTKEY && given.empty() && !pinned) {
      // Otherwise a server with several keys might present one of a type not on file, and a known
      // host would look changed.
      list = known_hosts::prefer_known(list, known_hosts::known_types(login.check.entries, login.check.name));
    }
    // The library is given each list even when it is the recommended one, so a single failure
    // check covers typed names and defaults alike.
    if (family.set_methods(handle, kind, list.c_str()) != 0) {
      return usage_error(command, std::string("--methods: the library does not know every name in ") +
                                      kKindNames[kind - 1] + "=" + list);
    }
  }
  if (pinned && family.expect_host_key(handle, options.expected_host_key.c_str()) != 0) {
    return usage_error(command, "--expect-host-key: '" + options.expected_host_key +
                                    "' is not a fingerprint such as SHA256:AAAA...");
  }
  // Takes the place of the pin above: exactly one of the two ways of judging the host key is set
  // up.
  if (!pinned) family.set_host_key_check(handle, check_host_key, &login);
  // The prompter comes before the keys: an encrypted key added without its
  // passphrase is then unlocked only once the server has accepted it.
  family.set_prompter(handle, ask_login, &login);
  const char *passphrase = std::getenv("BRISK_PASSPHRASE");
  // Any named key, from -i or the file, replaces the default ones altogether.
  if (!options.identities.empty()) {
    for (const std::string &path : options.identities) add_identity(family, handle, path, passphrase);
  } else if (!home_dir.empty()) {
    for (const char *name : kDefaultIdentities) {
      std::string path = home_dir + "/.ssh/" + name;
      struct stat st {};
      // A default key that does not exist is passed over silently; named keys skip this test, so
      // that a mistyped path is reported.
      if (::stat(path.c_str(), &st) == 0) add_identity(family, handle, path, passphrase);
    }
  }
  // An empty variable counts as no agent, and the return value is not examined: a login can still
  // succeed without one.
  if (const char *agent = std::getenv("SSH_AUTH_SOCK"); !options.no_agent && agent != nullptr && *agent != '\0') {
    family.use_agent(handle, agent);
  }
  // An interval of 0 leaves keep-alive alone. The count is forced into 1 to 1000, so a 0 from the
  // file becomes 1, while an interval the library rejects is reported.
  if (options.alive_interval > 0 &&
      family.set_keep_alive(handle, options.alive_interval, std::clamp(options.alive_count_max, 1, 1000)) != 0) {
    return usage_error(command, "ServerAliveInterval " + std::to_string(options.alive_interval) + " is out of range");
  }
  // A variable that is set but empty still fills the password; only an unset one leaves it out.
  if (const char *env = std::getenv("BRISK_PASSWORD"); env != nullptr) login.password.emplace(env);
  return 0;
}

void show_banner(const SecureFamily &family, void *handle) {
  char text[8192 + 1];
  int32_t n = family.banner(handle, text, sizeof text);
  if (n <= 0) return;
  // The text comes from the server, so it is passed through shown before it reaches the terminal,
  // and taken by its length.
  std::string out = shown(std::string_view(text, static_cast<size_t>(n)), true);
  if (!out.ends_with('\n')) out += '\n';
  std::fputs(out.c_str(), stderr);
}

void announce(const SecureFamily &family, void *handle, const SecureOptions &options) {
  // Meant for after a successful connect, when the negotiated methods can be read from the handle.
  if (!options.verbose) return;
  char fp[128];
  int32_t n = family.fingerprint(handle, fp, sizeof fp);
  std::string fingerprint = n > 0 ? std::string(fp, static_cast<size_t>(n)) : "(unknown)";
  std::fprintf(stderr, "brisk: kex %s\n", method_of(family, handle, BRISKLINK_METHOD_KEX).c_str());
  std::fprintf(stderr, "brisk: host key %s %s\n", method_of(family, handle, BRISKLINK_METHOD_HOSTKEY).c_str(),
               fingerprint.c_str());
  std::fprintf(stderr, "brisk: cipher %s\n", method_of(family, handle, BRISKLINK_METHOD_CIPHER).c_str());
  std::string mac = method_of(family, handle, BRISKLINK_METHOD_MAC);
  // An empty name here means that the cipher protects its own packets, so no MAC was agreed on.
  std::fprintf(stderr, "brisk: mac %s\n", mac.empty() ? "none (the cipher authenticates)" : mac.c_str());
  std::fprintf(stderr, "brisk: login %s\n", method_of(family, handle, BRISKLINK_METHOD_AUTH).c_str());
}

// Needs a handle set up by prepare. Returns 0 once logged in, otherwise the exit status of
// fail_connect; the password is gone from login either way, so a second attempt would need it set
// again.
int log_in(const SecureFamily &family, void *handle, const SecureOptions &options, Login &login) {
  const auto started = std::chrono::steady_clock::now();
  int32_t rc = family.connect(handle, options.target.host.c_str(), options.port, options.target.user.c_str(),
                              login.password_or_null(), options.timeout_ms);
  // Saved at once, since the clock, the banner output and later library calls may overwrite errno.
  const int system_error = errno;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // No longer needed after connect has returned, whatever its result.
  login.password.reset();
  // Printed before the result is looked at, because a server's banner may explain why it refuses
  // the login.
  show_banner(family, handle);
  if (rc != family.ok) {
    return fail_connect(options, failure_text(connect_failure(family, handle, rc, options, login, elapsed.count(),
                                                              system_error)));
  }
  announce(family, handle, options);
  return 0;
}

// Gives every connection failure the same prefix and status. The host shown is the one connected
// to, which HostName may have changed from the one typed.
int fail_connect(const SecureOptions &options, const std::string &text) {
  std::fprintf(stderr, "brisk: %s@%s: %s\n", options.target.user.c_str(), options.target.host.c_str(),
               text.c_str());
  return kExitNoSession;
}

}  // namespace brisk
