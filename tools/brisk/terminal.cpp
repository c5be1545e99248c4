#include "terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace brisk {
namespace {

// What the signal handler needs, set before |g_active| turns on: a handler
// may run on any thread at any moment, so it reads plain data only.
int g_fd = -1;
struct termios g_saved;
volatile sig_atomic_t g_active = 0;

void restore_saved() {
  if (g_active == 0) return;
  // TCSANOW: a terminal whose reader has stopped must not keep us waiting
  // for output to drain.
  tcsetattr(g_fd, TCSANOW, &g_saved);
  g_active = 0;
}

void on_fatal_signal(int sig) {
  int saved_errno = errno;
  restore_saved();
  // SA_RESETHAND has put the default action back: the signal ends the
  // process as it would have without us, once this handler returns.
  raise(sig);
  errno = saved_errno;
}

// Longest password read from the terminal; the library takes up to 255.
constexpr size_t kMaxTypedPassword = 1024;

}  // namespace

void install_terminal_restore() {
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
  std::atexit(restore_saved);
}

TerminalMode::TerminalMode(int fd, Kind kind) {
  struct termios t;
  if (g_active != 0 || !isatty(fd) || tcgetattr(fd, &t) != 0) return;
  g_fd = fd;
  g_saved = t;
  if (kind == kRaw) {
    cfmakeraw(&t);
  } else {
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  }
  // Active before the change: a signal between the two restores settings
  // that are still the saved ones, which does no harm.
  g_active = 1;
  if (tcsetattr(fd, TCSAFLUSH, &t) != 0) {
    g_active = 0;
    return;
  }
  active_ = true;
}

TerminalMode::~TerminalMode() {
  if (active_) restore_saved();
}

Secret::~Secret() { wipe(); }

Secret::Secret(Secret &&other) noexcept : text_(std::move(other.text_)) { other.wipe(); }

Secret &Secret::operator=(Secret &&other) noexcept {
  wipe();
  text_ = std::move(other.text_);
  other.wipe();
  return *this;
}

void Secret::wipe() {
  // The whole capacity: a moved-from short text keeps its bytes in place.
  explicit_bzero(text_.data(), text_.capacity());
  text_.clear();
}

std::optional<Secret> read_tty_line(int fd, std::string_view prompt, bool echo, size_t max) {
  Secret typed;
  typed.reserve(max);
  bool ended = false, too_long = false;
  {
    std::optional<TerminalMode> no_echo;
    if (!echo) no_echo.emplace(fd, TerminalMode::kNoEcho);
    (void)!write(fd, prompt.data(), prompt.size());
    char c = 0;
    while (true) {
      ssize_t n = read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n' || c == '\r') {
        ended = n > 0;
        break;
      }
      // Beyond |max| the rest of the line is read and dropped: the answer
      // is refused as a whole, not cut.
      if (typed.size() < max) {
        typed.push_back(c);
      } else {
        too_long = true;
      }
    }
    explicit_bzero(&c, sizeof c);
  }
  if (!echo) (void)!write(fd, "\n", 1);
  if (!ended || too_long) return std::nullopt;
  return typed;
}

std::optional<Secret> read_password(const std::string &prompt) {
  if (const char *env = std::getenv("BRISK_PASSWORD"); env != nullptr) return Secret(env);
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "brisk: no password: set BRISK_PASSWORD or run brisk on a terminal\n");
    return std::nullopt;
  }
  std::optional<Secret> typed = read_tty_line(fd, prompt, false, kMaxTypedPassword);
  close(fd);
  if (!typed) std::fprintf(stderr, "brisk: no password was typed\n");
  return typed;
}

}  // namespace brisk
