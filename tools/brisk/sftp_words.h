// sftp_words.h: a command line of brisk's sftp session split into words as
// sftp splits them — blanks between words, "..." and '...' quoting, and
// backslash escapes — keeping apart the characters a user quoted, so that
// a quoted "*" names a file called "*" instead of matching every name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisk {

// Word is one word of a command line.
struct Word {
  std::string text;     // the word as meant: quotes and escapes removed
  std::string pattern;  // the word as an fnmatch(3)/glob(3) pattern: the
                        // quoted or escaped *, ?, [ and \ stand escaped
  bool glob = false;    // an unquoted *, ? or [ is in it
  bool home = false;    // it starts with an unquoted "~" that is alone or
                        // before "/": a local path from the home folder

  // from_argument is a word the local shell has already split (the
  // one-shot form's arguments): a glob where an unescaped *, ? or [ is in
  // it, else the text as it is.
  static Word from_argument(std::string_view argument);
};

// local_word is |word| as a local path: a leading "~" (home) replaced by
// $HOME, as a shell would.
Word local_word(const Word &word);

// split_words splits |line|; nullopt, with |error| set, when a quote is
// not closed or the line ends in a lone backslash.
std::optional<std::vector<Word>> split_words(std::string_view line, std::string &error);

// has_glob tells whether |pattern| holds a *, ? or [ not escaped by a
// backslash.
bool has_glob(std::string_view pattern);

// unescaped is |pattern| with its backslash escapes undone.
std::string unescaped(std::string_view pattern);

// escaped is |text| as a pattern that matches exactly it.
std::string escaped(std::string_view text);

// quoted is |text| as one word of a command line (blanks, quotes,
// backslashes and glob characters escaped), for completion.
std::string quoted(std::string_view text);

}  // namespace brisk
