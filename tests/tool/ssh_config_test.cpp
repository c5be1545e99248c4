// Unit tests of brisk's ~/.ssh/config reader: a table of files and hosts
// with what each resolves to, written as `ssh -G` prints it, and OpenSSH's
// own client asked the same (`ssh -G -F FILE HOST` resolves without
// connecting), so that first-value-wins, patterns, negation, Match and %h
// mean what they mean to ssh.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "peers.h"
#include "ssh_config.h"

namespace {

namespace sc = brisk::ssh_config;

// The settings compared, one "keyword value" line each, in ssh -G's words.
const std::vector<std::string> kCompared = {"hostname",       "user",
                                            "port",           "identityfile",
                                            "connecttimeout", "serveraliveinterval",
                                            "serveralivecountmax", "stricthostkeychecking"};

// printed renders |s| for |host| as ssh -G does, ssh's defaults filling
// what the file leaves unset; a user left unset is left out (ssh's default
// is the local account), as are identity files when none is given.
std::multimap<std::string, std::string> printed(const sc::Settings &s, const std::string &host) {
  std::multimap<std::string, std::string> out;
  out.emplace("hostname", s.hostname.value_or(host));
  if (s.user) out.emplace("user", *s.user);
  out.emplace("port", std::to_string(s.port.value_or(22)));
  for (const std::string &f : s.identity_files) out.emplace("identityfile", f);
  out.emplace("connecttimeout", s.connect_timeout ? std::to_string(*s.connect_timeout) : "none");
  out.emplace("serveraliveinterval", std::to_string(s.alive_interval.value_or(0)));
  out.emplace("serveralivecountmax", std::to_string(s.alive_count_max.value_or(3)));
  const char *strict = "ask";
  if (s.strict == sc::Strict::kYes) strict = "true";
  if (s.strict == sc::Strict::kAcceptNew) strict = "accept-new";
  out.emplace("stricthostkeychecking", strict);
  return out;
}

// ssh_g runs `ssh -G -F FILE HOST` and keeps the lines printed() renders.
std::multimap<std::string, std::string> ssh_g(const std::string &file, const std::string &host,
                                              const sc::Settings &ours) {
  std::string ssh = peers::require_program("ssh");
  std::multimap<std::string, std::string> out;
  FILE *p = ::popen((ssh + " -G -F '" + file + "' '" + host + "' 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    size_t space = l.find(' ');
    if (space == std::string::npos) continue;
    std::string key = l.substr(0, space), value = l.substr(space + 1);
    if (key == "user" && !ours.user) continue;
    if (key == "identityfile" && ours.identity_files.empty()) continue;
    if (std::find(kCompared.begin(), kCompared.end(), key) == kCompared.end()) continue;
    // ssh says "false" for no/off, which brisk takes as accept-new.
    if (key == "stricthostkeychecking" && value == "false") value = "accept-new";
    out.emplace(key, value);
  }
  EXPECT_EQ(::pclose(p), 0) << "ssh -G refused " << file;
  return out;
}

struct Case {
  const char *name;
  const char *config;
  const char *host;
  std::multimap<std::string, std::string> want;  // on top of ssh's defaults
};

const std::string kConfig =
    "# personal hosts\n"
    "IgnoreUnknown SomeFutureKeyword\n"
    "\n"
    "Host web  \"db*\" !db-old\n"
    "    HostName %h.example.net\n"
    "    User=alice\n"
    "    Port = 2200\n"
    "    IdentityFile ~/.ssh/work_%h\n"
    "  ConnectTimeout 7\n"
    "Match host web\n"
    "    User matched\n"
    "    Port 9\n"
    "Host w?b db-old\n"
    "    USER bob\n"
    "    port 2300\n"
    "    IdentityFile /keys/second\n"
    "    ServerAliveInterval 15\n"
    "    StrictHostKeyChecking no\n"
    "    SomeFutureKeyword with values\n"
    "Host *\n"
    "    StrictHostKeyChecking yes\n"
    "    ServerAliveCountMax 5\n";

const Case kCases[] = {
    {"first value wins, cumulative keys", kConfig.c_str(), "web",
     {{"hostname", "web.example.net"},
      {"user", "alice"},
      {"port", "2200"},
      {"identityfile", "~/.ssh/work_%h"},
      {"identityfile", "/keys/second"},
      {"connecttimeout", "7"},
      {"serveraliveinterval", "15"},
      {"serveralivecountmax", "5"},
      {"stricthostkeychecking", "accept-new"}}},
    {"quoted pattern and %h", kConfig.c_str(), "db1",
     {{"hostname", "db1.example.net"},
      {"user", "alice"},
      {"port", "2200"},
      {"identityfile", "~/.ssh/work_%h"},
      {"connecttimeout", "7"},
      {"serveralivecountmax", "5"},
      {"stricthostkeychecking", "true"}}},
    {"negated pattern", kConfig.c_str(), "db-old",
     {{"user", "bob"},
      {"port", "2300"},
      {"identityfile", "/keys/second"},
      {"serveraliveinterval", "15"},
      {"serveralivecountmax", "5"},
      {"stricthostkeychecking", "accept-new"}}},
    {"only the catch-all", kConfig.c_str(), "other.example.org",
     {{"serveralivecountmax", "5"}, {"stricthostkeychecking", "true"}}},
    {"lines before any Host", "Port 2022\nHost web\n  User first\n", "web",
     {{"port", "2022"}, {"user", "first"}}},
    {"Match skipped up to the next Host", "Match host h user nobody-here\n  User nobody\n  Port 1\nHost *\n  Port 3\n", "h",
     {{"port", "3"}}},
};

std::multimap<std::string, std::string> expected(const Case &c) {
  std::multimap<std::string, std::string> want = printed(sc::Settings{}, c.host);
  for (const auto &[key, value] : c.want) {
    if (key != "identityfile") want.erase(key);
  }
  want.insert(c.want.begin(), c.want.end());
  return want;
}

TEST(SshConfigTest, ResolvesAsTheTableSays) {
  for (const Case &c : kCases) {
    sc::Settings s;
    sc::resolve(c.config, "config", c.host, s, "/home/u/.ssh", {});
    EXPECT_TRUE(s.problems.empty()) << c.name;
    EXPECT_EQ(printed(s, c.host), expected(c)) << c.name;
  }
}

TEST(SshConfigTest, AgreesWithSshDashG) {
  peers::TempDir dir;
  for (const Case &c : kCases) {
    std::string file = dir.write_file("config", c.config, 0600);
    sc::Settings s = sc::load(file, c.host, "/home/u");
    EXPECT_EQ(printed(s, c.host), ssh_g(file, c.host, s)) << c.name;
  }
}

TEST(SshConfigTest, IncludeIsFollowedWhereItsBlockApplies) {
  peers::TempDir dir;
  dir.write_file("a.conf", "User from-a\nHost other\n  Port 7\n", 0600);
  dir.write_file("b.conf", "Port 2222\n", 0600);
  dir.write_file("loop.conf", "Include " + dir.file("loop.conf") + "\n", 0600);
  std::string file = dir.write_file("config",
                                    "Host nothere\n  Include " + dir.file("b.conf") + "\nHost web\n  Include " +
                                        dir.path() + "/a.*\n  Port 2300\n",
                                    0600);
  sc::Settings s = sc::load(file, "web", "/home/u");
  EXPECT_TRUE(s.problems.empty());
  EXPECT_EQ(s.user, "from-a");
  // After the include its Host line no longer rules the including block.
  EXPECT_EQ(s.port, 2300);
  EXPECT_EQ(printed(s, "web"), ssh_g(file, "web", s));

  std::string looping = dir.write_file("looping", "Include " + dir.file("loop.conf") + "\n", 0600);
  EXPECT_EQ(sc::load(looping, "web", "/home/u").problems.size(), 1u);
}

TEST(SshConfigTest, FileNamesExpandWhenUsed) {
  EXPECT_EQ(sc::expand_path("~/.ssh/id_%h", "/home/u", "web.example.net"), "/home/u/.ssh/id_web.example.net");
  EXPECT_EQ(sc::expand_path("/keys/100%%", "/home/u", "h"), "/keys/100%");
  EXPECT_EQ(sc::expand_path("~other/key", "/home/u", "h"), "~other/key");
}

TEST(SshConfigTest, MistakesAreNamedWithTheirLine) {
  const std::pair<const char *, const char *> cases[] = {
      {"Port 0\n", "config:1: bad port '0'"},
      {"\nUser \"open\n", "config:2: a quote is not closed"},
      {"StrictHostKeyChecking maybe\n", "config:1: bad StrictHostKeyChecking 'maybe'"},
      {"Include x\n", "config:1: Include is not followed here"},
  };
  for (const auto &[text, problem] : cases) {
    sc::Settings s;
    sc::resolve(text, "config", "h", s, "/home/u/.ssh", {});
    EXPECT_EQ(s.problems, std::vector<std::string>{problem}) << text;
  }
  // A mistake in a block of another host is a mistake all the same to
  // ssh; brisk does not read values it does not use.
  sc::Settings s;
  sc::resolve("Host other\n  Port none\n", "config", "h", s, "/home/u/.ssh", {});
  EXPECT_TRUE(s.problems.empty());
}

}  // namespace
