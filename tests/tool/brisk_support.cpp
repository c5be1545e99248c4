/*
 * Builds what a test passes to run_brisk: an environment whose home folder already records the
 * server's host keys, and argument lists aimed at 127.0.0.1. password_env goes through known_home,
 * which has make_home write the lines that all_known gathers. Port, account and keys are read from
 * the server object on each call.
 */
#include "brisk_support.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace tool_test {

std::string known_line(const peers::SshServer &server, const std::string &public_line) {
  return "[127.0.0.1]:" + std::to_string(server.port()) + " " + public_line + "\n";
}

// Only the last level of the home path is created, so its parent must exist. The mkdir results are
// ignored: a folder already there is kept, and a real failure shows up when fopen fails.
std::string make_home(const std::string &home, const std::string &lines) {
  ::mkdir(home.c_str(), 0700);
  ::mkdir((home + "/.ssh").c_str(), 0700);
  const std::string known = home + "/.ssh/known_hosts";
  // Mode "w" empties an existing file, so a second call replaces the recorded lines.
  FILE *f = std::fopen(known.c_str(), "w");
  EXPECT_NE(f, nullptr) << known;
  // EXPECT_NE records a failure but does not return, so this check keeps a null file out of fwrite
  // and fclose.
  if (f != nullptr) {
    EXPECT_EQ(std::fwrite(lines.data(), 1, lines.size(), f), lines.size());
    std::fclose(f);
  }
  return known;
}

std::string all_known(const peers::SshServer &server) {
  std::string lines;
  for (const peers::HostKey &key : server.host_keys()) lines += known_line(server, key.public_line);
  return lines;
}

std::string known_home(const peers::SshServer &server) {
  // The name is fixed, so repeated calls for one server share this folder and reset its
  // known_hosts.
  const std::string home = server.dir().file("brisk-home");
  make_home(home, all_known(server));
  return home;
}

std::vector<std::string> home_env(const std::string &home, const std::string &agent) {
  // An empty agent still yields the entry "SSH_AUTH_SOCK=".
  return {"HOME=" + home, "SSH_AUTH_SOCK=" + agent};
}

std::vector<std::string> password_env(const peers::SshServer &server) {
  std::vector<std::string> env = home_env(known_home(server));
  env.push_back("BRISK_PASSWORD=" + server.account().password);
  return env;
}

std::string target(const peers::SshServer &server) { return server.account().user + "@127.0.0.1"; }

std::vector<std::string> ssh_args(const peers::SshServer &server, std::vector<std::string> extra) {
  std::vector<std::string> a = {"ssh", "-p", std::to_string(server.port())};
  a.insert(a.end(), extra.begin(), extra.end());
  // The target stays last so that ssh_command can append the remote words directly after it.
  a.push_back(target(server));
  return a;
}

std::vector<std::string> sftp_args(const peers::SshServer &server, std::vector<std::string> command) {
  std::vector<std::string> a = {"sftp", "-p", std::to_string(server.port()), target(server)};
  a.insert(a.end(), command.begin(), command.end());
  return a;
}

std::string describe(const Outcome &r) {
  return "status " + std::to_string(r.status) + "\n--- stdout:\n" + r.out + "\n--- stderr:\n" + r.err;
}

peers::SshdOptions stock_bash() {
  peers::SshdOptions o;
  o.config = peers::SshdConfig::kStock;
  o.account.shell = "/bin/bash";
  return o;
}

std::vector<std::string> ssh_command(const peers::SshServer &server, std::vector<std::string> words,
                                     std::vector<std::string> extra) {
  std::vector<std::string> a = ssh_args(server, std::move(extra));
  a.insert(a.end(), words.begin(), words.end());
  return a;
}


}  // namespace tool_test
