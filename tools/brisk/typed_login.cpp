#include "typed_login.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "terminal.h"

namespace brisk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A prompt waits for its answer: an open line counts as one only once the
// server has sent nothing more for this long. A line that merely arrived
// in two pieces ("Last login:" and the date) is not taken for a prompt.
constexpr milliseconds kPromptQuiet{300};
// After the password, output in whole lines and then this long a silence
// is taken as the session's start too (a shell that shows no prompt). A
// refused log-in shows the login prompt at once after its message.
constexpr milliseconds kSettle{2000};
constexpr int32_t kWaitSliceMs = 50;
constexpr size_t kChunk = 4096;

bool is_space(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

// send_line queues |text| and CR LF as one block, so that a server reading
// the line gets it whole. The copy is a Secret: it may be the password.
bool send_line(const Stream &stream, std::string_view text) {
  Secret line;
  line.reserve(text.size() + 2);
  for (char c : text) line.push_back(c);
  line.push_back('\r');
  line.push_back('\n');
  return send_all(stream, line.c_str(), line.size());
}

}  // namespace

void LineTail::keep(char c) {
  if (text_.size() >= kMax) text_.erase(0, text_.size() - kMax + 1);
  text_.push_back(c);
  if (!is_space(c)) saw_text_ = true;
}

void LineTail::feed(std::string_view bytes) {
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    switch (escape_) {
      case Escape::kStart:
        // ESC [ starts a control sequence, ESC ] P X ^ _ a string ended
        // by BEL or ESC \, ESC ( and the like one more byte; any other
        // byte ends a two-byte escape.
        if (c == '[') {
          escape_ = Escape::kCsi;
        } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
          escape_ = Escape::kString;
        } else if (c >= 0x20 && c <= 0x2f) {
          escape_ = Escape::kIntermediate;
        } else {
          escape_ = Escape::kNone;
        }
        continue;
      case Escape::kIntermediate:
        if (c < 0x20 || c > 0x2f) escape_ = Escape::kNone;
        continue;
      case Escape::kCsi:
        if (c >= 0x40 && c <= 0x7e) escape_ = Escape::kNone;
        continue;
      case Escape::kString:
        if (c == 0x07) escape_ = Escape::kNone;
        if (c == 0x1b) escape_ = Escape::kStringEsc;
        continue;
      case Escape::kStringEsc:
        escape_ = c == '\\' ? Escape::kNone : Escape::kString;
        continue;
      case Escape::kNone:
        break;
    }
    if (c == 0x1b) {
      escape_ = Escape::kStart;
    } else if (c == '\n') {
      text_.clear();
    } else if (c == '\t' || c >= 0x20) {
      if (c != 0x7f) keep(static_cast<char>(c));
    }
  }
}

void LineTail::forget() {
  text_.clear();
  saw_text_ = false;
}

PromptKind classify_prompt(std::string_view tail) {
  std::string_view line = trimmed(tail);
  if (line.empty()) return PromptKind::kNone;
  if (line.back() != ':') return PromptKind::kOther;
  std::string asks = lowered(trimmed(line.substr(0, line.size() - 1)));
  std::string_view a = asks;
  if (a.find("password") != a.npos || a.find("passphrase") != a.npos || a.find("passcode") != a.npos ||
      a.ends_with("pass")) {
    return PromptKind::kPassword;
  }
  // "Last login: Tue Jan  5 ..." reports the previous session; it ends in
  // "login:" only when cut short.
  if (a.starts_with("last login")) return PromptKind::kOther;
  if (a.ends_with("login") || a.ends_with("user") || a.ends_with("username") || a.ends_with("user name")) {
    return PromptKind::kLogin;
  }
  return PromptKind::kOther;
}

LoginOutcome type_login(const Stream &stream, const std::string &user, const Secret &password,
                        int32_t timeout_ms) {
  enum class Step { kAwaitLogin, kUserTyped, kPasswordTyped };
  Step step = Step::kAwaitLogin;
  LineTail tail;
  const auto deadline = Clock::now() + milliseconds{timeout_ms};
  auto last_data = Clock::now();
  char buf[kChunk];

  while (Clock::now() < deadline) {
    int32_t n = stream.read(stream.handle, buf, sizeof buf);
    if (n > 0) {
      if (!write_out(STDOUT_FILENO, buf, static_cast<size_t>(n))) return LoginOutcome::kOutputFailed;
      tail.feed(std::string_view(buf, static_cast<size_t>(n)));
      last_data = Clock::now();
      continue;
    }
    if (n < 0) return LoginOutcome::kClosed;
    const auto quiet = Clock::now() - last_data;
    PromptKind kind = quiet >= kPromptQuiet ? classify_prompt(tail.text()) : PromptKind::kNone;
    switch (step) {
      case Step::kAwaitLogin:
        // A banner before the prompt is only shown.
        if (kind == PromptKind::kLogin) {
          if (!send_line(stream, user)) return LoginOutcome::kClosed;
          tail.forget();
          step = Step::kUserTyped;
        }
        break;
      case Step::kUserTyped:
        // The echo of the name just typed answers nothing.
        if (trimmed(tail.text()) == user) kind = PromptKind::kNone;
        if (kind == PromptKind::kPassword) {
          if (!send_line(stream, password.c_str())) return LoginOutcome::kClosed;
          tail.forget();
          step = Step::kPasswordTyped;
        } else if (kind == PromptKind::kLogin) {
          return LoginOutcome::kRefused;
        } else if (kind == PromptKind::kOther) {
          return LoginOutcome::kDone;  // in without a password
        }
        break;
      case Step::kPasswordTyped:
        if (kind == PromptKind::kLogin || kind == PromptKind::kPassword) return LoginOutcome::kRefused;
        if (kind == PromptKind::kOther) return LoginOutcome::kDone;
        if (tail.saw_text() && quiet >= kSettle) return LoginOutcome::kDone;
        break;
    }
    stream.wait(stream.handle, kWaitSliceMs);
  }
  return step == Step::kAwaitLogin ? LoginOutcome::kNoPrompt : LoginOutcome::kUnfinished;
}

const char *login_failure_text(LoginOutcome outcome) {
  switch (outcome) {
    case LoginOutcome::kRefused:
      return "log-in refused: the server asked for it again";
    case LoginOutcome::kNoPrompt:
      return "no login prompt came";
    case LoginOutcome::kUnfinished:
      return "the log-in did not finish: no prompt came after the answers";
    case LoginOutcome::kClosed:
      return "the connection ended during the log-in";
    case LoginOutcome::kOutputFailed:
      return "standard output could not be written";
    case LoginOutcome::kDone:
      break;
  }
  return "logged in";
}

}  // namespace brisk
