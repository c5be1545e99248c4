// The commands of brisk's sftp session.
#include "sftp_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "args.h"
#include "prompt.h"
#include "sftp_glob.h"
#include "sftp_util.h"

namespace brisk {

// Turns the words of one command line into a checked call of a Session method. Each row of the
// command table ties a name to its allowed flags, its argument counts and a member function;
// parse_command checks words against that row, and run calls through the pointer parse_command
// stored. The commands share the remote working folder cwd_, against which remote paths are
// resolved, while the local working folder is the process's own. Failures are reported where they
// happen and come back only as a status. start should run before other commands, since it fills
// cwd_ and home_.
struct Command {
  const char *name;
  const char *flags;  // the one-letter flags it takes; 'R' stands for --resume
  // Counts cover p.args only: the command's name, its flags and "--" are not counted.
  size_t min_args, max_args;
  int (Session::*run)(const Parsed &);
};

namespace {

// No size() can exceed this, so the max_args test never fails for a row that uses it.
constexpr size_t kMany = SIZE_MAX;

// parse_command accepts exactly the names and flags listed here, and aliases are rows sharing one
// method. A new command needs a row here and, separately, its lines in kSessionCommandsHelp.
constexpr Command kCommands[] = {
    {"ls", "la", 0, kMany, &Session::ls},
    {"cd", "", 0, 1, &Session::cd},
    {"pwd", "", 0, 0, &Session::pwd},
    {"lcd", "", 0, 1, &Session::lcd},
    {"lpwd", "", 0, 0, &Session::lpwd},
    {"lls", "la", 0, kMany, &Session::lls},
    {"get", "rpR", 1, kMany, &Session::get},
    {"put", "rpR", 1, kMany, &Session::put},
    {"mkdir", "", 1, kMany, &Session::mkdir},
    {"rmdir", "", 1, kMany, &Session::rmdir},
    {"rm", "", 1, kMany, &Session::rm},
    {"rename", "", 2, 2, &Session::rename},
    {"mv", "", 2, 2, &Session::rename},
    {"ln", "s", 2, 2, &Session::ln},
    {"readlink", "", 1, 1, &Session::readlink},
    {"realpath", "", 0, 1, &Session::realpath},
    {"chmod", "", 2, kMany, &Session::chmod},
    {"stat", "", 1, kMany, &Session::stat},
    {"help", "", 0, 0, &Session::help},
    {"?", "", 0, 0, &Session::help},
    {"exit", "", 0, 0, &Session::exit},
    {"quit", "", 0, 0, &Session::exit},
    {"bye", "", 0, 0, &Session::exit},
};

// The server's answer is kept up to 259 bytes.
constexpr int32_t kPathRoom = 260;

// Builds the ten-character mode column, or ten dashes when the attributes carry no permissions.
// 0100644 gives "-rw-r--r--": no type case matches a regular file, so '-' stays. Set-id and sticky
// bits are not shown.
std::string mode_text(const SftpAttrib &a) {
  if ((a.flags & 0x4) == 0) return "----------";
  char type = '-';
  switch (a.permissions & S_IFMT) {
    case S_IFDIR: type = 'd'; break;
    case S_IFLNK: type = 'l'; break;
    case S_IFCHR: type = 'c'; break;
    case S_IFBLK: type = 'b'; break;
    case S_IFIFO: type = 'p'; break;
    case S_IFSOCK: type = 's'; break;
    default: break;
  }
  std::string s(1, type);
  static constexpr char kRwx[] = "rwxrwxrwx";
  // The mask walks from the owner's read bit 0400 down to 0001, in step with kRwx. For 0644, i = 0
  // and 1 give "rw", i = 2 tests 0100 and gives '-'.
  for (int i = 0; i < 9; ++i) s += (a.permissions & (0400u >> i)) != 0 ? kRwx[i] : '-';
  return s;
}

// Formats seconds since the epoch in the local time zone. With a four-digit year the text is 19
// characters, and print_entry relies on that layout when it cuts it.
std::string time_text(uint32_t t) {
  time_t tt = t;
  tm local{};
  char buf[32];
  localtime_r(&tt, &local);
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

// print_entry is one line of a listing: the name alone, or with |long_form|
// mode, size, modification time and name. Names may come from the server.
void print_entry(const std::string &name, const SftpAttrib &a, bool long_form) {
  if (!long_form) {
    std::printf("%s\n", shown(name).c_str());
    return;
  }
  std::string size = (a.flags & 0x1) != 0 ? std::to_string(a.size) : "?";
  // The first 16 characters stop after the minutes: "2024-05-06 07:08:09" becomes "2024-05-06
  // 07:08". A field whose flag is missing is printed as a mark, since its value would mean
  // nothing.
  std::string when = (a.flags & 0x8) != 0 ? time_text(a.mtime).substr(0, 16) : "-";
  std::printf("%s %12s %s %s\n", mode_text(a).c_str(), size.c_str(), when.c_str(), shown(name).c_str());
}

// Puts a local stat into the form the server's attributes have, so that lls and ls share
// print_entry. All four flags are set because a successful stat fills every one of these fields.
SftpAttrib from_local(const struct stat &st) {
  SftpAttrib a{};
  a.flags = 0x1 | 0x2 | 0x4 | 0x8;
  a.size = static_cast<uint64_t>(st.st_size);
  a.uid = st.st_uid;
  a.gid = st.st_gid;
  a.permissions = st.st_mode;
  a.atime = static_cast<uint32_t>(st.st_atime);
  a.mtime = static_cast<uint32_t>(st.st_mtime);
  return a;
}

using Entries = Listing;

// sort_entries drops the dot names unless |all| and sorts the rest.
void sort_entries(Entries &entries, bool all) {
  std::erase_if(entries, [&](const auto &e) { return !all && e.first.starts_with('.'); });
  // Names compare byte by byte, not by locale, so "Zed" comes before "alpha".
  std::sort(entries.begin(), entries.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
}

// local_listing reads the local folder |path|; false with errno set.
bool local_listing(const std::string &path, Entries &out) {
  DIR *d = opendir(path.c_str());
  if (d == nullptr) return false;
  while (dirent *e = readdir(d)) {
    struct stat st {};
    SftpAttrib a{};
    // The lookup is relative to the open folder and does not follow links, so a link is listed as
    // itself. If it fails, for instance because the file has just gone, the name is still kept
    // with no flags set and the long form shows "----------", "?" and "-".
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) a = from_local(st);
    out.emplace_back(e->d_name, a);
  }
  closedir(d);
  return true;
}

// parse_mode reads an octal mode of up to four digits.
std::optional<uint32_t> parse_mode(std::string_view text) {
  // Four octal digits are at most 07777, so the sum below cannot overflow and no file type bits
  // can get in.
  if (text.empty() || text.size() > 4) return std::nullopt;
  uint32_t mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    // "644" goes 6, then 6 * 8 + 4 = 52, then 52 * 8 + 4 = 420, which is 0644.
    mode = mode * 8 + static_cast<uint32_t>(c - '0');
  }
  return mode;
}

}  // namespace

// The extern declaration in the header gives this constant external linkage; a const array defined
// without it would be private to this file.
const char kSessionCommandsHelp[] =
    "  ls [-l] [-a] [PATH...]    list folders (default .), or show files; -l with\n"
    "                            mode, size and time, -a with names from \".\"\n"
    "  cd [PATH]                 change the remote folder (default: the first one)\n"
    "  pwd                       print the remote folder\n"
    "  lcd [PATH], lpwd, lls [-l] [-a] [PATH...]\n"
    "                            the same on the local side\n"
    "  get [-r] [-p] [--resume] REMOTE... [LOCAL]\n"
    "                            download into LOCAL (default .; a folder for\n"
    "                            several; - is standard output)\n"
    "  put [-r] [-p] [--resume] LOCAL... [REMOTE]\n"
    "                            upload into REMOTE (default: the remote folder;\n"
    "                            - is standard input)\n"
    "                            -r copies folder trees, -p keeps modes and\n"
    "                            times, --resume continues after what the\n"
    "                            destination already holds\n"
    "  mkdir PATH..., rmdir PATH..., rm PATH...\n"
    "  rename OLD NEW (or mv)    rename\n"
    "  ln -s TARGET LINK         create the symbolic link LINK to TARGET\n"
    "  readlink PATH             print a link's target\n"
    "  realpath [PATH]           print the server's absolute form of PATH\n"
    "  chmod MODE PATH...        set the permissions (octal, as 644)\n"
    "  stat PATH...              show attributes (a link's own)\n"
    "  help, exit (quit, bye)\n"
    "Remote paths may hold the patterns *, ? and [...], which brisk expands from\n"
    "the server's listings (a name from \".\" only by a pattern from \".\"), and\n"
    "local paths of put likewise; a local path may start with ~ for the home\n"
    "folder. Quote words with \"...\" or '...', or escape a character with \\.\n"
    "Flags may stand anywhere before \"--\".\n";

// Matches the name, sorts the remaining words into flags and arguments, then checks the counts.
// Nothing runs here, so a bad line has no effect beyond |error|. On success p.command points into
// the static table and stays valid as long as the program runs.
std::optional<Parsed> parse_command(const std::vector<Word> &words, std::string &error) {
  if (words.empty()) {
    error = "no command";
    return std::nullopt;
  }
  const std::string &name = words[0].text;
  Parsed p;
  for (const Command &c : kCommands) {
    if (name == c.name) p.command = &c;
  }
  if (p.command == nullptr) {
    error = "unknown command '" + shown(name) + "' (try help)";
    return std::nullopt;
  }
  bool options_end = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string &w = words[i].text;
    // A lone "-" is an argument, which get and put need for the standard streams, and so is an
    // empty word. After "--" even "-x" is one, which allows a file of that name.
    if (options_end || w.size() < 2 || w[0] != '-') {
      p.args.push_back(words[i]);
      continue;
    }
    if (w == "--") {
      options_end = true;
      continue;
    }
    // 'R' stands for --resume alone: "-R" is no short form of it.
    std::string letters = w == "--resume" ? "R" : w.starts_with("--") ? w : w.substr(1);
    for (char f : letters) {
      // "-la" is checked as 'l' then 'a'. An unknown long option such as "--foo" keeps its dashes
      // in |letters| and fails on the first one. "--resume" arrives as 'R' and still fails for a
      // command whose flags lack it.
      if (std::strchr(p.command->flags, f) == nullptr || f == '-' || (f == 'R' && w != "--resume")) {
        error = name + ": unknown option " + shown(w);
        return std::nullopt;
      }
      p.flags += f;
    }
  }
  if (p.args.size() < p.command->min_args || p.args.size() > p.command->max_args) {
    error = "wrong number of arguments for " + name;
    return std::nullopt;
  }
  if (name == "ln" && !p.has('s')) {
    error = "links are made with ln -s TARGET LINK";
    return std::nullopt;
  }
  return p;
}

