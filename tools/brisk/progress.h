// progress.h: the progress lines of brisk's transfers, drawn on standard
// error when that is a terminal: one line per file in flight, each cut to
// the terminal's width so that it never wraps, and for several files a
// total line under them. Finished files leave their last line above.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brisk {

// format_progress is one file's line: the name, percent, a bar, bytes
// moved and the size, the rate, and the time left (or, when |final|, the
// time taken). The line takes fewer than |width| cells: the name is cut
// from its front, and where that is not enough the time, the bar, the
// rate and the size go, in that order. |name| is shown as it is; escape
// names from a server first.
std::string format_progress(const std::string &name, int64_t done, int64_t total, double rate,
                            double seconds, bool final, int width);

// format_total is the total line of several files: files done of all,
// bytes moved of all, the rate and the time taken; fitted as above.
std::string format_total(int64_t files_done, int64_t files, int64_t done, int64_t total, double rate,
                         double seconds, int width);

// cells is the number of terminal cells |text| takes at most: one per
// ASCII character, two per other character (some are that wide).
int cells(const std::string &text);

// TransferDisplay draws the lines of the files in flight from a thread of
// its own a few times a second, re-reading the terminal's size each time,
// when standard error is a terminal; otherwise it draws nothing. Its
// figures are counted by the transfers themselves (add), since several
// run at once on one connection. Every call may come from any thread.
class TransferDisplay {
 public:
  // With |totals| the total line is drawn too (a tree, several files).
  explicit TransferDisplay(bool totals);
  ~TransferDisplay();
  TransferDisplay(const TransferDisplay &) = delete;
  TransferDisplay &operator=(const TransferDisplay &) = delete;

  // File is one transfer in flight.
  struct File {
    std::string name;  // as shown, escaped
    int64_t size = 0;
    std::atomic<int64_t> done{0};
    std::chrono::steady_clock::time_point start;
  };

  // plan adds files and bytes to the totals.
  void plan(int64_t files, int64_t bytes);
  // begin starts the line of a file of |size| bytes (0: not known); the
  // name is shown escaped.
  File *begin(const std::string &name, int64_t size);
  // add counts |n| bytes of |file| moved.
  void add(File *file, int64_t n);
  // end finishes |file|'s line: when it went well its last line stays
  // above the others; a failure leaves only its report.
  void end(File *file, bool ok);
  // print runs |write| (which prints whole lines on standard error) with
  // the progress lines out of its way.
  void print(const std::function<void()> &write);
  // finish stops the redraws and leaves the last lines on the terminal.
  void finish();

 private:
  void loop();
  // draw writes what changed since the last call; the caller holds mutex_.
  void draw();

  const bool shown_;
  const bool totals_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::list<File> files_;             // in flight
  std::vector<std::string> settled_;  // last lines of ended files to leave above
  int64_t planned_files_ = 0, planned_bytes_ = 0, files_done_ = 0;
  std::atomic<int64_t> bytes_done_{0};
  int drawn_lines_ = 0;  // lines of the live area on screen, the cursor on its last
  std::thread thread_;
};

}  // namespace brisk
