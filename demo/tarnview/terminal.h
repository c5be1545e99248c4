// terminal.h: what Tarnview does with a shell session's bytes, apart from
// any window: the line ends its edit control needs, and the timer's rule for
// moving received text into the terminal and closing it with one notice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnview {

inline constexpr int kTimerPeriodMs = 30;
// One read per tick takes at most this much.
inline constexpr int32_t kReadSize = 1023;
inline constexpr std::string_view kClosingNotice = "\r\n\r\nConnection closed....";

// normalize_line_ends returns |bytes| with every line end as CR LF: a
// carriage return without a line feed after it gets one, a line feed without
// a carriage return before it gets one, CR LF stays. Each call looks at its
// own bytes only. The result is at most twice as long as |bytes|.
std::string normalize_line_ends(std::string_view bytes);

// ShellSource is the session as a tick sees it (SshIsConnected, SshRead).
class ShellSource {
 public:
  virtual ~ShellSource() = default;
  virtual bool connected() = 0;
  // read copies up to |size| bytes into |buffer| and returns their number;
  // 0 when nothing is queued, negative once the session has stopped and
  // everything was read.
  virtual int32_t read(char *buffer, int32_t size) = 0;
};

// tick is one timer tick: while the session runs, one read of up to
// kReadSize bytes goes into |text|, line ends normalised. Once it has ended,
// whatever is still queued goes into |text| and then the closing notice,
// once: |closed_shown| is set and later ticks change nothing. It returns
// true when |text| changed.
bool tick(ShellSource &source, std::string &text, bool &closed_shown);

}  // namespace tarnview
