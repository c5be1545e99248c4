// The SSH test servers of tests/peers, each proven with OpenSSH's own
// client as the probe: the login succeeds with the account's password, the
// session runs the account's shell in its home, the client is shown the
// host key the launcher reports (checked against a known_hosts line built
// from it, and by fingerprint), the algorithms a test forces are the ones
// negotiated, and the server's log counts the authentication requests.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "peers.h"
#include "ssh_peers.h"

namespace {

using namespace std::chrono_literals;
using peers::SshServer;

// Where and in what the session runs. The last command is a builtin, so
// that bash cannot exec it in the shell's place.
constexpr const char *kCommand = "echo ok; pwd; echo \"$(readlink /proc/$$/exe)\"";

struct Row {
  const char *what;
  std::function<std::unique_ptr<SshServer>()> start;
  // `-o` options of the probe.
  std::vector<std::string> probe_options = {};
  // The type of the host key the probe must be shown; empty: the login
  // must fail.
  std::string key_type = {};
  // Texts the probe's verbose output must hold.
  std::vector<std::string> client_texts = {};
  // A text the server's log must hold.
  std::string server_text = {};
  // Authentication requests the server must have logged.
  std::vector<std::pair<std::string, int>> requests = {{"none", 1}, {"password", 1}};
  // When set, the probe's prompts are answered through SSH_ASKPASS: this
  // for a new password, the account's password for any other prompt.
  std::string new_password = {};
};

template <typename Server, typename Options>
std::function<std::unique_ptr<SshServer>()> server(Options options) {
  return [options] { return std::make_unique<Server>(options); };
}

struct Probe {
  std::optional<int> status;
  std::string out;
  std::string err;  // without carriage returns
};

Probe run_probe(const SshServer &server, const Row &row) {
  peers::TempDir dir;
  std::string ssh = peers::require_program("ssh");
  std::vector<std::string> argv, env;
  if (row.new_password.empty()) {
    argv = {peers::require_program("sshpass"), "-p", server.account().password};
  } else {
    std::string askpass = dir.write_file("askpass",
                                         "#!/bin/sh\n"
                                         "case \"$1\" in\n"
                                         "  *'new password'*) printf '%s\\n' '" + row.new_password + "' ;;\n"
                                         "  *) printf '%s\\n' '" + server.account().password + "' ;;\n"
                                         "esac\n",
                                         0755);
    env = {"SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force"};
  }
  std::string known_hosts = "/dev/null", strict = "no";
  if (const peers::HostKey *key = server.host_key(row.key_type)) {
    known_hosts = dir.write_file(
        "known_hosts", "[127.0.0.1]:" + std::to_string(server.port()) + " " + key->public_line + "\n");
    strict = "yes";
  }
  argv.insert(argv.end(), {ssh, "-F", "/dev/null", "-vv", "-o", "StrictHostKeyChecking=" + strict, "-o",
                           "UserKnownHostsFile=" + known_hosts, "-o", "PreferredAuthentications=password", "-o",
                           "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1", "-o", "ConnectTimeout=30",
                           "-p", std::to_string(server.port())});
  for (const auto &o : row.probe_options) argv.insert(argv.end(), {"-o", o});
  argv.insert(argv.end(), {server.account().user + "@127.0.0.1", kCommand});

  peers::Process p;
  if (argv[0].empty() || ssh.empty() || !p.start(argv, {env, dir.path(), dir.path()})) return {};
  Probe probe{p.wait_exit(60s), p.stdout_text(), p.stderr_text()};
  std::erase(probe.err, '\r');
  if (!probe.status) ADD_FAILURE() << "the probe did not end: " << p.describe();
  return probe;
}

void run_rows(const std::vector<Row> &rows) {
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<SshServer> server = row.start();
    if (!server->ok()) continue;  // the launcher has failed the test
    Probe probe = run_probe(*server, row);
    bool logged_in = probe.status && WIFEXITED(*probe.status) && WEXITSTATUS(*probe.status) == 0;
    if (row.key_type.empty()) {
      EXPECT_FALSE(logged_in) << probe.out;
    } else {
      const peers::HostKey *key = server->host_key(row.key_type);
      ASSERT_NE(key, nullptr) << "the server holds no " << row.key_type << " key";
      EXPECT_TRUE(logged_in) << probe.err;
      std::string shell = std::filesystem::canonical(server->account().shell);
      EXPECT_EQ(probe.out, "ok\n" + server->home() + "\n" + shell + "\n");
      EXPECT_NE(probe.err.find("Server host key: " + key->type + " " + key->fingerprint + "\n"), std::string::npos)
          << probe.err;
    }
    for (const auto &text : row.client_texts)
      EXPECT_NE(probe.err.find(text), std::string::npos) << text << "\n" << probe.err;
    if (!row.server_text.empty()) {
      EXPECT_NE(server->log().find(row.server_text), std::string::npos) << server->log();
    }
    for (const auto &[method, count] : row.requests)
      EXPECT_EQ(server->auth_requests(method), count) << method << "\n" << server->log();
  }
}

