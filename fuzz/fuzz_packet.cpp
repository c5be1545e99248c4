// Fuzz target of the packet decoder: arbitrary server bytes into a fresh
// connection. Input: one byte choosing the receive keys (below; its top bit
// sets strict key exchange), one byte giving the size of the pieces the
// bytes arrive in (0: all at once), eight key bytes when keys are chosen,
// then the bytes. Checks that a decoded body
// fits the largest packet, that the decoder holds a length only within its
// bounds, and that a failure is reported as -1 and ends the decoding.
// Seeds (fuzz/corpus/fuzz_packet): plain packets of the transport types and
// application types, packets under aes128-ctr, and refused lengths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "Ssh/packet.h"

namespace {

void require(bool ok) {
  if (!ok) abort();
}

struct Suite {
  const char *cipher;
  const char *mac;
};
// Before any keys, a cipher alone (so decrypted garbage reaches the length
// and padding checks), and cipher with MAC (so the MAC check refuses it);
// the AEAD ciphers and an encrypt-then-MAC MAC, whose lengths are read
// before anything is authenticated.
constexpr Suite kSuites[] = {
    {nullptr, nullptr},
    {"aes128-ctr", nullptr},
    {"aes256-cbc", "hmac-sha1"},
    {"3des-cbc", "hmac-md5-96"},
    {"chacha20-poly1305@openssh.com", nullptr},
    {"aes128-gcm@openssh.com", nullptr},
    {"aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
};
constexpr uint8_t kStrictBit = 0x80;
constexpr size_t kKeyBytes = 64;  // the longest key (chacha20-poly1305)
constexpr size_t kSeedBytes = 8;

NewkeysPtr keys_from(const Suite &suite, const uint8_t *seed) {
  auto keys = std::make_unique<Newkeys>();
  const Cipher *c = cipher_by_name(suite.cipher);
  require(c != nullptr);
  keys->enc.name = suite.cipher;
  keys->enc.cipher = c;
  keys->enc.key_len = cipher_keylen(c);
  keys->enc.block_size = cipher_blocksize(c);
  keys->enc.iv_len = cipher_ivlen(c);
  for (uint32_t i = 0; i < kKeyBytes; ++i) {
    keys->enc.key.push_back(uint8_t(seed[i % kSeedBytes] + i));
    keys->enc.iv.push_back(uint8_t(seed[i % kSeedBytes] ^ i));
  }
  if (suite.mac != nullptr) {
    require(mac_init(&keys->mac, suite.mac) == 0);
    keys->mac.name = suite.mac;
    keys->mac.key.assign(keys->enc.key.begin(), keys->enc.key.end());
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const Suite &suite = kSuites[(data[0] & ~kStrictBit) % std::size(kSuites)];
  const bool strict = (data[0] & kStrictBit) != 0;
  const size_t piece = data[1];
  data += 2;
  size -= 2;

  SshConn conn;
  packet_set_connection(conn);
  require(conn.initialized && conn.error_code == 0);
  conn.strict_kex = strict;
  if (suite.cipher != nullptr) {
    if (size < kSeedBytes) return 0;
    conn.pending_newkeys[0] = keys_from(suite, data);
    set_newkeys(conn, 0);
    require(conn.error_code == 0 && conn.newkeys[0]);
    data += kSeedBytes;
    size -= kSeedBytes;
  }

  bool failed = false;
  for (size_t at = 0; at < size && !failed;) {
    const size_t n = piece == 0 || piece > size - at ? size - at : piece;
    require(buffer_append(conn.input, data + at, static_cast<uint32_t>(n)));
    at += n;
    for (;;) {
      const uint32_t seq_before = conn.read_state.seqnr;
      uint32_t seq = 0;
      const int type = packet_read_poll(conn, &seq);
      require(type >= -1 && type <= 255);
      require(conn.packlen <= kSshMaxPacketLength);
      if (type < 0) {
        failed = true;
        break;
      }
      if (type == 0 && conn.read_state.seqnr == seq_before) break;
      require(buffer_len(conn.incoming_packet) <= kSshMaxPacketLength);
    }
  }
  // Nothing is ever sent but a DISCONNECT, and there is no socket for it.
  require(buffer_len(conn.output) == 0);
  packet_close(conn);
  return 0;
}
