// sftp_session.h: the commands of brisk's sftp session (ls, cd, get,
// put, ...) on one logged-in handle, with the remote working folder they
// share; the one-shot form runs one of them through the same code.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brisklink.h"
#include "sftp_glob.h"
#include "sftp_transfer.h"
#include "sftp_words.h"

namespace brisk {

struct Command;

// Parsed is a command line checked against its command: its flags
// ("-l", "-r", "--resume"; anywhere before "--") and its other words.
struct Parsed {
  const Command *command = nullptr;
  std::string flags;  // the one-letter flags given; 'R' for --resume
  std::vector<Word> args;

  bool has(char flag) const { return flags.find(flag) != std::string::npos; }
};

// parse checks |words| (the command's name first); nullopt with |error|
// set for an unknown command, flag or a wrong number of arguments.
std::optional<Parsed> parse_command(const std::vector<Word> &words, std::string &error);

// The session's commands and what each does, for help texts.
extern const char kSessionCommandsHelp[];

class Session {
 public:
  // |defaults| are the transfers' options before a command's flags;
  // |stdin_taken| tells that standard input carries the commands, so that
  // "put -" cannot read it.
  Session(SftpSession *handle, TransferOptions defaults, bool stdin_taken);

  // start makes the server's starting folder the working folder (its
  // absolute form, so cd has a place to start from); false after saying
  // why.
  bool start();

  // run runs one command: 0, or kExitFailed once its failures have been
  // reported.
  int run(const Parsed &command);

  // ended is true after exit, quit or bye.
  bool ended() const { return ended_; }
  // lost is true once the connection has gone.
  bool lost() const { return SftpIsConnected(handle_) == 0; }

  // names lists the folder |folder| (remote, relative to the working
  // folder, or local), each name with whether it is a folder, for
  // completion; names that are not single components are left out.
  std::vector<std::pair<std::string, bool>> names(const std::string &folder, bool local);

  // Each command; public so that the command table can name them.
  int ls(const Parsed &p);
  int cd(const Parsed &p);
  int pwd(const Parsed &p);
  int lcd(const Parsed &p);
  int lpwd(const Parsed &p);
  int lls(const Parsed &p);
  int get(const Parsed &p);
  int put(const Parsed &p);
  int mkdir(const Parsed &p);
  int rmdir(const Parsed &p);
  int rm(const Parsed &p);
  int rename(const Parsed &p);
  int ln(const Parsed &p);
  int readlink(const Parsed &p);
  int realpath(const Parsed &p);
  int chmod(const Parsed &p);
  int stat(const Parsed &p);
  int help(const Parsed &p);
  int exit(const Parsed &p);

 private:
  std::string at(const Word &w) const;
  // remote_names expands |words| into |out|; false when one failed.
  bool remote_names(const std::vector<Word> &words, std::vector<RemoteName> &out, int &status);
  // each_path runs |op| on the remote path of each name |words| stand for
  // (with |expand|, patterns expanded), each failure reported by its path.
  using PathOp = std::function<int32_t(const std::string &path, const RemoteName &name)>;
  int each_path(const std::vector<Word> &words, bool expand, const PathOp &op);
  TransferOptions transfer(const Parsed &p) const;

  SftpSession *handle_;
  TransferOptions defaults_;
  bool stdin_taken_;
  std::string cwd_;   // "" until start: the server's own starting folder
  std::string home_;  // where start found the session
  bool ended_ = false;
};

}  // namespace brisk
