// ssh_peers.h: real SSH servers for tests — OpenSSH sshd, dropbear, and
// servers of our own on asyncssh and paramiko.
//
// As with the Telnet servers in peers.h, each runs on 127.0.0.1 on a port
// chosen at run time (another one is tried when the first was taken), is
// started by the test that needs it and is stopped, with its whole process
// group, when its owner goes out of scope. A missing program fails the test
// and names the Debian package to install. sshd and dropbear need root:
// they run in a private mount namespace where a copy of the whole /etc,
// whose account files hold the throwaway account, is mounted over the real
// one, which stays untouched.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peers.h"

namespace peers {

// SshAccount is the one account a server accepts. Its home is a folder in
// the server's temp folder; the session's shell starts there.
struct SshAccount {
  std::string user = "brisktest";
  std::string password = "Brisk-Test-pw1";
  // "/bin/sh" (dash) or "/bin/bash"; for sshd and dropbear the login shell.
  std::string shell = "/bin/sh";
};

// HostKey is one public host key a server holds.
struct HostKey {
  // The key type as in the first field of a .pub line: "ssh-rsa",
  // "ssh-dss", "ssh-ed25519", "ecdsa-sha2-nistp256".
  std::string type;
  // The OpenSSH public-key line ("TYPE BASE64 COMMENT"); with
  // "[127.0.0.1]:PORT " in front it is a known_hosts line.
  std::string public_line;
  // "SHA256:..." (unpadded base64), as `ssh-keygen -lf` prints it.
  std::string fingerprint;
};

// SshServer is what every launcher shares. ok() is true when the server was
// started and listens; otherwise the test has already been failed.
class SshServer {
 public:
  virtual ~SshServer();
  SshServer(const SshServer &) = delete;
  SshServer &operator=(const SshServer &) = delete;

  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  const SshAccount &account() const { return account_; }
  // home is the account's home folder.
  const std::string &home() const { return home_; }
  const std::vector<HostKey> &host_keys() const { return host_keys_; }
  // host_key returns the key of |type| the server holds, or nullptr.
  const HostKey *host_key(std::string_view type) const;
  // log is what the server has written so far (stderr, then stdout).
  std::string log() const;
  // auth_requests counts the user-authentication requests of |method|
  // ("none", "password") the server has logged for the account so far.
  // Each launcher knows its server's log lines; one that cannot tell fails
  // the test and returns -1.
  virtual int auth_requests(std::string_view method) const = 0;
  Process &process();
  const TempDir &dir() const { return dir_; }
  // authorize writes |public_lines| (.pub lines, one a line) to the
  // account's ~/.ssh/authorized_keys, which the server reads at each login.
  void authorize(const std::string &public_lines) const;

 protected:
  using Launch = ServerLaunch;
  explicit SshServer(SshAccount account);
  // start starts launch_for(port), retrying on another port when the
  // server exits at once (its port was taken meanwhile). An empty argv
  // means something was missing and the test has been failed.
  void start(const std::string &what, const std::function<Launch(uint16_t port)> &launch_for);
  void add_host_key(HostKey key) { host_keys_.push_back(std::move(key)); }
  // count_log_lines counts the log lines |match| accepts.
  int count_log_lines(const std::function<bool(std::string_view line)> &match) const;

  TempDir dir_;
  SshAccount account_;
  std::string home_;

 private:
  std::vector<HostKey> host_keys_;
  std::unique_ptr<Process> process_;
  uint16_t port_ = 0;
  bool ok_ = false;
};

// run_tool runs a short-lived helper to its end with |env| laid over the
// environment and returns its stdout, or nothing after failing the test.
std::optional<std::string> run_tool(const std::vector<std::string> &argv,
                                    const std::vector<std::string> &env = {});

// ClientKey is a client's key pair as ssh-keygen wrote it.
struct ClientKey {
  std::string path;         // the private key; path + ".pub" the public one
  std::string public_line;  // "TYPE BASE64 COMMENT"
};

// make_client_key writes a new key pair to |folder|/|name| with `ssh-keygen
// -q -C brisklink-client -N |passphrase|` and |args| (type, bits, "-m PEM").
std::optional<ClientKey> make_client_key(const TempDir &folder, const std::string &name,
                                         const std::vector<std::string> &args,
                                         const std::string &passphrase = {});

// SshAgent runs OpenSSH's ssh-agent in the foreground on a socket of its
// own; add loads a key into it with ssh-add.
class SshAgent {
 public:
  SshAgent();
  bool ok() const { return ok_; }
  const std::string &socket() const { return socket_; }
  bool add(const std::string &key_path);

