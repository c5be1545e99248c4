/*
 * Turns text into a form a terminal prints literally, and puts questions to the person at
 * /dev/tty. Both askers open a Tty for one call, and its destructor closes the descriptor on each
 * way out. Answers come back from read_tty_line as Secret values: ask_yes only compares one, while
 * prompt_login copies each into the caller's buffers. prompt_login passes the texts it is given
 * through shown first; ask_yes writes its question as given, so a caller must escape any server
 * text in it.
 */
#include "prompt.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "terminal.h"

namespace brisk {
namespace {

// Longest yes/no answer read.
constexpr size_t kMaxAnswer = 64;

// utf8_length is the length of the well-formed UTF-8 sequence at the start
// of |s| (overlong forms, surrogates and values past U+10FFFF are not),
// or 0.
size_t utf8_length(std::string_view s, uint32_t &code) {
  // Where char is signed, a byte such as 0xC3 would be negative without this cast and fail the
  // range tests below. The first read needs |s| to be non-empty.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b = byte(0);
  size_t n = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    code = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    code = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    code = b & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C2 9B starts as 0x02 and becomes (0x02 << 6) | 0x1B =
    // 0x9B.
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Two-byte forms need no check here, because a lead of C2 or more already gives at least 0x80.
  // E0 80 80 decodes to 0 and is refused as overlong.
  if ((n == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) || (n == 4 && (code < 0x10000 || code > 0x10FFFF))) {
    return 0;
  }
  return n;
}

// Tty is the controlling terminal, opened for one question.
class Tty {
 public:
  Tty() : fd_(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
  ~Tty() {
    if (fd_ >= 0) close(fd_);
  }
  Tty(const Tty &) = delete;
  Tty &operator=(const Tty &) = delete;
  bool ok() const { return fd_ >= 0; }
  void say(const std::string &text) const { (void)!write(fd_, text.data(), text.size()); }
  std::optional<Secret> ask(const std::string &prompt, bool echo, size_t max) const {
    return read_tty_line(fd_, prompt, echo, max);
  }

 private:
  int fd_;
};

}  // namespace

std::string shown(std::string_view text, bool lines) {
  std::string out;
  char esc[8];
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (lines && (c == '\n' || c == '\t')) {
      out += static_cast<char>(c);
      ++i;
    } else if (lines && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      // Only CR LF is folded to a line feed; a lone CR falls through to the last branch and comes
      // out as \x0d.
      out += '\n';
      i += 2;
    } else if (c == '\\') {
      // Doubling keeps escapes unambiguous: a backslash in the text can't pass for the start of
      // one written here.
      out += "\\\\";
      ++i;
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else if (uint32_t code = 0; c >= 0x80 && utf8_length(text.substr(i), code) > 0) {
      size_t n = utf8_length(text.substr(i), code);
      // Valid sequences start at U+0080, so this picks out exactly the C1 controls, U+0080 to
      // U+009F.
      if (code < 0xA0) {
        std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(code));
        out += esc;
      } else {
        out.append(text.substr(i, n));
      }
      i += n;
    } else {
      // Takes one byte only, so decoding resumes at the very next one: E2 41 gives \xe2 and then
      // A.
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
      ++i;
    }
  }
  return out;
}

std::optional<bool> ask_yes(const std::string &question) {
  Tty tty;
  if (!tty.ok()) return std::nullopt;
  std::optional<Secret> answer = tty.ask(question, true, kMaxAnswer);
  // A failed or overlong read counts as false, which leaves nullopt to mean that there is no
  // terminal.
  return answer && std::string_view(answer->c_str()) == "yes";
}

int32_t BRISKLINK_CALL prompt_login(void *, int32_t kind, const char *name, const char *instruction, int32_t count,
                                    const char *const *prompts, const int32_t *echo, char *const *answers,
                                    int32_t answer_size) {
  if (count < 1 || prompts == nullptr || echo == nullptr || answers == nullptr || answer_size < 1) {
    return BRISKLINK_PROMPT_CANCEL;
  }
  Tty tty;
  if (!tty.ok()) {
    const char *what = kind == BRISKLINK_PROMPT_PASSWORD     ? "the password (set BRISK_PASSWORD)"
                       : kind == BRISKLINK_PROMPT_PASSPHRASE ? "a key's passphrase (set BRISK_PASSPHRASE)"
                                                             : "the server's questions";
    std::fprintf(stderr, "brisk: no terminal to ask for %s\n", what);
    return BRISKLINK_PROMPT_CANCEL;
  }
  // The library composes the password and passphrase prompts itself; a
  // keyboard-interactive round brings the server's name and instruction.
  if (kind == BRISKLINK_PROMPT_KEYBOARD) {
    if (name != nullptr && *name != '\0') tty.say(shown(name) + "\n");
    if (instruction != nullptr && *instruction != '\0') {
      std::string text = shown(instruction, true);
      tty.say(text.ends_with('\n') ? text : text + "\n");
    }
  }
  for (int32_t i = 0; i < count; ++i) {
    // One byte of |answer_size| is held back for the terminating NUL that the memcpy below copies
    // too.
    std::optional<Secret> answer =
        tty.ask(shown(prompts[i] != nullptr ? prompts[i] : ""), echo[i] != 0, static_cast<size_t>(answer_size) - 1);
    if (!answer) {
      std::fprintf(stderr, "brisk: no answer (the input ended, or the answer is longer than %d bytes)\n",
                   static_cast<int>(answer_size - 1));
      // Answers before |i| are already in the caller's buffers, so they are wiped before
      // cancelling; answers[i] hasn't been written yet.
      for (int32_t j = 0; j < i; ++j) explicit_bzero(answers[j], static_cast<size_t>(answer_size));
      return BRISKLINK_PROMPT_CANCEL;
    }
    std::memcpy(answers[i], answer->c_str(), answer->size() + 1);
  }
  return BRISKLINK_PROMPT_ANSWERED;
}

}  // namespace brisk
