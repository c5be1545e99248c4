#include "run_brisk.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

extern char **environ;

namespace tool_test {
namespace {

using Clock = std::chrono::steady_clock;

// Exec'ing arguments, built before fork: the child may only call
// async-signal-safe functions until exec.
struct ExecArgs {
  std::vector<std::string> strings;
  std::vector<char *> argv;
  std::vector<std::string> env_strings;
  std::vector<char *> envp;

  ExecArgs(const std::vector<std::string> &args, const std::vector<std::string> &env) : strings(args) {
    // The pointers refer into the strings' own buffers, so the vector must not change once they
    // are taken.
    for (auto &s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (char **e = environ; *e != nullptr; ++e) {
      std::string_view entry = *e;
      std::string_view name = entry.substr(0, entry.find('='));
      bool replaced = false;
      // Names are compared up to the equals sign, so BRISK_PASSWORD=x in env drops an inherited
      // BRISK_PASSWORD=y rather than leaving two entries.
      for (const auto &over : env) replaced = replaced || over.substr(0, over.find('=')) == name;
      if (!replaced) env_strings.emplace_back(entry);
    }
    for (const auto &over : env) env_strings.push_back(over);
    // Taken only after the last push_back, because growth of env_strings would move the strings
    // and leave these pointers dangling.
    for (auto &s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

// Follows the shell's convention: exit 3 gives 3, death by SIGTERM (15) gives 143.
int shell_status(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// Never negative, since poll would take a negative timeout as waiting forever.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// reap waits for |pid| until |deadline|, then kills it; nullopt when it had
// to be killed.
std::optional<int> reap(pid_t pid, Clock::time_point deadline) {
  int wstatus = 0;
  while (Clock::now() < deadline) {
    pid_t r = waitpid(pid, &wstatus, WNOHANG);
    if (r == pid) return shell_status(wstatus);
    if (r < 0 && errno != EINTR) return std::nullopt;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  // Collects the killed child so that no zombie is left.
  waitpid(pid, &wstatus, 0);
  return std::nullopt;
}

}  // namespace

std::string brisk_path() { return BRISK_PATH; }

Outcome run_brisk(const std::vector<std::string> &args, const std::vector<std::string> &env, std::string_view input) {
  Outcome run;
  std::vector<std::string> all = {brisk_path()};
  all.insert(all.end(), args.begin(), args.end());
  ExecArgs exec(all, env);
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return run;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // A session of its own has no controlling terminal: brisk cannot reach
    // the terminal the tests were started from, as on a machine without one.
    setsid();
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(exec.argv[0], exec.argv.data(), exec.envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return run;
  }
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  auto deadline = Clock::now() + kRunTimeout;
  size_t fed = 0;
  int in_fd = in[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
  std::string *sinks[2] = {&run.out, &run.err};
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && Clock::now() < deadline) {
    fds[2].fd = in_fd;
    if (poll(fds, 3, remaining_ms(deadline)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
    if (in_fd >= 0 && fds[2].revents != 0) {
      ssize_t n = write(in_fd, input.data() + fed, input.size() - fed);
      if (n > 0) fed += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || fed == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  for (int fd : {fds[0].fd, fds[1].fd, in_fd}) {
    if (fd >= 0) close(fd);
  }
  std::optional<int> status = reap(pid, deadline);
  if (!status) ADD_FAILURE() << "brisk did not end within " << kRunTimeout.count() << " ms";
  run.status = status.value_or(-1);
  return run;
}

Pty::Pty(const std::string &command, const std::vector<std::string> &env) {
  ExecArgs exec({"/bin/sh", "-c", command}, env);
  struct winsize ws {};
  ws.ws_row = 24;
  ws.ws_col = 100;
  pid_ = forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ == 0) {
    execve(exec.argv[0], exec.argv.data(), exec.envp.data());
    _exit(127);
  }
  if (pid_ < 0) ADD_FAILURE() << "forkpty: " << std::strerror(errno);
}

Pty::~Pty() {
  // Skipped after wait_exit, which has already reaped the child and cleared pid_.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

bool Pty::read_until(std::string_view text, milliseconds timeout, size_t from) {
  auto deadline = Clock::now() + timeout;
  while (seen_.find(text, from) == std::string::npos) {
    int left = remaining_ms(deadline);
    if (left == 0) return false;
    pollfd pfd{master_, POLLIN, 0};
    if (poll(&pfd, 1, left) <= 0) continue;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0 && errno != EINTR) return false;  // EIO: every slave side is closed
    if (n > 0) seen_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool Pty::type(std::string_view keys) {
  return write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
}

bool Pty::resize(unsigned short rows, unsigned short columns) {
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = columns;
  return ioctl(master_, TIOCSWINSZ, &ws) == 0;
}

std::optional<unsigned> Pty::local_flags() const {
  termios t{};
  if (tcgetattr(master_, &t) != 0) return std::nullopt;
  return t.c_lflag;
}

std::optional<int> Pty::wait_exit(milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  std::optional<int> status = reap(pid_, Clock::now() + timeout);
  // Forgotten even on timeout, as reap has then killed the child; the destructor must not signal a
  // pid that may be reused.
  pid_ = -1;
  return status;
}

// Uses the first occurrence: "status:7\r\n" with marker "status:" gives "7". An unfinished line is
// returned as far as it goes.
std::optional<std::string> line_after(const std::string &text, std::string_view marker) {
  size_t at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  at += marker.size();
  size_t end = text.find_first_of("\r\n", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace tool_test
