// conn.h: SshConn, the transport state of one SSH or SFTP connection.
//
// Only what the layers built so far read is here; the transport layer grows
// the record with its buffers, cipher contexts, counters and dispatch table.
#pragma once

#include <cstdint>

struct SshConn {
  // Compatibility flags of the peer (SSH_BUG_*, Ssh/compat.h).
  uint32_t compat = 0;
};
