// Unit tests of brisk's known_hosts reader, of how it shows server texts
// and of its prompter on a terminal: which line decides on a key (plain and hashed names, ports,
// patterns, negation, markers, several keys per host, malformed lines), the
// host-key order a recorded type gets, and the lines brisk writes itself.
// The hashed lines were written by OpenSSH's `ssh-keygen -H`.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include <string>
#include <vector>

#include "brisklink.h"
#include "known_hosts.h"
#include "peers.h"
#include "prompt.h"

namespace {

namespace kh = brisk::known_hosts;

const std::string kEd1 = "AAAAC3NzaC1lZDI1NTE5AAAAIBMDHYDI+dNqcFfpBFvfBgN06zt7AKfcRAgk7hBY0Bi/";
const std::string kEd2 = "AAAAC3NzaC1lZDI1NTE5AAAAIDRoea8JbkdBxPyT8pvxHLL0192Y5+GQVq/8oG8uIi9u";
const std::string kEd4 = "AAAAC3NzaC1lZDI1NTE5AAAAIAFmSB9RRZIRsWe0q7NDK467n4ZcvfgR7kXzrrAGSjyY";
const std::string kRsa =
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQCwsBNW38H+ZTD5b6vJgBcxYrO2ExOZnUvG+zKcX2ArN1rdzAq379NxGu8ZX/UVk3clfBKjWO2+Urwh"
    "pMC9E1VENNKM7DbTx9ATPuXvIM9ZT92nTbhlUruPVUTrow5dcohrK2I/L9lwlxQEQ5YQScBJ0DMd1eUxCR48HOXsX5sd2w==";

// One line per case below; the numbers are the file's line numbers.
const std::string kFile =
    "# a comment\n"                                                                         // 1
    "\n"                                                                                    // 2
    "|1|/ZFkHjrq1FeDajVpFQHQtfEtX/E=|uBegz1pbBGtme/cBwYrXfKD9bRc= ssh-ed25519 " + kEd1 + "\n"  // 3: [example.com]:2222
    "Plain.Example.com,alias ssh-ed25519 " + kEd1 + " a comment\n"                          // 4
    "*.wild.example.com,!bad.wild.example.com ssh-ed25519 " + kEd1 + "\n"                   // 5
    "h?.example.net\tssh-ed25519   " + kEd1 + "\r\n"                                        // 6
    "multi.example.com ssh-ed25519 " + kEd1 + "\n"                                          // 7
    "multi.example.com ssh-rsa " + kRsa + "\n"                                              // 8
    "@revoked * ssh-ed25519 " + kEd2 + "\n"                                                 // 9
    "@cert-authority *.example.com ssh-ed25519 " + kEd4 + "\n"                              // 10
    "broken.example.com ssh-ed25519\n"                                                      // 11
    "bad.example.com ssh-ed25519 not-base64!\n"                                             // 12
    "@unknown other.example.com ssh-ed25519 " + kEd1 + "\n"                                 // 13
    "rsaonly.example.com ssh-rsa " + kRsa + "\n"                                            // 14
    "|1|LOYE++EmPdVteUkfFRTTYDJ2Zjg=|bnF9ZQL3CUeAzlO35kRKSwAJvgQ= ssh-ed25519 " + kEd1;      // 15: host.example.org, no final line feed

std::string blob(const std::string &base64) { return kh::unbase64(base64).value_or(""); }

TEST(KnownHosts, TheLineThatDecides) {
  const std::vector<kh::Entry> entries = kh::parse(kFile, "kh");
  using V = kh::Verdict;
  struct Row {
    std::string host;
    int port;
    const std::string &key;
    V::Kind kind;
    int line;  // 0: none
  };
  const Row rows[] = {
      {"example.com", 2222, kEd1, V::kKnown, 3},          // hashed, with its port
      {"EXAMPLE.com", 2222, kEd1, V::kKnown, 3},          // names are compared lower-cased
      {"example.com", 22, kEd1, V::kUnknown, 0},          // the hash is of "[example.com]:2222"
      {"host.example.org", 22, kEd1, V::kKnown, 15},      // hashed, the last line without its line feed
      {"plain.example.com", 22, kEd1, V::kKnown, 4},      // a pattern in capitals
      {"alias", 22, kEd1, V::kKnown, 4},                  // the second name of a list
      {"plain.example.com", 2222, kEd1, V::kUnknown, 0},  // another port is another host
      {"a.wild.example.com", 22, kEd1, V::kKnown, 5},
      {"bad.wild.example.com", 22, kEd1, V::kUnknown, 0},  // negated
      {"h1.example.net", 22, kEd1, V::kKnown, 6},
      {"h12.example.net", 22, kEd1, V::kUnknown, 0},
      {"multi.example.com", 22, kEd1, V::kKnown, 7},   // several keys, each known
      {"multi.example.com", 22, kRsa, V::kKnown, 8},
      {"plain.example.com", 22, kEd4, V::kChanged, 4},    // another key of the same type
      {"rsaonly.example.com", 22, kEd1, V::kChanged, 14},  // a key of another type
      {"multi.example.com", 22, kEd4, V::kChanged, 7},
      {"plain.example.com", 22, kEd2, V::kRevoked, 9},
      {"unlisted.example.net", 22, kEd2, V::kRevoked, 9},  // revoked whatever the host
      {"ca.example.com", 22, kEd4, V::kUnknown, 0},        // a CA's key is not a host key
      {"broken.example.com", 22, kEd1, V::kUnknown, 0},
      {"bad.example.com", 22, kEd1, V::kUnknown, 0},
      {"other.example.com", 22, kEd1, V::kUnknown, 0},
  };
  for (const Row &r : rows) {
    std::string name = kh::host_name(r.host, r.port);
    SCOPED_TRACE(name + " " + r.key.substr(20, 12));
    V v = kh::check(entries, name, blob(r.key));
    EXPECT_EQ(v.kind, r.kind);
    EXPECT_EQ(v.at != nullptr ? v.at->line : 0, r.line);
    if (v.at != nullptr) {
      EXPECT_EQ(v.at->file, "kh");
    }
  }
}

TEST(KnownHosts, RecordedTypesComeFirstInTheHostKeyList) {
  const std::vector<kh::Entry> entries = kh::parse(kFile, "kh");
  struct Row {
    const char *host;
    std::vector<std::string> types;
    std::string list;
  };
  const Row rows[] = {
      {"rsaonly.example.com", {"ssh-rsa"},
       "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
       "ssh-dss"},
      {"multi.example.com", {"ssh-ed25519", "ssh-rsa"},
       "ssh-ed25519,rsa-sha2-512,rsa-sha2-256,ssh-rsa,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
       "ssh-dss"},
      {"unlisted.example.net", {}, BRISKLINK_MODERN_HOSTKEY},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.host);
    std::vector<std::string> types = kh::known_types(entries, r.host);
    EXPECT_EQ(types, r.types);
    EXPECT_EQ(kh::prefer_known(BRISKLINK_MODERN_HOSTKEY, types), r.list);
  }
}

