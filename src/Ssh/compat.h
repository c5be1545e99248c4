// compat.h: compatibility flags, one bit each in SshConn::compat, chosen
// from the peer's identification line. Each flag names a deviation of some
// peers that the client works around; the other bits the table sets are
// kept with them but change nothing here.
#pragma once

#include <cstdint>
#include <string_view>

struct SshConn;

// SSH_BUG_DSSRAWSIG: the peer's ssh-dss signatures are the bare 40 bytes
// r || s, without the name and the length word.
inline constexpr uint32_t SSH_BUG_DSSRAWSIG = 0x00000001;
// SSH_BUG_HMACKEY16: the peer keys every HMAC with 16 bytes, whatever the
// digest's size.
inline constexpr uint32_t SSH_BUG_HMACKEY16 = 0x00000004;
// SSH_BUG_NOREKEYING: the peer cannot re-key, so no packet-count limit
// applies and new keys are never due.
inline constexpr uint32_t SSH_BUG_NOREKEYING = 0x00008000;
// SSH_BUG_OPENFAILSHORT: the peer's channel open failures lack the
// description and language fields.
inline constexpr uint32_t SSH_BUG_OPENFAILSHORT = 0x00020000;
// SSH_BUG_FIRSTKEXGUESS: the peer never sends a guessed first key-exchange
// packet even when it says it does, so nothing may be skipped.
inline constexpr uint32_t SSH_BUG_FIRSTKEXGUESS = 0x00800000;

// compat_flags returns the flag word of the first table row with a pattern
// that matches the software version |version| (case-sensitive), or 0 when
// no row does. A pattern "x*" matches versions starting with "x", "x" only
// the version "x"; a leading "*" searches the body where its first four
// characters first occur in the version.
uint32_t compat_flags(std::string_view version);

// compat_from_version sets |conn|'s compat to compat_flags(version).
void compat_from_version(SshConn &conn, std::string_view version);
