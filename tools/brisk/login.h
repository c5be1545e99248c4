// login.h: what `brisk ssh` and `brisk sftp` share before and after the
// library logs in — their options, the method lists, the host-key decision
// (the pin, or the known_hosts files and a question on the terminal), the
// keys, the agent, the prompts, and the notices printed once connected.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "brisklink.h"
#include "known_hosts.h"
#include "terminal.h"

namespace brisk {

// Connect and login time-out handed to the library; each SFTP operation
// waits for its answer as long.
inline constexpr int32_t kTimeoutMs = 30000;

// SecureFamily binds the Ssh or Sftp exports both commands use.
struct SecureFamily {
  int32_t (*set_methods)(void *handle, int32_t kind, const char *list);
  int32_t (*method)(void *handle, int32_t kind, char *buffer, int32_t size);
  int32_t (*expect_host_key)(void *handle, const char *fingerprint);
  int32_t (*fingerprint)(void *handle, char *buffer, int32_t size);
  int32_t (*set_host_key_check)(void *handle, SshHostKeyCallback proc, void *context);
  int32_t (*set_prompter)(void *handle, SshPromptCallback proc, void *context);
  // add_identity_file answers with the Ssh family's codes (SSH_KEY_*), whose
  // texts SshErrorText has.
  int32_t (*add_identity_file)(void *handle, const char *path, const char *passphrase);
  int32_t (*use_agent)(void *handle, const char *socket);
  int32_t (*banner)(void *handle, char *buffer, int32_t size);
  int32_t (*set_keep_alive)(void *handle, int32_t seconds, int32_t max_missed);
  int32_t (*server_methods)(void *handle, int32_t kind, char *buffer, int32_t size);
  // connect_code turns the family's result of a failed Connect, and the
  // errno it left, into the Ssh family's code (kLoginFailed where it names
  // nothing more precise).
  int32_t (*connect_code)(int32_t code, int system_error);
  int32_t (*connect)(void *handle, const char *host, int32_t port, const char *user, const char *password,
                     int32_t timeout_ms);
  int32_t ok;  // the family's success code
};
extern const SecureFamily kSshFamily;
extern const SecureFamily kSftpFamily;

// The options of both commands and the lines of help that describe them.
extern const std::vector<OptionDef> kSecureOptions;
extern const char kSecureOptionsHelp[];

struct SecureOptions {
  Target target;  // the user is filled in from the local one when not given
  int port = 22;
  bool verbose = false;
  std::string expected_host_key;
  MethodLists methods;  // an empty list: the recommended one
  std::vector<std::string> identities;  // -i, in order
  bool no_agent = false;
  bool accept_new = false;
  bool never_ask = false;  // StrictHostKeyChecking yes: an unknown host is refused
  std::string known_hosts_file;  // UserKnownHostsFile; "": ~/.ssh/known_hosts
  int32_t timeout_ms = kTimeoutMs;  // for Connect: ConnectTimeout, else kTimeoutMs
  int32_t alive_interval = 0;  // ServerAliveInterval; 0: no keep-alive
  int32_t alive_count_max = 3;  // ServerAliveCountMax
};

// secure_options reads kSecureOptions from |args| and the target from
// |target|, then what ~/.ssh/config (or -F FILE) says of that host where
// the command line is silent; nullopt after printing the mistake.
std::optional<SecureOptions> secure_options(const char *command, const Args &args,
                                            const std::string &target);

// HostKeyCheck is the host-key callback's context: the known_hosts lines
// and what to do with a host they do not know.
struct HostKeyCheck {
  std::vector<known_hosts::Entry> entries;
  std::string name;       // the host as the files record it
  std::string user_file;  // ~/.ssh/known_hosts, where new keys go; "" without a home
  bool accept_new = false;
  bool never_ask = false;  // an unknown host is refused without a question
  bool refused = false;  // set when the check refused the key (and said why)
};

// Login is what a login needs while Connect runs; it stays in place from
// prepare until Connect has returned.
struct Login {
  HostKeyCheck check;
  std::optional<Secret> password;  // BRISK_PASSWORD; else the prompter asks
  // The time the questions on the terminal took (the host key, the
  // password, the passphrases), which the library's time-out leaves out.
  int64_t asked_ms = 0;

  const char *password_or_null() const { return password ? password->c_str() : nullptr; }
};

// prepare gives |handle| (not yet connected) its method lists, the
// prompter, the keys and the agent, and the host-key decision: the pin of
// --expect-host-key alone, or else the check of |login| against the
// known_hosts files. It returns 0, or the exit status after printing why
// not.
int prepare(const SecureFamily &family, void *handle, const char *command, const SecureOptions &options,
            Login &login);

// show_banner prints the server's login banner, escaped, on stderr; it is
// read once Connect has returned, whatever it returned.
void show_banner(const SecureFamily &family, void *handle);

// announce prints, with -v once logged in, the methods the key exchange
// chose and the login used.
void announce(const SecureFamily &family, void *handle, const SecureOptions &options);

// log_in connects |handle| and logs in as |options| and |login| (from
// prepare) say, shows the server's banner, and with -v what was
// negotiated; 0 once logged in, else kExitNoSession after the line that
// says why. The password is gone from |login| either way.
int log_in(const SecureFamily &family, void *handle, const SecureOptions &options, Login &login);

// fail_connect prints "brisk: USER@HOST: TEXT" and returns kExitNoSession.
int fail_connect(const SecureOptions &options, const std::string &text);

// A Connect that failed without a more precise Ssh code (Sftp's "the
// login failed").
inline constexpr int32_t kLoginFailed = -1;

// ConnectFailure is what is known of a Connect that failed: enough for one
// line of brisk's own words.
struct ConnectFailure {
  int32_t code = 0;  // an SSH_* code, or kLoginFailed
  std::string host;
  int port = 22;
  int32_t timeout_ms = kTimeoutMs;
  bool timed_out = false;  // Connect took its whole time-out
  int system_error = 0;    // errno of a failed TCP connect; 0 for a lookup
  // The lists brisk offered (kex, hostkey, cipher, mac), and the server's
  // (those and the login methods it named, BRISKLINK_METHOD_* - 1): none
  // while it sent none.
  std::array<std::string, 4> ours;
  std::array<std::optional<std::string>, 5> offered;
  bool key_refused = false;  // the host-key check refused the key and said why
  std::string pin;           // --expect-host-key
};

// failure_text is the line that says why the Connect of |f| failed,
// naming the host and port where that helps, and the server's offer where
// nothing matched it.
std::string failure_text(const ConnectFailure &f);

// connect_failure gathers the ConnectFailure of |family|'s Connect on
// |handle| that returned |code| after |elapsed_ms| (the questions' time
// included), with |system_error| the errno it left.
ConnectFailure connect_failure(const SecureFamily &family, void *handle, int32_t code, const SecureOptions &options,
                               const Login &login, int64_t elapsed_ms, int system_error);

}  // namespace brisk
