// typed_login.h: logging in to a Telnet or plain TCP server by typing, as a
// person at a terminal does: the user name at the login prompt, the
// password at the password prompt, and the verdict from what the server
// shows next. Nothing else is typed until the verdict is in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "stream.h"

namespace brisk {

class Secret;

// LineTail follows the bytes a server sends and keeps the text of the line
// still open (after the last line feed) as a terminal would show it:
// escape sequences, carriage returns and other control bytes are left out.
// It keeps the last kMax bytes of a long line, enough for any prompt.
class LineTail {
 public:
  static constexpr size_t kMax = 256;

  void feed(std::string_view bytes);
  const std::string &text() const { return text_; }
  // saw_text tells whether anything but white space and control bytes came
  // since the last forget().
  bool saw_text() const { return saw_text_; }
  // forget drops what was seen so far: after an answer, only what the
  // server shows next counts.
  void forget();

 private:
  enum class Escape { kNone, kStart, kIntermediate, kCsi, kString, kStringEsc };
  void keep(char c);

  std::string text_;
  Escape escape_ = Escape::kNone;
  bool saw_text_ = false;
};

enum class PromptKind {
  kNone,      // nothing but white space
  kLogin,     // "host login: ", "Username:"
  kPassword,  // "Password: ", "tester's password:"
  kOther,     // anything else: a shell prompt, a line of a banner
};

// classify_prompt says what the open line |tail| (a LineTail's text) asks
// for. A "Last login: ..." line is not a login prompt.
PromptKind classify_prompt(std::string_view tail);

enum class LoginOutcome {
  kDone,          // the server showed something past the log-in
  kRefused,       // the login or password prompt came back
  kNoPrompt,      // no login prompt within the time-out
  kUnfinished,    // prompts answered, no verdict within the time-out
  kClosed,        // the connection ended during the log-in
  kOutputFailed,  // standard output could not be written
};

// type_login waits for the login prompt on |stream|, types |user|, then
// the |password| at the password prompt if one comes, and waits until the
// server shows what follows, up to |timeout_ms| in all. What arrives
// meanwhile is copied to standard output. An answer goes out as one line
// ending in CR LF.
LoginOutcome type_login(const Stream &stream, const std::string &user, const Secret &password,
                        int32_t timeout_ms);

// login_failure_text is the one-line reason for an outcome other than kDone.
const char *login_failure_text(LoginOutcome outcome);

}  // namespace brisk
