// brisk's sftp pieces: code texts, error lines, name checks, paths.
#include "sftp_util.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "prompt.h"

namespace brisk {
namespace {

// Short texts for the SFTP_* codes (the family has no text export).
constexpr const char *kSftpTexts[] = {
    "done",
    "end of file",
    "no such file",
    "permission denied",
    "failure",
    "bad message",
    "no connection",
    "connection lost",
    "operation not supported",
    "no answer in time",
    "cancelled",
    "answer too long",
    "cannot create the file",
    "cannot open the file",
    "write error",
    "library not loaded",
    "wrong parameter",
    "already open",
    "out of resources",
    "cannot connect",
    "the server refused the user name or password",
    "the host key was refused",
};
// The table is indexed by the code itself, so a new code without a text, or a text too many, stops
// the build here.
static_assert(sizeof kSftpTexts / sizeof *kSftpTexts == SFTP_HOST_KEY_REFUSED + 1);

int32_t BRISKLINK_CALL collect(void *context, const SftpDirEntry *e) {
  if (e != nullptr && e->filename != nullptr) static_cast<Listing *>(context)->emplace_back(e->filename, e->attrs);
  return 0;
}

}  // namespace

// Entries are appended through collect, which drops those without a name; |out| is not cleared
// first, so whatever it held stays in front.
int32_t read_dir(SftpSession *handle, const std::string &path, Listing &out) {
  return SftpReadDir(handle, path.c_str(), collect, &out);
}

std::string sftp_text(int32_t code) {
  if (code >= 0 && code <= SFTP_HOST_KEY_REFUSED) return kSftpTexts[code];
  // The login's codes after these are the Ssh family's, four lower.
  if (code >= SFTP_KEY_UNREADABLE && code <= SFTP_TOO_MANY_AUTH_FAILURES) {
    char text[128];
    // The offset within the range carries over: SFTP_KEY_UNREADABLE + 1 is looked up as
    // SSH_KEY_UNREADABLE + 1.
    SshErrorText(nullptr, code - SFTP_KEY_UNREADABLE + SSH_KEY_UNREADABLE, text, sizeof text);
    return text;
  }
  return "error " + std::to_string(code);
}

// |text| need not end in a NUL, hence the explicit length.
void report(Side side, std::string_view path, std::string_view text) {
  std::fprintf(stderr, "brisk: %s %s: %.*s\n", side == Side::kRemote ? "remote" : "local", shown(path).c_str(),
               static_cast<int>(text.size()), text.data());
}

void report_remote(std::string_view path, int32_t code) { report(Side::kRemote, path, sftp_text(code)); }

void report_local(std::string_view path, int error) { report(Side::kLocal, path, std::strerror(error)); }

// Refusing NUL matters because c_str() paths end at the first one: "a\0b" would name "a".
bool safe_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// "a/b/" gives "b", "///" gives "/" and "" stays empty; "a/.." gives "..", which safe_component
// refuses.
std::string base_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1));
}

// An empty folder adds no slash, so a relative name stays relative; "/" and "a" give "/a".
std::string join(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out(folder);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

// False also when the server sent no permissions. The whole type field is compared, since a block
// device's type shares the folder bit.
bool is_dir(const SftpAttrib &a) { return (a.flags & 0x4) != 0 && (a.permissions & S_IFMT) == S_IFDIR; }

}  // namespace brisk
