// brisk's copies between the local side and an SFTP server.
//
// A copy is planned before a byte moves: the sources are checked (several
// need a folder as destination, no two may land on one name), folder
// trees are walked, and the folders are made, parents first. Then the
// files go, up to |jobs| at once, each through the library's callback
// forms, so that brisk itself opens the local files (never through a
// symbolic link), chooses the offsets and counts the bytes for the
// progress lines. Folder modes and times (-p) are set last, deepest first,
// since their contents change their times.
//
// Names a server lists are untrusted: each must be one path component
// (safe_component) before it names a local file; local folders are made
// or entered only as real folders, opened relative to their parent with
// O_NOFOLLOW, so a link planted in the destination leads nowhere.
#include "sftp_transfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "args.h"
#include "progress.h"
#include "sftp_util.h"
#include "stream.h"

namespace brisk {
namespace {

// The bytes before a resume point compared on both sides: a partial copy
// is continued only when its end still matches the source there.
constexpr uint64_t kCheckBlock = 32 * 1024;
constexpr uint32_t kSizeFlag = 0x1, kPermissionsFlag = 0x4, kTimesFlag = 0x8;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr char kShorterThanLocal[] = "shorter than the local file; the local file is left as it was";
constexpr char kDiffers[] = "differs from the source before the resume point; not resumed, left as it was";

// Fd closes its descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd &operator=(Fd &&o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // release gives the descriptor up to a new owner.
  void release() { fd_ = -1; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // close reports the close's own error (a full disk may show only here).
  int close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

bool has(const SftpAttrib &a, uint32_t flag) { return (a.flags & flag) != 0; }
uint32_t file_type(const SftpAttrib &a) { return has(a, kPermissionsFlag) ? (a.permissions & S_IFMT) : 0; }

std::string parent_of(const std::string &path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(p.substr(0, slash));
}

// A local place: a folder below the copy's root, by its components, each
// opened in turn without following links, and the file's name in it.
struct LocalPlace {
  std::vector<std::string> folders;
  std::string name;
  std::string shown;  // the path for messages
};

// open_folder opens |folders| below |root|, each as a real folder.
Fd open_folder(int root, const std::vector<std::string> &folders) {
  Fd at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (const std::string &f : folders) {
    if (!at.ok()) break;
    at = Fd(::openat(at.get(), f.c_str(), kDirFlags));
  }
  return at;
}

// One planned item of a copy: a folder to make or a file to move.
struct Item {
  std::string remote;
  LocalPlace local;
  bool folder = false;
  int root = -1;      // the local folder |local| is below
  int parent = -1;    // the index of the item's folder in the plan, -1 for none
  SftpAttrib attrs{}; // the source's (a listing's, a stat's)
  int64_t size = 0;
  bool top = false;   // named on the command line, not found in a listing
};

// Copy is what one get_files or put_files call shares among its threads.
struct Copy {
  SftpSession *h;
  const TransferOptions &o;
  TransferDisplay display;
  std::atomic<bool> failed{false};
  std::vector<Item> plan;
  std::vector<char> broken;  // per item: a folder that could not be made

  Copy(SftpSession *handle, const TransferOptions &options, bool totals)
      : h(handle), o(options), display(totals) {}

  void say(Side side, std::string_view path, std::string_view text) {
    display.print([&] { report(side, path, text); });
  }
  void fail(Side side, std::string_view path, std::string_view text) {
    failed = true;
    say(side, path, text);
  }
  void fail_remote(std::string_view path, int32_t rc) { fail(Side::kRemote, path, sftp_text(rc)); }
  void fail_local(std::string_view path, int error) { fail(Side::kLocal, path, std::strerror(error)); }

  // each runs |job| for 0 .. n-1, up to o.jobs at once: what waits on
  // the server's answers overlaps.
  void each(size_t n, const std::function<void(size_t)> &job) const {
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t k = next++; k < n; k = next++) job(k);
    };
    const size_t threads = std::min<size_t>(static_cast<size_t>(std::max(o.jobs, 1)), n);
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto &t : pool) t.join();
  }

