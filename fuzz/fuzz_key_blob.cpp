// Host-key blob parsing, then verification of whatever follows with the key
// it gave. Input: one flag byte (bit 0: the peer sends raw DSA signatures),
// a 2-byte big-endian blob length, the blob, the signature blob.
#include <cstddef>
#include <cstdint>

#include "Ssh/compat.h"
#include "Ssh/conn.h"
#include "Ssh/key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  SshConn conn;
  conn.compat = (data[0] & 1) ? SSH_BUG_DSSRAWSIG : 0;
  size_t blob_len = size_t{data[1]} << 8 | data[2];
  data += 3;
  size -= 3;
  if (blob_len > size) blob_len = size;
  KeyPtr key = key_from_blob(data, static_cast<uint32_t>(blob_len));
  if (!key) return 0;
  static const uint8_t kHash[32] = {0x8d, 0x3c, 0x0a, 0x6f, 0x1e, 0x29, 0xb4, 0x7c};
  key_verify(&conn, key.get(), data + blob_len, static_cast<uint32_t>(size - blob_len), kHash,
             sizeof kHash);
  return 0;
}
