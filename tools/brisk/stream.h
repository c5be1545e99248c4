// stream.h: one connected byte stream of the Raw, Telnet or Ssh family,
// and the loop that joins it to standard input and output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brisk {

// Stream binds a connected handle to its family's byte exports.
struct Stream {
  void *handle;
  int32_t (*wait)(void *handle, int32_t timeout_ms);
  int32_t (*read)(void *handle, void *buffer, int32_t size);
  int32_t (*write)(void *handle, const void *data, int32_t length);
  int32_t (*write_count)(void *handle);
  // ReadCount: once the worker has ended, Read says only that the
  // connection is gone, while ReadCount still gives the code that stopped
  // the session (or 0 for a family that does not keep it).
  int32_t (*read_count)(void *handle);
  // The code Write returns, negated, while its queue has no room.
  int32_t queue_full;
};

// send_all queues |length| bytes, waiting while the queue is full. It
// returns false once the stream refuses them for another reason (it has
// ended).
bool send_all(const Stream &stream, const void *data, size_t length);

// write_out writes all of |length| bytes to the file descriptor |fd|.
bool write_out(int fd, const void *data, size_t length);

struct PumpOptions {
  // Standard input is a terminal in raw mode: Ctrl-] ends the session, and
  // so does the end of input.
  bool interactive = false;
  // Sent once when piped input ends (for a shell, the end-of-file key);
  // after a line feed first when the input's last line had none.
  std::string at_input_end;
  // After piped input ended and was sent: end once the peer has been silent
  // for a moment, instead of waiting for the peer to end the session.
  bool linger = false;
};

struct PumpResult {
  // The code the stream's Read stopped with (positive), or 0 when brisk
  // ended the session itself (Ctrl-], or lingering after input).
  int32_t stop_code = 0;
  // Standard output could not be written: the session was ended.
  bool output_failed = false;
};

// pump copies standard input to |stream| and what |stream| receives to
// standard output until the stream stops or |options| end it.
PumpResult pump(const Stream &stream, const PumpOptions &options);

}  // namespace brisk
