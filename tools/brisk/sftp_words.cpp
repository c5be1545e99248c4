// Command lines of brisk's sftp session split into words.
#include "sftp_words.h"

#include <cstdlib>

namespace brisk {
namespace {

bool is_glob_char(char c) { return c == '*' || c == '?' || c == '['; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Word Word::from_argument(std::string_view argument) {
  Word w;
  w.text = argument;
  w.pattern = argument;
  w.glob = has_glob(argument);
  return w;
}

std::optional<std::vector<Word>> split_words(std::string_view line, std::string &error) {
  std::vector<Word> words;
  size_t i = 0;
  while (true) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size()) return words;
    Word w;
    char quote = 0;
    const bool home_start = line[i] == '~';
    for (; i < line.size() && (quote != 0 || !is_blank(line[i])); ++i) {
      char c = line[i];
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
        continue;
      }
      if (quote != 0 && c == quote) {
        quote = 0;
        continue;
      }
      // As in sh: a backslash escapes anything outside quotes, and inside
      // double quotes only what would otherwise end or change the quote.
      bool escapes = c == '\\' && quote != '\'' &&
                     (quote == 0 || (i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')));
      bool literal = quote != 0;
      if (escapes) {
        if (++i == line.size()) {
          error = "a backslash at the end of the line";
          return std::nullopt;
        }
        c = line[i];
        literal = true;
      }
      w.text += c;
      if (literal && (is_glob_char(c) || c == '\\')) {
        w.pattern += '\\';
      } else if (!literal && is_glob_char(c)) {
        w.glob = true;
      }
      w.pattern += c;
    }
    if (quote != 0) {
      error = std::string("the quote ") + quote + " is not closed";
      return std::nullopt;
    }
    w.home = home_start && (w.text == "~" || w.text.starts_with("~/"));
    words.push_back(std::move(w));
  }
}

Word local_word(const Word &word) {
  const char *home = std::getenv("HOME");
  if (!word.home || home == nullptr || *home == '\0') return word;
  Word w = word;
  w.text = home + word.text.substr(1);
  w.pattern = escaped(home) + word.pattern.substr(1);
  w.home = false;
  return w;
}

bool has_glob(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;
    } else if (is_glob_char(pattern[i])) {
      return true;
    }
  }
  return false;
}

std::string unescaped(std::string_view pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
    out += pattern[i];
  }
  return out;
}

std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (is_glob_char(c) || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (is_glob_char(c) || c == '\\' || c == '"' || c == '\'' || is_blank(c)) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace brisk
