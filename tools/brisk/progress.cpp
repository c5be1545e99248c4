/*
 * Draws transfer progress on stderr: lines for running files, an optional total below them, and a
 * lasting line for each file that ended well. Callers report through plan, begin, add and end,
 * which only update shared state, while a background thread redraws every 200 ms. The mutex guards
 * the file list, the settled lines and the count of lines on screen; byte counts are atomics, so
 * add takes no lock. Other output has to go through print, which clears the live area first. When
 * stderr is not a terminal, no thread starts and nothing is drawn, but the counting goes on.
 */
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "prompt.h"
#include "stream.h"

namespace brisk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRedraw = std::chrono::milliseconds(200);
constexpr int kBarCells = 20;
constexpr int kDefaultWidth = 80;
constexpr int kDefaultRows = 24;
// A name keeps at least this many cells before the other parts give way.
constexpr int kNameCells = 10;

// Divides by 1024 until the number fits its unit, stopping at TiB: 1023 gives "1023 B" and 1536
// gives "1.5 KiB".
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

// Rounds to the nearest second and shows hours only when there are some: 65.4 gives "1:05", 3725
// gives "1:02:05".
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

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// tail_cut keeps the end of |text| in at most |room| cells, marked "..."
// in front, never starting inside a character.
std::string tail_cut(const std::string &text, int room) {
  if (cells(text) <= room) return text;
  // With three cells or fewer there is no space for text beside the mark, so dots alone fill the
  // room.
  if (room <= 3) return std::string(static_cast<size_t>(std::max(room, 0)), '.');
  size_t from = text.size();
  int used = 0;
  while (from > 0) {
    size_t start = from - 1;
    while (start > 0 && continuation(static_cast<unsigned char>(text[start]))) --start;
    // These widths have to agree with cells(), or the result could exceed the room. "archive.tar"
    // in 8 cells keeps its last 5 and becomes "...e.tar".
    int w = static_cast<unsigned char>(text[start]) < 0x80 ? 1 : 2;
    if (used + w > room - 3) break;
    used += w;
    from = start;
  }
  return "..." + text.substr(from);
}

// fit puts |name| in front of the first of |tails| that leaves it
// kNameCells (or its whole self, when shorter) in fewer than |width|
// cells, else of the last, and cuts the result to fit.
std::string fit(const std::string &name, const std::vector<std::string> &tails, int width) {
  // Leave the last column free: a terminal that wraps there would scroll.
  const int room = std::max(width - 1, 1);
  // A name shorter than kNameCells asks only for its own width, so it doesn't push out parts that
  // would fit.
  const int want = std::min(cells(name), kNameCells);
  const std::string *tail = &tails.back();
  for (const std::string &t : tails) {
    if (cells(t) + want <= room) {
      tail = &t;
      break;
    }
  }
  const int left = room - cells(*tail);
  // Even the shortest tail leaves almost nothing for the name, so the joined line is cut from the
  // front and the tail's end survives. With 8 cells of room and the tail "  50%", the result is
  // "...  50%".
  if (left < std::min(want, 4)) return tail_cut(name + *tail, room);
  return tail_cut(name, left) + *tail;
}

// Asked afresh for each draw, so a resized window takes effect at the next one. A failed ioctl or
// a size reported as 0 leaves the defaults.
void winsize_now(int &columns, int &rows) {
  winsize ws{};
  columns = kDefaultWidth;
  rows = kDefaultRows;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0) {
    if (ws.ws_col > 0) columns = ws.ws_col;
    if (ws.ws_row > 0) rows = ws.ws_row;
  }
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

// Counts 1 cell for an ASCII byte, 2 for the lead byte of a longer UTF-8 character and 0 for its
// continuation bytes. Narrow accented letters are thus overestimated, which may shorten a line but
// doesn't make it wrap.
int cells(const std::string &text) {
  int n = 0;
  for (unsigned char c : text) {
    if (c < 0x80) {
      ++n;
    } else if (!continuation(c)) {
      n += 2;
    }
  }
  return n;
}