peers::SshAccount bash_account() {
  peers::SshAccount a;
  a.shell = "/bin/bash";
  return a;
}

const std::vector<std::pair<std::string, int>> kNoRequests = {{"none", 0}, {"password", 0}};

TEST(SshPeers, SshdLegacyConfig) {
  peers::SshdOptions legacy;
  peers::SshdOptions bash;
  bash.account = bash_account();
  bash.fresh_host_keys = true;
  peers::SshdOptions cbc_only;
  cbc_only.options = {"Ciphers=aes128-cbc", "LogLevel=DEBUG2"};
  run_rows({
      {"ssh-rsa host key", server<peers::Sshd>(legacy), {"HostKeyAlgorithms=ssh-rsa"}, "ssh-rsa",
       {"kex: host key algorithm: ssh-rsa\n"}},
      {"ssh-dss host key, group 1, 3des-cbc, hmac-md5-96",
       server<peers::Sshd>(legacy),
       {"HostKeyAlgorithms=ssh-dss", "KexAlgorithms=diffie-hellman-group1-sha1", "Ciphers=3des-cbc",
        "MACs=hmac-md5-96"},
       "ssh-dss",
       {"kex: algorithm: diffie-hellman-group1-sha1",
        "kex: server->client cipher: 3des-cbc MAC: hmac-md5-96 compression: none"}},
      {"bash as the login shell, host keys of its own", server<peers::Sshd>(bash), {}, "ssh-rsa"},
      {"options on the command line win over the file",
       server<peers::Sshd>(cbc_only),
       {},
       "",
       {"ciphers stoc: aes128-cbc\n", "no matching cipher found"},
       "peer client KEXINIT proposal",
       kNoRequests},
  });
}

TEST(SshPeers, SshdStockConfig) {
  peers::SshdOptions stock;
  stock.config = peers::SshdConfig::kStock;
  run_rows({
      {"ssh-ed25519", server<peers::Sshd>(stock), {}, "ssh-ed25519"},
      {"ecdsa-sha2-nistp256", server<peers::Sshd>(stock), {"HostKeyAlgorithms=ecdsa-sha2-nistp256"},
       "ecdsa-sha2-nistp256"},
      {"rsa-sha2-512", server<peers::Sshd>(stock), {"HostKeyAlgorithms=rsa-sha2-512"}, "ssh-rsa",
       {"kex: host key algorithm: rsa-sha2-512\n"}},
      {"no ssh-rsa signatures", server<peers::Sshd>(stock), {"HostKeyAlgorithms=ssh-rsa"}, "",
       {"no matching host key type found"}, {}, kNoRequests},
  });
}

TEST(SshPeers, Dropbear) {
  const std::vector<std::pair<std::string, int>> one_password = {{"password", 1}};
  run_rows({
      {"RSA host key", server<peers::Dropbear>(peers::DropbearOptions{}), {}, "ssh-rsa", {}, {}, one_password},
      {"ssh-dss host key", server<peers::Dropbear>(peers::DropbearOptions{}), {"HostKeyAlgorithms=ssh-dss"},
       "ssh-dss", {"kex: host key algorithm: ssh-dss\n"}, {}, one_password},
  });
}

// Anything on the machine may replace /etc/passwd, /etc/shadow or
// /etc/group by rename while a server runs (useradd, passwd and package
// scripts do); the server's account must outlive it. The real /etc is only
// read: each server's namespace is started inside an outer one whose /etc
// is a copy of the machine's, and the test replaces that copy's account
// files by rename, as the machine would its own.
TEST(SshPeers, AccountOutlivesAccountFilesReplacedByRename) {
  peers::TempDir machine;
  std::string etc = peers::copy_etc(machine);
  ASSERT_FALSE(etc.empty());
  std::vector<std::string> outer = peers::with_etc(etc, {});
  ASSERT_FALSE(outer.empty());
  auto replace_account_files = [etc] {
    for (const char *name : {"passwd", "shadow", "group"}) {
      std::string path = etc + "/" + name, fresh = path + "+";
      EXPECT_TRUE(std::filesystem::copy_file(path, fresh, std::filesystem::copy_options::overwrite_existing));
      EXPECT_EQ(::rename(fresh.c_str(), path.c_str()), 0) << path << ": " << std::strerror(errno);
    }
  };
  // The server is started, then the files are replaced, then the probe logs in.
  auto started_then_replaced = [&](auto make) -> std::function<std::unique_ptr<SshServer>()> {
    return [make, replace_account_files] {
      std::unique_ptr<SshServer> s = make();
      if (s->ok()) replace_account_files();
      return s;
    };
  };
  peers::SshdOptions sshd;
  sshd.outer_command = outer;
  peers::DropbearOptions dropbear;
  dropbear.outer_command = outer;
  run_rows({
      {"sshd", started_then_replaced(server<peers::Sshd>(sshd)), {}, "ssh-rsa"},
      {"dropbear", started_then_replaced(server<peers::Dropbear>(dropbear)), {}, "ssh-rsa", {}, {},
       {{"password", 1}}},
  });
}

