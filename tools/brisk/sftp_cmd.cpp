// brisk sftp: one file operation on an SFTP server.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "brisklink.h"
#include "commands.h"
#include "login.h"
#include "sftp_transfer.h"
#include "sftp_util.h"

namespace brisk {
namespace {

constexpr char kHelp[] =
    "Usage: brisk sftp [OPTIONS] USER@HOST COMMAND ARGS...\n"
    "Runs one file operation on HOST's SFTP server. Commands:\n"
    "  ls [PATH]                 list a folder (default .), or show one file\n"
    "  stat PATH                 show a file's attributes (a link's own)\n"
    "  get [--resume] REMOTE [LOCAL]\n"
    "                            download REMOTE (into its base name by default,\n"
    "                            or into the folder LOCAL); --resume continues\n"
    "                            after the local file's end\n"
    "  put [--resume] LOCAL [REMOTE]\n"
    "                            upload the file LOCAL with its permissions and\n"
    "                            times (into the folder REMOTE, when it is one);\n"
    "                            --resume continues after the remote file's end\n"
    "  mkdir PATH                create a folder\n"
    "  rmdir PATH                remove an empty folder\n"
    "  rm PATH                   remove a file\n"
    "  mv OLD NEW                rename\n"
    "  ln -s TARGET LINK         create the symbolic link LINK to TARGET\n"
    "  readlink PATH             print a link's target\n"
    "  realpath [PATH]           print the server's absolute form of PATH\n"
    "Transfers draw a progress bar on standard error when it is a terminal.\n"
    "Exit status: 0 on success, 1 when the operation failed, 2 for a wrong\n"
    "command line, 255 when brisk could not connect or log in.\n"
    "Options:\n"
    "  --resume                 with get and put, as above\n";

std::string mode_text(const SftpAttrib &a) {
  if ((a.flags & 0x4) == 0) return "----------";
  char type = '-';
  switch (a.permissions & S_IFMT) {
    case S_IFDIR: type = 'd'; break;
    case S_IFLNK: type = 'l'; break;
    case S_IFCHR: type = 'c'; break;
    case S_IFBLK: type = 'b'; break;
    case S_IFIFO: type = 'p'; break;
    case S_IFSOCK: type = 's'; break;
    default: break;
  }
  std::string s(1, type);
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (a.permissions & (0400u >> i)) != 0 ? kRwx[i] : '-';
  return s;
}

std::string time_text(uint32_t t) {
  time_t tt = t;
  tm local{};
  char buf[32];
  localtime_r(&tt, &local);
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

// ls_line is one line of a listing: mode, size, modification time, name.
void print_ls_line(const std::string &name, const SftpAttrib &a) {
  std::string size = (a.flags & 0x1) != 0 ? std::to_string(a.size) : "?";
  std::string when = (a.flags & 0x8) != 0 ? time_text(a.mtime).substr(0, 16) : "-";
  std::printf("%s %12s %s %s\n", mode_text(a).c_str(), size.c_str(), when.c_str(), name.c_str());
}

// An operation's result when it has printed its failure itself.
constexpr int32_t kReported = -1;

struct Op {
  SftpSession *h;
  const std::vector<std::string> &args;  // after the command's name
  bool resume;
};

int32_t op_ls(const Op &op) {
  std::string path = op.args.empty() ? "." : op.args[0];
  std::vector<std::pair<std::string, SftpAttrib>> names;
  auto on_name = [](void *ctx, const SftpDirEntry *e) -> int32_t {
    auto &out = *static_cast<std::vector<std::pair<std::string, SftpAttrib>> *>(ctx);
    if (e != nullptr && std::strcmp(e->filename, ".") != 0 && std::strcmp(e->filename, "..") != 0) {
      out.emplace_back(e->filename, e->attrs);
    }
    return 0;
  };
  int32_t rc = SftpReadDir(op.h, path.c_str(), on_name, &names);
  if (rc == SFTP_CANT_OPEN_FILE) {
    // Not a folder, perhaps: show the one file, as ls does.
    SftpAttrib a{};
    int32_t st = SftpStat(op.h, path.c_str(), &a);
    if (st != SFTP_OK) return st;
    if (is_dir(a)) return rc;
    print_ls_line(path, a);
    return SFTP_OK;
  }
  if (rc != SFTP_OK) return rc;
  std::sort(names.begin(), names.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
  for (const auto &[name, a] : names) print_ls_line(name, a);
  return SFTP_OK;
}

int32_t op_stat(const Op &op) {
  SftpAttrib a{};
  int32_t rc = SftpStat(op.h, op.args[0].c_str(), &a);
  if (rc != SFTP_OK) return rc;
  std::printf("path: %s\n", op.args[0].c_str());
  if ((a.flags & 0x4) != 0) {
    const char *type = "other";
    switch (a.permissions & S_IFMT) {
      case S_IFREG: type = "regular file"; break;
      case S_IFDIR: type = "folder"; break;
      case S_IFLNK: type = "symbolic link"; break;
      default: break;
    }
    std::printf("type: %s\nmode: %04o %s\n", type, a.permissions & 07777u, mode_text(a).c_str());
  }
  if ((a.flags & 0x1) != 0) std::printf("size: %llu\n", static_cast<unsigned long long>(a.size));
  if ((a.flags & 0x2) != 0) std::printf("owner: %u group: %u\n", a.uid, a.gid);
  if ((a.flags & 0x8) != 0) {
    std::printf("accessed: %s\nmodified: %s\n", time_text(a.atime).c_str(), time_text(a.mtime).c_str());
  }
  return SFTP_OK;
}

int32_t op_get(const Op &op) {
  TransferOptions o;
  o.resume = op.resume;
  return get_files(op.h, {op.args[0]}, op.args.size() > 1 ? op.args[1] : ".", o) == 0 ? SFTP_OK : kReported;
}

int32_t op_put(const Op &op) {
  TransferOptions o;
  o.resume = op.resume;
  return put_files(op.h, {op.args[0]}, op.args.size() > 1 ? op.args[1] : ".", o) == 0 ? SFTP_OK : kReported;
}

int32_t op_mkdir(const Op &op) { return SftpMkdir(op.h, op.args[0].c_str(), nullptr); }
int32_t op_rmdir(const Op &op) { return SftpRmdir(op.h, op.args[0].c_str()); }
int32_t op_rm(const Op &op) { return SftpRemove(op.h, op.args[0].c_str()); }
int32_t op_mv(const Op &op) { return SftpRename(op.h, op.args[0].c_str(), op.args[1].c_str()); }
int32_t op_ln(const Op &op) { return SftpSymLink(op.h, op.args[0].c_str(), op.args[1].c_str()); }

// The server's answer is kept up to 259 bytes.
constexpr int32_t kPathRoom = 260;

int32_t print_path(int32_t rc, const char *path) {
  if (rc == SFTP_OK) std::printf("%s\n", path);
  return rc;
}
int32_t op_readlink(const Op &op) {
  char buf[kPathRoom];
  return print_path(SftpReadLink(op.h, op.args[0].c_str(), buf, sizeof buf), buf);
}
int32_t op_realpath(const Op &op) {
  char buf[kPathRoom];
  return print_path(SftpRealPath(op.h, op.args.empty() ? "." : op.args[0].c_str(), buf, sizeof buf), buf);
}

struct Command {
  const char *name;
  size_t min_args, max_args;
  int32_t (*run)(const Op &);
};
constexpr Command kCommands[] = {
    {"ls", 0, 1, op_ls},       {"stat", 1, 1, op_stat},         {"get", 1, 2, op_get},
    {"put", 1, 2, op_put},     {"mkdir", 1, 1, op_mkdir},       {"rmdir", 1, 1, op_rmdir},
    {"rm", 1, 1, op_rm},       {"mv", 2, 2, op_mv},             {"ln", 2, 2, op_ln},
    {"readlink", 1, 1, op_readlink}, {"realpath", 0, 1, op_realpath},
};

}  // namespace

int run_sftp(int argc, char **argv, int first) {
  std::vector<OptionDef> defs = kSecureOptions;
  defs.push_back({"--resume", "", false});
  defs.push_back({"-s", "", false});
  auto args = parse_args("sftp", argc, argv, first, defs);
  if (!args) return kExitUsage;
  if (args->has("--help")) {
    std::printf("%s%s", kHelp, kSecureOptionsHelp);
    return 0;
  }
  if (args->positional.size() < 2) return usage_error("sftp", "expected USER@HOST COMMAND ARGS...");
  const std::string &name = args->positional[1];
  const Command *cmd = nullptr;
  for (const Command &c : kCommands) {
    if (name == c.name) cmd = &c;
  }
  if (cmd == nullptr) return usage_error("sftp", "unknown command '" + name + "'");
  std::vector<std::string> op_args(args->positional.begin() + 2, args->positional.end());
  if (op_args.size() < cmd->min_args || op_args.size() > cmd->max_args) {
    return usage_error("sftp", "wrong number of arguments for " + name);
  }
  bool is_transfer = name == "get" || name == "put";
  if (args->has("--resume") && !is_transfer) return usage_error("sftp", "--resume is for get and put");
  if (args->has("-s") != (name == "ln")) return usage_error("sftp", "links are made with ln -s TARGET LINK");
  auto options = secure_options("sftp", *args, args->positional[0]);
  if (!options) return kExitUsage;

  SftpSession *h = SftpCreate();
  if (h == nullptr) return fail_connect(*options, "out of memory");
  Login login;
  if (int status = prepare(kSftpFamily, h, "sftp", *options, login); status != 0) {
    SftpClose(h);
    return status;
  }
  int32_t rc = SftpConnect(h, options->target.host.c_str(), options->port, options->target.user.c_str(),
                           login.password_or_null(), options->timeout_ms);
  login.password.reset();
  show_banner(kSftpFamily, h);
  if (rc != SFTP_OK) {
    std::string why = rc == SFTP_FAILURE ? "the login failed" : sftp_text(rc);
    if (rc == SFTP_HOST_KEY_REFUSED && !options->expected_host_key.empty()) {
      why += " (the host key is not " + options->expected_host_key + ")";
    }
    SftpClose(h);
    return fail_connect(*options, why);
  }
  announce(kSftpFamily, h, *options);
  rc = cmd->run(Op{h, op_args, args->has("--resume")});
  SftpClose(h);
  if (rc == SFTP_OK) return 0;
  if (rc == kReported) return kExitFailed;
  std::string what = name;
  for (const auto &a : op_args) what += " " + a;
  std::fprintf(stderr, "brisk: %s: %s\n", what.c_str(), sftp_text(rc).c_str());
  return kExitFailed;
}

}  // namespace brisk
