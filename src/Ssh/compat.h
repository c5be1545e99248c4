// compat.h: compatibility flags, one bit each in SshConn::compat, chosen
// from the peer's identification line. Each flag names a deviation of some
// peers that the client works around.
#pragma once

#include <cstdint>

// SSH_BUG_DSSRAWSIG: the peer's ssh-dss signatures are the bare 40 bytes
// r || s, without the name and the length word.
inline constexpr uint32_t SSH_BUG_DSSRAWSIG = 0x00000001;
// SSH_BUG_HMACKEY16: the peer keys every HMAC with 16 bytes, whatever the
// digest's size.
inline constexpr uint32_t SSH_BUG_HMACKEY16 = 0x00000004;