  // Found is a name a listing found, for the plan.
  struct Found {
    std::string name;
    SftpAttrib attrs;
    bool folder;
    int64_t size;
  };

  void add_child(size_t at, const Found &f) {
    Item it;
    const Item &up = plan[at];
    it.remote = join(up.remote, f.name);
    it.local.folders = up.local.folders;
    it.local.folders.push_back(up.local.name);
    it.local.name = f.name;
    it.local.shown = join(up.local.shown, f.name);
    it.folder = f.folder;
    it.root = up.root;
    it.parent = static_cast<int>(at);
    it.attrs = f.attrs;
    it.size = f.size;
    plan.push_back(std::move(it));
  }

  // walk lists the plan's folder |first| and every folder found in it,
  // depth by depth, the folders of one depth at once (|lister|.list reads
  // the plan and fills its own list); their names join the plan in the
  // folders' order, so the plan is the same however the answers came.
  template <typename Lister>
  void walk(size_t first, Lister &lister) {
    for (size_t begin = first; begin < plan.size();) {
      const size_t end = plan.size();
      std::vector<size_t> level;
      for (size_t i = begin; i < end; ++i) {
        if (plan[i].folder) level.push_back(i);
      }
      std::vector<std::vector<Found>> found(level.size());
      each(level.size(), [&](size_t k) { lister.list(level[k], found[k]); });
      for (size_t k = 0; k < level.size(); ++k) {
        for (const Found &f : found[k]) add_child(level[k], f);
      }
      begin = end;
    }
  }

  // folder_levels is the plan's folders by depth, the tops first.
  std::vector<std::vector<size_t>> folder_levels() const {
    std::vector<size_t> depth(plan.size(), 0);
    std::vector<std::vector<size_t>> levels;
    for (size_t i = 0; i < plan.size(); ++i) {
      if (plan[i].parent >= 0) depth[i] = depth[static_cast<size_t>(plan[i].parent)] + 1;
      if (!plan[i].folder) continue;
      if (levels.size() <= depth[i]) levels.resize(depth[i] + 1);
      levels[depth[i]].push_back(i);
    }
    return levels;
  }

  // under_broken is true when a folder above |i| could not be made.
  bool under_broken(const Item &it) const {
    for (int p = it.parent; p >= 0; p = plan[static_cast<size_t>(p)].parent) {
      if (broken[static_cast<size_t>(p)] != 0) return true;
    }
    return false;
  }

  // run_files moves every file of the plan, up to o.jobs at once.
  void run_files(const std::function<void(Item &)> &move) {
    std::vector<size_t> files;
    int64_t bytes = 0;
    for (size_t i = 0; i < plan.size(); ++i) {
      if (!plan[i].folder && !under_broken(plan[i])) {
        files.push_back(i);
        bytes += plan[i].size;
      }
    }
    display.plan(static_cast<int64_t>(files.size()), bytes);
    each(files.size(), [&](size_t k) { move(plan[files[k]]); });
  }
};

// ---- the local side ------------------------------------------------------

// Stream is a local file a download writes, or an upload reads, with
// the byte counts of its progress line.
struct Stream {
  Copy *copy = nullptr;
  int fd = -1;
  bool sequential = false;  // standard input or output: no offsets
  uint64_t next = 0;        // the position a sequential stream is at
  uint64_t start = 0;       // where the transfer began
  bool truncated = false;   // a download's file has been cut at |start|
  int error = 0;            // the local errno that stopped the transfer
  TransferDisplay::File *line = nullptr;
};

