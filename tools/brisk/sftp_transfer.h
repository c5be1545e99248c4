// sftp_transfer.h: brisk's copies between the local side and an SFTP
// server — single files, several files, folder trees, standard input and
// output — with several transfers in flight on one connection.
#pragma once

#include <string>
#include <vector>

#include "brisklink.h"

namespace brisk {

// Transfers at once when -j is not given.
inline constexpr int kDefaultJobs = 8;

struct TransferOptions {
  bool recursive = false;  // -r: folders are copied with their trees
  bool preserve = false;   // -p: modes and times are kept
  bool resume = false;     // --resume: continue a partial copy
  int jobs = kDefaultJobs; // -j: transfers in flight at once
};

// get_files copies the remote |sources| (paths the server takes, already
// expanded from globs) to the local |dest|: into it when it is a folder,
// else as that file or folder (one source only); "-" writes the one
// regular file to standard output and nothing else. Several sources need
// a folder, and two with one name are refused, before anything is copied.
// A folder source needs |recursive|; in its tree only regular files and
// folders are copied: a symbolic link is reported and skipped, never
// followed, and a name the server lists that is not one path component
// ("../x", "a/b") is refused and reported. Local files and folders are
// made or entered only as real ones, never through a link found there.
// With |resume| a destination that is the source's start (its last block
// before the end compared) is continued, a complete one skipped, a longer
// or different one left alone and reported. Each failure is reported on
// standard error with its side and path (sftp_util.h); the others go on.
// 0 when everything was copied, otherwise kExitFailed (args.h).
int get_files(SftpSession *handle, const std::vector<std::string> &sources, const std::string &dest,
              const TransferOptions &options);

// put_files copies the local |sources| to the remote |dest| the same way;
// the source "-" is standard input (one source, |dest| a file's name, not
// a folder). Sources named here are opened as named, links followed; in a
// tree no link is followed (each is reported and skipped).
int put_files(SftpSession *handle, const std::vector<std::string> &sources, const std::string &dest,
              const TransferOptions &options);

}  // namespace brisk