// The handle is only borrowed: Session has no destructor that closes it, so it must outlive the
// session.
Session::Session(SftpSession *handle, TransferOptions defaults, bool stdin_taken)
    : handle_(handle), defaults_(defaults), stdin_taken_(stdin_taken) {}

bool Session::start() {
  char buf[kPathRoom];
  int32_t rc = SftpRealPath(handle_, ".", buf, sizeof buf);
  if (rc != SFTP_OK) {
    report_remote(".", rc);
    return false;
  }
  // Both are set together and only on success; cd without an argument returns to home_.
  cwd_ = home_ = buf;
  return true;
}

// |command| must come from a successful parse_command: a default Parsed has a null command
// pointer.
int Session::run(const Parsed &command) { return (this->*command.command->run)(command); }

// Uses the word's text literally; patterns are not expanded here.
std::string Session::at(const Word &w) const { return resolve(cwd_, w.text); }

// Expands the words in order, and the two kinds of trouble differ: kFailed stops at once so that
// the caller does nothing, while kRefused only marks |status| and the remaining names are still
// worked on.
bool Session::remote_names(const std::vector<Word> &words, std::vector<RemoteName> &out, int &status) {
  status = 0;
  for (const Word &w : words) {
    Expansion e = expand_remote(handle_, cwd_, w, out);
    if (e == Expansion::kFailed) {
      status = kExitFailed;
      return false;
    }
    if (e == Expansion::kRefused) status = kExitFailed;
  }
  return true;
}

