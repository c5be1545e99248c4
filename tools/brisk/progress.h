// progress.h: the progress bar of a transfer, drawn on standard error
// when that is a terminal, from the figures SftpProgress reports.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "brisklink.h"

namespace brisk {

// format_progress is one line of the bar: the name, percent, a bar, bytes
// moved and the size, the rate, and the time left (or, when |final|, the
// time taken). |width| is the terminal's; the name is cut to fit.
std::string format_progress(const std::string &name, int64_t done, int64_t total, double rate,
                            double seconds, bool final, int width);

// ProgressBar redraws the bar of |handle|'s running transfer a few times a
// second from a thread of its own, when standard error is a terminal. The
// library counts a transfer's bytes from 0 and its size as what is left to
// move, so a resumed transfer shows the part it moves.
class ProgressBar {
 public:
  ProgressBar(SftpSession *handle, std::string name);
  ~ProgressBar();
  ProgressBar(const ProgressBar &) = delete;
  ProgressBar &operator=(const ProgressBar &) = delete;

  // finish stops the redraws and leaves the last line on the terminal.
  void finish();

 private:
  void draw(bool final);

  SftpSession *handle_;
  std::string name_;
  bool shown_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace brisk
