// tool_fixture.h: what the tool's tests against real servers share — a
// home folder whose known_hosts knows the server, the environment that
// logs brisk in with the account's password, and brisk's command lines.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "peers.h"
#include "run_brisk.h"
#include "ssh_peers.h"

namespace tool_test {

// known_line is the known_hosts line of |key| for |server|, as ssh writes
// it for a port other than 22 (without hashing).
inline std::string known_line(const peers::SshServer &server, const std::string &public_line) {
  return "[127.0.0.1]:" + std::to_string(server.port()) + " " + public_line + "\n";
}

// make_home gives the folder |home| a ~/.ssh/known_hosts of |lines| and
// returns the file's path.
inline std::string make_home(const std::string &home, const std::string &lines) {
  ::mkdir(home.c_str(), 0700);
  ::mkdir((home + "/.ssh").c_str(), 0700);
  const std::string known = home + "/.ssh/known_hosts";
  FILE *f = std::fopen(known.c_str(), "w");
  EXPECT_NE(f, nullptr) << known;
  if (f != nullptr) {
    EXPECT_EQ(std::fwrite(lines.data(), 1, lines.size(), f), lines.size());
    std::fclose(f);
  }
  return known;
}

inline std::string all_known(const peers::SshServer &server) {
  std::string lines;
  for (const peers::HostKey &key : server.host_keys()) lines += known_line(server, key.public_line);
  return lines;
}

// known_home makes a home folder for brisk (in the server's own temp
// folder, so that it lives as long as the server) whose ~/.ssh/known_hosts
// records every key of |server|, and returns its path.
inline std::string known_home(const peers::SshServer &server) {
  const std::string home = server.dir().file("brisk-home");
  make_home(home, all_known(server));
  return home;
}

// home_env runs brisk with |home| as its home folder and the agent at
// |agent| (none when empty).
inline std::vector<std::string> home_env(const std::string &home, const std::string &agent = "") {
  return {"HOME=" + home, "SSH_AUTH_SOCK=" + agent};
}

inline std::vector<std::string> password_env(const peers::SshServer &server) {
  std::vector<std::string> env = home_env(known_home(server));
  env.push_back("BRISK_PASSWORD=" + server.account().password);
  return env;
}

inline std::string target(const peers::SshServer &server) { return server.account().user + "@127.0.0.1"; }

// sftp_args is "sftp -p PORT USER@127.0.0.1" and |command|.
inline std::vector<std::string> sftp_args(const peers::SshServer &server, std::vector<std::string> command) {
  std::vector<std::string> a = {"sftp", "-p", std::to_string(server.port()), target(server)};
  a.insert(a.end(), command.begin(), command.end());
  return a;
}

inline std::string describe(const Outcome &r) {
  return "status " + std::to_string(r.status) + "\n--- stdout:\n" + r.out + "\n--- stderr:\n" + r.err;
}

}  // namespace tool_test