// Flags can only switch an option on. One already set in the defaults stays on for every command,
// and the other options are taken over unchanged.
TransferOptions Session::transfer(const Parsed &p) const {
  TransferOptions o = defaults_;
  o.recursive = o.recursive || p.has('r');
  o.preserve = o.preserve || p.has('p');
  o.resume = o.resume || p.has('R');
  return o;
}

// Handles each word on its own: a failure marks the status and the next word is still listed.
// Matches of a pattern are printed as entries, so a matching folder is named, not opened, and -a
// plays no part in that.
int Session::ls(const Parsed &p) {
  const bool long_form = p.has('l'), all = p.has('a');
  std::vector<Word> words = p.args;
  if (words.empty()) words.push_back(Word::from_argument("."));
  int status = 0;
  for (const Word &w : words) {
    std::vector<RemoteName> found;
    Expansion e = expand_remote(handle_, cwd_, w, found);
    if (e != Expansion::kOk) status = kExitFailed;
    if (e == Expansion::kFailed) continue;
    if (w.glob) {
      // Matches are shown themselves, as a shell's ls shows them.
      for (const RemoteName &n : found) print_entry(n.path, n.attrs, long_form);
      continue;
    }
    const std::string path = at(w);
    Entries entries;
    int32_t rc = read_dir(handle_, path, entries);
    if (rc == SFTP_CANT_OPEN_FILE) {
      // Not a folder, perhaps: show the one file, as ls does.
      SftpAttrib a{};
      int32_t st = SftpStat(handle_, path.c_str(), &a);
      if (st == SFTP_OK && !is_dir(a)) {
        print_entry(w.text, a, long_form);
        continue;
      }
      // The stat's error replaces the vaguer "cannot open", so a missing path is reported as
      // missing. If the stat finds a folder after all, the open error stands.
      if (st != SFTP_OK) rc = st;
    }
    if (rc != SFTP_OK) {
      report_remote(path, rc);
      status = kExitFailed;
      continue;
    }
    sort_entries(entries, all);
    if (words.size() > 1) std::printf("%s:\n", shown(w.text).c_str());
    for (const auto &[name, a] : entries) print_entry(name, a, long_form);
  }
  return status;
}

