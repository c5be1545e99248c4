// The sources of brisk's sftp commands: the terminal and scripts.
#include "sftp_input.h"

#include <histedit.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "args.h"
#include "prompt.h"
#include "sftp_util.h"

namespace brisk {
namespace {

constexpr char kPrompt[] = "sftp> ";
constexpr int kHistorySize = 1000;

int lost_connection() {
  std::fprintf(stderr, "brisk: the connection was lost\n");
  return kExitNoSession;
}

char *prompt_text(EditLine *) { return const_cast<char *>(kPrompt); }

// CompletedWord is the word the cursor ends, which word of the line it is
// and the line's command.
struct CompletedWord {
  Word word;
  size_t index = 0;
  std::string command;
};

// word_at_cursor finds the word before the cursor; nullopt inside a quote,
// where completion would have to close it.
std::optional<CompletedWord> word_at_cursor(std::string_view before) {
  size_t start = 0, index = 0;
  std::string first;
  char quote = 0;
  for (size_t i = 0; i < before.size(); ++i) {
    char c = before[i];
    if (quote == 0 && c == '\\') {
      ++i;
    } else if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (quote != 0 && c == quote) {
      quote = 0;
    } else if (quote == 0 && (c == ' ' || c == '\t')) {
      if (i > start) {
        if (index == 0) first = before.substr(start, i - start);
        ++index;
      }
      start = i + 1;
    }
  }
  if (quote != 0) return std::nullopt;
  std::string error;
  auto words = split_words(before.substr(start), error);
  if (!words) return std::nullopt;
  CompletedWord w;
  if (!words->empty()) w.word = (*words)[0];
  w.index = index;
  w.command = first;
  return w;
}

// complete is bound to Tab: it completes command names, and remote names
// (local ones for lcd, lls and put) from a listing of the folder the word
// names.
unsigned char complete(EditLine *el, int) {
  void *data = nullptr;
  el_get(el, EL_CLIENTDATA, &data);
  auto &session = *static_cast<Session *>(data);
  const LineInfo *li = el_line(el);
  std::optional<CompletedWord> w = word_at_cursor(std::string_view(li->buffer, li->cursor - li->buffer));
  if (!w) return CC_ERROR;
  std::vector<std::pair<std::string, bool>> candidates;
  const bool local = w->command == "lcd" || w->command == "lls" || w->command == "put";
  // "~/..." lists the home folder; a lone "~" is left to be typed on.
  const bool home = local && w->word.text.find('/') != std::string::npos;
  std::string prefix = home ? local_word(w->word).text : w->word.text;
  if (w->index == 0) {
    static constexpr const char *kNames[] = {"bye",  "cd",    "chmod",    "exit",     "get",    "help",
                                             "lcd",  "lls",   "ln",       "lpwd",     "ls",     "mkdir",
                                             "mv",   "put",   "pwd",      "quit",     "readlink", "realpath",
                                             "rename", "rm",  "rmdir",    "stat"};
    for (const char *n : kNames) candidates.emplace_back(n, false);
  } else {
    size_t slash = prefix.rfind('/');
    std::string folder = slash == std::string::npos ? "" : prefix.substr(0, slash == 0 ? 1 : slash);
    prefix = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    candidates = session.names(folder, local);
  }
  std::erase_if(candidates, [&](const auto &c) {
    return !c.first.starts_with(prefix) || (c.first.starts_with('.') && !prefix.starts_with('.'));
  });
  if (candidates.empty()) return CC_ERROR;
  std::sort(candidates.begin(), candidates.end());
  if (candidates.size() == 1) {
    const auto &[name, folder] = candidates[0];
    std::string rest = quoted(name.substr(prefix.size())) + (folder ? "/" : " ");
    el_insertstr(el, rest.c_str());
    return CC_REFRESH;
  }
  std::string common = candidates[0].first;
  for (const auto &c : candidates) {
    size_t n = 0;
    while (n < common.size() && n < c.first.size() && common[n] == c.first[n]) ++n;
    common.resize(n);
  }
  if (common.size() > prefix.size()) {
    el_insertstr(el, quoted(common.substr(prefix.size())).c_str());
    return CC_REFRESH;
  }
  std::string list = "\n";
  for (const auto &c : candidates) list += shown(c.first) + (c.second ? "/" : "") + "  ";
  list += "\n";
  std::fputs(list.c_str(), stdout);
  std::fflush(stdout);
  return CC_REDISPLAY;
}

// discard_line is bound to Ctrl-C, which the prompt reads as a key: the
// line typed so far is dropped and a fresh prompt shown, as in a shell,
// instead of the session ending.
unsigned char discard_line(EditLine *el, int) {
  const LineInfo *li = el_line(el);
  el_cursor(el, static_cast<int>(li->lastchar - li->cursor));
  el_deletestr(el, static_cast<int>(li->lastchar - li->buffer));
  std::fputs("^C\n", stdout);
  std::fflush(stdout);
  return CC_REDISPLAY;
}

struct EditLineDeleter {
  void operator()(EditLine *el) const { el_end(el); }
};
struct HistoryDeleter {
  void operator()(History *h) const { history_end(h); }
};

}  // namespace

int run_line(Session &session, const std::string &line) {
  std::string error;
  std::optional<std::vector<Word>> words = split_words(line, error);
  if (words && words->empty()) return 0;
  std::optional<Parsed> parsed;
  if (words) parsed = parse_command(*words, error);
  if (!parsed) {
    std::fprintf(stderr, "brisk: %s\n", error.c_str());
    return kExitFailed;
  }
  std::fflush(stdout);
  int status = session.run(*parsed);
  std::fflush(stdout);
  if (status != 0 && session.lost()) return kExitNoSession;
  return status;
}

int run_script(Session &session, FILE *in, bool batch) {
  int status = 0;
  char *buf = nullptr;
  size_t room = 0;
  ssize_t n;
  while (!session.ended() && (n = getline(&buf, &room, in)) >= 0) {
    std::string line(buf, static_cast<size_t>(n));
    size_t first = line.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || line[first] == '#') continue;
    // As in sftp's batch mode, "-" in front lets a command fail; "@" (do
    // not echo the command) is taken too, though brisk echoes none.
    bool may_fail = false;
    while (first < line.size() && (line[first] == '-' || line[first] == '@')) may_fail |= line[first++] == '-';
    line.erase(0, first);
    int rc = run_line(session, line);
    if (rc == kExitNoSession) {
      status = lost_connection();
      break;
    }
    if (rc != 0 && !may_fail) {
      status = kExitFailed;
      if (batch) break;
    }
  }
  std::free(buf);
  return status;
}

