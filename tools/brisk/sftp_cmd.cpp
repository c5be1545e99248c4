// brisk sftp: a session of file operations on an SFTP server, typed at a
// prompt, read from a file or pipe, or one given on the command line.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brisklink.h"
#include "commands.h"
#include "login.h"
#include "prompt.h"
#include "sftp_input.h"
#include "sftp_session.h"
#include "sftp_transfer.h"
#include "sftp_util.h"

namespace brisk {
namespace {

constexpr char kHelp[] =
    "Usage: brisk sftp [OPTIONS] [USER@]HOST [COMMAND ARGS...]\n"
    "File operations on HOST's SFTP server over one login: with COMMAND, that\n"
    "one; else the commands typed at the prompt (with line editing, history\n"
    "and Tab completion of names), or read one a line from the -b FILE or\n"
    "from standard input when it is not a terminal. At the prompt Ctrl-C\n"
    "drops the line typed so far; Ctrl-D or exit ends the session. Nothing\n"
    "after HOST is taken as one of brisk's options. Commands:\n";

// Unlike kHelp, which is printed through %s, this text is itself the printf format: its %d
// receives kDefaultJobs, and a literal percent sign added here would have to be doubled.
constexpr char kHelpAfter[] =
    "Transfers draw a progress bar on standard error when it is a terminal.\n"
    "Errors name the side and the path: \"brisk: remote /x: permission denied\".\n"
    "Exit status: 0 on success, 1 when an operation failed (with -b, the\n"
    "first failure ends the session, unless its line starts with \"-\"), 2 for\n"
    "a wrong command line, 255 when brisk could not connect or log in, or the\n"
    "connection was lost.\n"
    "Options:\n"
    "  -b, --batch FILE         run the commands of FILE (- for standard input),\n"
    "                           stopping at the first failure\n"
    "  -j, --jobs N             transfers in flight at once (default %d)\n"
    "  --resume                 get and put continue after what the destination\n"
    "                           holds (as their --resume)\n";

// The most transfers in flight that -j takes.
constexpr int kMaxJobs = 64;

// The two-character limit keeps |n| at 99 or less, so the sum can't overflow. "64" gives 6 * 10 +
// 4 = 64 and passes, "65" and "0" fail the range check, "08" is 8, and "008" is refused for its
// length.
std::optional<int> parse_jobs(const std::string &text) {
  if (text.empty() || text.size() > 2) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > kMaxJobs) return std::nullopt;
  return n;
}

// unique_ptr skips its deleter when it holds null, so fclose never sees a null stream. Standard
// input is never put in such a pointer and so isn't closed by it.
struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};

}  // namespace

// Settles the command line and opens the batch file before any handle exists, so mistakes there
// return kExitUsage without a connection. Once SftpCreate has succeeded, the handle belongs to
// this function, and each return after that must close it by hand.
int run_sftp(int argc, char **argv, int first) {
  std::vector<OptionDef> defs = kSecureOptions;
  defs.push_back({"--resume", "", false});
  defs.push_back({"-b", "--batch", true});
  defs.push_back({"-j", "--jobs", true});
  // Everything after HOST belongs to the command: "ls -l" is ls's -l.
  auto args = parse_args("sftp", argc, argv, first, defs, 1);
  if (!args) return kExitUsage;
  if (args->has("--help")) {
    std::printf("%s%s", kHelp, kSessionCommandsHelp);
    std::printf(kHelpAfter, kDefaultJobs);
    std::fputs(kSecureOptionsHelp, stdout);
    return 0;
  }
  if (args->positional.empty()) return usage_error("sftp", "expected [USER@]HOST [COMMAND ARGS...]");
  TransferOptions transfer;
  transfer.resume = args->has("--resume");
  if (auto jobs = args->value("-j")) {
    std::optional<int> n = parse_jobs(*jobs);
    if (!n) return usage_error("sftp", "-j takes a number of transfers from 1 to " + std::to_string(kMaxJobs));
    transfer.jobs = *n;
  }
  std::optional<std::string> batch = args->value("-b");
  // The first positional is HOST, so a second one means a command: "host ls -l" has three, and the
  // words become "ls" and "-l".
  const bool one_shot = args->positional.size() > 1;
  if (one_shot && batch) return usage_error("sftp", "-b and a COMMAND after HOST exclude each other");

  // The one-shot command is checked before any login.
  std::optional<Parsed> command;
  if (one_shot) {
    std::vector<Word> words;
    // The shell has already split these arguments, so each becomes one word as it stands and a
    // name with a space in it stays whole.
    for (size_t i = 1; i < args->positional.size(); ++i) words.push_back(Word::from_argument(args->positional[i]));
    std::string error;
    command = parse_command(words, error);
    if (!command) return usage_error("sftp", error);
    // words[0] exists because a one-shot command has at least one word after HOST. Testing after
    // parse_command lets a malformed command be reported as such first.
    if (transfer.resume && words[0].text != "get" && words[0].text != "put") {
      return usage_error("sftp", "--resume is for get and put");
    }
  }
  // Stays null without -b and for "-b -"; the run_script call below then falls back to standard
  // input.
  std::unique_ptr<FILE, FileCloser> script;
  if (batch && *batch != "-") {
    script.reset(std::fopen(batch->c_str(), "r"));
    if (!script) {
      report_local(*batch, errno);
      return kExitUsage;
    }
  }
  // Any -b rules out the prompt, so "-b -" typed at a terminal still reads plain lines as a
  // script. Standard input counts as taken for that case and for piped commands, but not for a
  // batch file, which leaves it free.
  const bool interactive = !one_shot && !batch && isatty(STDIN_FILENO) != 0;
  // Standard input that carries commands cannot be a file for put too.
  const bool stdin_taken = !one_shot && !script && !interactive;

  auto options = secure_options("sftp", *args, args->positional[0]);
  if (!options) return kExitUsage;
  SftpSession *h = SftpCreate();
  if (h == nullptr) return fail_connect(*options, "out of memory");
  Login login;
  if (int status = prepare(kSftpFamily, h, "sftp", *options, login); status != 0) {
    SftpClose(h);
    return status;
  }
  if (int status = log_in(kSftpFamily, h, *options, login); status != 0) {
    SftpClose(h);
    return status;
  }

  Session session(h, transfer, stdin_taken);
  int status = 0;
  if (one_shot) {
    // The server's own starting folder serves the one command: relative
    // paths go to it as given, and errors name them as given.
    status = session.run(*command);
  } else if (!session.start()) {
    status = kExitFailed;
  } else if (interactive) {
    status = run_interactive(session);
  } else {
    // Passes whether -b was given, not whether a file was opened, so "-b -" stops at the first
    // failure too. Commands piped in without -b run on after a failure, and run_script still
    // returns kExitFailed at the end.
    status = run_script(session, script ? script.get() : stdin, batch.has_value());
  }
  std::fflush(stdout);
  SftpClose(h);
  return status;
}

}  // namespace brisk
