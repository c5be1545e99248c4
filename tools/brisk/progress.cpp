/*
 * Draws a transfer's progress line from a background thread while the caller's thread runs the
 * transfer. The thread wakes every 200 ms, reads the byte counts from the session handle and
 * writes the line format_progress lays out. finish stops and joins it before drawing the last line
 * itself, so two draws cannot overlap; mutex_ guards stopping_. The handle must stay open until
 * finish or the destructor has returned.
 */
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "stream.h"

namespace brisk {
namespace {

constexpr auto kRedraw = std::chrono::milliseconds(200);
constexpr int kBarCells = 20;
constexpr int kDefaultWidth = 80;

// Divides by 1024 until the value is below that or the last unit is reached: 512 gives "512 B",
// 1536 gives "1.5 KiB".
std::string bytes_text(double n) {
  static constexpr const char *kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (n >= 1024 && unit < 4) {
    n /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, unit == 0 ? "%.0f %s" : "%.1f %s", n, kUnits[unit]);
  return buf;
}

// Rounds to whole seconds first, so 59.6 becomes "1:00" and not "0:60"; 3725 gives "1:02:05".
std::string duration_text(double seconds) {
  long s = static_cast<long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  }
  return buf;
}

int terminal_width() {
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return kDefaultWidth;
}

}  // namespace

std::string format_progress(const std::string &name, int64_t done, int64_t total, double rate,
                            double seconds, bool final, int width) {
  // A total of 0 cannot be divided by: the bar then stays empty while running and is full at the
  // end. With 512 of 2048 bytes done it shows 25% and 5 of 20 cells.
  int percent = total > 0 ? static_cast<int>(done * 100 / total) : (final ? 100 : 0);
  int cells = total > 0 ? static_cast<int>(done * kBarCells / total) : (final ? kBarCells : 0);
  std::string time = final ? "in " + duration_text(seconds)
                           : (rate > 0 && total >= done ? duration_text((total - done) / rate) + " left" : "");
  char tail[160];
  std::snprintf(tail, sizeof tail, " %3d%% [%s%s] %s / %s  %s/s  %s", percent,
                std::string(static_cast<size_t>(cells), '#').c_str(),
                std::string(static_cast<size_t>(kBarCells - cells), ' ').c_str(),
                bytes_text(static_cast<double>(done)).c_str(), bytes_text(static_cast<double>(total)).c_str(),
                bytes_text(rate).c_str(), time.c_str());
  // Leave the last column free: a terminal that wraps there would scroll.
  int room = width - 1 - static_cast<int>(std::string_view(tail).size());
  std::string shown = name;
  // A long name keeps its end: with room for 10, "..." is followed by the last 7 characters. With
  // room for 3 or less it is left out.
  if (room < static_cast<int>(shown.size())) shown = room > 3 ? "..." + name.substr(name.size() - (room - 3)) : "";
  return shown + tail;
}

ProgressBar::ProgressBar(SftpSession *handle, std::string name)
    : handle_(handle), name_(std::move(name)), shown_(isatty(STDERR_FILENO) != 0),
      start_(std::chrono::steady_clock::now()) {
  if (!shown_) return;
  // Started in the body, when the members the thread uses are already constructed.
  thread_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, kRedraw, [this] { return stopping_; })) draw(false);
  });
}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::finish() {
  // Also covers a second call, as when the destructor follows an explicit finish: joining the
  // thread twice would throw.
  if (!shown_) return;
  {
    // Setting the flag under the mutex keeps the wake-up from falling between the thread's test of
    // stopping_ and its sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  draw(true);
  write_out(STDERR_FILENO, "\n", 1);
  shown_ = false;
}

void ProgressBar::draw(bool final) {
  int64_t total = 0;
  int64_t done = SftpProgress(handle_, &total);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // The average since the start, not the current speed; the time left is estimated from it.
  double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  // Return to the line's start and clear what a longer line left there.
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
  // "literal" + std::string&&, which inserts at the front.
  std::string line = "\r";
  line += format_progress(name_, done, total, rate, seconds, final, terminal_width());
  line += "\x1b[K";
  write_out(STDERR_FILENO, line.data(), line.size());
}

}  // namespace brisk
