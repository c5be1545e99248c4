// brisk telnet and brisk raw: the Telnet and Raw families on standard
// input and output.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args.h"
#include "brisklink.h"
#include "commands.h"
#include "stream.h"
#include "terminal.h"
#include "typed_login.h"

namespace brisk {
namespace {

constexpr int32_t kConnectTimeoutMs = 30000;
constexpr int32_t kLoginTimeoutMs = 30000;

constexpr char kTelnetHelp[] =
    "Usage: brisk telnet [OPTIONS] HOST [PORT]\n"
    "Opens a Telnet session to HOST (port 23 by default). On a terminal, keys\n"
    "go to the server as typed; Ctrl-] ends the session. With piped input,\n"
    "brisk sends it and prints what arrives until the server has been silent\n"
    "for two seconds or closes.\n";
constexpr char kRawHelp[] =
    "Usage: brisk raw [OPTIONS] HOST PORT\n"
    "Opens a plain TCP connection to HOST:PORT and joins it to standard input\n"
    "and output, line by line on a terminal. After the end of input (Ctrl-D)\n"
    "brisk prints what arrives until the peer has been silent for two seconds\n"
    "or closes.\n";
constexpr char kCommonHelp[] =
    "Options:\n"
    "  -l, --login USER         log in first: type USER at the login prompt and\n"
    "                           the password at the password prompt; input goes\n"
    "                           to the server only once the prompt or output\n"
    "                           after them has come\n"
    "  -h, --help               show this help\n"
    "The password comes from BRISK_PASSWORD or is asked for on the terminal.\n"
    "Exit status: 0 once the session ended, 255 when brisk could not connect\n"
    "or the log-in was refused (the login prompt came back) or did not finish\n"
    "within 30 seconds.\n";

// Lookups in run_stream use the first spelling of each entry, "-l" and "--help", so changing the
// order inside an entry means changing those calls too. The flag marks an option that takes a
// value.
const std::vector<OptionDef> kOptions = {
    {"-l", "--login", true},
    {"--help", "-h", false},
};

// The two families have the same exports under two names.
struct Family {
  const char *command;
  const char *help;
  bool port_required;
  bool raw_terminal;  // the server echoes (Telnet), so keys go out as typed
  // The handle travels as void * so that one run_stream serves both session types. Only the
  // functions of the same table may receive it, because they cast it back to the type that create
  // made.
  void *(*create)();
  int32_t (*connect)(void *, const char *, int32_t, const char *, const char *, int32_t);
  int32_t (*error_text)(int32_t code, char *buffer, int32_t size);
  int32_t (*close)(void *);
  Stream stream;  // its handle is filled in
};

// The values are matched to the fields of Family, and the inner braces to those of Stream, by
// position: a field added or moved there must be added or moved here and in kRaw. The lambdas
// capture nothing, which is what lets them convert to plain function pointers.
const Family kTelnet = {
    "telnet",
    kTelnetHelp,
    false,
    true,
    [] { return static_cast<void *>(TelnetCreate()); },
    [](void *h, const char *host, int32_t port, const char *user, const char *pw, int32_t ms) {
      return TelnetConnect(static_cast<TelnetSession *>(h), host, port, user, pw, ms);
    },
    [](int32_t code, char *buf, int32_t size) { return TelnetErrorText(nullptr, code, buf, size); },
    [](void *h) { return TelnetClose(static_cast<TelnetSession *>(h)); },
    {nullptr,
     [](void *h, int32_t ms) { return TelnetWait(static_cast<TelnetSession *>(h), static_cast<uint32_t>(ms), 0); },
     [](void *h, void *buf, int32_t n) { return TelnetRead(static_cast<TelnetSession *>(h), buf, n); },
     [](void *h, const void *d, int32_t n) { return TelnetWrite(static_cast<TelnetSession *>(h), d, n); },
     [](void *h) { return TelnetWriteCount(static_cast<TelnetSession *>(h)); },
     [](void *h) { return TelnetReadCount(static_cast<TelnetSession *>(h), nullptr); },
     RAW_WRONG_PARAMETER},
};

const Family kRaw = {
    "raw",
    kRawHelp,
    true,
    false,
    [] { return static_cast<void *>(RawCreate()); },
    [](void *h, const char *host, int32_t port, const char *user, const char *pw, int32_t ms) {
      return RawConnect(static_cast<RawSession *>(h), host, port, user, pw, ms);
    },
    [](int32_t code, char *buf, int32_t size) { return RawErrorText(nullptr, code, buf, size); },
    [](void *h) { return RawClose(static_cast<RawSession *>(h)); },
    {nullptr,
     [](void *h, int32_t ms) { return RawWait(static_cast<RawSession *>(h), static_cast<uint32_t>(ms), 0); },
     [](void *h, void *buf, int32_t n) { return RawRead(static_cast<RawSession *>(h), buf, n); },
     [](void *h, const void *d, int32_t n) { return RawWrite(static_cast<RawSession *>(h), d, n); },
     [](void *h) { return RawWriteCount(static_cast<RawSession *>(h)); },
     [](void *h) { return RawReadCount(static_cast<RawSession *>(h), nullptr); },
     RAW_WRONG_PARAMETER},
};

int run_stream(const Family &f, int argc, char **argv, int first) {
  auto args = parse_args(f.command, argc, argv, first, kOptions);
  if (!args) return kExitUsage;
  if (args->has("--help")) {
    std::printf("%s%s", f.help, kCommonHelp);
    return 0;
  }
  const auto &pos = args->positional;
  size_t min = f.port_required ? 2 : 1;
  if (pos.size() < min || pos.size() > 2) {
    return usage_error(f.command, f.port_required ? "expected HOST PORT" : "expected HOST [PORT]");
  }
  int port = 0;  // the family's default
  if (pos.size() == 2) {
    auto p = parse_port(pos[1]);
    if (!p) return usage_error(f.command, "bad port '" + pos[1] + "'");
    port = *p;
  }
  std::optional<std::string> user = args->value("-l");
  // Each answer is typed as one line: a line break inside would type a
  // second answer, to whatever the server asks next.
  auto one_line = [](std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; });
  };
  if (user && (user->empty() || !one_line(*user))) {
    return usage_error(f.command, "-l takes a user name on one line");
  }
  std::optional<Secret> password;
  if (user) {
    password = read_password(*user + "@" + pos[0] + "'s password: ");
    if (!password) return kExitNoSession;
    if (!one_line(password->c_str())) {
      std::fprintf(stderr, "brisk: the password holds a line break\n");
      return kExitNoSession;
    }
  }

