// peers.h: what tests use to talk to real servers and to scripted ones.
//
// Every server runs on 127.0.0.1 and on a port chosen at run time, is
// started by the test that needs it and is stopped when its owner goes out
// of scope. A peer that cannot be found or started fails the test (through
// GoogleTest's ADD_FAILURE): a missing peer is never a reason to skip.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace peers {

using std::chrono::milliseconds;

// Generous start-up allowance for a server on a loaded 2-core machine under
// a sanitizer.
inline constexpr milliseconds kStartTimeout{20000};

// read_file returns the bytes of |path| (empty when it cannot be read).
std::string read_file(const std::string &path);
// random_bytes returns |n| bytes of a fixed pseudo-random sequence: the same
// |seed| gives the same bytes.
std::string random_bytes(size_t n, uint64_t seed);

// TempDir creates a fresh folder under /tmp and removes it, with everything
// in it, when destroyed. A failure to create it fails the test and leaves
// path() empty.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  // file returns path()/name; it creates nothing.
  std::string file(std::string_view name) const;
  // write_file writes |contents| to path()/name with |mode| and returns
  // the file's path (failing the test when it cannot).
  std::string write_file(std::string_view name, std::string_view contents, unsigned mode = 0644) const;

 private:
  std::string path_;
};

// free_loopback_port returns a TCP port on 127.0.0.1 that was free a moment
// ago (the kernel's choice for a bind to port 0), or 0 after failing the
// test. Another process may take it before the caller binds it: launchers
// that use it retry with a new port when their server cannot bind.
uint16_t free_loopback_port();

// require_program returns the full path of |path_or_name| (an absolute or
// relative path is checked as given, a bare name is looked up in PATH and
// then in /usr/sbin and /sbin). When the program is missing it fails the
// test with a message that names the Debian package to install and returns
// an empty string. |package| overrides the built-in program-to-package
// table.
std::string require_program(const std::string &path_or_name, const std::string &package = {});

// busybox_path returns where scripts/setup extracts busybox-static:
// $BRISKLINK_BUSYBOX_DIR/bin/busybox, by default under
// /var/cache/brisklink/busybox-static.
std::string busybox_path();

struct ProcessOptions {
  // NAME=VALUE entries laid over the inherited environment.
  std::vector<std::string> env;
  // Working folder of the child; empty: the caller's.
  std::string cwd;
  // Folder for the stdout/stderr files; empty: a TempDir the Process owns.
  std::string log_dir;
};

// Process runs a program in its own process group with stdin from
// /dev/null and stdout/stderr in files, and stops the whole group when it
// is destroyed. A test that has failed gets the tail of both files printed,
// so a server's own complaint is visible beside the assertion.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  // start spawns argv[0] (a path; see require_program) with its arguments.
  // It returns false, after failing the test, when the spawn fails. A
  // Process is started at most once.
  bool start(const std::vector<std::string> &argv, const ProcessOptions &options = {});

  pid_t pid() const { return pid_; }
  // running is true until the child has exited (and been reaped).
  bool running();
  // exit_status is the waitpid status once the child has exited.
  std::optional<int> exit_status();

  std::string stdout_text() const;
  std::string stderr_text() const;
  const std::string &stdout_path() const { return out_path_; }
  const std::string &stderr_path() const { return err_path_; }

  // wait_for_output waits until |text| appears on stdout or stderr. It
  // returns false at the time-out or as soon as the child has exited
  // without printing it.
  bool wait_for_output(std::string_view text, milliseconds timeout = kStartTimeout);
  // wait_listening waits until a TCP connection to 127.0.0.1:|port|
  // succeeds. It returns false at the time-out or as soon as the child has
  // exited.
  bool wait_listening(uint16_t port, milliseconds timeout = kStartTimeout);
  // wait_exit waits for the child to end by itself and returns its status,
  // or nothing at the time-out.
  std::optional<int> wait_exit(milliseconds timeout);

  // stop sends SIGTERM to the process group, gives it |grace| to end, then
  // sends SIGKILL to the group and reaps the child. It returns the child's
  // waitpid status (nothing if it was never started). Safe to call twice.
  std::optional<int> stop(milliseconds grace = milliseconds{3000});

  // describe gives the command line, state and the tail of both outputs,
  // for failure messages.
  std::string describe();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<int> status_;
  std::string command_;
  std::unique_ptr<TempDir> own_logs_;
  std::string out_path_;
  std::string err_path_;
};

