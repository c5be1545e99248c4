/*
 * Turns the parsed command line into a SecureOptions value, readies an unconnected session handle
 * for login, and prints the notices that follow. The calls have an order: secure_options first,
 * prepare before the connect, announce once logged in, while a failed connect ends in
 * fail_connect. The handle travels as void * and is reached only through a SecureFamily table, so
 * one body of code serves both session types, and table and handle must belong to the same family.
 * Nothing here closes the handle; that stays with the caller, also after prepare returns a
 * non-zero status.
 */
#include "login.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "brisklink.h"

namespace brisk {
namespace {

// Indexed by method kind minus one, as are kKindNames and SecureOptions::methods, so all three
// must keep the order kex, hostkey, cipher, mac.
constexpr const char *kRecommended[4] = {BRISKLINK_MODERN_KEX, BRISKLINK_MODERN_HOSTKEY,
                                         BRISKLINK_MODERN_CIPHER, BRISKLINK_MODERN_MAC};
constexpr const char *kKindNames[4] = {"kex", "hostkey", "cipher", "mac"};

// A set and non-empty USER wins over the password database entry of the real user id; with
// neither, the name is empty.
std::string local_user() {
  if (const char *u = std::getenv("USER"); u != nullptr && *u != '\0') return u;
  if (const passwd *pw = getpwuid(getuid()); pw != nullptr) return pw->pw_name;
  return "";
}

// A result of zero or more from family.method is the name's length, so the string takes exactly n
// bytes and needs no terminator. A negative result becomes an empty string.
std::string method_of(const SecureFamily &family, void *handle, int32_t kind) {
  char name[128];
  int32_t n = family.method(handle, kind, name, sizeof name);
  return n >= 0 ? std::string(name, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// Lambdas without captures convert to the plain function pointers SecureFamily holds. Each casts
// the void * back to the session type it came from; a handle of the other type would still
// compile, but is undefined behaviour.
const SecureFamily kSshFamily = {
    [](void *h, int32_t kind, const char *list) { return SshSetMethods(static_cast<SshSession *>(h), kind, list); },
    [](void *h, int32_t kind, char *buf, int32_t size) { return SshMethod(static_cast<SshSession *>(h), kind, buf, size); },
    [](void *h, const char *fp) { return SshExpectHostKey(static_cast<SshSession *>(h), fp); },
    [](void *h, char *buf, int32_t size) { return SshHostKeyFingerprint(static_cast<SshSession *>(h), buf, size); },
};

const SecureFamily kSftpFamily = {
    [](void *h, int32_t kind, const char *list) { return SftpSetMethods(static_cast<SftpSession *>(h), kind, list); },
    [](void *h, int32_t kind, char *buf, int32_t size) { return SftpMethod(static_cast<SftpSession *>(h), kind, buf, size); },
    [](void *h, const char *fp) { return SftpExpectHostKey(static_cast<SftpSession *>(h), fp); },
    [](void *h, char *buf, int32_t size) { return SftpHostKeyFingerprint(static_cast<SftpSession *>(h), buf, size); },
};

// The code asks for an option by the first spelling in its row, -p and not --port, so swapping the
// two names means changing the lookups too.
const std::vector<OptionDef> kSecureOptions = {
    {"-p", "--port", true},
    {"-v", "--verbose", false},
    {"--expect-host-key", "", true},
    {"--methods", "", true},
    {"--help", "-h", false},
};

const char kSecureOptionsHelp[] =
    "  -p, --port PORT          the server's port (default 22)\n"
    "  --expect-host-key SHA256:...\n"
    "                           refuse a server whose host key has another\n"
    "                           fingerprint, before any password is sent;\n"
    "                           without it the fingerprint is printed on connect\n"
    "  --methods KIND=NAME,...  offer these algorithms instead of the recommended\n"
    "                           ones; KIND is kex, hostkey, cipher or mac, e.g.\n"
    "                           --methods kex=curve25519-sha256,cipher=aes128-ctr\n"
    "  -v, --verbose            print the negotiated methods and the host key\n"
    "  -h, --help               show this help\n"
    "The password comes from BRISK_PASSWORD or is asked for on the terminal.\n";

// Checks host, port and method lists in that order and stops at the first mistake. The status
// usage_error returns is dropped, since callers answer nullopt with kExitUsage.
std::optional<SecureOptions> secure_options(const char *command, const Args &args,
                                            const std::string &target) {
  SecureOptions o;
  o.target = parse_target(target);
  if (o.target.host.empty()) {
    usage_error(command, "no host in '" + target + "'");
    return std::nullopt;
  }
  if (o.target.user.empty()) o.target.user = local_user();
  if (auto p = args.value("-p")) {
    auto port = parse_port(*p);
    if (!port) {
      usage_error(command, "bad port '" + *p + "'");
      return std::nullopt;
    }
    o.port = *port;
  }
  o.verbose = args.has("-v");
  // An empty string stands for "no pin"; prepare and announce both test for it.
  o.expected_host_key = args.value("--expect-host-key").value_or("");
  auto methods = parse_methods(command, args.values("--methods"));
  if (!methods) return std::nullopt;
  o.methods = *methods;
  return o;
}

// The password is asked for last, so a wrong method list or fingerprint is reported without a
// prompt. Callers may dereference |password| only after a return of 0.
int prepare(const SecureFamily &family, void *handle, const char *command, const SecureOptions &options,
            std::optional<Secret> &password) {
  // The kinds are consecutive and start at 1: kex uses index 0 and mac index 3. All four are set
  // on the handle, from the recommended list where the user gave none.
  for (int32_t kind = BRISKLINK_METHOD_KEX; kind <= BRISKLINK_METHOD_MAC; ++kind) {
    const std::string &given = options.methods[kind - 1];
    const char *list = given.empty() ? kRecommended[kind - 1] : given.c_str();
    if (family.set_methods(handle, kind, list) != 0) {
      return usage_error(command, std::string("--methods: the library does not know every name in ") +
                                      kKindNames[kind - 1] + "=" + list);
    }
  }
  if (!options.expected_host_key.empty() &&
      family.expect_host_key(handle, options.expected_host_key.c_str()) != 0) {
    return usage_error(command, "--expect-host-key: '" + options.expected_host_key +
                                    "' is not a fingerprint such as SHA256:AAAA...");
  }
  password = read_password(options.target.user + "@" + options.target.host + "'s password: ");
  // No password counts as a session that could not start, not as a usage error.
  return password ? 0 : kExitNoSession;
}

void announce(const SecureFamily &family, void *handle, const SecureOptions &options) {
  char fp[128];
  int32_t n = family.fingerprint(handle, fp, sizeof fp);
  std::string fingerprint = n > 0 ? std::string(fp, static_cast<size_t>(n)) : "(unknown)";
  // Without a pin the fingerprint is shown even when -v is absent, in a form ready to be copied
  // into the next command line.
  if (options.expected_host_key.empty()) {
    std::fprintf(stderr, "brisk: %s: host key %s; pin it with --expect-host-key %s\n",
                 options.target.host.c_str(), fingerprint.c_str(), fingerprint.c_str());
  }
  if (!options.verbose) return;
  std::fprintf(stderr, "brisk: kex %s\n", method_of(family, handle, BRISKLINK_METHOD_KEX).c_str());
  std::fprintf(stderr, "brisk: host key %s %s\n", method_of(family, handle, BRISKLINK_METHOD_HOSTKEY).c_str(),
               fingerprint.c_str());
  std::fprintf(stderr, "brisk: cipher %s\n", method_of(family, handle, BRISKLINK_METHOD_CIPHER).c_str());
  std::string mac = method_of(family, handle, BRISKLINK_METHOD_MAC);
  // An AEAD cipher authenticates its own data, so there is no separate mac to name.
  std::fprintf(stderr, "brisk: mac %s\n", mac.empty() ? "none (the cipher authenticates)" : mac.c_str());
}

int fail_connect(const SecureOptions &options, const std::string &text) {
  std::fprintf(stderr, "brisk: %s@%s: %s\n", options.target.user.c_str(), options.target.host.c_str(),
               text.c_str());
  return kExitNoSession;
}

}  // namespace brisk
