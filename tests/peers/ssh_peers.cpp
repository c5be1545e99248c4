#include "ssh_peers.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace peers {
namespace {

// A helper tool (ssh-keygen, dropbearkey, openssl) on a loaded machine;
// a DSA key takes the longest.
constexpr milliseconds kToolTimeout{60000};

std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The views point into the caller's text, which must outlive them. A final newline adds no empty
// line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);  // sshd ends its log lines with CR LF
    lines.push_back(line);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// Gives the comma-separated form the Python scripts take: {"a", "b"} becomes "a,b", and an empty
// list an empty string.
std::string join(const std::vector<std::string> &names) {
  std::string out;
  for (const auto &n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

}  // namespace

// Returns the tool's stdout only after a normal exit with status 0. A time-out, a signal or
// another exit code fails the test with the tool's output, and leaving the function stops a tool
// that still runs, because Process ends its group when destroyed.
std::optional<std::string> run_tool(const std::vector<std::string> &argv,
                                    const std::vector<std::string> &env) {
  if (argv.empty() || argv[0].empty()) return std::nullopt;  // require_program has failed the test
  Process p;
  ProcessOptions options;
  options.env = env;
  if (!p.start(argv, options)) return std::nullopt;
  std::optional<int> status = p.wait_exit(kToolTimeout);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    ADD_FAILURE() << "helper failed: " << p.describe();
    return std::nullopt;
  }
  return p.stdout_text();
}

// |args| carries the key type and size for ssh-keygen. The passphrase is always passed with -N,
// even when empty, because the tool would otherwise prompt for one. When ssh-keygen is missing,
// argv[0] is empty and run_tool gives up.
std::optional<ClientKey> make_client_key(const TempDir &folder, const std::string &name,
                                         const std::vector<std::string> &args,
                                         const std::string &passphrase) {
  std::vector<std::string> argv = {require_program("ssh-keygen"), "-q", "-C", "brisklink-client",
                                   "-N", passphrase, "-f", folder.file(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!run_tool(argv)) return std::nullopt;
  ClientKey key{folder.file(name), read_file(folder.file(name) + ".pub")};
  // The .pub file ends with a newline; cutting at the first one leaves a single line that can be
  // compared or put into authorized_keys.
  key.public_line = key.public_line.substr(0, key.public_line.find('\n'));
  return key;
}

// -D keeps the agent in the foreground, so process_ follows the agent itself and not a parent that
// exits after forking. -a makes it listen on a socket in this object's folder.
SshAgent::SshAgent() : socket_(dir_.file("agent.sock")) {
  std::string agent = require_program("ssh-agent", "openssh-client");
  if (agent.empty() || dir_.path().empty() || !process_.start({agent, "-a", socket_, "-D"})) return;
  // Polls for the socket file for up to 400 times 25 ms, 10 seconds, and stops early when the
  // agent has exited.
  for (int i = 0; i < 400 && ::access(socket_.c_str(), F_OK) != 0 && process_.running(); ++i)
    std::this_thread::sleep_for(milliseconds(25));
  ok_ = ::access(socket_.c_str(), F_OK) == 0;
  if (!ok_) ADD_FAILURE() << "ssh-agent did not make its socket: " << process_.describe();
}

// ssh-add finds the agent through SSH_AUTH_SOCK, which is set for this one child only, so an agent
// of the user running the tests is not touched.
bool SshAgent::add(const std::string &key_path) {
  return run_tool({require_program("ssh-add", "openssh-client"), "-q", key_path},
                  {"SSH_AUTH_SOCK=" + socket_})
      .has_value();
}

namespace {

// ---- host keys ----

enum class KeyKind { kRsa, kDsa, kEcdsa, kEd25519, kDropbearRsa, kDropbearDss };

struct KeyFile {
  std::string path;  // the private key
  HostKey key;
};

// describe_key fills |key|'s type and fingerprint from its public line and
// from `ssh-keygen -lf |pub|`, the file that holds that line.
bool describe_key(const std::string &pub, HostKey &key) {
  key.type = key.public_line.substr(0, key.public_line.find(' '));
  // "BITS SHA256:... COMMENT (TYPE)"
  std::optional<std::string> listed = run_tool({require_program("ssh-keygen"), "-lf", pub});
  if (!listed) return false;
  std::istringstream fields(*listed);
  std::string bits;
  fields >> bits >> key.fingerprint;
  if (key.type.empty() || !key.fingerprint.starts_with("SHA256:")) {
    ADD_FAILURE() << "cannot read the public key " << pub << ": " << *listed;
    return false;
  }
  return true;
}

// make_key writes a new host key of |kind| into |folder|. OpenSSH keys are
// in PEM form where the type has one: paramiko misreads OpenSSH-format RSA
// keys, and sshd and asyncssh read both.
std::optional<KeyFile> make_key(const std::string &folder, KeyKind kind) {
  struct Recipe {
    KeyKind kind;
    const char *file;
    std::vector<std::string> args;
  };
  static const Recipe recipes[] = {
      {KeyKind::kRsa, "host_rsa", {"-t", "rsa", "-b", "2048"}},
      {KeyKind::kDsa, "host_dsa", {"-t", "dsa"}},
      {KeyKind::kEcdsa, "host_ecdsa", {"-t", "ecdsa", "-b", "256"}},
      {KeyKind::kEd25519, "host_ed25519", {"-t", "ed25519"}},
      {KeyKind::kDropbearRsa, "dropbear_rsa", {"-t", "rsa", "-s", "2048"}},
      {KeyKind::kDropbearDss, "dropbear_dss", {"-t", "dss"}},
  };
  const Recipe *recipe = nullptr;
  for (const auto &r : recipes)
    if (r.kind == kind) recipe = &r;
  std::string keygen = require_program("ssh-keygen");
  if (recipe == nullptr || keygen.empty()) return std::nullopt;
  KeyFile out;
  out.path = folder + "/" + recipe->file;
  std::string pub = out.path + ".pub";
  bool dropbear = kind == KeyKind::kDropbearRsa || kind == KeyKind::kDropbearDss;
  if (dropbear) {
    std::string dropbearkey = require_program("dropbearkey");
    std::vector<std::string> argv = {dropbearkey};
    argv.insert(argv.end(), recipe->args.begin(), recipe->args.end());
    argv.insert(argv.end(), {"-f", out.path});
    if (!run_tool(argv)) return std::nullopt;
    std::optional<std::string> shown = run_tool({dropbearkey, "-y", "-f", out.path});
    if (!shown) return std::nullopt;
    for (std::string_view line : lines_of(*shown))
      if (line.starts_with("ssh-")) out.key.public_line = line;
    std::ofstream(pub) << out.key.public_line << "\n";
  } else {
    std::vector<std::string> argv = {keygen, "-q"};
    argv.insert(argv.end(), recipe->args.begin(), recipe->args.end());
    argv.insert(argv.end(), {"-m", "PEM", "-N", "", "-C", "brisklink-test", "-f", out.path});
    if (!run_tool(argv)) return std::nullopt;
    std::string text = read_text(pub);
    out.key.public_line = text.substr(0, text.find('\n'));
  }
  if (!describe_key(pub, out.key)) return std::nullopt;
  return out;
}

// host_key_file returns a key of |kind|: a new one in |fresh_folder| when
// that is given, otherwise the one all servers of this test binary share
// (made once: a DSA or RSA key takes a while on a loaded machine). The file
// must outlive the server: sshd reads its keys again for each connection.
std::optional<KeyFile> host_key_file(KeyKind kind, const std::string &fresh_folder = {}) {
  if (!fresh_folder.empty()) return make_key(fresh_folder, kind);
  static std::mutex mutex;
  static std::map<KeyKind, KeyFile> made;
  // The lock is held while the key is made, so servers started in parallel wait for one key and do
  // not write the same file twice. The static folder lives until the program ends, which keeps the
  // files there for each server.
  std::lock_guard lock(mutex);
  static TempDir shared;
  if (auto it = made.find(kind); it != made.end()) return it->second;
  if (shared.path().empty()) return std::nullopt;
  std::optional<KeyFile> key = make_key(shared.path(), kind);
  // Only a success is remembered; after a failure the next server that needs this kind tries
  // again.
  if (key) made.emplace(kind, *key);
  return key;
}

// ---- the throwaway system account ----

constexpr unsigned kFirstTestUid = 61000;

// unused_id returns the first number from kFirstTestUid on that is the
// third field of no line of |files|.
unsigned unused_id(std::initializer_list<const std::string *> files) {
  // passwd and group both keep their number in the third field ("name:x:61000:..."), so one scan
  // of both finds a number that is free as uid and as gid.
  std::set<unsigned> used;
  for (const std::string *text : files)
    for (std::string_view line : lines_of(*text)) {
      std::istringstream in{std::string(line)};
      std::string name, pw, id;
      if (std::getline(in, name, ':') && std::getline(in, pw, ':') && std::getline(in, id, ':'))
        used.insert(static_cast<unsigned>(std::strtoul(id.c_str(), nullptr, 10)));
    }
  // With 61000 and 61001 taken, this gives 61002.
  unsigned id = kFirstTestUid;
  while (used.count(id)) ++id;
  return id;
}

// The colon is part of the match, so looking for "test" does not find "tester:x:...".
bool has_entry(const std::string &file_text, const std::string &name) {
  for (std::string_view line : lines_of(file_text))
    if (line.starts_with(name + ":")) return true;
  return false;
}

}  // namespace

// ---- SshServer ----

SshServer::SshServer(SshAccount account) : account_(std::move(account)) {
  if (dir_.path().empty()) return;
  home_ = dir_.file("home");
  if (::mkdir(home_.c_str(), 0755) != 0) ADD_FAILURE() << "cannot create " << home_ << ": " << std::strerror(errno);
}

SshServer::~SshServer() = default;

// Returns a pointer to the server's own entry, valid no longer than the server, or nullptr when it
// has no key of that type.
const HostKey *SshServer::host_key(std::string_view type) const {
  for (const auto &k : host_keys_)
    if (k.type == type) return &k;
  return nullptr;
}

// All of stderr comes first and then all of stdout, so the order of lines across the two streams
// says nothing about time.
std::string SshServer::log() const {
  return process_ ? process_->stderr_text() + process_->stdout_text() : std::string();
}

int SshServer::count_log_lines(const std::function<bool(std::string_view)> &match) const {
  // The text needs a variable of its own because the lines are views into it.
  std::string text = log();
  int n = 0;
  for (std::string_view line : lines_of(text)) n += match(line) ? 1 : 0;
  return n;
}

// When no server was started this makes an idle Process, so a test can still take the reference.
// It does not change ok_.
Process &SshServer::process() {
  if (!process_) process_ = std::make_unique<Process>();
  return *process_;
}

// |launch_for| may run several times with different ports, since a port can be taken before the
// server binds it. Whatever depends on the port must therefore be built inside it. The account's
// shell is checked first, because a login would fail without it.
void SshServer::start(const std::string &what, const std::function<Launch(uint16_t)> &launch_for) {
  if (dir_.path().empty() || require_program(account_.shell).empty()) return;
  process_ = start_on_free_port(what, dir_.path(), launch_for, port_);
  ok_ = process_ != nullptr;
}

// ---- SystemAccountServer ----

std::string copy_etc(const TempDir &folder) {
  // Returns the path of the copy, or an empty string once the test has been failed. -a keeps
  // owners and modes, which the shadow file needs.
  std::string cp = require_program("cp", "coreutils"), copy = folder.file("etc");
  if (folder.path().empty() || cp.empty()) return {};
  // A file that goes while cp reads the folder (a temp file that the
  // machine renames over passwd, say) fails that attempt: try again. -T
  // copies into |copy| whether or not an attempt has created it.
  std::string why;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Process p;
    if (!p.start({cp, "-a", "-T", "/etc", copy})) return {};
    std::optional<int> status = p.wait_exit(kToolTimeout);
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return copy;
    // Only the last attempt's output is reported.
    why = p.describe();
  }
  ADD_FAILURE() << "cannot copy /etc: " << why;
  return {};
}

// Builds a command that runs |argv| with |etc| mounted over /etc in a mount namespace of its own.
// Private propagation keeps that mount from reaching the rest of the machine.
std::vector<std::string> with_etc(const std::string &etc, const std::vector<std::string> &argv) {
  std::string unshare = require_program("unshare");
  // An empty command is what ServerLaunch takes as a missing program.
  if (etc.empty() || unshare.empty()) return {};
  // The path goes in as an argument, so nothing needs quoting; exec keeps
  // |argv| the process that Process stops.
  std::vector<std::string> out = {unshare, "--mount", "--propagation", "private", "/bin/sh", "-c",
                                  "mount --bind \"$1\" /etc && shift && exec \"$@\"", "sh", etc};
  // In the script, "sh" is $0, |etc| is $1 and |argv| starts at $2. After the shift, "$@" is
  // exactly |argv|: {"/usr/sbin/sshd", "-D"} ends as exec /usr/sbin/sshd -D. The && chain means
  // the server does not run on the machine's real /etc when the mount fails.
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Adds the test account to a copy of passwd, shadow and group, never to the machine's own files.
// etc_ is set only at the very end, so after an early return in_namespace yields an empty command
// and the derived server does not start.
SystemAccountServer::SystemAccountServer(const SystemAccountOptions &options)
    : SshServer(options.account), outer_command_(options.outer_command) {
  std::string openssl = require_program("openssl");
  if (dir_.path().empty() || openssl.empty()) return;
  if (::geteuid() != 0) {
    ADD_FAILURE() << "sshd and dropbear need root for password logins (a mount namespace with a throwaway account)";
    return;
  }
  std::string etc = copy_etc(dir_);
  if (etc.empty()) return;
  std::string passwd = read_text(etc + "/passwd"), shadow = read_text(etc + "/shadow"),
              group = read_text(etc + "/group");
  if (passwd.empty() || group.empty()) {
    ADD_FAILURE() << "cannot read passwd and group in " << etc;
    return;
  }
  const std::string &user = account_.user;
  // Lookups take the first line that matches a name, so an account appended after an existing one
  // of the same name would be ignored.
  if (has_entry(passwd, user) || has_entry(group, user)) {
    ADD_FAILURE() << "the test account " << user << " exists on this machine; pick another name";
    return;
  }
  // The password goes through a file because describe prints the command line of a helper that
  // fails. The file is removed as soon as openssl has ended.
  std::string password_file = dir_.write_file("password", account_.password + "\n", 0600);
  std::optional<std::string> hash = run_tool({openssl, "passwd", "-6", "-in", password_file});
  ::unlink(password_file.c_str());
  if (!hash) return;
  // A line break left in the hash would split the shadow entry in two. If nothing but line breaks
  // came back, npos + 1 is 0 and the whole text is erased.
  hash->erase(hash->find_last_not_of("\r\n") + 1);

  unsigned id = unused_id({&passwd, &group});
  // The password was set today and never ages, so no change is forced.
  long today = static_cast<long>(std::time(nullptr) / 86400);
  // Without a newline at the end of the file, the new entry would be glued to the last existing
  // one.
  auto line_end = [](std::string &s) {
    if (!s.empty() && s.back() != '\n') s += '\n';
  };
  line_end(passwd);
  line_end(shadow);
  line_end(group);
  // The x says that the hash is in shadow. The same number serves as uid and gid, so id 61000
  // gives "NAME:x:61000:61000:brisklink test:HOME:SHELL".
  passwd += user + ":x:" + std::to_string(id) + ":" + std::to_string(id) + ":brisklink test:" + home_ + ":" +
            account_.shell + "\n";
  // The third field is the day of the last change, counted from 1970: a clock at 1728000000
  // seconds gives 20000. The next ones allow a change after 0 days, require one after 99999 and
  // warn 7 days ahead.
  shadow += user + ":" + *hash + ":" + std::to_string(today) + ":0:99999:7:::\n";
  group += user + ":x:" + std::to_string(id) + ":\n";
  // The modes Debian gives them (shadow: 0640, group shadow, kept by cp).
  dir_.write_file("etc/passwd", passwd, 0644);
  // "etc/..." is relative to dir_, so these writes replace files in the copy.
  dir_.write_file("etc/shadow", shadow, 0640);
  dir_.write_file("etc/group", group, 0644);
  // The user's session must reach its home inside the temp folder.
  if (::chmod(dir_.path().c_str(), 0755) != 0 || ::chown(home_.c_str(), id, id) != 0) {
    ADD_FAILURE() << "cannot hand " << home_ << " to uid " << id << ": " << std::strerror(errno);
    return;
  }
  etc_ = etc;
}

// The order is the outer command, then unshare and its shell, then |argv|. When with_etc fails the
// result is empty, not the outer command alone, which would run without a server.
std::vector<std::string> SystemAccountServer::in_namespace(const std::vector<std::string> &argv) const {
  std::vector<std::string> inner = with_etc(etc_, argv);
  if (inner.empty()) return {};
  std::vector<std::string> out = outer_command_;
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

// ---- Sshd ----

Sshd::Sshd(SshdOptions options) : SystemAccountServer(options) {
  // sshd insists on being run by an absolute path because it executes itself again for each
  // connection.
  std::string sshd = require_program("/usr/sbin/sshd", "openssh-server");
  if (sshd.empty() || dir_.path().empty()) return;
  bool legacy = options.config == SshdConfig::kLegacy;
  // An empty folder name makes host_key_file hand out the shared keys.
  std::string fresh = options.fresh_host_keys ? dir_.path() : std::string();
  std::string config =
      "ListenAddress 127.0.0.1\n"
      "PidFile none\n"
      "UsePAM no\n"
      "PasswordAuthentication yes\n"
      "KbdInteractiveAuthentication no\n"
      "PubkeyAuthentication no\n"
      "PermitRootLogin no\n"
      "AllowUsers " + account_.user + "\n"
      "StrictModes no\n"
      "UseDNS no\n"
      "PrintMotd no\n"
      "PrintLastLog no\n"
      "Subsystem sftp internal-sftp -u 0000\n"
      // The default 10:30:100 drops some of 20 or more parallel logins.
      "MaxStartups 100\n"
      // DEBUG1 logs each authentication request with its method.
      "LogLevel DEBUG1\n";
  if (legacy)
    config +=
        "KexAlgorithms +diffie-hellman-group14-sha1,diffie-hellman-group1-sha1\n"
        "HostKeyAlgorithms +ssh-rsa,ssh-dss\n"
        "Ciphers +aes256-cbc,aes192-cbc,aes128-cbc,3des-cbc\n"
        "MACs +hmac-sha1-96,hmac-md5,hmac-md5-96\n";
  // A legacy server offers only RSA and DSA keys, the types its extra ssh-rsa and ssh-dss
  // algorithms sign with.
  std::vector<KeyKind> kinds = legacy ? std::vector{KeyKind::kRsa, KeyKind::kDsa}
                                      : std::vector{KeyKind::kEd25519, KeyKind::kEcdsa, KeyKind::kRsa};
  for (KeyKind kind : kinds) {
    std::optional<KeyFile> key = host_key_file(kind, fresh);
    if (!key) return;
    config += "HostKey " + key->path + "\n";
    // The same key is recorded for the test, which can then compare it with what the client saw.
    add_host_key(key->key);
  }
  std::string config_file = dir_.write_file("sshd_config", config);
  // sshd needs its privilege-separation folder; installing it creates none.
  if (::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) {
    ADD_FAILURE() << "cannot create /run/sshd: " << std::strerror(errno);
    return;
  }
  start("sshd", [&](uint16_t port) -> Launch {
    // -D keeps sshd in the foreground, where Process can stop it, and -e sends its log to stderr,
    // where log() reads it. The port is an argument and not part of the config file, because the
    // file is written once while the port can change with each attempt.
    std::vector<std::string> argv = {sshd, "-D", "-e", "-f", config_file, "-p", std::to_string(port)};
    // sshd gives -o settings precedence over its config file, so a test can override any of the
    // lines above.
    for (const auto &o : options.options) argv.insert(argv.end(), {"-o", o});
    // The final full stop belongs to the match: "port 2200." is not found in "port 22001.".
    return {in_namespace(argv), "Server listening on 127.0.0.1 port " + std::to_string(port) + ".", {}};
  });
}

// Each call replaces the whole authorized_keys file, so a test with several keys passes all their
// lines at once. Sshd's config turns public-key logins off, so a test has to turn them on through
// the options; its StrictModes no lets sshd accept a file the account does not own.
void SshServer::authorize(const std::string &public_lines) const {
  const std::string folder = home_ + "/.ssh";
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    ADD_FAILURE() << "cannot create " << folder << ": " << std::strerror(errno);
    return;
  }
  std::ofstream(folder + "/authorized_keys") << public_lines << "\n";
}

int Sshd::auth_requests(std::string_view method) const {
  // "debug1: userauth-request for user U service ssh-connection method M [preauth]"
  std::string who = "userauth-request for user " + account_.user + " service ";
  // The line must end with this text, which works only because lines_of has removed sshd's CR. "
  // service " after the user name likewise keeps "test" from matching "tester".
  std::string how = " method " + std::string(method) + " [preauth]";
  return count_log_lines([&](std::string_view line) { return line.find(who) != line.npos && line.ends_with(how); });
}

// ---- Dropbear ----

Dropbear::Dropbear(DropbearOptions options) : SystemAccountServer(options) {
  // If the account could not be prepared, the code below still runs, but in_namespace returns an
  // empty command and start launches nothing.
  std::string dropbear = require_program("dropbear");
  if (dropbear.empty() || dir_.path().empty()) return;
  std::string fresh = options.fresh_host_keys ? dir_.path() : std::string();
  std::vector<std::string> key_args;
  for (KeyKind kind : {KeyKind::kDropbearRsa, KeyKind::kDropbearDss}) {
    std::optional<KeyFile> key = host_key_file(kind, fresh);
    if (!key) return;
    key_args.insert(key_args.end(), {"-r", key->path});
    add_host_key(key->key);
  }
  std::string pid_file = dir_.file("dropbear.pid");  // without -P it writes /var/run/dropbear.pid
  start("dropbear", [&](uint16_t port) -> Launch {
    // -F keeps dropbear in the foreground and -E logs to stderr, for the same reasons as with
    // sshd. -w refuses root logins.
    std::vector<std::string> argv = {dropbear, "-F", "-E", "-m", "-w", "-p", "127.0.0.1:" + std::to_string(port),
                                     "-P", pid_file};
    argv.insert(argv.end(), key_args.begin(), key_args.end());
    // Printed once its listening socket is bound; a taken port ends it.
    return {in_namespace(argv), "Not backgrounding", {}};
  });
}

// Counts failed and successful password attempts alike. Any other method fails the test and
// returns -1, so that a count of 0 is not mistaken for "none were made".
int Dropbear::auth_requests(std::string_view method) const {
  if (method != "password") {
    ADD_FAILURE() << "dropbear logs password attempts only, not \"" << method << "\" requests";
    return -1;
  }
  std::string bad = "Bad password attempt for '" + account_.user + "'";
  std::string good = "Password auth succeeded for '" + account_.user + "'";
  return count_log_lines([&](std::string_view line) { return line.find(bad) != line.npos || line.find(good) != line.npos; });
}

// ---- the Python servers ----

PythonSshServer::PythonSshServer(const PythonSshOptions &options) : SshServer(options.account) {}

// Turns the options into command-line arguments, picks host keys that fit the requested algorithms
// and starts the script. Derived constructors call it last, once their extra arguments are
// complete.
void PythonSshServer::start_script(const std::string &what, const std::string &script,
                                   const PythonSshOptions &options, const std::vector<std::string> &extra_args) {
  // Debian's interpreter: the first python3 on PATH may lack asyncssh and
  // paramiko.
  std::string python = require_program("/usr/bin/python3", "python3-asyncssh python3-paramiko");
  std::string path = std::string(BRISKLINK_SOURCE_DIR) + "/tests/peers/" + script;
  if (python.empty() || dir_.path().empty()) return;
  if (::access(path.c_str(), R_OK) != 0) {
    ADD_FAILURE() << "missing server script " << path;
    return;
  }
  // Which key each host-key algorithm needs.
  static const std::pair<const char *, KeyKind> key_of[] = {
      {"ssh-rsa", KeyKind::kRsa},       {"rsa-sha2-256", KeyKind::kRsa},
      {"rsa-sha2-512", KeyKind::kRsa},  {"ssh-dss", KeyKind::kDsa},
      {"ssh-ed25519", KeyKind::kEd25519}, {"ecdsa-sha2-nistp256", KeyKind::kEcdsa},
  };
  std::vector<KeyKind> kinds;
  // With no algorithms named, the server gets an RSA and a DSA key.
  if (options.host_key_algs.empty()) kinds = {KeyKind::kRsa, KeyKind::kDsa};
  for (const auto &alg : options.host_key_algs) {
    const KeyKind *kind = nullptr;
    // |kind| points into the static table, so it stays valid after the loop.
    for (const auto &[name, k] : key_of)
      if (alg == name) kind = &k;
    if (kind == nullptr) {
      ADD_FAILURE() << what << ": no host key for the algorithm " << alg;
      return;
    }
    // Several algorithms can share a key: "ssh-rsa" and "rsa-sha2-256" together load one RSA key.
    if (std::find(kinds.begin(), kinds.end(), *kind) == kinds.end()) kinds.push_back(*kind);
  }
  // These arguments are the same for each attempt; only the port is added in the launch function.
  // The password is passed as a file readable by its owner alone, which keeps it out of the
  // printed command line.
  std::vector<std::string> args = {
      "--user", account_.user, "--password-file", dir_.write_file("password", account_.password, 0600),
      "--shell", account_.shell, "--home", home_,
      "--host-key-algs", join(options.host_key_algs), "--kex-algs", join(options.kex_algs),
      "--encryption-algs", join(options.encryption_algs), "--mac-algs", join(options.mac_algs),
      "--banner", options.banner};
  for (KeyKind kind : kinds) {
    // No folder is given, so the Python servers always use the shared keys.
    std::optional<KeyFile> key = host_key_file(kind);
    if (!key) return;
    args.insert(args.end(), {"--host-key", key->path});
    add_host_key(key->key);
  }
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  start(what, [&](uint16_t port) -> Launch {
    std::vector<std::string> argv = {python, path, "--port", std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    // No __pycache__ in the source tree.
    return {argv, "listening on 127.0.0.1 port " + std::to_string(port), {"PYTHONDONTWRITEBYTECODE=1"}};
  });
}

int PythonSshServer::auth_requests(std::string_view method) const {
  // The whole line must be equal, so a longer user name or method is not counted.
  std::string want = "auth method=" + std::string(method) + " user=" + account_.user;
  return count_log_lines([&](std::string_view line) { return line == want; });
}

AsyncsshServer::AsyncsshServer(AsyncsshOptions options) : PythonSshServer(options) {
  if (dir_.path().empty()) return;
  std::vector<std::string> extra;
  if (!options.new_password.empty())
    extra = {"--new-password-file", dir_.write_file("new_password", options.new_password, 0600)};
  // Only root can change to another user; a test run by an ordinary user leaves the server running
  // as that user.
  if (options.unprivileged && ::geteuid() == 0) {
    const passwd *nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
      ADD_FAILURE() << "no user nobody on this machine";
      return;
    }
    // nobody must reach the home inside the temp folder.
    if (::chmod(dir_.path().c_str(), 0755) != 0 || ::chown(home_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      ADD_FAILURE() << "cannot hand " << home_ << " to nobody: " << std::strerror(errno);
      return;
    }
    // Passed as "UID:GID", such as "65534:65534" on Debian.
    extra.insert(extra.end(), {"--run-as", std::to_string(nobody->pw_uid) + ":" + std::to_string(nobody->pw_gid)});
  }
  if (options.rekey_during_auth) extra.push_back("--rekey-during-auth");
  // Tests whether a value is present, not whether it is nonzero, so channel 0 can be asked for.
  if (options.first_channel) extra.insert(extra.end(), {"--first-channel", std::to_string(*options.first_channel)});
  if (options.write_ahead) extra.push_back("--write-ahead");
  if (options.log_events) extra.push_back("--log-events");
  start_script("asyncssh server", "asyncssh_server.py", options, extra);
}

// ---- tinysshd ----

Tinysshd::Tinysshd(TinysshdOptions options) : SystemAccountServer(options) {
  std::string activate = require_program("systemd-socket-activate");
  std::string tinysshd = require_program("/usr/sbin/tinysshd", "tinysshd");
  std::string makekey = require_program("/usr/sbin/tinysshd-makekey", "tinysshd");
  std::string printkey = require_program("/usr/sbin/tinysshd-printkey", "tinysshd");
  std::string sftp_server = require_program("/usr/lib/openssh/sftp-server", "openssh-sftp-server");
  if (activate.empty() || tinysshd.empty() || makekey.empty() || printkey.empty() || sftp_server.empty() ||
      dir_.path().empty())
    return;
  // Its own key folder each time: tinysshd-makekey takes no time, and
  // tinysshd reads no other key format.
  const std::string keys = dir_.file("sshkeydir");
  if (!run_tool({makekey, "-q", keys})) return;
  std::optional<std::string> printed = run_tool({printkey, keys});
  if (!printed) return;
  HostKey key;
  key.public_line = printed->substr(0, printed->find('\n'));
  const std::string pub = dir_.write_file("host_ed25519.pub", key.public_line + "\n");
  if (!describe_key(pub, key)) return;
  add_host_key(key);
  start("tinysshd", [&](uint16_t port) -> Launch {
    // tinysshd serves the one connection on its stdin and stdout; the
    // listener accepts and starts one for each. A probe connection would
    // cost a tinysshd, so the listener's own line says it is ready.
    const std::string address = "127.0.0.1:" + std::to_string(port);
    // tinysshd refuses a home below a folder that others may write, as
    // /tmp is: the namespace gets a /tmp of its own, writable by root
    // alone, that holds nothing but the server's temp folder (kept on /mnt
    // while the new /tmp covers it).
    std::vector<std::string> argv = {
        "/bin/sh", "-c",
        "mount --bind \"$1\" /mnt && mount -t tmpfs -o mode=0755 brisklink-tmp /tmp && mkdir -p \"$1\" && "
        "mount --bind /mnt \"$1\" && umount /mnt && shift && exec \"$@\"",
        "sh", dir_.path(), activate, "-l", address, "--inetd", "-a", tinysshd, "-v",
        "-x", "sftp=" + sftp_server, keys};
    return {in_namespace(argv), "Listening on " + address, {}};
  });
}

int Tinysshd::auth_requests(std::string_view method) const {
  ADD_FAILURE() << "tinysshd's log is not read for \"" << method << "\" requests";
  return -1;
}

ParamikoServer::ParamikoServer(PythonSshOptions options) : PythonSshServer(options) {
  start_script("paramiko server", "paramiko_server.py", options);
}

}  // namespace peers