int32_t BRISKLINK_CALL write_local(void *context, const void *data, int32_t length, uint32_t off_low,
                                   uint32_t off_high) {
  auto &s = *static_cast<Stream *>(context);
  if (length <= 0) {
    // The last call: a file that went well ends where the data ended,
    // also when no data came.
    if (length == 0 && !s.sequential && !s.truncated && ::ftruncate(s.fd, static_cast<off_t>(s.start)) != 0) {
      s.error = errno;
    }
    return 0;
  }
  const uint64_t offset = (static_cast<uint64_t>(off_high) << 32) | off_low;
  if (s.sequential) {
    if (offset != s.next || !write_out(s.fd, data, static_cast<size_t>(length))) {
      s.error = offset != s.next ? EIO : errno;
      return -1;
    }
    s.next += static_cast<uint64_t>(length);
  } else {
    // The old bytes after the resume point go only once new ones came, so a
    // download that fails at once leaves the file as it was.
    if (!s.truncated) {
      if (::ftruncate(s.fd, static_cast<off_t>(s.start)) != 0) {
        s.error = errno;
        return -1;
      }
      s.truncated = true;
    }
    const char *p = static_cast<const char *>(data);
    size_t left = static_cast<size_t>(length);
    off_t at = static_cast<off_t>(offset);
    while (left > 0) {
      ssize_t n = ::pwrite(s.fd, p, left, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        s.error = n < 0 ? errno : ENOSPC;
        return -1;
      }
      p += n;
      left -= static_cast<size_t>(n);
      at += n;
    }
  }
  if (s.line != nullptr) s.copy->display.add(s.line, length);
  return length;
}

