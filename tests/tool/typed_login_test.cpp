// Unit tests of how brisk reads a Telnet server's screen during the typed
// log-in: the open line without the escapes shells and servers write, and
// which prompts ask for the user, the password or nothing of the log-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "typed_login.h"

namespace {

using brisk::classify_prompt;
using brisk::LineTail;
using brisk::PromptKind;

TEST(TypedLoginPrompt, TellsLoginAndPasswordPromptsFromTheRest) {
  struct Row {
    const char *tail;
    PromptKind kind;
  };
  const Row rows[] = {
      {"box login: ", PromptKind::kLogin},
      {"login:", PromptKind::kLogin},
      {"Login : ", PromptKind::kLogin},
      {"Username: ", PromptKind::kLogin},
      {"User name:", PromptKind::kLogin},
      {"Password: ", PromptKind::kPassword},
      {"tester@box's password: ", PromptKind::kPassword},
      {"Enter passphrase for key:", PromptKind::kPassword},
      {"PASSCODE:", PromptKind::kPassword},
      // The previous session's line, whole or cut short.
      {"Last login: Tue Jan  5 00:00:00 2027 from 127.0.0.1", PromptKind::kOther},
      {"Last login:", PromptKind::kOther},
      {"last login: ", PromptKind::kOther},
      {"test-sh$ ", PromptKind::kOther},
      {"root@box:~# ", PromptKind::kOther},
      {"Terminal type?", PromptKind::kOther},
      {"login incorrect", PromptKind::kOther},
      {"Note:", PromptKind::kOther},
      {"", PromptKind::kNone},
      {" \t ", PromptKind::kNone},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(classify_prompt(r.tail), r.kind) << '"' << r.tail << '"';
  }
}

TEST(TypedLoginTail, KeepsTheOpenLineAsShown) {
  struct Row {
    const char *name;
    std::vector<std::string> pieces;  // fed one after another
    std::string text;
  };
  const Row rows[] = {
      {"lines before it", {"Welcome\r\nTERM is xterm\r\n", "box login: "}, "box login: "},
      {"a line feed ends it", {"box login: tester\r\n"}, ""},
      // bash's bracketed paste and readline's erase, split anywhere.
      {"control sequences", {"\x1b[?20", "04htest-sh$ \x1b[K"}, "test-sh$ "},
      {"a title string", {"\x1b]0;tester@box: ~\x07", "$ ", "\x1b]2;x\x1b\\"}, "$ "},
      {"two-byte escapes", {"\x1b=\x1b(Bok"}, "ok"},
      // inetutils telnetd sends CR NUL for a bare CR.
      {"CR NUL and other controls", {"Pass\r", std::string("\0word\x08:\x7f ", 9)}, "Password: "},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    LineTail tail;
    for (const std::string &p : r.pieces) tail.feed(p);
    EXPECT_EQ(tail.text(), r.text);
  }
}

TEST(TypedLoginTail, IsBoundedAndForgetsWhatCameBeforeAnAnswer) {
  LineTail tail;
  tail.feed(std::string(3 * LineTail::kMax, 'x') + "login: ");
  EXPECT_EQ(tail.text().size(), LineTail::kMax);
  EXPECT_TRUE(tail.text().ends_with("xlogin: "));
  EXPECT_TRUE(tail.saw_text());

  tail.forget();
  EXPECT_EQ(tail.text(), "");
  EXPECT_FALSE(tail.saw_text());
  tail.feed("\r\n  \r\n\x1b[0m");
  EXPECT_FALSE(tail.saw_text()) << "white space and escapes are not output";
  tail.feed("Login incorrect\r\n");
  EXPECT_TRUE(tail.saw_text());
  EXPECT_EQ(tail.text(), "");
}

}  // namespace