 private:
  TempDir dir_;
  std::string socket_;
  Process process_;
  bool ok_ = false;
};

// copy_etc copies the machine's /etc (`cp -a`, which only reads it) to
// |folder|/etc and returns that path, or an empty string after failing the
// test.
std::string copy_etc(const TempDir &folder);

// with_etc returns the command line that runs |argv| in a private mount
// namespace where the folder |etc| is bind-mounted over /etc. The whole
// folder, not single files: a mount over a single file is detached when
// anything on the machine replaces that file by rename (as useradd, passwd
// and package scripts do with /etc/passwd), and with it the account.
std::vector<std::string> with_etc(const std::string &etc, const std::vector<std::string> &argv);

// What sshd and dropbear share.
struct SystemAccountOptions {
  SshAccount account;
  // Host keys made for this server alone instead of the ones the test
  // binary shares among its servers (e.g. to see a changed host key).
  bool fresh_host_keys = false;
  // A command line that the server's mount namespace is started under, the
  // namespace's own command line appended; empty: none. A test that
  // changes what the namespace starts from puts an outer one here.
  std::vector<std::string> outer_command;
};

// SystemAccountServer is a server that logs the account in as a system
// user: the account exists only in the copy of /etc that the server's mount
// namespace sees, with a uid no real account uses.
class SystemAccountServer : public SshServer {
 protected:
  explicit SystemAccountServer(const SystemAccountOptions &options);
  // in_namespace returns the command line that runs |argv| in a private
  // mount namespace with the copy of /etc in place; empty (after failing
  // the test) when it could not be made.
  std::vector<std::string> in_namespace(const std::vector<std::string> &argv) const;