int32_t BRISKLINK_CALL read_local(void *context, void *buffer, int32_t length, uint32_t off_low,
                                  uint32_t off_high) {
  auto &s = *static_cast<Stream *>(context);
  if (length <= 0) return 0;  // the last call
  const uint64_t offset = (static_cast<uint64_t>(off_high) << 32) | off_low;
  ssize_t n = 0;
  do {
    n = s.sequential ? ::read(s.fd, buffer, static_cast<size_t>(length))
                     : ::pread(s.fd, buffer, static_cast<size_t>(length), static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    s.error = errno;
    return -1;
  }
  if (s.line != nullptr) s.copy->display.add(s.line, n);
  return static_cast<int32_t>(n);
}

// read_range reads |length| bytes of |fd| at |offset|; false on a short
// read or an error.
bool read_range(int fd, uint64_t offset, size_t length, std::string &out) {
  out.assign(length, '\0');
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// remote_range downloads |length| bytes of the remote |path| at |offset|.
int32_t remote_range(SftpSession *h, const std::string &path, uint64_t offset, uint64_t length, std::string &out) {
  out.clear();
  auto collect = [](void *ctx, const void *data, int32_t len, uint32_t, uint32_t) -> int32_t {
    if (len > 0) static_cast<std::string *>(ctx)->append(static_cast<const char *>(data), static_cast<size_t>(len));
    return len > 0 ? len : 0;
  };
  SftpAttrib a{};
  return SftpDownloadProc(h, path.c_str(), collect, &out, &a, low_half(length), high_half(length), low_half(offset),
                          high_half(offset));
}

enum class Resume { kFromStart, kFrom, kComplete, kLonger, kDiffers };

// resume_point decides where a copy whose destination holds |have| bytes
// of a source of |size| goes on: nowhere when they match whole, after
// |have| when the destination is the source's start (its last block
// compared), not when it is longer or differs: a changed file is never
// spliced. |source_block| and |dest_block| read the bytes before a point
// on either side.
Resume resume_point(uint64_t have, uint64_t size, const std::function<bool(uint64_t, size_t, std::string &)> &source_block,
                    const std::function<bool(uint64_t, size_t, std::string &)> &dest_block) {
  if (have == 0) return Resume::kFromStart;
  if (have > size) return Resume::kLonger;
  const size_t block = static_cast<size_t>(std::min(have, kCheckBlock));
  std::string a, b;
  if (!source_block(have - block, block, a) || !dest_block(have - block, block, b) || a != b) return Resume::kDiffers;
  return have == size ? Resume::kComplete : Resume::kFrom;
}

// ---- get -----------------------------------------------------------------

// remote_stat reads a remote path's attributes; for a link (SftpStat
// does not follow one) those of where it leads, when it leads somewhere.
int32_t remote_stat(SftpSession *h, const std::string &path, SftpAttrib &a) {
  int32_t rc = SftpStat(h, path.c_str(), &a);
  if (rc == SFTP_OK && file_type(a) == S_IFLNK) {
    char real[260];
    SftpAttrib through{};
    if (SftpRealPath(h, path.c_str(), real, sizeof real) == SFTP_OK && SftpStat(h, real, &through) == SFTP_OK) {
      a = through;
    }
  }
  return rc;
}

// own_name is the name a source takes inside a destination folder: its
// base name, or for "." and ".." the one its real path ends in.
std::string own_name(const std::string &path, bool remote, SftpSession *h) {
  std::string name = base_name(path);
  if (name == "." || name == "..") {
    if (remote) {
      char real[260];
      if (SftpRealPath(h, path.c_str(), real, sizeof real) == SFTP_OK) name = base_name(real);
    } else if (char *real = ::realpath(path.c_str(), nullptr); real != nullptr) {
      name = base_name(real);
      std::free(real);
    }
  }
  return name;
}

struct Getter {
  Copy &c;

  // list finds what the remote folder |at| of the plan holds.
  void list(size_t at, std::vector<Copy::Found> &out) {
    Listing entries;
    const std::string dir = c.plan[at].remote;
    if (int32_t rc = read_dir(c.h, dir, entries); rc != SFTP_OK) {
      c.fail_remote(dir, rc);
      return;
    }
    std::sort(entries.begin(), entries.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
    for (auto &[name, attrs] : entries) {
      if (name == "." || name == "..") continue;
      const std::string path = join(dir, name);
      if (!safe_component(name)) {
        c.fail(Side::kRemote, path, "refused: the server listed a name that is not a single file name");
        continue;
      }
      if (!has(attrs, kPermissionsFlag) && SftpStat(c.h, path.c_str(), &attrs) != SFTP_OK) {
        c.fail(Side::kRemote, path, "its type is not known; skipped");
        continue;
      }
      const uint32_t type = file_type(attrs);
      if (type == S_IFLNK) {
        c.say(Side::kRemote, path, "a symbolic link, not followed; skipped");
        continue;
      }
      if (type != S_IFDIR && type != S_IFREG) {
        c.say(Side::kRemote, path, "not a regular file or folder; skipped");
        continue;
      }
      out.push_back({name, attrs, type == S_IFDIR, has(attrs, kSizeFlag) ? static_cast<int64_t>(attrs.size) : 0});
    }
  }

  // make_folder creates the local folder of |it|, or takes the one there
  // when it is a real folder.
  void make_folder(size_t i) {
    Item &it = c.plan[i];
    if (c.under_broken(it)) {
      c.broken[i] = 1;
      return;
    }
    Fd parent = open_folder(it.root, it.local.folders);
    int error = parent.ok() ? 0 : errno;
    if (error == 0 && ::mkdirat(parent.get(), it.local.name.c_str(), 0777) != 0 && errno != EEXIST) error = errno;
    if (error == 0) {
      Fd self(::openat(parent.get(), it.local.name.c_str(), kDirFlags));
      if (!self.ok()) error = errno == ELOOP || errno == ENOTDIR ? ENOTDIR : errno;
    }
    if (error != 0) {
      c.broken[i] = 1;
      c.fail(Side::kLocal, it.local.shown,
             error == ENOTDIR ? "exists and is not a folder; nothing copied into it" : std::strerror(error));
    }
  }

  // keep_folder gives a made folder the source's mode and times (-p).
  void keep_folder(const Item &it) {
    std::vector<std::string> path = it.local.folders;
    path.push_back(it.local.name);
    Fd self = open_folder(it.root, path);
    if (!self.ok() || !keep_attrs(self.get(), it.attrs)) c.fail_local(it.local.shown, errno);
  }

  // keep_attrs gives a local file or folder the remote one's permissions
  // (never set-id bits from a server) and times.
  static bool keep_attrs(int fd, const SftpAttrib &a) {
    if (has(a, kPermissionsFlag) && ::fchmod(fd, a.permissions & 0777) != 0) return false;
    if (has(a, kTimesFlag)) {
      timespec times[2] = {{static_cast<time_t>(a.atime), 0}, {static_cast<time_t>(a.mtime), 0}};
      if (::futimens(fd, times) != 0) return false;
    }
    return true;
  }

  // get_file downloads one file of the plan.
  void get_file(Item &it) {
    Fd dir = open_folder(it.root, it.local.folders);
    if (!dir.ok()) return c.fail_local(it.local.shown, errno);
    const char *name = it.local.name.c_str();
    const mode_t mode = has(it.attrs, kPermissionsFlag) ? (it.attrs.permissions & 0777) : 0666;
    // A new file is made here; an old one is opened only when it is a
    // regular file, never through a link, and cut only once data comes.
    bool created = true;
    Fd fd(::openat(dir.get(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.ok() && errno == EEXIST) {
      created = false;
      fd = Fd(::openat(dir.get(), name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    }
    if (!fd.ok() && errno == ELOOP) return c.fail(Side::kLocal, it.local.shown, "is a symbolic link; not written through");
    if (!fd.ok()) return c.fail_local(it.local.shown, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return c.fail_local(it.local.shown, errno);
    if (!S_ISREG(st.st_mode)) return c.fail(Side::kLocal, it.local.shown, "exists and is not a regular file");
    ::fcntl(fd.get(), F_SETFL, 0);

    uint64_t offset = 0;
    if (c.o.resume && !created) {
      const int local_fd = fd.get();
      Resume r = resume_point(
          static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(it.size),
          [&](uint64_t at, size_t n, std::string &out) {
            return remote_range(c.h, it.remote, at, n, out) == SFTP_OK && out.size() == n;
          },
          [&](uint64_t at, size_t n, std::string &out) { return read_range(local_fd, at, n, out); });
      if (r == Resume::kLonger) return c.fail(Side::kRemote, it.remote, kShorterThanLocal);
      if (r == Resume::kDiffers) return c.fail(Side::kLocal, it.local.shown, kDiffers);
      if (r == Resume::kComplete) return c.say(Side::kLocal, it.local.shown, "already complete; skipped");
      if (r == Resume::kFrom) offset = static_cast<uint64_t>(st.st_size);
    }
    Stream s;
    s.copy = &c;
    s.fd = fd.get();
    s.start = offset;
    // The line names the source, as the file is known to the user.
    s.line = c.display.begin(base_name(it.remote), it.size - static_cast<int64_t>(offset));
    SftpAttrib attrs{};
    int32_t rc = SftpDownloadProc(c.h, it.remote.c_str(), write_local, &s, &attrs, 0, -1, low_half(offset),
                                  c.o.resume ? high_half(offset) : -1);
    if (rc == SFTP_OK && c.o.preserve && !keep_attrs(fd.get(), attrs)) s.error = errno;
    if (fd.close() != 0 && rc == SFTP_OK) s.error = errno;
    c.display.end(s.line, rc == SFTP_OK && s.error == 0);
    if (rc != SFTP_OK && created && !s.truncated) ::unlinkat(dir.get(), name, 0);
    if (rc == SFTP_OK && s.error == 0) return;
    if (s.error != 0) return c.fail_local(it.local.shown, s.error);
    if (rc == SFTP_EOF) return c.fail(Side::kRemote, it.remote, kShorterThanLocal);
    if (rc == SFTP_CANT_CREATE_FILE) return c.fail(Side::kRemote, it.remote, "cannot open the file");
    c.fail_remote(it.remote, rc);
  }
};

int get_stdout(Copy &c, const std::string &source) {
  SftpAttrib a{};
  if (int32_t rc = remote_stat(c.h, source, a); rc != SFTP_OK) {
    c.fail_remote(source, rc);
    return kExitFailed;
  }
  if (is_dir(a)) {
    c.fail(Side::kRemote, source, "is a folder; standard output takes one file");
    return kExitFailed;
  }
  Stream s;
  s.copy = &c;
  s.fd = STDOUT_FILENO;
  s.sequential = true;
  s.line = c.display.begin(base_name(source), has(a, kSizeFlag) ? static_cast<int64_t>(a.size) : 0);
  int32_t rc = SftpDownloadProc(c.h, source.c_str(), write_local, &s, &a, 0, -1, 0, -1);
  c.display.end(s.line, rc == SFTP_OK);
  if (rc == SFTP_OK) return 0;
  if (s.error != 0) {
    c.fail_local("standard output", s.error);
  } else {
    c.fail_remote(source, rc);
  }
  return kExitFailed;
}

// A check of the sources and destination before anything is copied: every
// failure is reported, and none copies a thing.
struct Placement {
  bool into = false;               // the destination is a folder the sources go into
  std::vector<std::string> names;  // each source's name there
};

bool place_sources(Copy &c, const std::vector<std::string> &sources, const std::string &dest, Side dest_side,
                   bool dest_is_dir, Placement &p) {
  p.into = dest_is_dir;
  if (sources.size() > 1 && !dest_is_dir) {
    c.fail(dest_side, dest, "is not a folder; several sources need a folder as the destination");
    return false;
  }
  if (!p.into) return true;
  std::set<std::string> seen;
  bool ok = true;
  for (const std::string &s : sources) {
    std::string name = own_name(s, dest_side == Side::kLocal, c.h);
    if (!safe_component(name)) {
      c.fail(dest_side == Side::kLocal ? Side::kRemote : Side::kLocal, s, "has no name to copy it under into a folder");
      ok = false;
    } else if (!seen.insert(name).second) {
      c.fail(dest_side, join(dest, name), "two sources have this name; nothing copied, so that one does not overwrite the other");
      ok = false;
    }
    p.names.push_back(name);
  }
  return ok;
}

// ---- put -----------------------------------------------------------------

struct Putter {
  Copy &c;

  // list finds what the local folder |at| of the plan holds.
  void list(size_t at, std::vector<Copy::Found> &out) {
    std::vector<std::string> path = c.plan[at].local.folders;
    path.push_back(c.plan[at].local.name);
    Fd dir = open_folder(c.plan[at].root, path);
    // The listing reads its own copy of the descriptor, which closedir
    // closes; |dir| stays for the fstatat calls.
    Fd copy(dir.ok() ? ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0) : -1);
    DIR *d = copy.ok() ? ::fdopendir(copy.get()) : nullptr;
    if (d != nullptr) copy.release();
    if (d == nullptr) {
      c.fail_local(c.plan[at].local.shown, errno);
      return;
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent *e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
      const std::string shown_path = join(c.plan[at].local.shown, n);
      struct stat st {};
      if (::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        c.fail_local(shown_path, errno);
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        c.say(Side::kLocal, shown_path, "a symbolic link, not followed; skipped");
        continue;
      }
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        c.say(Side::kLocal, shown_path, "not a regular file or folder; skipped");
        continue;
      }
      out.push_back({n, attrs_of(st), S_ISDIR(st.st_mode), S_ISREG(st.st_mode) ? st.st_size : 0});
    }
  }

  SftpAttrib attrs_of(const struct stat &st) const {
    SftpAttrib a{};
    a.flags = kPermissionsFlag;
    a.permissions = st.st_mode & (c.o.preserve ? 07777u : 0777u);
    if (c.o.preserve) {
      a.flags |= kTimesFlag;
      a.atime = static_cast<uint32_t>(st.st_atime);
      a.mtime = static_cast<uint32_t>(st.st_mtime);
    }
    return a;
  }

  void make_folder(size_t i) {
    Item &it = c.plan[i];
    if (c.under_broken(it)) {
      c.broken[i] = 1;
      return;
    }
    SftpAttrib mode{};
    mode.flags = kPermissionsFlag;
    // Writable for now: the files go in before -p gives it its own mode.
    mode.permissions = (it.attrs.permissions & 0777) | 0700;
    int32_t rc = SftpMkdir(c.h, it.remote.c_str(), &mode);
    if (rc == SFTP_OK) return;
    SftpAttrib there{};
    if (SftpStat(c.h, it.remote.c_str(), &there) == SFTP_OK && is_dir(there)) return;
    c.broken[i] = 1;
    c.fail_remote(it.remote, rc);
  }

  void keep_folder(const Item &it) {
    SftpAttrib a = it.attrs;
    a.flags &= kPermissionsFlag | kTimesFlag;
    if (int32_t rc = SftpSetStat(c.h, it.remote.c_str(), &a); rc != SFTP_OK) c.fail_remote(it.remote, rc);
  }

  // put_file uploads one file of the plan. One the command line named is
  // opened as named (links followed: the user chose it); below a folder
  // nothing is followed.
  void put_file(Item &it) {
    Fd fd;
    if (it.top) {
      fd = Fd(::open(it.local.shown.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      if (!fd.ok()) return c.fail_local(it.local.shown, errno);
    } else {
      Fd dir = open_folder(it.root, it.local.folders);
      if (!dir.ok()) return c.fail_local(it.local.shown, errno);
      // O_NONBLOCK: a FIFO put there meanwhile must not hold the open.
      fd = Fd(::openat(dir.get(), it.local.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!fd.ok()) return c.fail_local(it.local.shown, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return c.fail_local(it.local.shown, errno);
    if (!S_ISREG(st.st_mode)) return c.fail(Side::kLocal, it.local.shown, "not a regular file");
    ::fcntl(fd.get(), F_SETFL, 0);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t offset = 0;
    if (c.o.resume) {
      SftpAttrib there{};
      int32_t rc = SftpStat(c.h, it.remote.c_str(), &there);
      if (rc == SFTP_OK && file_type(there) == S_IFREG && has(there, kSizeFlag)) {
        const int local_fd = fd.get();
        Resume r = resume_point(
            there.size, size, [&](uint64_t at, size_t n, std::string &out) { return read_range(local_fd, at, n, out); },
            [&](uint64_t at, size_t n, std::string &out) {
              return remote_range(c.h, it.remote, at, n, out) == SFTP_OK && out.size() == n;
            });
        if (r == Resume::kLonger) return c.fail(Side::kRemote, it.remote, "longer than the local file; it is left as it was");
        if (r == Resume::kDiffers) return c.fail(Side::kRemote, it.remote, kDiffers);
        if (r == Resume::kComplete) return c.say(Side::kRemote, it.remote, "already complete; skipped");
        if (r == Resume::kFrom) offset = there.size;
      } else if (rc != SFTP_OK && rc != SFTP_NO_SUCH_FILE) {
        return c.fail_remote(it.remote, rc);
      }
    }
    Stream s;
    s.copy = &c;
    s.fd = fd.get();
    s.line = c.display.begin(base_name(it.local.shown), static_cast<int64_t>(size - offset));
    SftpAttrib attrs = attrs_of(st);
    const uint64_t left = size - offset;
    int32_t rc = SftpUploadProc(c.h, it.remote.c_str(), read_local, &s, &attrs, low_half(left), high_half(left),
                                low_half(offset), offset > 0 ? high_half(offset) : -1);
    c.display.end(s.line, rc == SFTP_OK);
    if (rc == SFTP_OK) return;
    if (s.error != 0) return c.fail_local(it.local.shown, s.error);
    c.fail_remote(it.remote, rc);
  }
};

int put_stdin(Copy &c, const std::string &dest) {
  Stream s;
  s.copy = &c;
  s.fd = STDIN_FILENO;
  s.sequential = true;
  s.line = c.display.begin("standard input", 0);
  int32_t rc = SftpUploadProc(c.h, dest.c_str(), read_local, &s, nullptr, 0, -1, 0, -1);
  c.display.end(s.line, rc == SFTP_OK);
  if (rc == SFTP_OK) return 0;
  if (s.error != 0) {
    c.fail_local("standard input", s.error);
  } else {
    c.fail_remote(dest, rc);
  }
  return kExitFailed;
}

// run_plan makes the plan's folders, parents first (those of one depth
// at once), moves its files, and with -p gives the folders their modes and
// times, deepest first.
template <typename Side_>
int run_plan(Copy &c, Side_ &side, const std::function<void(Item &)> &move) {
  c.broken.assign(c.plan.size(), 0);
  const auto levels = c.folder_levels();
  for (const auto &level : levels) c.each(level.size(), [&](size_t k) { side.make_folder(level[k]); });
  c.run_files(move);
  if (c.o.preserve) {
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
      c.each(level->size(), [&](size_t k) {
        if (c.broken[(*level)[k]] == 0) side.keep_folder(c.plan[(*level)[k]]);
      });
    }
  }
  c.display.finish();
  return c.failed ? kExitFailed : 0;
}

bool local_dir(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int get_files(SftpSession *handle, const std::vector<std::string> &sources, const std::string &dest,
              const TransferOptions &options) {
  Copy c(handle, options, sources.size() > 1 || options.recursive);
  if (dest == "-") {
    if (sources.size() != 1) {
      c.fail(Side::kLocal, dest, "standard output takes one file");
      return kExitFailed;
    }
    return get_stdout(c, sources[0]);
  }
  Placement p;
  if (!place_sources(c, sources, dest, Side::kLocal, local_dir(dest), p)) return kExitFailed;
  // The places are below the destination folder, or below the folder that
  // is to hold the one copy under the destination's name.
  Fd root(::open(p.into ? dest.c_str() : parent_of(dest).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) {
    c.fail_local(p.into ? dest : parent_of(dest), errno);
    return kExitFailed;
  }
  Getter g{c};
  for (size_t k = 0; k < sources.size(); ++k) {
    const std::string &s = sources[k];
    SftpAttrib a{};
    if (int32_t rc = remote_stat(handle, s, a); rc != SFTP_OK) {
      c.fail_remote(s, rc);
      continue;
    }
    if (is_dir(a) && !options.recursive) {
      c.fail(Side::kRemote, s, "a folder; folders are copied with -r");
      continue;
    }
    Item it;
    it.remote = s;
    it.local.name = p.into ? p.names[k] : base_name(dest);
    it.local.shown = p.into ? join(dest, it.local.name) : dest;
    it.folder = is_dir(a);
    it.root = root.get();
    it.attrs = a;
    it.size = has(a, kSizeFlag) ? static_cast<int64_t>(a.size) : 0;
    it.top = true;
    c.plan.push_back(std::move(it));
    c.walk(c.plan.size() - 1, g);
  }
  return run_plan(c, g, [&](Item &it) { g.get_file(it); });
}

int put_files(SftpSession *handle, const std::vector<std::string> &sources, const std::string &dest,
              const TransferOptions &options) {
  Copy c(handle, options, sources.size() > 1 || options.recursive);
  // Pacing helps a server that cannot keep up; brisk wants the full rate.
  SftpUploadPacing(handle, 0);
  SftpAttrib there{};
  const bool dest_dir = remote_stat(handle, dest, there) == SFTP_OK && is_dir(there);
  if (std::find(sources.begin(), sources.end(), "-") != sources.end()) {
    if (sources.size() != 1 || dest_dir) {
      c.fail(Side::kRemote, dest, "standard input goes to one file, named as the destination");
      return kExitFailed;
    }
    return put_stdin(c, dest);
  }
  Placement p;
  if (!place_sources(c, sources, dest, Side::kRemote, dest_dir, p)) return kExitFailed;
  Putter u{c};
  // A folder named on the command line is opened as named; its tree is
  // walked from there.
  std::vector<Fd> roots;
  for (size_t k = 0; k < sources.size(); ++k) {
    const std::string &s = sources[k];
    struct stat st {};
    if (::stat(s.c_str(), &st) != 0) {
      c.fail_local(s, errno);
      continue;
    }
    if (S_ISDIR(st.st_mode) && !options.recursive) {
      c.fail(Side::kLocal, s, std::string(std::strerror(EISDIR)) + "; folders are copied with -r");
      continue;
    }
    Item it;
    it.remote = p.into ? join(dest, p.names[k]) : dest;
    it.local.name = S_ISDIR(st.st_mode) ? "." : s;
    it.local.shown = s;
    it.folder = S_ISDIR(st.st_mode);
    it.attrs = u.attrs_of(st);
    it.size = S_ISREG(st.st_mode) ? st.st_size : 0;
    it.top = true;
    if (it.folder) {
      roots.emplace_back(::open(s.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!roots.back().ok()) {
        c.fail_local(s, errno);
        continue;
      }
      it.root = roots.back().get();
    }
    c.plan.push_back(std::move(it));
    c.walk(c.plan.size() - 1, u);
  }
  return run_plan(c, u, [&](Item &it) { u.put_file(it); });
}

}  // namespace brisk
