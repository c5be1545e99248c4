// sftp_glob.h: the names a word of brisk's sftp session stands for — a
// remote pattern expanded from the server's listings, one folder level at a
// time, a local one through glob(3) — and remote paths taken relative to
// the session's working folder.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brisklink.h"
#include "sftp_util.h"
#include "sftp_words.h"

namespace brisk {

// resolve is the remote |path| taken relative to the folder |cwd| ("" when
// the server's own starting folder is meant); an empty path is the folder.
std::string resolve(std::string_view cwd, std::string_view path);

// RemoteName is a name a remote word stands for: |path| as the user would
// write it (relative when the word was), with the attributes the listing
// gave when it came from one.
struct RemoteName {
  std::string path;
  SftpAttrib attrs{};
  bool listed = false;
};

enum class Expansion {
  kOk,
  kRefused,  // some names of the server were refused (and reported); the rest are good
  kFailed,   // nothing matched, or a folder could not be listed (reported)
};

// expand_remote adds to |out| the names |word| stands for relative to
// |cwd|: the word itself when it is no pattern, else every name whose each
// component matches the pattern's (fnmatch(3); "*" and "?" match a leading
// "." only where the pattern has one, and never "." or ".."), sorted. A
// listed name that is not a single path component (sftp_util.h
// safe_component) is reported and left out, never used. A pattern that
// matches nothing is reported as "remote PATTERN: no such file".
Expansion expand_remote(SftpSession *handle, std::string_view cwd, const Word &word, std::vector<RemoteName> &out);

// expand_local adds to |out| the local names |word| stands for (a leading
// "~" is the home folder): itself when it is no pattern, else glob(3)'s
// matches but "." and "..". One that
// matches nothing is reported (false).
bool expand_local(const Word &word, std::vector<std::string> &out);

}  // namespace brisk
