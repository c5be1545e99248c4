// brisk ssh: an interactive shell, or a scripted one from piped input.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "brisklink.h"
#include "commands.h"
#include "login.h"
#include "stream.h"
#include "terminal.h"

namespace brisk {
namespace {

constexpr char kHelp[] =
    "Usage: brisk ssh [OPTIONS] [USER@]HOST\n"
    "Opens a shell on HOST (an xterm terminal of 80x24).\n"
    "On a terminal, keys go to the shell as typed until it exits; Ctrl-] ends\n"
    "the session at once. With piped input, brisk turns the remote terminal's\n"
    "echo and prompts off, sends the input, prints the commands' output and\n"
    "ends the input with Ctrl-D. The exit status is the remote shell's, or 255\n"
    "when brisk could not connect or log in or ended the session itself.\n"
    "Options:\n";

// Sent first when the input is piped: a shell reading a terminal echoes
// what it reads, prompts for each line and ends lines with CR LF; this turns
// that off and prints a marker whose text differs from the echoed command
// (the printf escape), so everything up to the marker can be dropped.
constexpr char kQuietTerminal[] =
    "stty -echo -onlcr 2>/dev/null; PS1= PS2= TERM=dumb; export TERM; printf '\\102RISK-READY\\n'\n";
constexpr std::string_view kQuietMarker = "BRISK-READY\n";
// How long a shell may take to answer kQuietTerminal; one that never does
// (not a POSIX shell) gets the input as it is.
constexpr auto kQuietTimeout = std::chrono::seconds(15);

Stream ssh_stream(SshSession *h) {
  return {
      h,
      [](void *s, int32_t ms) { return SshWait(static_cast<SshSession *>(s), ms, 0); },
      [](void *s, void *buf, int32_t size) { return SshRead(static_cast<SshSession *>(s), buf, size); },
      [](void *s, const void *data, int32_t len) { return SshWrite(static_cast<SshSession *>(s), data, len); },
      [](void *s) { return SshWriteCount(static_cast<SshSession *>(s)); },
      [](void *s) { return SshReadCount(static_cast<SshSession *>(s), nullptr); },
      SSH_WRONG_PARAMETER,
  };
}

// quiet_remote_terminal sends kQuietTerminal and drops what comes back up
// to its marker. It returns the code the session stopped with meanwhile,
// else 0.
int32_t quiet_remote_terminal(const Stream &s) {
  if (!send_all(s, kQuietTerminal, sizeof kQuietTerminal - 1)) return 0;
  std::string seen;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + kQuietTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int32_t n = s.read(s.handle, buf, sizeof buf);
    if (n < 0) {
      write_out(STDOUT_FILENO, seen.data(), seen.size());
      return -n;
    }
    if (n == 0) {
      s.wait(s.handle, 200);
      continue;
    }
    seen.append(buf, static_cast<size_t>(n));
    if (size_t at = seen.find(kQuietMarker); at != std::string::npos) {
      seen.erase(0, at + kQuietMarker.size());
      break;
    }
  }
  write_out(STDOUT_FILENO, seen.data(), seen.size());
  return 0;
}

// exit_status turns the code that stopped the session into brisk's exit
// status: the server closing the channel after exit status 0 gives 14.
int exit_status(int32_t code) {
  if (code == SSH_CLOSED_BY_REMOTE) return 0;
  if (code <= 0 || code > 254) return kExitNoSession;
  return code;
}

}  // namespace

int run_ssh(int argc, char **argv, int first) {
  auto args = parse_args("ssh", argc, argv, first, kSecureOptions);
  if (!args) return kExitUsage;
  if (args->has("--help")) {
    std::printf("%s%s", kHelp, kSecureOptionsHelp);
    return 0;
  }
  if (args->positional.size() != 1) return usage_error("ssh", "expected one [USER@]HOST");
  auto options = secure_options("ssh", *args, args->positional[0]);
  if (!options) return kExitUsage;

  SshSession *h = SshCreate();
  if (h == nullptr) return fail_connect(*options, "out of memory");
  Login login;
  if (int status = prepare(kSshFamily, h, "ssh", *options, login); status != 0) {
    SshClose(h);
    return status;
  }
  int32_t rc = SshConnect(h, options->target.host.c_str(), options->port, options->target.user.c_str(),
                          login.password_or_null(), kTimeoutMs);
  login.password.reset();
  show_banner(kSshFamily, h);
  if (rc != SSH_OK) {
    char text[128];
    SshErrorText(h, rc, text, sizeof text);
    std::string why = text;
    if (rc == SSH_PERMISSION_DENIED) why += " (the server refused the user name or password)";
    if (rc == SSH_KEY_FAILURE && login.check.refused) why += " (the host key was refused)";
    if (rc == SSH_KEY_FAILURE && !options->expected_host_key.empty()) {
      why += " (the host key is not " + options->expected_host_key +
             ", or no key-exchange method is common)";
    }
    SshClose(h);
    return fail_connect(*options, why);
  }
  announce(kSshFamily, h, *options);

  const Stream stream = ssh_stream(h);
  const bool interactive = isatty(STDIN_FILENO) != 0;
  int32_t code = interactive ? 0 : quiet_remote_terminal(stream);
  PumpResult result;
  if (code == 0) {
    TerminalMode raw(STDIN_FILENO, TerminalMode::kRaw);
    PumpOptions pump_options;
    pump_options.interactive = raw.active();
    pump_options.at_input_end = "\x04";
    result = pump(stream, pump_options);
    code = result.stop_code;
  }
  SshClose(h);
  if (result.output_failed) return kExitFailed;
  return exit_status(code);
}

}  // namespace brisk
