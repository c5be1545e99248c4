// sftp_util.h: what brisk's sftp pieces share — the texts of the Sftp
// family's codes, the one form of an error line (the side and the path it
// concerns), the checks that keep a server's names inside the folder they
// are copied to, and path joining.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brisklink.h"

namespace brisk {

// sftp_text is a short text for an Sftp family code ("no such file").
std::string sftp_text(int32_t code);

// Side is where a path lies.
enum class Side { kLocal, kRemote };

// report prints "brisk: remote PATH: TEXT" or "brisk: local PATH: TEXT" on
// standard error, the path escaped (it may come from the server).
void report(Side side, std::string_view path, std::string_view text);
// report_remote is report for an Sftp code; report_local for an errno.
void report_remote(std::string_view path, int32_t code);
void report_local(std::string_view path, int error);

// safe_component is true for a name that is one path component: not
// empty, not "." or "..", without "/" or NUL. Names a server lists are
// copied to local paths only when they pass, so a hostile server cannot
// write outside the folder a download goes to.
bool safe_component(std::string_view name);

// base_name is the last component of |path|, trailing slashes ignored.
std::string base_name(std::string_view path);
// join is |name| inside |folder| ("a" + "b" → "a/b", "/" + "b" → "/b");
// an empty folder gives |name|.
std::string join(std::string_view folder, std::string_view name);

// Listing is a folder's names with their attributes, "." and ".." too.
using Listing = std::vector<std::pair<std::string, SftpAttrib>>;

// read_dir lists the remote folder |path| into |out|: SFTP_OK or the code.
int32_t read_dir(SftpSession *handle, const std::string &path, Listing &out);

// is_dir tells whether attributes show a folder.
bool is_dir(const SftpAttrib &a);

// Halves of a 64-bit figure for the exports that take them.
inline uint32_t low_half(uint64_t v) { return static_cast<uint32_t>(v); }
inline int32_t high_half(uint64_t v) { return static_cast<int32_t>(v >> 32); }

}  // namespace brisk
