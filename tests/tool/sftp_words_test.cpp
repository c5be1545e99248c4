// The words of brisk sftp's command lines: quoting and escapes as sftp's,
// and which characters stay pattern characters.
#include "sftp_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(SftpWords, QuotesAndEscapesKeepPatternCharactersLiteral) {
  struct Row {
    const char *line;
    std::vector<std::string> texts;
    std::vector<std::string> patterns;  // for the words that are patterns
  };
  const Row rows[] = {
      {"  get  a\tb ", {"get", "a", "b"}, {}},
      {"rm \"a dir\" 'b c' d\\ e", {"rm", "a dir", "b c", "d e"}, {}},
      {"rm *.txt '*.log' \\*.bin x\"*\"y", {"rm", "*.txt", "*.log", "*.bin", "x*y"}, {"*.txt"}},
      {"ls d?/[ab]*", {"ls", "d?/[ab]*"}, {"d?/[ab]*"}},
      {"ls 'it''s' \"say \\\"hi\\\"\" '\\'", {"ls", "its", "say \"hi\"", "\\"}, {}},
      {"ls a\\\\* '['*", {"ls", "a\\*", "[*"}, {"a\\\\*", "\\[*"}},
      {"", {}, {}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.line);
    std::string error;
    auto words = brisk::split_words(r.line, error);
    ASSERT_TRUE(words.has_value()) << error;
    std::vector<std::string> texts, patterns;
    for (const auto &w : *words) {
      texts.push_back(w.text);
      if (w.glob) patterns.push_back(w.pattern);
    }
    EXPECT_EQ(texts, r.texts);
    EXPECT_EQ(patterns, r.patterns);
  }
  // A leading "~" is the home folder only unquoted, alone or before "/".
  std::string error;
  auto words = brisk::split_words("lcd ~ ~/x '~' \\~ ~user a~", error);
  ASSERT_TRUE(words.has_value()) << error;
  std::vector<bool> home;
  for (const auto &w : *words) home.push_back(w.home);
  EXPECT_EQ(home, (std::vector<bool>{false, true, true, false, false, false, false}));
  for (const char *bad : {"ls \"open", "ls 'open", "ls end\\"}) {
    std::string error;
    EXPECT_FALSE(brisk::split_words(bad, error).has_value()) << bad;
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