std::string format_progress(const std::string &name, int64_t done, int64_t total, double rate,
                            double seconds, bool final, int width) {
  // A total of 0 shows 0% while running and 100% once final. The percentage may pass 100 when more
  // arrived than announced: 1500 of 1000 gives 150%.
  const int percent = total > 0 ? static_cast<int>(done * 100 / total) : (final ? 100 : 0);
  // Capping done at total keeps bar within 0 to 20, so the count of blanks below can't go
  // negative. 300 of 1000 fills 6 cells.
  const int bar = total > 0 ? static_cast<int>(std::min<int64_t>(done, total) * kBarCells / total)
                            : (final ? kBarCells : 0);
  // The time left needs a rate above 0 and a total not yet passed; otherwise that part is dropped.
  const std::string time = final ? "in " + duration_text(seconds)
                                 : (rate > 0 && total >= done ? duration_text((total - done) / rate) + " left" : "");
  char head[16];
  std::snprintf(head, sizeof head, " %3d%%", std::clamp(percent, 0, 999));
  const std::string bar_text =
      " [" + std::string(static_cast<size_t>(bar), '#') + std::string(static_cast<size_t>(kBarCells - bar), ' ') + "]";
  // Appended rather than added to a literal: gcc 12 at -O3 warns falsely
  // (-Wrestrict) about `"literal" + std::string` here.
  std::string bytes = " ";
  bytes.append(bytes_text(static_cast<double>(done))).append(" / ").append(bytes_text(static_cast<double>(total)));
  std::string rate_text = "  ";
  rate_text.append(bytes_text(rate)).append("/s");
  std::string time_text;
  if (!time.empty()) time_text.append("  ").append(time);
  // The tails run from fullest to barest, losing the time first, then the bar, the rate and the
  // byte counts. At 60 columns, a long name with 1.5 of 3.0 MiB at 1.0 MiB/s has 59 cells; the
  // first two tails take 68 and 57, so the third, at 34, is chosen and leaves 25 for the name.
  return fit(name,
             {head + bar_text + bytes + rate_text + time_text, head + bar_text + bytes + rate_text,
              head + bytes + rate_text, head + bytes, head},
             width);
}

std::string format_total(int64_t files_done, int64_t files, int64_t done, int64_t total, double rate,
                         double seconds, int width) {
  const std::string count = std::to_string(files_done) + "/" + std::to_string(files) + " files";
  const std::string bytes = "  " + bytes_text(static_cast<double>(done)) + " / " + bytes_text(static_cast<double>(total));
  const std::string rate_text = "  " + bytes_text(rate) + "/s";
  const std::string time_text = "  " + duration_text(seconds);
  const std::string lines[] = {"total " + count + bytes + rate_text + time_text, "total " + count + bytes + rate_text,
                               count + bytes, count};
  // Takes the first line that leaves the last column free. At 40 columns, "3/12 files  1.5 MiB /
  // 3.0 MiB" with its 29 cells wins over forms of 52 and 46.
  for (const std::string &line : lines) {
    if (cells(line) < width) return line;
  }
  return tail_cut(count, std::max(width - 1, 1));
}

TransferDisplay::TransferDisplay(bool totals)
    : shown_(isatty(STDERR_FILENO) != 0), totals_(totals), start_(Clock::now()) {
  if (shown_) thread_ = std::thread([this] { loop(); });
}

// A std::thread still joinable when destroyed ends the program, so finish has to join it first.
TransferDisplay::~TransferDisplay() { finish(); }

void TransferDisplay::plan(int64_t files, int64_t bytes) {
  std::lock_guard lock(mutex_);
  planned_files_ += files;
  planned_bytes_ += bytes;
}

// The returned pointer stays valid while other files come and go, because list nodes don't move.
// It ends with the call to end, after which the caller must not use it.
TransferDisplay::File *TransferDisplay::begin(const std::string &name, int64_t size) {
  std::lock_guard lock(mutex_);
  File &f = files_.emplace_back();
  f.name = shown(name);
  f.size = size;
  f.start = Clock::now();
  return &f;
}

// Runs without the lock, so it may be called for each block. Relaxed order is enough because the
// counters are only displayed and guard no other data.
void TransferDisplay::add(File *file, int64_t n) {
  file->done.fetch_add(n, std::memory_order_relaxed);
  bytes_done_.fetch_add(n, std::memory_order_relaxed);
}