  void *h = f.create();
  if (h == nullptr) return kExitNoSession;
  // brisk types the log-in itself rather than leave it to the library:
  // it must know when the log-in is over before it sends any input, and
  // what the server answered to it.
  int32_t rc = f.connect(h, pos[0].c_str(), port, nullptr, nullptr, kConnectTimeoutMs);
  if (rc != RAW_OK) {
    char text[128];
    f.error_text(rc, text, sizeof text);
    std::fprintf(stderr, "brisk: %s: %s\n", pos[0].c_str(), text);
    f.close(h);
    return kExitNoSession;
  }
  Stream stream = f.stream;
  stream.handle = h;
  PumpResult result;
  LoginOutcome login = LoginOutcome::kDone;
  {
    // Raw from the start: keys typed during the log-in wait for the
    // session instead of being echoed here, and none is thrown away when
    // the mode changes.
    std::optional<TerminalMode> raw;
    if (f.raw_terminal) raw.emplace(STDIN_FILENO, TerminalMode::kRaw);
    if (user) login = type_login(stream, *user, *password, kLoginTimeoutMs);
    password.reset();
    if (login == LoginOutcome::kDone) {
      PumpOptions options;
      options.interactive = raw && raw->active();
      options.linger = !options.interactive;
      result = pump(stream, options);
    }
  }
  if (login != LoginOutcome::kDone) {
    std::fprintf(stderr, "brisk: %s: %s\n", pos[0].c_str(), login_failure_text(login));
    f.close(h);
    return login == LoginOutcome::kOutputFailed ? kExitFailed : kExitNoSession;
  }
  f.close(h);
  return result.output_failed ? kExitFailed : 0;
}

}  // namespace

int run_telnet(int argc, char **argv, int first) { return run_stream(kTelnet, argc, argv, first); }
int run_raw(int argc, char **argv, int first) { return run_stream(kRaw, argc, argv, first); }

}  // namespace brisk
