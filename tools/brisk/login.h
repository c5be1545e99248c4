// login.h: what `brisk ssh` and `brisk sftp` share before and after the
// library logs in — their options, the method lists, the host-key pin, the
// password, and the notices printed once connected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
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
};

// secure_options reads kSecureOptions from |args| and the target from
// |target|; nullopt after printing the mistake.
std::optional<SecureOptions> secure_options(const char *command, const Args &args,
                                            const std::string &target);

// prepare gives |handle| (not yet connected) its method lists and the
// pinned host key, and reads the password to log in with into |password|.
// It returns 0, or the exit status after printing why not.
int prepare(const SecureFamily &family, void *handle, const char *command, const SecureOptions &options,
            std::optional<Secret> &password);

// announce prints, once logged in, the host key's fingerprint when it was
// not pinned, and with -v the methods the key exchange chose.
void announce(const SecureFamily &family, void *handle, const SecureOptions &options);

// fail_connect prints "brisk: USER@HOST: TEXT" and returns kExitNoSession.
int fail_connect(const SecureOptions &options, const std::string &text);

}  // namespace brisk
