#include "stream.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace brisk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The key that ends an interactive session (Ctrl-], as in telnet).
constexpr char kEscapeKey = 0x1d;
// How long the peer may stay silent after piped input before brisk ends
// the session: long enough for a server to answer the last line.
constexpr milliseconds kLinger{2000};
// The output thread looks for a stop request this often.
constexpr int32_t kWaitSliceMs = 200;
constexpr size_t kChunk = 65536;

int64_t now_ms() {
  return std::chrono::duration_cast<milliseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

bool write_out(int fd, const void *data, size_t length) {
  const char *p = static_cast<const char *>(data);
  while (length > 0) {
    ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd pfd{fd, POLLOUT, 0};
      poll(&pfd, 1, 1000);
      continue;
    }
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool send_all(const Stream &stream, const void *data, size_t length) {
  const char *p = static_cast<const char *>(data);
  while (length > 0) {
    int32_t piece = static_cast<int32_t>(std::min(length, kChunk));
    int32_t n = stream.write(stream.handle, p, piece);
    if (n == -stream.queue_full) {
      // The worker has not sent the queue yet; a closed session gives
      // another code, so this ends.
      std::this_thread::sleep_for(milliseconds{5});
      continue;
    }
    if (n != piece) return false;
    p += piece;
    length -= static_cast<size_t>(piece);
  }
  return true;
}

PumpResult pump(const Stream &stream, const PumpOptions &options) {
  PumpResult result;
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) {
    result.output_failed = true;
    return result;
  }
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> output_failed{false};
  std::atomic<int64_t> last_output{now_ms()};
  int32_t stop_code = 0;  // written by the thread, read after join

  std::thread output([&] {
    char buf[kChunk];
    while (!stop.load()) {
      int32_t n = stream.read(stream.handle, buf, sizeof buf);
      if (n > 0) {
        last_output = now_ms();
        if (!write_out(STDOUT_FILENO, buf, static_cast<size_t>(n))) {
          output_failed = true;
          break;
        }
        continue;
      }
      if (n < 0) {
        int32_t kept = stream.read_count(stream.handle);
        stop_code = kept < 0 ? -kept : -n;
        break;
      }
      stream.wait(stream.handle, kWaitSliceMs);
    }
    ended = true;
    (void)!::write(wake[1], "x", 1);
  });

  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake[0], POLLIN, 0}};
  bool input_open = true;
  bool at_line_start = true;
  char buf[kChunk];
  while (!ended.load()) {
    if (!input_open) {
      fds[0].fd = -1;
      if (!options.linger) {
        poll(&fds[1], 1, -1);
        continue;
      }
      bool quiet = now_ms() - last_output.load() >= kLinger.count();
      if (quiet && stream.write_count(stream.handle) == 0) break;
      poll(&fds[1], 1, 100);
      continue;
    }
    if (poll(fds, 2, -1) < 0) continue;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n > 0 && options.interactive) {
      if (const void *esc = std::memchr(buf, kEscapeKey, static_cast<size_t>(n)); esc != nullptr) {
        send_all(stream, buf, static_cast<size_t>(static_cast<const char *>(esc) - buf));
        break;
      }
    }
    if (n > 0) {
      if (!send_all(stream, buf, static_cast<size_t>(n))) break;
      at_line_start = buf[n - 1] == '\n';
      continue;
    }
    // End of input (or a terminal that hung up).
    if (options.interactive) break;
    input_open = false;
    if (!options.at_input_end.empty()) {
      std::string end = (at_line_start ? "" : "\n") + options.at_input_end;
      if (!send_all(stream, end.data(), end.size())) break;
    }
    last_output = now_ms();
  }
  stop = true;
  output.join();
  close(wake[0]);
  close(wake[1]);
  result.stop_code = stop_code;
  result.output_failed = output_failed.load();
  return result;
}

}  // namespace brisk