// Changes cwd_ only after the path has been resolved and found to be a folder, so a failed cd
// leaves the session where it was.
int Session::cd(const Parsed &p) {
  if (p.args.empty()) {
    cwd_ = home_;
    return 0;
  }
  const std::string path = at(p.args[0]);
  char buf[kPathRoom];
  int32_t rc = SftpRealPath(handle_, path.c_str(), buf, sizeof buf);
  SftpAttrib a{};
  // The stat goes to the resolved path because SftpStat does not follow links: asked about a link
  // to a folder, it would describe the link and the cd would be refused.
  if (rc == SFTP_OK) rc = SftpStat(handle_, buf, &a);
  if (rc != SFTP_OK) {
    report_remote(path, rc);
    return kExitFailed;
  }
  if (!is_dir(a)) {
    report(Side::kRemote, path, "not a folder");
    return kExitFailed;
  }
  cwd_ = buf;
  return 0;
}

int Session::pwd(const Parsed &) {
  // An empty cwd_ means start has not succeeded yet, so it is tried again here; start reports its
  // own failure.
  if (cwd_.empty() && !start()) return kExitFailed;
  std::printf("%s\n", shown(cwd_).c_str());
  return 0;
}

int Session::lcd(const Parsed &p) {
  const char *home = std::getenv("HOME");
  std::string path = p.args.empty() ? (home != nullptr ? home : "/") : local_word(p.args[0]).text;
  // This moves the whole process, so relative local paths in later get, put and lls commands start
  // from the new folder. Session keeps no copy, and lpwd asks the system.
  if (::chdir(path.c_str()) != 0) {
    report_local(path, errno);
    return kExitFailed;
  }
  return 0;
}

int Session::lpwd(const Parsed &) {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    report_local(".", errno);
    return kExitFailed;
  }
  std::printf("%s\n", shown(buf).c_str());
  return 0;
}

int Session::lls(const Parsed &p) {
  const bool long_form = p.has('l'), all = p.has('a');
  std::vector<Word> words = p.args;
  if (words.empty()) words.push_back(Word::from_argument("."));
  int status = 0;
  for (const Word &w : words) {
    std::vector<std::string> paths;
    if (!expand_local(w, paths)) {
      status = kExitFailed;
      continue;
    }
    for (const std::string &path : paths) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        report_local(path, errno);
        status = kExitFailed;
        continue;
      }
      // lstat does not follow links, so a link to a folder is shown as one entry. Matches of a
      // pattern are not opened either, as in ls.
      if (!S_ISDIR(st.st_mode) || w.glob) {
        print_entry(path, from_local(st), long_form);
        continue;
      }
      Entries entries;
      if (!local_listing(path, entries)) {
        report_local(path, errno);
        status = kExitFailed;
        continue;
      }
      sort_entries(entries, all);
      if (words.size() > 1) std::printf("%s:\n", shown(path).c_str());
      for (const auto &[name, a] : entries) print_entry(name, a, long_form);
    }
  }
  return status;
}

