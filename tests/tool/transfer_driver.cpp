// transfer_driver: brisk's get_files and put_files (sftp_transfer.h) on a
// connection of their own, for the transfer tests and the many-files
// benchmark, which drive them with every option while brisk's own command
// line offers what its session commands need.
//
//   transfer_driver PORT USER get|put [-r] [-p] [--resume] [-j N] SOURCE... DEST
//
// It logs in to 127.0.0.1:PORT (BRISK_HOST names another address, such as
// the benchmark's server in a network namespace) as USER with the password
// in BRISK_PASSWORD, taking the host key it is shown (the servers are
// throwaway ones made for the tests and the benchmark);
// exit status as brisk sftp's: 0, 1 for a failed copy, 2 for a wrong
// command line, 255 when it could not log in.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "brisklink.h"
#include "sftp_transfer.h"
#include "sftp_util.h"

int main(int argc, char **argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: transfer_driver PORT USER get|put [-r] [-p] [--resume] [-j N] SOURCE... DEST\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string user = argv[2];
  const std::string_view command = argv[3];
  brisk::TransferOptions o;
  std::vector<std::string> paths;
  for (int i = 4; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-r") {
      o.recursive = true;
    } else if (a == "-p") {
      o.preserve = true;
    } else if (a == "--resume") {
      o.resume = true;
    } else if (a == "-j" && i + 1 < argc) {
      o.jobs = std::atoi(argv[++i]);
    } else {
      paths.emplace_back(a);
    }
  }
  if ((command != "get" && command != "put") || paths.size() < 2 || o.jobs < 1) {
    std::fprintf(stderr, "transfer_driver: expected get|put SOURCE... DEST\n");
    return 2;
  }
  const char *password = std::getenv("BRISK_PASSWORD");
  const char *host = std::getenv("BRISK_HOST");
  SftpSession *h = SftpCreate();
  if (h == nullptr) return 255;
  int32_t rc = SftpConnect(h, host != nullptr ? host : "127.0.0.1", port, user.c_str(), password, 30000);
  if (rc != SFTP_OK) {
    std::fprintf(stderr, "transfer_driver: cannot log in: %s\n", brisk::sftp_text(rc).c_str());
    SftpClose(h);
    return 255;
  }
  const std::string dest = paths.back();
  paths.pop_back();
  const int status = command == "get" ? brisk::get_files(h, paths, dest, o) : brisk::put_files(h, paths, dest, o);
  SftpClose(h);
  return status;
}
