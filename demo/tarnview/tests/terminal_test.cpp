// Tests of Tarnview's terminal rules: the line ends the edit control gets,
// and how a tick moves text and shows the closing notice once.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>

#include "terminal.h"

namespace {

using tarnview::kClosingNotice;
using tarnview::kReadSize;
using tarnview::normalize_line_ends;

TEST(LineEnds, EveryLineEndBecomesCrLf) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {std::string("a\rb\nc"), "a\r\nb\r\nc"},
      {"a\r\nb", "a\r\nb"},
      {"\n\r", "\r\n\r\n"},
      {"\r\r\n\n", "\r\n\r\n\r\n"},
      {"\r", "\r\n"},
      {"\n", "\r\n"},
      {"plain", "plain"},
      {"", ""},
      {std::string("a\0\nb", 4), std::string("a\0\r\nb", 5)},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(normalize_line_ends(r.in), r.out) << testing::PrintToString(r.in);
  }
}

// A whole read of nothing but line ends doubles in length.
TEST(LineEnds, AReadOfOnlyLineEndsDoubles) {
  for (char c : {'\r', '\n'}) {
    const std::string read(kReadSize, c);
    std::string want;
    for (int i = 0; i < kReadSize; ++i) want += "\r\n";
    EXPECT_EQ(normalize_line_ends(read), want);
  }
}

// FakeShell hands out scripted reads; read() answers -14 once it runs dry
// after the session has ended, 0 while it runs.
struct FakeShell : tarnview::ShellSource {
  bool running = true;
  std::deque<std::string> queued;
  int reads = 0;

  bool connected() override { return running; }
  int32_t read(char *buffer, int32_t size) override {
    ++reads;
    if (queued.empty()) return running ? 0 : -14;
    std::string &front = queued.front();
    const size_t n = std::min(front.size(), static_cast<size_t>(size));
    std::memcpy(buffer, front.data(), n);
    front.erase(0, n);
    if (front.empty()) queued.pop_front();
    return static_cast<int32_t>(n);
  }
};

TEST(Tick, OneReadOfAtMostTheReadSizePerTickWhileRunning) {
  FakeShell shell;
  shell.queued = {std::string(kReadSize + 5, 'x'), "\ny"};
  std::string text;
  bool closed = false;
  EXPECT_TRUE(tarnview::tick(shell, text, closed));
  EXPECT_EQ(text, std::string(kReadSize, 'x'));
  EXPECT_TRUE(tarnview::tick(shell, text, closed));
  EXPECT_EQ(text.size(), static_cast<size_t>(kReadSize + 5));
  EXPECT_TRUE(tarnview::tick(shell, text, closed));
  EXPECT_EQ(text.substr(kReadSize + 5), "\r\ny");
  EXPECT_FALSE(tarnview::tick(shell, text, closed)) << "nothing queued";
  EXPECT_FALSE(closed);
}

// When the session has ended, what is still queued comes first, then the
// notice, once, however many ticks follow.
TEST(Tick, TheClosingNoticeFollowsTheLastOutputOnce) {
  FakeShell shell;
  shell.queued = {"$ exit\r\n", std::string(2 * kReadSize, 'z'), "logout\n"};
  shell.running = false;
  std::string text;
  bool closed = false;
  EXPECT_TRUE(tarnview::tick(shell, text, closed));
  EXPECT_TRUE(closed);
  EXPECT_EQ(text, "$ exit\r\n" + std::string(2 * kReadSize, 'z') + "logout\r\n" + std::string(kClosingNotice));
  const std::string shown = text;
  const int reads = shell.reads;
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(tarnview::tick(shell, text, closed));
  EXPECT_EQ(text, shown);
  EXPECT_EQ(shell.reads, reads) << "a closed terminal reads no more";
}

// A connection that never stood shows the notice at the first tick.
TEST(Tick, AFailedConnectionShowsOnlyTheNotice) {
  FakeShell shell;
  shell.running = false;
  std::string text;
  bool closed = false;
  EXPECT_TRUE(tarnview::tick(shell, text, closed));
  EXPECT_EQ(text, kClosingNotice);
  EXPECT_FALSE(tarnview::tick(shell, text, closed));
  EXPECT_EQ(text, kClosingNotice);
}

}  // namespace