int run_interactive(Session &session) {
  std::unique_ptr<EditLine, EditLineDeleter> el(el_init("brisk", stdin, stdout, stderr));
  std::unique_ptr<History, HistoryDeleter> history(history_init());
  if (!el || !history) return run_script(session, stdin, false);
  HistEvent ev;
  ::history(history.get(), &ev, H_SETSIZE, kHistorySize);
  ::history(history.get(), &ev, H_SETUNIQUE, 1);
  el_set(el.get(), EL_EDITOR, "emacs");
  el_set(el.get(), EL_SIGNAL, 1);
  el_set(el.get(), EL_PROMPT, prompt_text);
  el_set(el.get(), EL_HIST, ::history, history.get());
  el_set(el.get(), EL_CLIENTDATA, &session);
  // The wide form keeps the names as given; the narrow one copies them
  // and never frees the copies.
  el_wset(el.get(), EL_ADDFN, L"brisk-complete", L"complete a command or file name", complete);
  el_set(el.get(), EL_BIND, "^I", "brisk-complete", nullptr);
  el_set(el.get(), EL_SETTY, "-d", "-isig", nullptr);
  el_wset(el.get(), EL_ADDFN, L"brisk-discard", L"drop the line typed so far", discard_line);
  el_set(el.get(), EL_BIND, "^C", "brisk-discard", nullptr);
  // The user's ~/.editrc, as other programs on libedit read it.
  el_source(el.get(), nullptr);
  while (!session.ended()) {
    int count = 0;
    const char *got = el_gets(el.get(), &count);
    if (got == nullptr) {
      // Ctrl-D on an empty line ends the session as exit does.
      if (count == 0) std::fputc('\n', stdout);
      break;
    }
    std::string line(got, static_cast<size_t>(count));
    if (line.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    ::history(history.get(), &ev, H_ENTER, line.c_str());
    if (run_line(session, line) == kExitNoSession) return lost_connection();
  }
  return 0;
}

}  // namespace brisk