// Conn is one accepted connection of a ScriptedServer. Reads wait at most
// their time-out and return what arrived (bytes read past what a call
// wanted are kept for the next call); once the peer has closed, or the
// server is shutting down, they return what is left at once.
class Conn {
 public:
  Conn(int fd, const std::atomic<bool> &stopping);
  ~Conn();
  Conn(const Conn &) = delete;
  Conn &operator=(const Conn &) = delete;

  // read_exact returns |n| bytes, or fewer at the time-out or end of stream.
  std::string read_exact(size_t n, milliseconds timeout);
  // read_until returns the bytes up to and including the first |delim|, or
  // everything read so far at the time-out or end of stream.
  std::string read_until(std::string_view delim, milliseconds timeout);
  // read_some returns the bytes that are there, waiting for the first ones
  // up to |timeout|; empty at the time-out or end of stream.
  std::string read_some(milliseconds timeout);
  // write sends all of |bytes|; false when the connection broke or the peer
  // did not take them within |timeout|.
  bool write(std::string_view bytes, milliseconds timeout = milliseconds{10000});
  // eof is true once the peer's end of stream has been read.
  bool eof() const { return eof_; }
  // shutdown_write sends end of stream and keeps reading possible.
  void shutdown_write();
  // close closes the connection in the orderly way; reset closes it with a
  // TCP reset, as a crashed peer would. Both are idempotent.
  void close();
  void reset();

  // Used by the server to unblock a handler when it shuts down.
  void interrupt();

 private:
  // fill waits up to |deadline| for more bytes and appends them to pending_;
  // false at the deadline, end of stream or error.
  bool fill(std::chrono::steady_clock::time_point deadline);
  std::string take(size_t n);

  std::mutex fd_mutex_;  // guards fd_ against close() racing interrupt()
  int fd_;
  const std::atomic<bool> &stopping_;
  std::string pending_;
  bool eof_ = false;
};

// ScriptedServer listens on 127.0.0.1 (a port the kernel picks) and runs
// |handler| for each connection on a thread of its own; the connection is
// closed when the handler returns. An exception from a handler fails the
// test. The destructor stops accepting, interrupts every handler's pending
// and future reads, and joins all threads.
class ScriptedServer {
 public:
  using Handler = std::function<void(Conn &)>;
  explicit ScriptedServer(Handler handler);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer &) = delete;
  ScriptedServer &operator=(const ScriptedServer &) = delete;

  uint16_t port() const { return port_; }
  // connections is the number of connections accepted so far.
  int connections() const { return accepted_.load(); }
  // wait_connections waits until at least |n| connections were accepted.
  bool wait_connections(int n, milliseconds timeout);
  // finished is the number of handlers that have returned.
  int finished() const { return finished_.load(); }

 private:
  void accept_loop();

  Handler handler_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> finished_{0};
  std::mutex mutex_;
  std::list<std::unique_ptr<Conn>> conns_;
  std::list<std::thread> threads_;
  std::thread acceptor_;
};

// ServerLaunch is how to start a server on one port: its command line, the
// text it prints once it listens (empty: probe the port instead), and
// NAME=VALUE entries for its environment. An empty argv means a program was
// missing (the test has been failed).
struct ServerLaunch {
  std::vector<std::string> argv;
  std::string ready_text;
  std::vector<std::string> env;
};