 private:
  std::string etc_;  // the copy of /etc; empty until it is ready
  std::vector<std::string> outer_command_;
};

// SshdConfig picks one of two sshd configurations.
enum class SshdConfig {
  // Debian's defaults plus the "+" lines that bring back the old algorithms:
  // diffie-hellman-group14-sha1 and group1-sha1, host keys ssh-rsa and
  // ssh-dss, the CBC ciphers and 3des-cbc, hmac-sha1-96 and the hmac-md5s.
  // Host keys: RSA 2048 and DSA.
  kLegacy,
  // Debian's defaults: host keys ssh-ed25519, ecdsa-sha2-nistp256 and RSA
  // 2048, the RSA key signing with rsa-sha2-512/256 only (no "ssh-rsa").
  kStock,
};

struct SshdOptions : SystemAccountOptions {
  SshdConfig config = SshdConfig::kLegacy;
  // Extra `-o NAME=VALUE` options, which win over the configuration file:
  // "Ciphers=3des-cbc", "MACs=hmac-md5-96",
  // "KexAlgorithms=diffie-hellman-group1-sha1", "HostKeyAlgorithms=ssh-dss",
  // "PasswordAuthentication=no", "RekeyLimit=256K", "LogLevel=DEBUG2" (the
  // client's whole proposal is logged as "peer client KEXINIT proposal").
  std::vector<std::string> options;
};

// Sshd runs OpenSSH's sshd (-D -e) with LogLevel DEBUG1, which logs every
// authentication request ("userauth-request for user U service S method M").
// It is ready when it prints "Server listening on 127.0.0.1 port PORT.".
// Password logins only (no PAM, no public keys); an SFTP subsystem
// (internal-sftp, umask 0, so files and folders get the modes the client
// asks for); MaxStartups 100, so many parallel logins get through.
class Sshd : public SystemAccountServer {
 public:
  explicit Sshd(SshdOptions options = {});
  int auth_requests(std::string_view method) const override;
};

struct DropbearOptions : SystemAccountOptions {};

// Dropbear runs dropbear (-F -E -m -w) with an RSA 2048 and a DSA host key.
// Its algorithms are fixed when it is built. It logs password attempts only,
// so auth_requests knows "password" alone.
class Dropbear : public SystemAccountServer {
 public:
  explicit Dropbear(DropbearOptions options = {});
  int auth_requests(std::string_view method) const override;
};

struct TinysshdOptions : SystemAccountOptions {};

// Tinysshd runs tinysshd (-v), one process per connection, started by
// systemd-socket-activate, which listens on 127.0.0.1. Keys only: the
// account's ~/.ssh/authorized_keys, ssh-ed25519 lines alone; one ed25519
// host key made for this server by tinysshd-makekey; curve25519-sha256
// (and sntrup761x25519-sha512@openssh.com) with chacha20-poly1305 and
// nothing else. Its "sftp" subsystem is OpenSSH's sftp-server. The
// server and its sessions see a /tmp of their own that holds the server's
// temp folder alone (tinysshd takes no home below a folder that others may
// write), so a session cannot write to /tmp. Its log names only the
// ed25519 keys it looked up, so auth_requests knows no method.
class Tinysshd : public SystemAccountServer {
 public:
  explicit Tinysshd(TinysshdOptions options = {});
  int auth_requests(std::string_view method) const override;
};

// What the two Python servers share. They run as the test's user (no
// system account): the account is the one user/password pair they accept.
// Sessions: an exec request runs `SHELL -c COMMAND`, a shell request runs
// SHELL; on a pty when the client asked for one (its terminal type in TERM,
// its window size set and followed), on pipes otherwise. Each logs
// "auth method=METHOD user=USER" for every authentication request.
struct PythonSshOptions {
  SshAccount account;
  // Host-key algorithms to offer: any of "ssh-rsa", "rsa-sha2-256",
  // "rsa-sha2-512" (from the RSA key) and "ssh-dss". Empty: both keys with
  // every algorithm the server has for them.
  std::vector<std::string> host_key_algs;
  // The server's lists, in preference order; empty: the library's defaults.
  std::vector<std::string> kex_algs;
  std::vector<std::string> encryption_algs;
  std::vector<std::string> mac_algs;
  // Sent as a user-authentication banner before the first answer.
  std::string banner;
};

struct AsyncsshOptions : PythonSshOptions {
  // When set, the right password is answered with a password-change
  // request, and a change from it to |new_password| logs the user in
  // (logged as "password change user=USER accepted"; a refused one as
  // "... refused"). From then on the new password is the account's.
  std::string new_password;
  // When the test runs as root, the server gives up root for nobody once
  // it listens, and the account's home is handed to nobody, so that file
  // permissions hold for its SFTP server as they do for sshd's account.
  bool unprivileged = false;
  // When set, the server starts a key exchange of its own (RFC 4253
  // section 9) before it answers the "none" request and again before it
  // answers the password, each logged as "key exchange during auth done".
  bool rekey_during_auth = false;
  // When set, the server's number for the first channel of each
  // connection (asyncssh counts from 0 otherwise).
  std::optional<uint32_t> first_channel;
  // The shell's output is queued in the channel as fast as the shell
  // writes it, so that the shell ends, and its exit status goes out, long
  // before the client has taken its output.
  bool write_ahead = false;
  // asyncssh's own events are logged too ("[conn=0, chan=5] Received
  // channel close").
  bool log_events = false;
};

// PythonSshServer is what the two Python servers share: their script's
// command line and their log lines.
class PythonSshServer : public SshServer {
 public:
  int auth_requests(std::string_view method) const override;

 protected:
  explicit PythonSshServer(const PythonSshOptions &options);
  // start_script starts tests/peers/|script| with the settings of
  // |options| and |extra_args|.
  void start_script(const std::string &what, const std::string &script, const PythonSshOptions &options,
                    const std::vector<std::string> &extra_args = {});
};

// AsyncsshServer runs tests/peers/asyncssh_server.py (asyncssh 2.10) on
// /usr/bin/python3. asyncssh speaks the oldest algorithms: blowfish-cbc,
// cast128-cbc, arcfour, 3des-cbc, the hmac-md5s, diffie-hellman-group1-sha1.
// Its "sftp" subsystem is asyncssh's SFTP server (version 3) on the real
// file system. The server runs in the account's home with umask 0, so
// relative paths start there, as with sshd, and files get the modes the
// client asks for.
class AsyncsshServer : public PythonSshServer {
 public:
  explicit AsyncsshServer(AsyncsshOptions options = {});
};

// ParamikoServer runs tests/peers/paramiko_server.py (paramiko 2.12) on
// /usr/bin/python3. Its MAC table is extended by "hmac-ripemd160" and
// "hmac-ripemd160@openssh.com" (hashlib's ripemd160), which name the same
// MAC; a name in the lists that paramiko lacks stops it at start-up.
class ParamikoServer : public PythonSshServer {
 public:
  explicit ParamikoServer(PythonSshOptions options = {});
};

}  // namespace peers
