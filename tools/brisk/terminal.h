// terminal.h: the local terminal — raw mode that is always undone, and a
// password prompt without echo.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brisk {

// install_terminal_restore makes SIGTERM, SIGINT, SIGHUP and SIGQUIT, and
// exit(), put back the terminal settings a TerminalMode has changed before
// the process ends. Call it once, first thing in main.
void install_terminal_restore();

// TerminalMode changes the settings of the terminal |fd| for its lifetime
// and restores the settings it found when destroyed (or when the process
// ends through a signal or exit()). One may be active at a time.
class TerminalMode {
 public:
  enum Kind {
    kRaw,     // bytes as typed: no echo, no line editing, no signal keys
    kNoEcho,  // lines as usual, without echo (password entry)
  };
  TerminalMode(int fd, Kind kind);
  ~TerminalMode();
  TerminalMode(const TerminalMode &) = delete;
  TerminalMode &operator=(const TerminalMode &) = delete;

  // active is true when |fd| is a terminal whose settings were changed.
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

// Secret holds a password and wipes it when destroyed.
class Secret {
 public:
  Secret() = default;
  explicit Secret(const char *text) : text_(text) {}
  ~Secret();
  Secret(Secret &&other) noexcept;
  Secret &operator=(Secret &&other) noexcept;
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;

  const char *c_str() const { return text_.c_str(); }
  size_t size() const { return text_.size(); }
  // reserve makes room up front: a text that grows moves, and the storage
  // it leaves behind would not be wiped.
  void reserve(size_t n) { text_.reserve(n); }
  void push_back(char c) { text_.push_back(c); }

 private:
  void wipe();
  std::string text_;
};

// read_tty_line writes |prompt| to the terminal |fd| and reads one line,
// shown as typed or, without |echo|, not shown (a line feed is written
// after it). The echo goes off before the prompt is written: keys typed as
// soon as it shows are then neither echoed nor thrown away by the change.
// It returns nullopt when the input ended first or the line is longer than
// |max|.
std::optional<Secret> read_tty_line(int fd, std::string_view prompt, bool echo, size_t max);

// read_password returns BRISK_PASSWORD when it is set, else asks for the
// password on the controlling terminal with |prompt|, without echo. It
// returns nullopt, after saying why, when neither is there.
std::optional<Secret> read_password(const std::string &prompt);

}  // namespace brisk
