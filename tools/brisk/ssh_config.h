// ssh_config.h: the part of OpenSSH's client configuration (~/.ssh/config)
// that brisk follows, resolved for one host as ssh resolves it: the first
// value found wins, Host blocks by their patterns, Match blocks left out.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisk::ssh_config {

// Strict is StrictHostKeyChecking: kAsk the default; kYes never asks and
// refuses a host not yet known; kAcceptNew records such a host ("no" and
// "off" too: a changed key is refused all the same).
enum class Strict { kAsk, kYes, kAcceptNew };

// Settings is what the file says of one host; unset where it is silent.
struct Settings {
  std::optional<std::string> hostname;  // %h already replaced
  std::optional<std::string> user;
  std::optional<int> port;
  std::vector<std::string> identity_files;  // as written: see expand_path
  std::optional<std::string> user_known_hosts_file;  // the first one, as written
  std::optional<Strict> strict;
  std::optional<int> connect_timeout;  // seconds
  std::optional<int> alive_interval;   // seconds
  std::optional<int> alive_count_max;
  std::vector<std::string> problems;  // "FILE:LINE: what is wrong", in order
};

// Includer answers the files an Include argument names (already made
// absolute), each as its path and text.
using Includer = std::function<std::vector<std::pair<std::string, std::string>>(const std::string &pattern)>;

// resolve reads |text| (named |file| in problems) for |host|, the name
// given on the command line, into |s|, keeping what is already set.
// Relative Include paths are taken under |ssh_dir|; |include| may be empty,
// when an Include is a problem.
void resolve(std::string_view text, std::string_view file, std::string_view host, Settings &s,
             const std::string &ssh_dir, const Includer &include);

// load reads the file at |path| (missing: nothing set) for |host|,
// following Include through the file system with glob(3), relative paths
// and "~" under |home|.
Settings load(const std::string &path, std::string_view host, const std::string &home);

// expand_home puts |home| in place of a leading "~/" (or a lone "~").
std::string expand_home(const std::string &path, const std::string &home);

// expand_path is expand_home, then %h (the host connected to) and %% in a
// file's name, as ssh expands IdentityFile and UserKnownHostsFile when it
// uses them.
std::string expand_path(const std::string &path, const std::string &home, std::string_view host);

}  // namespace brisk::ssh_config
