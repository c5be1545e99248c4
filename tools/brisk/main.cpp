// brisk: a command-line client on Brisklink's public interface — an SSH
// shell, SFTP file operations, Telnet and plain TCP sessions.
#include <signal.h>

#include <cstdio>
#include <string_view>

#include "args.h"
#include "commands.h"
#include "terminal.h"

namespace {

constexpr char kHelp[] =
    "Usage: brisk COMMAND [OPTIONS] ARGS...\n"
    "A client for SSH, SFTP, Telnet and plain TCP servers, built on Brisklink.\n"
    "Commands:\n"
    "  ssh [-p PORT] [USER@]HOST [COMMAND]   a remote command, or an interactive\n"
    "                                        or scripted shell\n"
    "  sftp [-p PORT] [USER@]HOST [CMD ARGS...]\n"
    "                                        a file session at the sftp> prompt,\n"
    "                                        from a batch file (-b), or one\n"
    "                                        command (ls, get, put, rm, ...)\n"
    "  telnet HOST [PORT]                    a Telnet session\n"
    "  raw HOST PORT                         a plain TCP session\n"
    "'brisk COMMAND --help' describes each command's options; 'brisk --version'\n"
    "prints brisk's version.\n"
    "Passwords come from BRISK_PASSWORD or a prompt, never from the command line.\n"
    "ssh and sftp check the server's host key against ~/.ssh/known_hosts first,\n"
    "and log in with keys, the agent, a password or the server's questions.\n";

// run takes the whole argv and, in first, the index of the first argument after the command name;
// what it returns becomes the exit status.
struct Entry {
  std::string_view name;
  int (*run)(int argc, char **argv, int first);
};
constexpr Entry kCommands[] = {
    {"ssh", brisk::run_ssh},
    {"sftp", brisk::run_sftp},
    {"telnet", brisk::run_telnet},
    {"raw", brisk::run_raw},
};

}  // namespace

int main(int argc, char **argv) {
  brisk::install_terminal_restore();
  // A closed standard output shows as a failed write, not as a signal.
  signal(SIGPIPE, SIG_IGN);
  // argc is tested before argv[1] is read, so a bare `brisk` stops here. The same help is an error
  // in that case, on stderr with kExitUsage, but an answer when asked for, on stdout with status
  // 0.
  if (argc < 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
    std::fputs(kHelp, argc < 2 ? stderr : stdout);
    return argc < 2 ? brisk::kExitUsage : 0;
  }
  if (std::string_view(argv[1]) == "--version") {
    std::printf("brisk %s\n", BRISK_VERSION);
    return 0;
  }
  // The name must match exactly, without abbreviations. For `brisk ssh -p 22 host`, first is 2 and
  // argv[2] is "-p", so options after the command are left to that command, its own --help
  // included.
  for (const Entry &e : kCommands) {
    if (e.name == argv[1]) return e.run(argc, argv, 2);
  }
  // Only a name that matched no entry gets here, since a match returns from inside the loop.
  std::fprintf(stderr, "brisk: unknown command '%s'\n", argv[1]);
  std::fputs(kHelp, stderr);
  return brisk::kExitUsage;
}
