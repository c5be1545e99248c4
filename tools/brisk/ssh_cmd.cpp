// brisk ssh: a remote command or shell, joined to standard input, output
// and error, ending with its exit status.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brisklink.h"
#include "commands.h"
#include "login.h"
#include "prompt.h"
#include "stream.h"
#include "terminal.h"

namespace brisk {
namespace {

constexpr char kHelp[] =
    "Usage: brisk ssh [OPTIONS] [USER@]HOST [COMMAND [ARG...]]\n"
    "Runs COMMAND on HOST, or opens a shell there.\n"
    "Nothing after HOST is read as an option of brisk: the words of COMMAND\n"
    "are joined with single spaces, as ssh joins them, and the remote user's\n"
    "shell reads the line (quote what it should not split or expand).\n"
    "A command runs without a terminal (-t asks for one): standard input goes\n"
    "to it until it ends, its output comes out byte for byte on standard\n"
    "output and its errors on standard error. Without a command, piped input\n"
    "goes to a shell without a terminal as it is; on a terminal, the shell\n"
    "gets one of the local TERM and size (followed when it changes), and\n"
    "LANG and LC_* are passed on where the server accepts them. Ctrl-] ends\n"
    "a session on a terminal at once.\n"
    "The exit status is the remote command's or shell's, or 255 when brisk\n"
    "could not connect or log in, the connection was lost, the command was\n"
    "killed by a signal or Ctrl-] ended the session; each of those with a\n"
    "line on standard error saying why (what the server offered, when\n"
    "nothing matched brisk's methods).\n"
    "Options:\n"
    "  -t, --tty                run COMMAND on a terminal\n";

// The key that ends a session on a terminal (Ctrl-], as in telnet).
constexpr char kEscapeKey = 0x1d;
constexpr size_t kChunk = 65536;
// How long the loop sleeps in one wait when nothing moves: the library
// gives no descriptor to poll beside standard input, so the loop takes
// turns between the two.
constexpr int kIdleSliceMs = 10;

volatile sig_atomic_t g_resized = 0;
void on_winch(int) { g_resized = 1; }

// terminal_size is the size of the terminal on standard input, or 80x24.
std::pair<int32_t, int32_t> terminal_size() {
  winsize ws{};
  if (ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    return {ws.ws_col, ws.ws_row};
  }
  return {80, 24};
}

std::string local_term() {
  const char *t = std::getenv("TERM");
  if (t == nullptr || *t == '\0' || std::strlen(t) > 255) return "dumb";
  return t;
}

// SessionEnd is how the pump saw the session end.
struct SessionEnd {
  int32_t stop_code = 0;     // the code SshRead stopped with, or 0
  bool escaped = false;      // Ctrl-] on the terminal
  bool output_failed = false;
  bool mid_line = false;     // the last byte written out was not a line feed
};

// drain copies what |read| has queued to |fd|. It returns false once the
// stream has stopped (its stop code in |stop|), after writing all before it.
bool drain(SshSession *h, int32_t (*read)(SshSession *, void *, int32_t), int fd, char *buf, int32_t &stop,
           bool &moved, SessionEnd &end) {
  while (true) {
    int32_t n = read(h, buf, static_cast<int32_t>(kChunk));
    if (n == 0) return true;
    if (n < 0) {
      stop = -n;
      return false;
    }
    moved = true;
    end.mid_line = buf[n - 1] != '\n';
    if (!end.output_failed && !write_out(fd, buf, static_cast<size_t>(n))) end.output_failed = true;
  }
}

// pump_session joins standard input, output and error to the session in
// one loop, so that neither direction waits for the other: input is read
// only while the library's queue takes it (a full queue holds the piece
// back, which holds the sender back), and output is read whenever it comes.
SessionEnd pump_session(SshSession *h, bool on_terminal) {
  SessionEnd end;
  std::vector<char> out(kChunk), in(kChunk);
  size_t pending = 0;  // bytes of |in| not yet queued
  bool input_open = true;
  bool out_open = true, err_open = true;
  int32_t out_stop = 0, err_stop = 0;
  while (out_open || err_open) {
    if (g_resized) {
      g_resized = 0;
      auto [columns, rows] = terminal_size();
      SshResize(h, columns, rows);
    }
    bool moved = false;
    if (out_open) out_open = drain(h, SshRead, STDOUT_FILENO, out.data(), out_stop, moved, end);
    if (err_open) err_open = drain(h, SshReadStderr, STDERR_FILENO, out.data(), err_stop, moved, end);
    if (end.output_failed) break;
    if (!out_open) break;  // the stderr bytes before the stop came first
    if (pending > 0) {
      int32_t n = SshWrite(h, in.data(), static_cast<int32_t>(pending));
      if (n == static_cast<int32_t>(pending)) {
        pending = 0;
        moved = true;
      } else if (n != -SSH_WRONG_PARAMETER) {
        // The session stopped or refuses input: its output still ends it.
        pending = 0;
        input_open = false;
      }
    }
    if (input_open && pending == 0) {
      pollfd pfd{STDIN_FILENO, POLLIN, 0};
      int ready = poll(&pfd, 1, moved ? 0 : kIdleSliceMs);
      if (ready > 0) {
        ssize_t n = ::read(STDIN_FILENO, in.data(), in.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n > 0 && on_terminal) {
          if (const void *esc = std::memchr(in.data(), kEscapeKey, static_cast<size_t>(n)); esc != nullptr) {
            auto before = static_cast<int32_t>(static_cast<const char *>(esc) - in.data());
            if (before > 0) SshWrite(h, in.data(), before);
            end.escaped = true;
            break;
          }
        }
        if (n > 0) {
          pending = static_cast<size_t>(n);
          continue;
        }
        // The end of input: the command sees its end of file; a terminal
        // that hung up ends the session.
        if (on_terminal) {
          end.escaped = true;
          break;
        }
        input_open = false;
        SshSendEof(h);
      }
      continue;
    }
    if (!moved) SshWait(h, kIdleSliceMs, 0);
  }
  end.stop_code = out_stop != 0 ? out_stop : err_stop;
  return end;
}

// session_end_text is the line for a session that stopped with |code|
// before the remote command reported its end.
std::string session_end_text(int32_t code, const std::string &host) {
  switch (code) {
    case SSH_CLOSED_BY_REMOTE:
      return "Connection to " + host + " closed by remote host.";
    case SSH_CONNECTION_LOST:
      // The server went without a word, or stopped answering (keep-alive).
      return "Connection to " + host + " lost.";
    case SSH_CHANNEL_FAILURE:
      return "Connection to " + host + " closed: the server refused the session (its terminal, shell or command).";
    case SSH_ABNORMAL_DISCONNECT:
      return "Connection to " + host + " closed: the server disconnected.";
    case SSH_PACKET_INTEGRITY:
    case SSH_PADDING_ERROR:
      return "Connection to " + host + " broken: the server sent a corrupted or malformed message.";
    case SSH_KEY_FAILURE:
      return "Connection to " + host + " closed: the server's host key or key exchange failed in a re-key.";
    case SSH_USER_BREAK:
      return "Connection to " + host + " closed.";
    default: {
      char text[128] = "";
      SshErrorText(nullptr, code, text, sizeof text);
      return "Connection to " + host + " lost: " + shown(text);
    }
  }
}

// say prints brisk's last line, on a line of its own: a remote prompt left
// the cursor after it when the connection went.
void say(const SessionEnd &end, const std::string &line) {
  std::fprintf(stderr, "%s%s\n", end.mid_line && isatty(STDERR_FILENO) ? "\n" : "", line.c_str());
}

// exit_status turns how the session ended into brisk's exit status, as
// ssh gives it, saying on stderr why when it is brisk's 255.
int exit_status(SshSession *h, const SessionEnd &end, const std::string &host) {
  if (end.output_failed) return kExitFailed;
  if (end.escaped) {
    say(end, "Connection to " + shown(host) + " closed.");
    return kExitNoSession;
  }
  char signal_name[80] = "";
  int32_t status = SshExitStatus(h, signal_name, sizeof signal_name);
  if (status >= 0) return status > 255 ? status & 0xff : status;
  if (status == -SSH_EXIT_SIGNAL) {
    char message[1100] = "";
    int32_t core = SshExitSignal(h, message, sizeof message);
    std::string line = "remote command killed by signal " + shown(signal_name);
    if (message[0] != '\0') line += ": " + shown(message);
    if (core == 1) line += " (core dumped)";
    say(end, line);
    return kExitNoSession;
  }
  // A read after the worker ended says only "lost"; the count still
  // names the code the session stopped with.
  int32_t code = end.stop_code;
  if (int32_t left = SshReadCount(h, nullptr); code == SSH_CONNECTION_LOST && left < 0) code = -left;
  say(end, session_end_text(code, shown(host)));
  return kExitNoSession;
}

// pass_locale asks the server to set the locale variables of this
// environment, as ssh's usual configuration sends them.
void pass_locale(SshSession *h) {
  for (char **e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    if (!entry.starts_with("LANG=") && !entry.starts_with("LC_")) continue;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    std::string value(entry.substr(eq + 1));
    SshSetEnv(h, name.c_str(), value.c_str());
  }
}

}  // namespace

int run_ssh(int argc, char **argv, int first) {
  std::vector<OptionDef> defs = kSecureOptions;
  defs.push_back({"-t", "--tty", false});
  auto args = parse_args("ssh", argc, argv, first, defs, 1);
  if (!args) return kExitUsage;
  if (args->has("--help")) {
    std::printf("%s%s", kHelp, kSecureOptionsHelp);
    return 0;
  }
  if (args->positional.empty()) return usage_error("ssh", "expected one [USER@]HOST");
  auto options = secure_options("ssh", *args, args->positional[0]);
  if (!options) return kExitUsage;
  std::string command;
  for (size_t i = 1; i < args->positional.size(); ++i) {
    if (i > 1) command += ' ';
    command += args->positional[i];
  }
  const bool has_command = args->positional.size() > 1;
  const bool stdin_terminal = isatty(STDIN_FILENO) != 0;
  const bool want_terminal = has_command ? args->has("-t") : stdin_terminal || args->has("-t");

  SshSession *h = SshCreate();
  if (h == nullptr) return fail_connect(*options, "out of memory");
  auto [columns, rows] = terminal_size();
  const std::string term = local_term();
  bool set = (!has_command || SshSetCommand(h, command.c_str()) == SSH_OK) &&
             SshSetTerminal(h, want_terminal ? term.c_str() : nullptr, columns, rows) == SSH_OK &&
             SshSetStderr(h, 2) == SSH_OK;
  if (!set) {
    SshClose(h);
    return fail_connect(*options, "the command is too long");
  }
  if (want_terminal) pass_locale(h);
  Login login;
  if (int status = prepare(kSshFamily, h, "ssh", *options, login); status != 0) {
    SshClose(h);
    return status;
  }
  if (int status = log_in(kSshFamily, h, *options, login); status != 0) {
    SshClose(h);
    return status;
  }

  struct sigaction winch {};
  winch.sa_handler = on_winch;
  sigemptyset(&winch.sa_mask);
  struct sigaction old_winch {};
  sigaction(SIGWINCH, &winch, &old_winch);
  // The window may have changed while brisk logged in.
  g_resized = 1;
  SessionEnd end;
  {
    // Raw only when the keys go to a remote terminal; restored on every
    // way out of this block, and by the signal handlers on the others.
    std::optional<TerminalMode> raw;
    if (want_terminal && stdin_terminal) raw.emplace(STDIN_FILENO, TerminalMode::kRaw);
    end = pump_session(h, raw.has_value() && raw->active());
  }
  sigaction(SIGWINCH, &old_winch, nullptr);
  int status = exit_status(h, end, options->target.host);
  SshClose(h);
  return status;
}

}  // namespace brisk