// start_on_free_port starts launch_for(port) on a port that was free a
// moment ago, in |dir| (working and log folder), and waits until it
// listens. A port may be taken before the server binds it: a server that
// exits at once is tried again on another port. It returns the running
// process and sets |port|, or returns nullptr after failing the test.
std::unique_ptr<Process> start_on_free_port(const std::string &what, const std::string &dir,
                                            const std::function<ServerLaunch(uint16_t)> &launch_for,
                                            uint16_t &port);

// TelnetAccount is the one account a Telnet launcher's login program
// accepts. The program prints kLoginPrompt, reads the user, prints
// kPasswordPrompt with echo off, and then either prints |greeting|, a line
// kTermIs + $TERM (the terminal type the server handed it) and starts
// |shell| interactively, with prompt kShellPrompt, in the server's temp
// folder; or prints kLoginIncorrect and, after |attempts| refusals, ends
// the session, else asks again from kLoginPrompt as login(1) does.
struct TelnetAccount {
  std::string user = "tester";
  std::string password = "secret";
  std::string greeting = "Welcome to the test shell";
  // "/bin/bash" runs `bash -i`, Debian's login shell, without rc files but
  // with readline and bracketed paste on, so the session holds the escape
  // sequences real servers send; "/bin/sh" (dash) writes none.
  std::string shell = "/bin/bash";
  int attempts = 1;
};
inline constexpr std::string_view kLoginPrompt = "login: ";
inline constexpr std::string_view kPasswordPrompt = "Password: ";
inline constexpr std::string_view kTermIs = "TERM is ";
inline constexpr std::string_view kShellPrompt = "test-sh$ ";
inline constexpr std::string_view kLoginIncorrect = "Login incorrect";

// TelnetServer is what both Telnet launchers share: a temp folder holding
// the login program, the server process and its port. ok() is true when
// the server was started and accepts connections; otherwise the test has
// already been failed.
class TelnetServer {
 public:
  virtual ~TelnetServer() = default;
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  const TelnetAccount &account() const { return account_; }
  Process &process();
  const TempDir &dir() const { return dir_; }

 protected:
  using Launch = ServerLaunch;
  explicit TelnetServer(TelnetAccount account);
  // start writes the login program and starts launch_for(port, program),
  // retrying on another port when the first one was taken meanwhile. An
  // empty argv means a program was missing (the test has been failed).
  void start(const std::string &what,
             const std::function<Launch(uint16_t port, const std::string &program)> &launch_for);

 private:
  TempDir dir_;
  TelnetAccount account_;
  std::unique_ptr<Process> process_;
  uint16_t port_ = 0;
  bool ok_ = false;
};

// BusyboxTelnetd runs busybox-static's telnetd in the foreground
// (`telnetd -F -p PORT -b 127.0.0.1 -l PROGRAM -f /dev/null`). It opens
// with DO ECHO, DO NAWS, WILL ECHO, WILL SGA. It never asks for the
// terminal type: the login program inherits the daemon's TERM, which the
// launcher sets to xterm so that readline writes its escapes (ESC[?2004h
// before each prompt, ESC[K when it redraws a line) as on a console.
class BusyboxTelnetd : public TelnetServer {
 public:
  explicit BusyboxTelnetd(TelnetAccount account = {});
};

// InetutilsTelnetd runs inetutils' telnetd once per connection under
// `systemd-socket-activate -l 127.0.0.1:PORT --inetd -a`, with `-h` (no
// host banner) and `-E PROGRAM`. It opens with a long list of option
// requests, asks for the terminal type and hands the client's answer,
// lower-cased, to the program as TERM ("ANSI" becomes "ansi"), and sends
// CR NUL for a bare CR. Its terminal strips the eighth bit of input bytes
// until `stty -istrip`.
class InetutilsTelnetd : public TelnetServer {
 public:
  explicit InetutilsTelnetd(TelnetAccount account = {});
};

}  // namespace peers
