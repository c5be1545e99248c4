// version.h: the exchange of identification lines that opens every SSH
// connection, and the parse of the server's line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct SshConn;

// The line the client sends, without its LF (which is sent alone, no CR).
inline constexpr char kClientVersionString[] = "SSH-2.0-OpenSSH_3.8.2qv";
// Longest line, terminator included, accepted before the identification and
// as the identification itself. The protocol allows 255 for the latter; the
// extra room takes servers that overstep it without letting a peer make us
// buffer without end.
inline constexpr size_t kMaxIdentLine = 1024;
// Lines that do not start with "SSH-" (banners, notices) skipped before the
// identification; one more refuses the server.
inline constexpr int kMaxIdentSkippedLines = 32;
// Bit of SshConn::protocol for protocol version 2.
inline constexpr uint8_t kProtocolVersion2 = 4;

// VersionLine is the parse of an identification line. major and minor are 0
// and software is empty unless the line starts "SSH-" and a digit; numbers
// too long for 32 bits saturate.
struct VersionLine {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string_view software;  // a view into the parsed line
};

// parse_version_line parses "SSH-major.minor-software" (|line| without its
// terminator). A line without "-software" has an empty software version.
VersionLine parse_version_line(std::string_view line);

// version_refusal returns the result code that refuses the server's
// version, or 0 when it is accepted: major 2 while |protocol| holds
// kProtocolVersion2, and 1.99 (a server that speaks both 1 and 2) the same
// way as 2.0; 3 for any other protocol 1; 4 for everything else.
uint32_t version_refusal(const VersionLine &v, uint8_t protocol);

enum class IdentStatus {
  need_more,       // no complete identification line yet
  found,           // |line| is the identification, |consumed| ends its terminator
  too_long,        // a line passed kMaxIdentLine without a terminator
  too_many_lines,  // more than kMaxIdentSkippedLines lines came first
};

struct IdentScan {
  IdentStatus status = IdentStatus::need_more;
  std::string_view line;  // without terminator, a view into the scanned bytes
  size_t consumed = 0;    // bytes up to and including the line's terminator
};

// ident_scan looks through the server's first |len| bytes for its
// identification: the first line starting with "SSH-", after at most
// kMaxIdentSkippedLines other lines. A line ends at CR, LF or CR LF; a CR
// that is the last byte so far waits for the next one, which may be its LF.
IdentScan ident_scan(const uint8_t *data, size_t len);

// exchange_identification reads the server's identification from the
// connection's socket (bounded as packet_read is: read_timeout_ms without a
// byte, 0: no limit, and the connection's deadline),
// keeps it whole in server_version_string, sets compat from its software
// version and sends the client's line. Bytes after the server's line are
// left in |input| for the packet layer. It returns 0; 1 with result code 1
// when the socket fails, nothing arrives in time or a line is too long; 2
// with result code 3 for protocol 1 or 4 for any other version or too many
// lines before the identification (nothing is sent then); 3 with result
// code 1 when the client's line could not be sent whole; 1 with result code
// 12 when memory is short.
int exchange_identification(SshConn &conn);
