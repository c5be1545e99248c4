// brisk's copies between the local side and an SFTP server.
#include "sftp_transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "args.h"
#include "progress.h"
#include "sftp_util.h"

namespace brisk {
namespace {

bool local_is_dir(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int get_one(SftpSession *h, const std::string &remote, const std::string &dest, const TransferOptions &o) {
  // A local folder takes the file under its base name, as sftp and scp do.
  const std::string local = local_is_dir(dest) ? join(dest, base_name(remote)) : dest;
  uint64_t offset = 0;
  bool resume = false;
  struct stat st {};
  if (o.resume && ::stat(local.c_str(), &st) == 0) {
    offset = static_cast<uint64_t>(st.st_size);
    resume = true;
  }
  SftpAttrib attrs{};
  ProgressBar bar(h, base_name(remote));
  int32_t rc = SftpDownloadFile(h, remote.c_str(), local.c_str(), &attrs, low_half(offset),
                                resume ? high_half(offset) : -1);
  bar.finish();
  if (rc == SFTP_OK) return 0;
  // Only a resumed get meets the end before its first byte.
  if (rc == SFTP_EOF) {
    report(Side::kRemote, remote, "shorter than the local file; the local file is left as it was");
  } else if (rc == SFTP_CANT_CREATE_FILE) {
    report(Side::kLocal, local, "cannot create the file, or the remote one cannot be opened");
  } else {
    report_remote(remote, rc);
  }
  return kExitFailed;
}

int put_one(SftpSession *h, const std::string &local, const std::string &dest, const TransferOptions &o) {
  // The source is checked before the remote side is touched: a remote
  // file that an upload opens is emptied at once.
  const int why = local_is_dir(local) ? EISDIR : ::access(local.c_str(), R_OK) != 0 ? errno : 0;
  if (why != 0) {
    report_local(local, why);
    return kExitFailed;
  }
  std::string remote = dest;
  // A remote folder takes the file under its base name, as sftp and scp do.
  SftpAttrib there{};
  if (SftpStat(h, remote.c_str(), &there) == SFTP_OK && is_dir(there)) remote = join(remote, base_name(local));
  uint64_t offset = 0;
  bool resume = false;
  if (o.resume) {
    SftpAttrib a{};
    int32_t rc = SftpStat(h, remote.c_str(), &a);
    if (rc == SFTP_OK && (a.flags & 0x1) != 0) {
      offset = a.size;
      resume = true;
    } else if (rc != SFTP_NO_SUCH_FILE) {
      report_remote(remote, rc);
      return kExitFailed;
    }
  }
  // Pacing helps a server that cannot keep up; brisk wants the full rate.
  SftpUploadPacing(h, 0);
  ProgressBar bar(h, base_name(local));
  // Mode 1: the remote file gets the local permissions and times.
  int32_t rc = SftpUploadFile(h, remote.c_str(), local.c_str(), 1, low_half(offset), resume ? high_half(offset) : -1);
  bar.finish();
  if (rc == SFTP_OK) return 0;
  report_remote(remote, rc);
  return kExitFailed;
}

}  // namespace

int get_files(SftpSession *handle, const std::vector<std::string> &sources, const std::string &dest,
              const TransferOptions &options) {
  int status = 0;
  for (const auto &s : sources) {
    if (get_one(handle, s, dest, options) != 0) status = kExitFailed;
  }
  return status;
}

int put_files(SftpSession *handle, const std::vector<std::string> &sources, const std::string &dest,
              const TransferOptions &options) {
  int status = 0;
  for (const auto &s : sources) {
    if (put_one(handle, s, dest, options) != 0) status = kExitFailed;
  }
  return status;
}

}  // namespace brisk
