#include "ssh_config.h"

#include <glob.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

#include "known_hosts.h"

namespace brisk::ssh_config {
namespace {

// An Include inside an included file is followed this deep, no deeper,
// so that a file including itself ends.
constexpr int kMaxDepth = 16;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// words splits a line's arguments at blanks, a double-quoted word keeping
// its blanks; nullopt for a quote left open.
std::optional<std::vector<std::string>> words(std::string_view rest) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    if (i == rest.size()) return out;
    std::string word;
    if (rest[i] == '"') {
      size_t close = rest.find('"', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word = rest.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      size_t end = rest.find_first_of(" \t", i);
      if (end == std::string_view::npos) end = rest.size();
      word = rest.substr(i, end - i);
      i = end;
    }
    out.push_back(std::move(word));
  }
}

std::optional<int> number(const std::string &text, int low, int high) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
  return value;
}

std::optional<Strict> strict_of(const std::string &text) {
  std::string v = lower(text);
  if (v == "ask") return Strict::kAsk;
  if (v == "yes") return Strict::kYes;
  if (v == "accept-new" || v == "no" || v == "off") return Strict::kAcceptNew;
  return std::nullopt;
}

// host_matches tells whether a Host line's patterns name |host|: one of
// them matches and no "!" one does.
bool host_matches(const std::vector<std::string> &patterns, std::string_view host) {
  std::string list;
  for (const std::string &p : patterns) {
    // A hashed known_hosts field has no place in a Host line.
    if (p.starts_with("|")) continue;
    if (!list.empty()) list += ',';
    list += p;
  }
  return !list.empty() && known_hosts::matches(list, lower(host));
}

std::string with_host(const std::string &value, std::string_view host) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == 'h') {
      out += host;
      ++i;
    } else if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      out += value[i];
    }
  }
  return out;
}

template <typename T>
void first(std::optional<T> &slot, std::optional<T> value) {
  if (!slot) slot = std::move(value);
}

void resolve_at(std::string_view text, std::string_view file, std::string_view host, Settings &s,
                const std::string &ssh_dir, const Includer &include, int depth) {
  bool active = true;  // lines before any Host apply to every host
  std::istringstream in{std::string(text)};
  std::string line;
  for (int number_of_line = 1; std::getline(in, line); ++number_of_line) {
    auto problem = [&](const std::string &what) {
      s.problems.push_back(std::string(file) + ":" + std::to_string(number_of_line) + ": " + what);
    };
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    size_t end = line.find_first_of(" \t=", start);
    if (end == std::string::npos) end = line.size();
    std::string keyword = lower(std::string_view(line).substr(start, end - start));
    std::string_view rest = std::string_view(line).substr(end);
    size_t value_at = rest.find_first_not_of(" \t");
    if (value_at != std::string_view::npos && rest[value_at] == '=') rest = rest.substr(value_at + 1);
    auto args = words(rest);
    if (!args) {
      problem("a quote is not closed");
      continue;
    }
    if (keyword == "host") {
      active = host_matches(*args, host);
      continue;
    }
    if (keyword == "match") {
      active = false;  // not followed: its block is left out whole
      continue;
    }
    if (!active) continue;
    if (keyword == "include") {
      if (!include) {
        problem("Include is not followed here");
        continue;
      }
      if (depth >= kMaxDepth) {
        problem("Include nested too deep");
        continue;
      }
      for (const std::string &arg : *args) {
        std::string pattern = arg.starts_with("/") || arg.starts_with("~") ? arg : ssh_dir + "/" + arg;
        for (const auto &[path, content] : include(pattern)) {
          resolve_at(content, path, host, s, ssh_dir, include, depth + 1);
        }
      }
      continue;
    }
    const bool known = keyword == "hostname" || keyword == "user" || keyword == "port" ||
                       keyword == "identityfile" || keyword == "userknownhostsfile" ||
                       keyword == "stricthostkeychecking" || keyword == "connecttimeout" ||
                       keyword == "serveraliveinterval" || keyword == "serveralivecountmax";
    if (!known) continue;  // what brisk does not follow is left to ssh
    if (args->empty()) {
      problem(keyword + " has no value");
      continue;
    }
    const std::string &value = (*args)[0];
    if (keyword == "hostname") {
      first(s.hostname, std::optional(with_host(value, host)));
    } else if (keyword == "user") {
      first(s.user, std::optional(value));
    } else if (keyword == "identityfile") {
      s.identity_files.push_back(value);
    } else if (keyword == "userknownhostsfile") {
      first(s.user_known_hosts_file, std::optional(value));
    } else if (keyword == "stricthostkeychecking") {
      auto v = strict_of(value);
      if (!v) problem("bad StrictHostKeyChecking '" + value + "'");
      first(s.strict, v);
    } else {
      const bool is_port = keyword == "port";
      auto v = number(value, is_port ? 1 : 0, is_port ? 65535 : 86400);
      if (!v) {
        problem("bad " + keyword + " '" + value + "'");
        continue;
      }
      if (is_port) first(s.port, v);
      if (keyword == "connecttimeout") first(s.connect_timeout, v);
      if (keyword == "serveraliveinterval") first(s.alive_interval, v);
      if (keyword == "serveralivecountmax") first(s.alive_count_max, v);
    }
  }
}

std::optional<std::string> read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

void resolve(std::string_view text, std::string_view file, std::string_view host, Settings &s,
             const std::string &ssh_dir, const Includer &include) {
  resolve_at(text, file, host, s, ssh_dir, include, 0);
}

Settings load(const std::string &path, std::string_view host, const std::string &home) {
  Settings s;
  std::optional<std::string> text = read_text(path);
  if (!text) return s;
  Includer include = [&home](const std::string &pattern) {
    std::vector<std::pair<std::string, std::string>> files;
    glob_t found{};
    if (::glob(expand_home(pattern, home).c_str(), 0, nullptr, &found) == 0) {
      for (size_t i = 0; i < found.gl_pathc; ++i) {
        if (auto content = read_text(found.gl_pathv[i])) files.emplace_back(found.gl_pathv[i], std::move(*content));
      }
    }
    ::globfree(&found);
    return files;
  };
  resolve(*text, path, host, s, home + "/.ssh", include);
  return s;
}

std::string expand_home(const std::string &path, const std::string &home) {
  if (home.empty()) return path;
  if (path == "~") return home;
  if (path.starts_with("~/")) return home + path.substr(1);
  return path;
}

std::string expand_path(const std::string &path, const std::string &home, std::string_view host) {
  return with_host(expand_home(path, home), host);
}

}  // namespace brisk::ssh_config
