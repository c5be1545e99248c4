/*
 * Runs the other end of a network test, either as a real program in a child process or as a
 * handler function on a thread of the test itself. For a real server, start_on_free_port picks a
 * port, starts a Process with its logs in files, and waits for a ready text or a successful
 * connect; the telnet classes add a generated login script on top. ScriptedServer hands each
 * accepted connection to its handler as a Conn, which buffers input and puts a deadline on reads
 * and writes. Setup problems are recorded with ADD_FAILURE, which does not end the test, so
 * callers must still check for an empty string, port 0, false or nullptr. Destructors stop what
 * was started, and the order of their steps matters.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

extern char **environ;

namespace peers {
namespace {

using Clock = std::chrono::steady_clock;

// The pause between two checks in the Process wait loops; a wait can overrun its timeout by about
// this much.
constexpr milliseconds kPollSlice{20};
constexpr size_t kTailChars = 3000;

// The default argument is evaluated at the call, so it reads errno as it is then. Pass a saved
// code when another call may have changed errno in between.
std::string errno_text(int err = errno) { return std::strerror(err); }

// Text of exactly 3000 characters comes back whole; 3001 characters come back as "..." and the
// last 3000.
std::string tail(const std::string &s) {
  return s.size() <= kTailChars ? s : "..." + s.substr(s.size() - kTailChars);
}

// A single-quoted shell word that stands for |s| exactly.
std::string shell_quote(std::string_view s) {
  // Inside single quotes the shell gives no character a special meaning except the quote itself,
  // so that one closes the word, adds an escaped quote and reopens: it's becomes 'it'\''s'.
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// This makes a real connection and drops it at once, so the server being probed sees a client that
// connects and leaves without sending anything.
bool can_connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The Debian package that brings each program the tests start.
std::string package_of(const std::string &program) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name is kept whole.
  std::string base = program.substr(program.rfind('/') + 1);
  static const std::pair<const char *, const char *> table[] = {
      {"sshd", "openssh-server"},
      {"ssh", "openssh-client"},
      {"sftp", "openssh-client"},
      {"scp", "openssh-client"},
      {"ssh-keygen", "openssh-client"},
      {"sftp-server", "openssh-sftp-server"},
      {"sshpass", "sshpass"},
      {"dropbear", "dropbear-bin"},
      {"dropbearkey", "dropbear-bin"},
      {"tinysshd", "tinysshd"},
      {"tinysshd-makekey", "tinysshd"},
      {"tinysshd-printkey", "tinysshd"},
      {"telnetd", "inetutils-telnetd"},
      {"systemd-socket-activate", "systemd"},
      {"busybox", "busybox-static, extracted (not installed) into $BRISKLINK_BUSYBOX_DIR"},
      {"python3", "python3"},
      {"openssl", "openssl"},
      {"unshare", "util-linux"},
  };
  for (const auto &[name, package] : table)
    if (base == name) return package;
  return {};
}

}  // namespace

// A file that cannot be opened reads as an empty string, so a log that does not exist yet looks
// the same as an empty one.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The same seed gives the same bytes on every run, so a test can rebuild the data it expects. Each
// draw fills 8 bytes: for n = 10 the second draw supplies only the last 2.
std::string random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = gen();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

// ---- TempDir ----

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/brisklink-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "mkdtemp under /tmp failed: " << errno_text();
    return;
  }
  path_ = tmpl;
}

// FTW_DEPTH visits the contents before their directory, which remove() needs because it deletes
// only empty directories. FTW_PHYS does not follow symbolic links, so a link is removed and its
// target stays. An empty path means that mkdtemp failed and there is nothing to delete.
TempDir::~TempDir() {
  if (path_.empty()) return;
  ::nftw(
      path_.c_str(),
      [](const char *p, const struct stat *, int, struct FTW *) {
        ::remove(p);  // best effort: carry on with the rest
        return 0;
      },
      16,
      FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

// The file is created with 0600 and gets |mode| only after the contents are written, through
// fchmod, which the umask does not reduce. The path is returned even after a failure, which is
// recorded in the test.
std::string TempDir::write_file(std::string_view name, std::string_view contents, unsigned mode) const {
  std::string p = file(name);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (size_t done = 0; ok && done < contents.size();) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  if (fd >= 0) {
    // The call stands before "&& ok" so that it runs even when a write has failed; the same order
    // below makes sure that the descriptor is closed.
    ok = ::fchmod(fd, mode) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
  }
  if (!ok) ADD_FAILURE() << "cannot write " << p << ": " << errno_text();
  return p;
}

// ---- ports and programs ----

uint16_t free_loopback_port() {
  // Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
  // closed before the return, so the port is not reserved and another process may take it first;
  // start_on_free_port retries for that reason.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0;
  // Saved here because close() may change errno before the message is built.
  int err = errno;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    ADD_FAILURE() << "no free port on 127.0.0.1: " << errno_text(err);
    return 0;
  }
  return ntohs(a.sin_port);
}

// A name with a slash is checked as that one path; a bare name is searched for in PATH and then in
// the system directories. An empty result means that the failure has already been recorded.
std::string require_program(const std::string &path_or_name, const std::string &package) {
  auto executable = [](const std::string &p) {
    struct stat st{};
    // Directories usually pass the X_OK check too, hence the test for a regular file.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (path_or_name.find('/') != std::string::npos) {
    if (executable(path_or_name)) return path_or_name;
  } else if (!path_or_name.empty()) {
    const char *env_path = std::getenv("PATH");
    // The PATH of an ordinary user often lacks the sbin directories, where servers such as sshd
    // are installed.
    std::string dirs = std::string(env_path ? env_path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::istringstream in(dirs);
    for (std::string dir; std::getline(in, dir, ':');) {
      if (dir.empty()) continue;
      std::string p = dir + "/" + path_or_name;
      if (executable(p)) return p;
    }
  }
  std::string pkg = package.empty() ? package_of(path_or_name) : package;
  ADD_FAILURE() << "test peer missing: " << path_or_name << " is not installed"
                << (pkg.empty() ? std::string() : " (Debian package " + pkg + ")")
                << "; run scripts/setup as root to install every peer";
  return {};
}

std::string busybox_path() {
  const char *dir = std::getenv("BRISKLINK_BUSYBOX_DIR");
  return std::string(dir && *dir ? dir : "/var/cache/brisklink/busybox-static") + "/bin/busybox";
}

// ---- Process ----

Process::~Process() {
  if (pid_ < 0) return;
  // This must come before stop(), which would end a running process and make the report show the
  // signal from stop() instead of the state the test left.
  if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s\n", describe().c_str());
  stop();
}

bool Process::start(const std::vector<std::string> &argv, const ProcessOptions &options) {
  if (pid_ >= 0) {
    ADD_FAILURE() << "Process::start called twice";
    return false;
  }
  if (argv.empty() || argv[0].empty()) {
    ADD_FAILURE() << "Process::start without a program";
    return false;
  }
  command_.clear();
  for (const auto &a : argv) command_ += (command_.empty() ? "" : " ") + a;

  std::string log_dir = options.log_dir;
  if (log_dir.empty()) {
    // These logs live as long as this Process. A caller that wants to keep them longer passes a
    // log_dir.
    own_logs_ = std::make_unique<TempDir>();
    log_dir = own_logs_->path();
  }
  std::string base = argv[0].substr(argv[0].rfind('/') + 1);
  // The address of this object keeps the logs of two live processes apart when they run the same
  // program in the same directory.
  out_path_ = log_dir + "/" + base + "." + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".stdout";
  err_path_ = log_dir + "/" + base + "." + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".stderr";

  // Everything the child needs is built before the spawn.
  std::vector<std::string> env_strings;
  for (char **e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool overridden = false;
    for (const auto &o : options.env) {
      size_t eq = o.find('=');
      // The comparison includes the '=', so an option "TERM=xterm" replaces an inherited TERM but
      // leaves TERMINFO alone. Inherited entries that are overridden must be dropped, or the child
      // would get the name twice.
      if (eq != std::string::npos && entry.substr(0, eq + 1) == std::string_view(o).substr(0, eq + 1))
        overridden = true;
    }
    if (!overridden) env_strings.emplace_back(entry);
  }
  env_strings.insert(env_strings.end(), options.env.begin(), options.env.end());
  std::vector<char *> envp;
  // envp points into these strings, so env_strings must not change from here until the spawn. The
  // same holds for args and argv_copy.
  for (auto &s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  std::vector<char *> args;
  for (auto &s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so the log files are opened before the
  // directory changes and a relative log_dir still refers to the test's own directory.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  // A group of its own, so that stop() reaches the server's helpers too; and
  // no signal disposition or mask inherited from the test binary (an ignored
  // SIGPIPE would survive the exec).
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Group 0 means a new group whose id is the child's pid, which is why stop() can signal -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number instead of setting errno, so rc goes into the message.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << command_ << ": " << errno_text(rc);
    return false;
  }
  pid_ = pid;
  return true;
}

bool Process::running() { return pid_ >= 0 && !exit_status().has_value(); }

std::optional<int> Process::exit_status() {
  if (pid_ < 0 || status_) return status_;
  // WNOWAIT leaves the child a zombie: its pid, and so the process group id
  // stop() signals, cannot be reused before stop() reaps it.
  siginfo_t info{};
  // With WNOHANG a child that is still running also gives a return value of 0; the si_pid that was
  // zeroed beforehand tells the two cases apart.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
    return std::nullopt;
  // waitid reports the code and the reason separately. They are packed here into the layout that
  // waitpid uses, so WIFEXITED and its relatives work: exit status 3 becomes 0x300, signal 15
  // becomes 15, and signal 11 with a core dump becomes 0x8b.
  if (info.si_code == CLD_EXITED)
    status_ = (info.si_status & 0xff) << 8;
  else
    status_ = (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
  return status_;
}

std::string Process::stdout_text() const { return out_path_.empty() ? std::string() : read_file(out_path_); }
std::string Process::stderr_text() const { return err_path_.empty() ? std::string() : read_file(err_path_); }

bool Process::wait_for_output(std::string_view text, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The exit is sampled before the logs are read. In the other order, a process that wrote the
    // text and exited between the two steps would be reported as never having written it.
    bool exited = !running();
    if (stderr_text().find(text) != std::string::npos || stdout_text().find(text) != std::string::npos)
      return true;
    if (exited || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollSlice);
  }
}

bool Process::wait_listening(uint16_t port, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!running()) return false;
    // A successful connect only shows that something answers on the port. The second check rejects
    // the case where the child has exited and another process is the one listening.
    if (can_connect(port)) return running();
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollSlice);
  }
}

// Neither kills nor reaps: after the timeout the process keeps running and the result is nullopt.
std::optional<int> Process::wait_exit(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (running() && Clock::now() < deadline) std::this_thread::sleep_for(kPollSlice);
  return exit_status();
}

// Asks the group to end with SIGTERM, waits up to |grace|, then kills whatever is left and reaps
// the child. If the child has already exited, SIGTERM and the wait are skipped. Later calls return
// the stored status without signalling again, since after the reaping the pid may belong to
// another process.
std::optional<int> Process::stop(milliseconds grace) {
  if (pid_ < 0) return std::nullopt;
  if (!reaped_) {
    if (running()) {
      ::kill(-pid_, SIGTERM);
      wait_exit(grace);
    }
    // Helpers of the server (per-connection children) may outlive it.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    reaped_ = true;
  }
  return status_;
}

std::string Process::describe() {
  std::ostringstream s;
  s << "process `" << command_ << "`";
  if (pid_ < 0) {
    s << " (not started)";
    return s.str();
  }
  if (auto st = exit_status()) {
    if (WIFEXITED(*st))
      s << " exited with status " << WEXITSTATUS(*st);
    else
      s << " was killed by signal " << WTERMSIG(*st);
  } else {
    s << " is running as pid " << pid_;
  }
  s << "\n--- stdout ---\n" << tail(stdout_text()) << "\n--- stderr ---\n" << tail(stderr_text()) << "\n---";
  return s.str();
}

// ---- Conn ----

Conn::Conn(int fd, const std::atomic<bool> &stopping) : fd_(fd), stopping_(stopping) {}

Conn::~Conn() { close(); }

// Adds the result of one successful recv to pending_. False means end of stream, a receive error,
// a passed deadline or a stopping server; after the first two, eof_ makes later calls return at
// once, while bytes already buffered can still be taken.
bool Conn::fill(Clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  char chunk[16384];
  for (;;) {
    if (stopping_.load()) return false;
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    // A negative timeout would make poll wait forever. With 0, data that has already arrived is
    // still picked up after the deadline.
    if (left < 0) left = 0;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

std::string Conn::take(size_t n) {
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

// The result is shorter than |n| when the stream ends or time runs out, and the bytes received so
// far are consumed, so callers must check the size.
std::string Conn::read_exact(size_t n, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (pending_.size() < n && fill(deadline)) {
  }
  return take(n);
}

std::string Conn::read_until(std::string_view delim, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  size_t searched = 0;
  for (;;) {
    size_t at = pending_.find(delim, searched);
    if (at != std::string::npos) return take(at + delim.size());
    // Resumes where a delimiter split between two receives could begin. With a 2-byte delimiter
    // and 10 bytes pending, the search restarts at 9, so a final '\r' is looked at again once the
    // '\n' arrives.
    searched = pending_.size() >= delim.size() ? pending_.size() - delim.size() + 1 : 0;
    // On failure everything buffered is handed over, so a result that does not end in the
    // delimiter shows that it was not found.
    if (!fill(deadline)) return take(pending_.size());
  }
}

// Buffered bytes are returned without waiting for more; an empty result means that nothing came
// before the timeout, the end of the stream or the stop.
std::string Conn::read_some(milliseconds timeout) {
  if (pending_.empty()) fill(Clock::now() + timeout);
  return take(pending_.size());
}

bool Conn::write(std::string_view bytes, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  size_t done = 0;
  while (done < bytes.size()) {
    if (fd_ < 0 || stopping_.load()) return false;
    // MSG_DONTWAIT turns a full send buffer into EAGAIN, so the waiting happens in poll below,
    // under the deadline. MSG_NOSIGNAL makes a vanished peer an error instead of a SIGPIPE that
    // would kill the test binary. When write returns false, part of |bytes| may already have been
    // sent.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
  }
  return true;
}

void Conn::shutdown_write() {
  std::lock_guard lock(fd_mutex_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// May be called repeatedly: the handler, accept_loop and the destructor can each close, and fd_ =
// -1 turns the later calls into no-ops.
void Conn::close() {
  std::lock_guard lock(fd_mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Conn::reset() {
  std::lock_guard lock(fd_mutex_);
  if (fd_ < 0) return;
  linger l{1, 0};  // a zero linger time turns close into a reset
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
}

// Called from the server's destructor while the handler may be blocked on the socket. Shutting
// down wakes its poll but keeps the descriptor number valid until the handler's own thread closes
// it. The lock keeps this from hitting a number that was just closed and reused.
void Conn::interrupt() {
  std::lock_guard lock(fd_mutex_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// ---- ScriptedServer ----

ScriptedServer::ScriptedServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || wake_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    ADD_FAILURE() << "scripted server cannot listen on 127.0.0.1: " << errno_text();
    return;
  }
  port_ = ntohs(a.sin_port);
  // Started last, once the sockets and port_ are set. After a failed setup there is no thread,
  // which the destructor detects with joinable().
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
  // The order matters: the flag and the eventfd end accept_loop, and joining it guarantees that
  // conns_ and threads_ no longer grow. Only then are the connections interrupted and the handlers
  // joined. The descriptors are closed last, when no thread polls them any more.
  stopping_.store(true);
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (auto &c : conns_) c->interrupt();
  }
  for (auto &t : threads_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Counts connections accepted since construction, including those already closed.
bool ScriptedServer::wait_connections(int n, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (accepted_.load() < n) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds{5});
  }
  return true;
}

void ScriptedServer::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "scripted server: poll failed: " << errno_text();
      return;
    }
    if (p[1].revents != 0 || stopping_.load()) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      ADD_FAILURE() << "scripted server: accept failed: " << errno_text();
      return;
    }
    std::lock_guard lock(mutex_);
    // The handler thread keeps a reference to this Conn. Holding it through a unique_ptr keeps its
    // address fixed when conns_ grows.
    Conn &conn = *conns_.emplace_back(std::make_unique<Conn>(fd, stopping_));
    accepted_.fetch_add(1);
    threads_.emplace_back([this, &conn] {
      // An exception that left the thread function would terminate the whole test binary, so it
      // becomes a test failure here.
      try {
        handler_(conn);
      } catch (const std::exception &e) {
        ADD_FAILURE() << "scripted server handler threw: " << e.what();
      } catch (...) {
        ADD_FAILURE() << "scripted server handler threw";
      }
      conn.close();
      // Counted after the close, so a finished handler's connection is already closed.
      finished_.fetch_add(1);
    });
  }
}

std::unique_ptr<Process> start_on_free_port(const std::string &what, const std::string &dir,
                                            const std::function<ServerLaunch(uint16_t)> &launch_for,
                                            uint16_t &port) {
  // Another process can take the port between the choice and the server's bind, in which case the
  // server normally exits. Only an exit leads to a new attempt with a new port; a server that is
  // alive but not ready fails the test at once. |port| is set only on success.
  constexpr int kAttempts = 3;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    uint16_t candidate = free_loopback_port();
    if (candidate == 0) return nullptr;
    ServerLaunch launch = launch_for(candidate);
    if (launch.argv.empty()) return nullptr;  // require_program has failed the test
    auto process = std::make_unique<Process>();
    if (!process->start(launch.argv, ProcessOptions{launch.env, dir, dir})) return nullptr;
    bool ready = launch.ready_text.empty() ? process->wait_listening(candidate)
                                           : process->wait_for_output(launch.ready_text);
    if (ready) {
      port = candidate;
      return process;
    }
    if (process->running() || attempt == kAttempts) {
      ADD_FAILURE() << what << " did not start listening on 127.0.0.1:" << candidate << "\n"
                    << process->describe();
      return nullptr;
    }
    process->stop();
  }
  return nullptr;
}

// ---- Telnet servers ----

TelnetServer::TelnetServer(TelnetAccount account) : account_(std::move(account)) {}

void TelnetServer::start(const std::string &what,
                         const std::function<Launch(uint16_t, const std::string &)> &launch_for) {
  if (dir_.path().empty() || require_program(account_.shell).empty()) return;
  // A stand-in for login(1) that knows one account, so no system account is
  // touched. The terminal may refuse stty (no tty): the prompt still works.
  const std::string cr = "\"$(printf '\\r')\"";
  // Debian's interactive bash reads /etc/bash.bashrc too, which would set
  // its own prompt.
  std::string shell = shell_quote(account_.shell);
  if (account_.shell.ends_with("/bash")) shell += " --norc --noprofile";
  // The values pass through shell_quote, so a password containing $ or ' stays plain data. A
  // trailing carriage return is stripped from each answer, turning "bob\r" into "bob". With
  // attempts = 3, the third wrong login sets tries to 3 and the script exits. On success exec
  // replaces the script with the shell.
  std::string script =
      "#!/bin/sh\n"
      "tries=0\n"
      "while :; do\n"
      "printf '%s' " + shell_quote(kLoginPrompt) + "\n"
      "IFS= read -r user || exit 1\n"
      "user=${user%" + cr + "}\n"
      // Echo goes off before the prompt shows: a client answers the prompt
      // at once, and a password typed meanwhile would be echoed.
      "stty -echo 2>/dev/null\n"
      "printf '%s' " + shell_quote(kPasswordPrompt) + "\n"
      "IFS= read -r pass; status=$?\n"
      "stty echo 2>/dev/null\n"
      "printf '\\n'\n"
      "[ $status -eq 0 ] || exit 1\n"
      "pass=${pass%" + cr + "}\n"
      "if [ \"$user\" = " + shell_quote(account_.user) + " ] && [ \"$pass\" = " + shell_quote(account_.password) + " ]; then\n"
      "  printf '%s\\n' " + shell_quote(account_.greeting) + "\n"
      "  printf '%s%s\\n' " + shell_quote(kTermIs) + " \"$TERM\"\n"
      "  cd " + shell_quote(dir_.path()) + " || exit 1\n"
      "  HOME=" + shell_quote(dir_.path()) + " PS1=" + shell_quote(kShellPrompt) + "\n"
      "  export HOME PS1\n"
      "  unset ENV\n"
      "  exec " + shell + " -i\n"
      "fi\n"
      "printf '%s\\n' " + shell_quote(kLoginIncorrect) + "\n"
      "tries=$((tries + 1))\n"
      "[ $tries -lt " + std::to_string(account_.attempts) + " ] || exit 1\n"
      "done\n";
  std::string program = dir_.write_file("login.sh", script, 0755);

  process_ = start_on_free_port(what, dir_.path(),
                                [&](uint16_t port) { return launch_for(port, program); }, port_);
  ok_ = process_ != nullptr;
}

// After a failed start this supplies a Process that was never started, so callers still get a
// valid reference and describe() says "(not started)".
Process &TelnetServer::process() {
  if (!process_) process_ = std::make_unique<Process>();
  return *process_;
}

BusyboxTelnetd::BusyboxTelnetd(TelnetAccount account) : TelnetServer(std::move(account)) {
  std::string busybox = require_program(busybox_path(), package_of("busybox"));
  start("busybox telnetd", [&](uint16_t port, const std::string &program) -> Launch {
    // An empty launch makes start_on_free_port give up quietly, because require_program has
    // already recorded the failure.
    if (busybox.empty()) return {};
    // -F keeps telnetd in the foreground, so the process that stop() signals is the server itself.
    // The empty ready text selects the connect probe.
    return {{busybox, "telnetd", "-F", "-p", std::to_string(port), "-b", "127.0.0.1", "-l", program, "-f", "/dev/null"},
            {},
            {"TERM=xterm"}};
  });
}

InetutilsTelnetd::InetutilsTelnetd(TelnetAccount account) : TelnetServer(std::move(account)) {
  std::string activate = require_program("systemd-socket-activate");
  std::string telnetd = require_program("/usr/sbin/telnetd", package_of("telnetd"));
  // A probe connection would spawn a telnetd; the listener announces itself.
  start("inetutils telnetd", [&](uint16_t port, const std::string &program) -> Launch {
    if (activate.empty() || telnetd.empty()) return {};
    std::string address = "127.0.0.1:" + std::to_string(port);
    // The activator holds the listening socket and, with -a and --inetd, starts one telnetd per
    // connection with the socket as its standard input and output. The second field is the line to
    // wait for in its output.
    return {{activate, "-l", address, "--inetd", "-a", telnetd, "-h", "-E", program},
            "Listening on " + address,
            {}};
  });
}

}  // namespace peers
