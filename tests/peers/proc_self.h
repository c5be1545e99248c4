// proc_self.h: what /proc/self lists of this process, for tests that show
// what a session holds: its open descriptors and its threads.
#pragma once

#include <dirent.h>

namespace peers {

// count_entries counts the entries of folder |path| ("." and ".." apart).
inline int count_entries(const char *path) {
  int n = 0;
  if (DIR *d = opendir(path)) {
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// open_descriptors is the number of descriptors open now.
inline int open_descriptors() { return count_entries("/proc/self/fd") - 1; }  // the listing's own

inline int thread_count() { return count_entries("/proc/self/task"); }

}  // namespace peers