int Session::get(const Parsed &p) {
  std::vector<Word> sources = p.args;
  std::string dest = ".";
  // With two or more words the last is always the destination: "get a b" fetches a into b. A
  // single word, even a pattern with many matches, goes to the current local folder.
  if (sources.size() > 1) {
    dest = local_word(sources.back()).text;
    sources.pop_back();
  }
  std::vector<RemoteName> found;
  int status = 0;
  if (!remote_names(sources, found, status)) return status;
  std::vector<std::string> paths;
  for (const RemoteName &n : found) paths.push_back(resolve(cwd_, n.path));
  // A name refused during expansion keeps the command failed even when every remaining file
  // arrives.
  return get_files(handle_, paths, dest, transfer(p)) != 0 ? kExitFailed : status;
}

int Session::put(const Parsed &p) {
  std::vector<Word> sources = p.args;
  // The default destination is the remote working folder; a last word replaces it when there are
  // several.
  std::string dest = resolve(cwd_, "");
  if (sources.size() > 1) {
    dest = at(sources.back());
    sources.pop_back();
  }
  std::vector<std::string> paths;
  for (const Word &w : sources) {
    // Reading the file from standard input would swallow the commands still waiting there.
    if (w.text == "-" && stdin_taken_) {
      report(Side::kLocal, "-", "standard input carries the commands here; it cannot be a file too");
      return kExitFailed;
    }
    // One word that cannot be expanded stops the command before anything is uploaded, unlike lls,
    // which goes on to the next word.
    if (!expand_local(w, paths)) return kExitFailed;
  }
  return put_files(handle_, paths, dest, transfer(p)) != 0 ? kExitFailed : 0;
}

// Expansion is complete before the first |op| runs, so when it fails nothing has been changed.
// After that a failing path does not stop the rest: in "rm a b c" with b failing, c is still tried
// and the result is kExitFailed.
int Session::each_path(const std::vector<Word> &words, bool expand, const PathOp &op) {
  std::vector<RemoteName> found;
  int status = 0;
  if (!expand) {
    for (const Word &w : words) found.push_back({w.text, {}, false});
  } else if (!remote_names(words, found, status)) {
    return status;
  }
  for (const RemoteName &n : found) {
    const std::string path = resolve(cwd_, n.path);
    if (int32_t rc = op(path, n); rc != SFTP_OK) {
      report_remote(path, rc);
      status = kExitFailed;
    }
  }
  return status;
}

// Names are taken literally, since a folder yet to be made has nothing to match. They are made in
// the order given, so "mkdir a a/b" can work.
int Session::mkdir(const Parsed &p) {
  return each_path(p.args, false, [&](const std::string &path, const RemoteName &) {
    return SftpMkdir(handle_, path.c_str(), nullptr);
  });
}

// Patterns are not expanded here, unlike in rm: a "*" is sent as part of the name.
int Session::rmdir(const Parsed &p) {
  return each_path(p.args, false, [&](const std::string &path, const RemoteName &) {
    return SftpRmdir(handle_, path.c_str());
  });
}

int Session::rm(const Parsed &p) {
  return each_path(p.args, true, [&](const std::string &path, const RemoteName &) {
    return SftpRemove(handle_, path.c_str());
  });
}

// NEW is the complete new path: "mv a dir" asks for the name dir itself and does not add "/a" when
// dir is a folder.
int Session::rename(const Parsed &p) {
  if (int32_t rc = SftpRename(handle_, at(p.args[0]).c_str(), at(p.args[1]).c_str()); rc != SFTP_OK) {
    report_remote(at(p.args[0]), rc);
    return kExitFailed;
  }
  return 0;
}

int Session::ln(const Parsed &p) {
  // The target is stored as given: a relative one is the link's folder's.
  if (int32_t rc = SftpSymLink(handle_, p.args[0].text.c_str(), at(p.args[1]).c_str()); rc != SFTP_OK) {
    report_remote(at(p.args[1]), rc);
    return kExitFailed;
  }
  return 0;
}

