// brisk_support.h: what the tool's tests share to run brisk against a real
// server: a home folder whose known_hosts knows the server, the
// environment with the account's password, the command lines of
// `brisk ssh`, and an outcome described for a failure message.
#pragma once

#include <string>
#include <vector>

#include "run_brisk.h"
#include "ssh_peers.h"

namespace tool_test {

// known_line is the known_hosts line of |key| for |server|, as ssh writes
// it for a port other than 22 (without hashing).
std::string known_line(const peers::SshServer &server, const std::string &public_line);

// make_home gives the folder |home| a ~/.ssh/known_hosts of |lines| and
// returns the file's path.
std::string make_home(const std::string &home, const std::string &lines);

// all_known is the known_hosts lines of every key of |server|.
std::string all_known(const peers::SshServer &server);

// known_home makes a home folder for brisk (in the server's own temp
// folder, so that it lives as long as the server) whose ~/.ssh/known_hosts
// records every key of |server|, and returns its path.
std::string known_home(const peers::SshServer &server);

// home_env runs brisk with |home| as its home folder and the agent at
// |agent| (none when empty).
std::vector<std::string> home_env(const std::string &home, const std::string &agent = "");

// password_env is home_env of known_home with the account's password in
// BRISK_PASSWORD.
std::vector<std::string> password_env(const peers::SshServer &server);

std::string target(const peers::SshServer &server);

// sftp_args is "sftp -p PORT USER@127.0.0.1" and |command|.
std::vector<std::string> sftp_args(const peers::SshServer &server, std::vector<std::string> command);

// ssh_args is "ssh -p PORT USER@127.0.0.1" with |extra| options before the
// target.
std::vector<std::string> ssh_args(const peers::SshServer &server, std::vector<std::string> extra = {});

// ssh_command is ssh_args with the remote command's words after the target.
std::vector<std::string> ssh_command(const peers::SshServer &server, std::vector<std::string> words,
                                     std::vector<std::string> extra = {});

// A server as users have it: stock sshd, bash as the login shell.
peers::SshdOptions stock_bash();

std::string describe(const Outcome &r);

}  // namespace tool_test
