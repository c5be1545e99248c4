#include "terminal.h"

namespace tarnview {

std::string normalize_line_ends(std::string_view bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\n' && (i == 0 || bytes[i - 1] != '\r')) out += '\r';
    out += c;
    if (c == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n')) out += '\n';
  }
  return out;
}

namespace {

// read_once appends one read's bytes to |text|; false when none came.
bool read_once(ShellSource &source, std::string &text) {
  char buffer[kReadSize];
  const int32_t n = source.read(buffer, kReadSize);
  if (n < 1) return false;
  text += normalize_line_ends({buffer, static_cast<size_t>(n)});
  return true;
}

}  // namespace

bool tick(ShellSource &source, std::string &text, bool &closed_shown) {
  if (source.connected()) return read_once(source, text);
  if (closed_shown) return false;
  // The session's last output (a shell's "logout") is often still queued
  // when it stops; it belongs before the notice. Nothing is added to the
  // queue any more, so this ends.
  while (read_once(source, text)) {
  }
  text += kClosingNotice;
  closed_shown = true;
  return true;
}

}  // namespace tarnview
