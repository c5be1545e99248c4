/*
 * Starts a Python SSH server whose SFTP answers follow a chosen scenario, and reads back what that
 * server logged. The constructor hands the script the scenario and a log path inside the server's
 * temp folder; the log readers then pick lines by their first word and turn the remaining words
 * into numbers and structs. Nothing is cached: each query opens the log again, so two calls during
 * a live session can differ, and a log that cannot be opened reads as one without records.
 */
#include "sftp_scripted.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace peers {
namespace {

// The log's lines split into words: "KIND WORD WORD ... NAME=VALUE ...".
std::vector<std::vector<std::string>> log_lines(const std::string &path, std::string_view kind) {
  std::ifstream in(path);
  std::vector<std::vector<std::string>> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> split;
    for (std::string w; words >> w;) split.push_back(w);
    if (!split.empty() && split[0] == kind) out.push_back(std::move(split));
  }
  return out;
}

// number reads a decimal or 0x-prefixed word; -1 when it is none.
int64_t number(const std::string &word) {
  // Base 0 lets strtoll see the prefix itself: "0x10" gives 16, "10" gives 10. The end pointer
  // must have moved and reached the terminator, so "12a" gives -1.
  char *end = nullptr;
  long long v = std::strtoll(word.c_str(), &end, 0);
  return end != word.c_str() && *end == '\0' ? static_cast<int64_t>(v) : -1;
}

// A missing word counts as 0, so a line that is too short still yields a record.
uint32_t word_at(const std::vector<std::string> &words, size_t i) {
  return i < words.size() ? static_cast<uint32_t>(number(words[i])) : 0;
}

PythonSshOptions python_options(const SshAccount &account) {
  PythonSshOptions o;
  o.account = account;
  // The larger groups cost the Python server a second or more per login.
  o.kex_algs = {"diffie-hellman-group14-sha256"};
  return o;
}

}  // namespace

int64_t SftpRequest::field(std::string_view name, int64_t otherwise) const {
  auto it = fields.find(name);
  return it == fields.end() ? otherwise : it->second;
}

bool SftpRequest::marked(std::string_view mark) const {
  return std::find(marks.begin(), marks.end(), mark) != marks.end();
}

SftpScriptedServer::SftpScriptedServer(SftpScriptedOptions options)
    : PythonSshServer(python_options(options.account)) {
  if (dir_.path().empty()) return;
  log_path_ = dir_.file("sftp.log");
  start_script("scripted SFTP server", "sftp_scripted_server.py", python_options(options.account),
               {"--scenario", options.scenario, "--log", log_path_, "--sftp-version", std::to_string(options.version),
                "--max-pktsize", std::to_string(options.max_packet)});
}

std::vector<uint32_t> SftpScriptedServer::channel_data() const {
  std::vector<uint32_t> out;
  for (const auto &w : log_lines(log_path_, "chunk")) out.push_back(word_at(w, 1));
  return out;
}

std::vector<SftpRequest> SftpScriptedServer::requests() const {
  std::vector<SftpRequest> out;
  for (const auto &w : log_lines(log_path_, "request")) {
    SftpRequest r;
    r.type = word_at(w, 1);
    r.id = word_at(w, 2);
    r.length = word_at(w, 3);
    // Words after the first four are optional and come in any order: "offset=0x10" becomes
    // fields["offset"] = 16, while a word without '=', such as "malformed", becomes a mark.
    for (size_t i = 4; i < w.size(); ++i) {
      size_t eq = w[i].find('=');
      if (eq == std::string::npos)
        r.marks.push_back(w[i]);
      else
        r.fields[w[i].substr(0, eq)] = number(w[i].substr(eq + 1));
    }
    r.chunks = static_cast<uint32_t>(r.field("chunks", 0));
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<SftpReply> SftpScriptedServer::replies() const {
  std::vector<SftpReply> out;
  for (const auto &w : log_lines(log_path_, "reply")) out.push_back({word_at(w, 1), word_at(w, 2), word_at(w, 3)});
  return out;
}

std::vector<uint32_t> SftpScriptedServer::writes() const {
  std::vector<uint32_t> out;
  for (const auto &w : log_lines(log_path_, "sent")) out.push_back(word_at(w, 1));
  return out;
}

int64_t SftpScriptedServer::init_version() const {
  auto lines = log_lines(log_path_, "init");
  return lines.empty() ? -1 : int64_t{word_at(lines.front(), 1)};
}

std::string SftpScriptedServer::subsystem() const {
  auto lines = log_lines(log_path_, "subsystem");
  // The outcome is the third word: "subsystem sftp accepted" gives "accepted".
  return lines.empty() || lines.front().size() < 3 ? std::string() : lines.front()[2];
}

std::string SftpScriptedServer::log_text() const { return read_file(log_path_); }

std::string SftpScriptedServer::home_file(std::string_view name) const {
  return read_file(home() + "/" + std::string(name));
}

}  // namespace peers