int Session::readlink(const Parsed &p) {
  char buf[kPathRoom];
  if (int32_t rc = SftpReadLink(handle_, at(p.args[0]).c_str(), buf, sizeof buf); rc != SFTP_OK) {
    report_remote(at(p.args[0]), rc);
    return kExitFailed;
  }
  std::printf("%s\n", shown(buf).c_str());
  return 0;
}

int Session::realpath(const Parsed &p) {
  char buf[kPathRoom];
  const std::string path = p.args.empty() ? resolve(cwd_, "") : at(p.args[0]);
  if (int32_t rc = SftpRealPath(handle_, path.c_str(), buf, sizeof buf); rc != SFTP_OK) {
    report_remote(path, rc);
    return kExitFailed;
  }
  std::printf("%s\n", shown(buf).c_str());
  return 0;
}

int Session::chmod(const Parsed &p) {
  std::optional<uint32_t> mode = parse_mode(p.args[0].text);
  if (!mode) {
    std::fprintf(stderr, "brisk: chmod: '%s' is not an octal mode such as 644\n", shown(p.args[0].text).c_str());
    return kExitFailed;
  }
  SftpAttrib a{};
  // Only the permissions are flagged as present, so the zeros in the other fields are not offered
  // as a size, owner or times.
  a.flags = 0x4;
  a.permissions = *mode;
  // The first argument was the mode; the paths start at the second, which min_args = 2 guarantees.
  return each_path({p.args.begin() + 1, p.args.end()}, true, [&](const std::string &path, const RemoteName &) {
    return SftpSetStat(handle_, path.c_str(), &a);
  });
}

// Asks the server again for each path instead of using the attributes from the expansion, and
// prints only the groups of fields whose flag the answer carries.
int Session::stat(const Parsed &p) {
  return each_path(p.args, true, [&](const std::string &path, const RemoteName &n) -> int32_t {
    SftpAttrib a{};
    int32_t rc = SftpStat(handle_, path.c_str(), &a);
    if (rc != SFTP_OK) return rc;
    std::printf("path: %s\n", shown(n.path).c_str());
    if ((a.flags & 0x4) != 0) {
      const char *type = "other";
      switch (a.permissions & S_IFMT) {
        case S_IFREG: type = "regular file"; break;
        case S_IFDIR: type = "folder"; break;
        case S_IFLNK: type = "symbolic link"; break;
        default: break;
      }
      // The octal form keeps the set-id and sticky bits that mode_text leaves out: 0104755 prints
      // as "4755 -rwxr-xr-x".
      std::printf("type: %s\nmode: %04o %s\n", type, a.permissions & 07777u, mode_text(a).c_str());
    }
    if ((a.flags & 0x1) != 0) std::printf("size: %llu\n", static_cast<unsigned long long>(a.size));
    if ((a.flags & 0x2) != 0) std::printf("owner: %u group: %u\n", a.uid, a.gid);
    if ((a.flags & 0x8) != 0) {
      std::printf("accessed: %s\nmodified: %s\n", time_text(a.atime).c_str(), time_text(a.mtime).c_str());
    }
    return SFTP_OK;
  });
}

int Session::help(const Parsed &) {
  std::fputs(kSessionCommandsHelp, stdout);
  return 0;
}

int Session::exit(const Parsed &) {
  // Only sets the flag; whoever feeds commands to the session must check ended() after each one.
  ended_ = true;
  return 0;
}

// Prints nothing on failure, as a message would land in the middle of the line being completed.
// The result is in the order the folder was read, not sorted.
std::vector<std::pair<std::string, bool>> Session::names(const std::string &folder, bool local) {
  Entries entries;
  if (local) {
    if (!local_listing(folder.empty() ? "." : folder, entries)) return {};
  } else {
    read_dir(handle_, resolve(cwd_, folder), entries);
  }
  std::vector<std::pair<std::string, bool>> out;
  for (const auto &[name, a] : entries) {
    if (!safe_component(name)) continue;
    bool folder_like = is_dir(a);
    if (local && (a.permissions & S_IFMT) == S_IFLNK) {
      struct stat st {};
      // A local link counts as a folder when it leads to one; a dangling link does not. The "::"
      // is needed because Session::stat hides the system call.
      folder_like = ::stat(join(folder, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.emplace_back(name, folder_like);
  }
  return out;
}

}  // namespace brisk