// A failed file still counts as done and its bytes stay in the total, but it leaves no settled
// line. The line built here waits in settled_ until the next draw.
void TransferDisplay::end(File *file, bool ok) {
  std::lock_guard lock(mutex_);
  ++files_done_;
  if (shown_ && ok) {
    int columns = 0, rows = 0;
    winsize_now(columns, rows);
    const double seconds = seconds_since(file->start);
    const int64_t done = file->done.load();
    // Raising the size to what arrived keeps a file that grew during the transfer at 100%.
    settled_.push_back(format_progress(file->name, done, std::max(file->size, done),
                                       seconds > 0 ? static_cast<double>(done) / seconds : 0, seconds, true,
                                       columns));
  }
  files_.remove_if([file](const File &f) { return &f == file; });
}

// write runs under the lock, so the redraw thread can't draw into its output. That output should
// end with a newline, as the next draw starts with a carriage return and would overwrite an
// unfinished line.
void TransferDisplay::print(const std::function<void()> &write) {
  std::lock_guard lock(mutex_);
  if (shown_ && drawn_lines_ > 0) {
    // Back to the live area's first line, cleared to the screen's end.
    std::string up = "\r";
    if (drawn_lines_ > 1) up += "\x1b[" + std::to_string(drawn_lines_ - 1) + "A";
    up += "\x1b[J";
    write_out(STDERR_FILENO, up.data(), up.size());
    drawn_lines_ = 0;
  }
  std::fflush(stderr);
  write();
  std::fflush(stderr);
}

void TransferDisplay::finish() {
  if (!shown_) return;
  {
    std::lock_guard lock(mutex_);
    // Makes a second call harmless, such as the destructor's after an explicit finish.
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  // The lock is released before joining because loop needs it to see stopping_ and return.
  thread_.join();
  std::lock_guard lock(mutex_);
  // Files that ended since the last redraw have their settled lines only in memory; this draw puts
  // them on screen.
  draw();
  if (drawn_lines_ > 0) write_out(STDERR_FILENO, "\n", 1);
  drawn_lines_ = 0;
}

void TransferDisplay::loop() {
  // The wait gives up the lock between redraws, which lets begin, end and print in. Once stopping_
  // is set the loop leaves without drawing.
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, kRedraw, [this] { return stopping_; })) draw();
}

void TransferDisplay::draw() {
  // The caller must hold the mutex, as loop and finish do.
  int columns = 0, rows = 0;
  winsize_now(columns, rows);
  std::vector<std::string> live;
  // The live area stays below the screen's height, or moving up to its
  // first line would miss.
  const size_t most = static_cast<size_t>(std::max(rows - 2, 1));
  for (const File &f : files_) {
    // One line is kept back for the total. On 24 rows most is 22, so up to 21 files are shown with
    // the total, and further ones appear as earlier ones end.
    if (live.size() + (totals_ ? 1 : 0) >= most) break;
    const double seconds = seconds_since(f.start);
    const int64_t done = f.done.load(std::memory_order_relaxed);
    live.push_back(format_progress(f.name, done, f.size, seconds > 0 ? static_cast<double>(done) / seconds : 0,
                                   seconds, false, columns));
  }
  if (totals_) {
    const double seconds = seconds_since(start_);
    const int64_t done = bytes_done_.load(std::memory_order_relaxed);
    live.push_back(format_total(files_done_, planned_files_, done, std::max(planned_bytes_, done),
                                seconds > 0 ? static_cast<double>(done) / seconds : 0, seconds, columns));
  }
  // With lines still on screen the draw goes on even if there is nothing new, so that the old area
  // is erased.
  if (settled_.empty() && live.empty() && drawn_lines_ == 0) return;
  // From the live area's first line: the settled lines, each for good,
  // then the live ones, cleared to their ends and below, where a longer
  // area was.
  std::string out = "\r";
  // The cursor rests on the last live line, which gets no newline, so an area of 3 lines needs a
  // move up of 2.
  if (drawn_lines_ > 1) out += "\x1b[" + std::to_string(drawn_lines_ - 1) + "A";
  for (const std::string &s : settled_) out += s + "\x1b[K\n";
  settled_.clear();
  for (size_t i = 0; i < live.size(); ++i) {
    out += live[i] + "\x1b[K";
    if (i + 1 < live.size()) out += "\n";
  }
  out += "\x1b[J";
  write_out(STDERR_FILENO, out.data(), out.size());
  drawn_lines_ = static_cast<int>(live.size());
}

}  // namespace brisk
