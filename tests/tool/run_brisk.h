// run_brisk.h: running the brisk program as a subprocess, on pipes or on
// a pseudo-terminal, for the tool's tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tool_test {

using std::chrono::milliseconds;

// A brisk run ends well within this on a loaded machine; a run that does
// not is killed and fails the test.
inline constexpr milliseconds kRunTimeout{60000};

struct Outcome {
  // The exit status, or 128 + the signal that ended it (as a shell shows
  // it); -1 when it had to be killed at the time-out.
  int status = -1;
  std::string out;
  std::string err;
};

// brisk_path is the brisk binary the build made.
std::string brisk_path();

// run_brisk runs brisk with |args| and |env| (NAME=VALUE laid over the
// test's environment) in a session of its own without a controlling
// terminal, feeds it |input| on standard input and closes it, and returns
// what it printed once it has ended.
Outcome run_brisk(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
              std::string_view input = {});

// Pty runs a shell command line (sh -c) on a new pseudo-terminal, as the
// controlling process of a session of its own, and talks to it through the
// terminal's master side.
class Pty {
 public:
  Pty(const std::string &command, const std::vector<std::string> &env);
  ~Pty();
  Pty(const Pty &) = delete;
  Pty &operator=(const Pty &) = delete;

  bool ok() const { return pid_ > 0; }
  // read_until reads until |text| has appeared in everything read so far
  // (kept in seen()) from offset |from| on, or |timeout| passed or the
  // terminal closed; it returns whether it appeared.
  bool read_until(std::string_view text, milliseconds timeout, size_t from = 0);
  const std::string &seen() const { return seen_; }
  // type writes |keys| as typed on the terminal.
  bool type(std::string_view keys);
  // resize gives the terminal a new size, which signals its foreground
  // processes (SIGWINCH) as a resized window does.
  bool resize(unsigned short rows, unsigned short columns);
  // local_flags returns the terminal's c_lflag now (Linux answers the
  // slave's settings on the master side).
  std::optional<unsigned> local_flags() const;
  // wait_exit waits for the shell to end and returns its exit status.
  std::optional<int> wait_exit(milliseconds timeout);

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string seen_;
};

// line_after returns the rest of the line of |text| that follows the first
// |marker| (without CR and LF), or nullopt.
std::optional<std::string> line_after(const std::string &text, std::string_view marker);

}  // namespace tool_test