// A line brisk writes names its host only through the hash, under a salt
// of its own each time, and is read back as the host's.
TEST(KnownHosts, WrittenLinesAreHashedAndReadBack) {
  peers::TempDir dir;
  const std::string path = dir.file(".ssh/known_hosts");
  const std::string name = kh::host_name("Server.Example.com", 2200);
  std::optional<std::string> a = kh::hashed_line(name, "ssh-ed25519", blob(kEd1));
  std::optional<std::string> b = kh::hashed_line(name, "ssh-ed25519", blob(kEd1));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->starts_with("|1|")) << *a;
  EXPECT_TRUE(a->ends_with(" ssh-ed25519 " + kEd1 + "\n")) << *a;
  EXPECT_EQ(a->find("example"), std::string::npos) << *a;

  EXPECT_EQ(kh::append(path, *a), "");
  struct stat st {};
  ASSERT_EQ(::stat(dir.file(".ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file without a final line feed gets one before the new line.
  const std::string other = dir.write_file("other", "# no line end");
  EXPECT_EQ(kh::append(other, *b), "");
  EXPECT_EQ(peers::read_file(other), "# no line end\n" + *b);

  std::vector<kh::Entry> entries = kh::load(path);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(kh::check(entries, name, blob(kEd1)).kind, kh::Verdict::kKnown);
  EXPECT_EQ(kh::check(entries, "[server.example.com]:22", blob(kEd1)).kind, kh::Verdict::kUnknown);
  EXPECT_EQ(kh::check(kh::load(other), name, blob(kEd4)).kind, kh::Verdict::kChanged);
}

TEST(Shown, ServerTextsCannotDriveTheTerminal) {
  struct Row {
    std::string text;
    bool lines;
    std::string out;
  };
  const Row rows[] = {
      {"Password: ", false, "Password: "},
      {"\x1b[2J\x1b]0;title\x07", false, "\\x1b[2J\\x1b]0;title\\x07"},
      {"back\\slash", false, "back\\\\slash"},
      {"caf\xc3\xa9 \xe2\x82\xac", false, "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 stays
      {"\xc2\x9b" "31m", false, "\\u009b31m"},                          // a C1 control in UTF-8
      {"\x9b" "31m\xff", false, "\\x9b31m\\xff"},                       // bytes that are not UTF-8
      {"\xc0\xaf\xed\xa0\x80", false, "\\xc0\\xaf\\xed\\xa0\\x80"},     // overlong, a surrogate
      {"one\r\ntwo\tthree\n", true, "one\ntwo\tthree\n"},
      {"one\r\ntwo\n", false, "one\\x0d\\x0atwo\\x0a"},
      {"over\rwrite", true, "over\\x0dwrite"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.out);
    EXPECT_EQ(brisk::shown(r.text, r.lines), r.out);
  }
}

// read_until reads the terminal's master side |fd| into |seen| until it
// holds |text|, or ten seconds passed.
bool read_until(int fd, std::string &seen, std::string_view text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// A keyboard-interactive round on a terminal of its own: the server's
// name, instruction and prompts are shown escaped, and each answer is
// shown as typed only when its echo flag says so.
TEST(Prompter, AKeyboardRoundOnTheTerminal) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const char *const prompts[] = {"Code\x1b[1m: ", "Token: "};
    const int32_t echo[] = {1, 0};
    char first[BRISKLINK_PROMPT_ANSWER_SIZE] = "", second[BRISKLINK_PROMPT_ANSWER_SIZE] = "";
    char *const answers[] = {first, second};
    int32_t rc = brisk::prompt_login(nullptr, BRISKLINK_PROMPT_KEYBOARD, "Brisk\x07 check", "Answer\r\neach.", 2,
                                     prompts, echo, answers, BRISKLINK_PROMPT_ANSWER_SIZE);
    std::printf("rc=%d first=%s second=%s.\n", rc, first, second);
    std::fflush(stdout);
    _exit(0);
  }
  std::string seen;
  EXPECT_TRUE(read_until(master, seen, "Code\\x1b[1m: ")) << seen;
  EXPECT_NE(seen.find("Brisk\\x07 check\r\nAnswer\r\neach.\r\n"), std::string::npos) << seen;
  EXPECT_EQ(write(master, "123456\r", 7), 7);
  EXPECT_TRUE(read_until(master, seen, "Token: ")) << seen;
  EXPECT_NE(seen.find("123456"), std::string::npos) << "the echoed answer was not shown: " << seen;
  EXPECT_EQ(write(master, "s3cret\r", 7), 7);
  EXPECT_TRUE(read_until(master, seen, "rc=1 first=123456 second=s3cret.")) << seen;
  EXPECT_EQ(seen.find("s3cret"), seen.rfind("s3cret")) << "the hidden answer was shown: " << seen;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(master);
}

}  // namespace
