// version.cpp: identification lines (RFC 4253 section 4.2).
#include "Ssh/version.h"

#include <brisklink.h>

#include <new>
#include <string>

#include "Ssh/compat.h"
#include "Ssh/conn.h"
#include "Ssh/packet.h"
#include "net/net.h"

namespace {

constexpr std::string_view kIdentPrefix = "SSH-";
// Longest single wait: a socket shut down by Break or Close is seen
// within it (net_recv then fails at once anyway).
constexpr int32_t kReadSlice = 1000;
// One read may run past the identification line; exchange hands the surplus to conn.input.
constexpr int32_t kReadChunk = 8192;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// take_number reads the decimal digits at the front of |s|, saturating.
uint32_t take_number(std::string_view &s) {
  // 64 bits are enough because the value is clamped after each digit: at most 4294967295 * 10 + 9
  // is ever formed. "4294967296" gives 4294967295, and further digits leave it there.
  uint64_t value = 0;
  while (!s.empty() && is_digit(s.front())) {
    value = value * 10 + static_cast<uint32_t>(s.front() - '0');
    if (value > UINT32_MAX) value = UINT32_MAX;
    s.remove_prefix(1);
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

VersionLine parse_version_line(std::string_view line) {
  VersionLine v;
  if (!line.starts_with(kIdentPrefix) || line.size() <= kIdentPrefix.size() ||
      !is_digit(line[kIdentPrefix.size()])) {
    return v;
  }
  std::string_view rest = line.substr(kIdentPrefix.size());
  v.major = take_number(rest);
  // "SSH-2" stops here with major 2, minor 0 and no software.
  if (!rest.starts_with('.')) return v;
  rest.remove_prefix(1);
  v.minor = take_number(rest);
  // Only the first dash separates: "SSH-2.0-Foo-1" gives the software "Foo-1".
  if (rest.starts_with('-')) v.software = rest.substr(1);
  return v;
}

uint32_t version_refusal(const VersionLine &v, uint8_t protocol) {
  // 1.99 counts as version 2, while 1.5 is refused as protocol 1. A line that failed to parse has
  // major 0 and ends as an unknown version.
  bool two = v.major == 2 || (v.major == 1 && v.minor == 99);
  if (two) return (protocol & kProtocolVersion2) != 0 ? SSH_OK : SSH_UNKNOWN_VERSION;
  return v.major == 1 ? SSH_VERSION_NOT_SUPPORTED : SSH_UNKNOWN_VERSION;
}

// Keeps nothing between calls: the caller passes all bytes so far, and the scan starts again at
// the first.
IdentScan ident_scan(const uint8_t *data, size_t len) {
  IdentScan scan;
  std::string_view text(reinterpret_cast<const char *>(data), len);
  size_t start = 0;
  for (int skipped = 0;; ++skipped) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      // 1024 bytes without a terminator are already too many, since the terminator counts towards
      // the limit.
      scan.status = len - start >= kMaxIdentLine ? IdentStatus::too_long : IdentStatus::need_more;
      return scan;
    }
    size_t next = end + 1;
    if (text[end] == '\r') {
      if (next == len) {
        scan.status = next - start > kMaxIdentLine ? IdentStatus::too_long : IdentStatus::need_more;
        return scan;
      }
      if (text[next] == '\n') ++next;
    }
    if (next - start > kMaxIdentLine) {
      scan.status = IdentStatus::too_long;
      return scan;
    }
    std::string_view line = text.substr(start, end - start);
    // Tested before the skip limit, so an identification that follows exactly 32 other lines is
    // still found.
    if (line.starts_with(kIdentPrefix)) {
      scan.status = IdentStatus::found;
      scan.line = line;
      scan.consumed = next;
      return scan;
    }
    if (skipped == kMaxIdentSkippedLines) {
      scan.status = IdentStatus::too_many_lines;
      return scan;
    }
    start = next;
  }
}

namespace {

int exchange(SshConn &conn) {
  std::string received;
  IdentScan scan;
  uint32_t idle_since = tick_count();
  for (;;) {
    // The scan's limits on line length and line count also keep |received| from growing without
    // end.
    scan = ident_scan(reinterpret_cast<const uint8_t *>(received.data()), received.size());
    if (scan.status == IdentStatus::found) break;
    if (scan.status == IdentStatus::too_long) {
      conn_fail(conn, SSH_CONNECTION_LOST);
      return 1;
    }
    if (scan.status == IdentStatus::too_many_lines) {
      conn_fail(conn, SSH_UNKNOWN_VERSION);
      return 2;
    }
    char chunk[kReadChunk];
    const int32_t wait = packet_read_wait(conn, idle_since, kReadSlice);
    // When no waiting time is left, the receive is skipped and -1 takes the same path as a socket
    // failure.
    const int32_t n = wait > 0 ? net_recv(conn.socket, chunk, sizeof chunk, wait) : -1;
    if (n < 0) {
      conn_fail(conn, SSH_CONNECTION_LOST);
      return 1;
    }
    // |idle_since| stays as it was, so empty slices add up towards the read timeout; only received
    // bytes restart it.
    if (n == 0) continue;
    idle_since = tick_count();
    received.append(chunk, static_cast<size_t>(n));
  }

  conn.server_version_string.assign(scan.line);
  // |v.software| is a view into conn.server_version_string, so that string must not change while
  // |v| is in use.
  VersionLine v = parse_version_line(conn.server_version_string);
  compat_from_version(conn, v.software);
  if (uint32_t refusal = version_refusal(v, conn.protocol); refusal != SSH_OK) {
    conn_fail(conn, refusal);
    return 2;
  }
  // The server may send its first packets right behind its line; dropping these bytes would put
  // the packet layer out of step.
  if (scan.consumed < received.size() &&
      !buffer_append(conn.input, received.data() + scan.consumed,
                     static_cast<uint32_t>(received.size() - scan.consumed))) {
    conn_fail(conn, SSH_OUT_OF_MEMORY);
    return 1;
  }

  std::string line = std::string(kClientVersionString) + '\n';
  int32_t len = static_cast<int32_t>(line.size());
  // A partial send counts as a failure, and client_version_string is set only once the whole line
  // has gone out.
  if (net_send(conn.socket, line.data(), len) != len) {
    conn_fail(conn, SSH_CONNECTION_LOST);
    return 3;
  }
  conn.client_version_string = kClientVersionString;
  return 0;
}

}  // namespace

int exchange_identification(SshConn &conn) {
  // The strings in exchange can throw when they grow; the exception becomes a result code here and
  // does not reach the caller.
  try {
    return exchange(conn);
  } catch (const std::bad_alloc &) {
    conn_fail(conn, SSH_OUT_OF_MEMORY);
    return 1;
  }
}