TEST(SshPeers, Asyncssh) {
  peers::AsyncsshOptions banner;
  banner.banner = "Brisklink test banner";
  peers::AsyncsshOptions oldest;
  oldest.host_key_algs = {"ssh-dss"};
  oldest.kex_algs = {"diffie-hellman-group1-sha1"};
  oldest.encryption_algs = {"3des-cbc"};
  oldest.mac_algs = {"hmac-md5"};
  // The probe cannot speak these; it settles on the last entries.
  peers::AsyncsshOptions legacy_lists;
  legacy_lists.encryption_algs = {"blowfish-cbc", "cast128-cbc", "arcfour", "aes128-ctr"};
  legacy_lists.mac_algs = {"hmac-md5-96", "hmac-sha2-256"};
  peers::AsyncsshOptions ssh_rsa;
  ssh_rsa.host_key_algs = {"ssh-rsa"};
  ssh_rsa.account = bash_account();
  peers::AsyncsshOptions change;
  change.new_password = "Brisk-New-pw2";
  run_rows({
      {"defaults, banner", server<peers::AsyncsshServer>(banner), {}, "ssh-rsa", {"Brisklink test banner"}},
      {"ssh-dss host key, group 1, 3des-cbc, hmac-md5",
       server<peers::AsyncsshServer>(oldest),
       {"HostKeyAlgorithms=ssh-dss", "KexAlgorithms=diffie-hellman-group1-sha1", "Ciphers=3des-cbc",
        "MACs=hmac-md5"},
       "ssh-dss",
       {"kex: algorithm: diffie-hellman-group1-sha1",
        "kex: server->client cipher: 3des-cbc MAC: hmac-md5 compression: none"}},
      {"blowfish-cbc, cast128-cbc, arcfour and hmac-md5-96 offered",
       server<peers::AsyncsshServer>(legacy_lists),
       {},
       "ssh-rsa",
       {"ciphers stoc: blowfish-cbc,cast128-cbc,arcfour,aes128-ctr\n", "MACs stoc: hmac-md5-96,hmac-sha2-256\n",
        "kex: server->client cipher: aes128-ctr MAC: hmac-sha2-256 compression: none"}},
      {"RSA key trimmed to ssh-rsa, bash as the shell",
       server<peers::AsyncsshServer>(ssh_rsa),
       {"HostKeyAlgorithms=rsa-sha2-512,rsa-sha2-256,ssh-rsa"},
       "ssh-rsa",
       {"host key algorithms: ssh-rsa\n", "kex: host key algorithm: ssh-rsa\n"}},
      {"password change", server<peers::AsyncsshServer>(change), {}, "ssh-rsa", {},
       "password change user=" + peers::SshAccount{}.user + " accepted", {{"none", 1}, {"password", 2}},
       change.new_password},
  });
}

TEST(SshPeers, Paramiko) {
  peers::PythonSshOptions banner;
  banner.banner = "Brisklink test banner";
  peers::PythonSshOptions ripemd;
  ripemd.mac_algs = {"hmac-ripemd160", "hmac-ripemd160@openssh.com", "hmac-sha2-256"};
  peers::PythonSshOptions forced;
  forced.host_key_algs = {"ssh-dss"};
  forced.kex_algs = {"diffie-hellman-group14-sha1"};
  forced.encryption_algs = {"aes256-cbc"};
  forced.mac_algs = {"hmac-sha1"};
  run_rows({
      {"defaults, banner", server<peers::ParamikoServer>(banner), {}, "ssh-rsa", {"Brisklink test banner"}},
      {"hmac-ripemd160 under both names offered",
       server<peers::ParamikoServer>(ripemd),
       {},
       "ssh-rsa",
       {"MACs stoc: hmac-ripemd160,hmac-ripemd160@openssh.com,hmac-sha2-256\n"}},
      {"ssh-dss host key, group 14 with SHA-1, aes256-cbc, hmac-sha1",
       server<peers::ParamikoServer>(forced),
       {"HostKeyAlgorithms=ssh-dss", "KexAlgorithms=diffie-hellman-group14-sha1", "Ciphers=aes256-cbc",
        "MACs=hmac-sha1"},
       "ssh-dss",
       {"kex: algorithm: diffie-hellman-group14-sha1",
        "kex: server->client cipher: aes256-cbc MAC: hmac-sha1 compression: none"}},
  });
}

}  // namespace
