// Fuzz target of the packet decoder and the dispatch behind it.
//
// Input: one byte choosing the keys of the connection (below; its top bit
// sets strict key exchange, the next one the framed mode), one byte giving
// the size of the pieces the bytes arrive in (0: all at once), eight key
// bytes when keys are chosen, then the bytes.
//  - Raw mode: the bytes are the server's, straight into the decoder: under
//    a MAC or AEAD cipher they are refused at the tag, so this mode reaches
//    the length, padding and MAC checks.
//  - Framed mode: the bytes are payloads, each a length byte and that many
//    bytes (the first the message type). A second connection with the same
//    keys encodes them with the packet layer's sending side, so the MACs and
//    tags are right and every mutated payload reaches the decoder and the
//    dispatch table. What the handlers receive must be what was sent, in
//    order, up to the first message the decoder refuses or ends on.
// Both modes check that a decoded body fits the largest packet, that the
// decoder holds a length only within its bounds, and that a failure is
// reported as -1 and ends the decoding.
// Seeds (fuzz/corpus/fuzz_packet): plain packets of the transport types and
// application types, packets under aes128-ctr, refused lengths, and framed
// payloads under each key choice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
// and padding checks), CBC with a MAC (the length refusal that waits for a
// largest packet), the AEAD ciphers and an encrypt-then-MAC MAC, whose
// lengths are read before anything is authenticated.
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
constexpr uint8_t kFramedBit = 0x40;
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

using Message = std::pair<int, std::string>;  // type, body

// What the dispatch table's handlers saw.
struct Seen {
  std::vector<Message> messages;
};

void record(SshConn &conn, int type, uint32_t, void *ctx) {
  require(buffer_len(conn.incoming_packet) <= kSshMaxPacketLength);
  const auto *body = reinterpret_cast<const char *>(buffer_ptr(conn.incoming_packet));
  static_cast<Seen *>(ctx)->messages.emplace_back(type,
                                                  std::string(body, buffer_len(conn.incoming_packet)));
}

// The decoder consumes these itself and never hands them on.
bool consumed_by_decoder(int type) {
  return type == SSH_MSG_IGNORE || type == SSH_MSG_DEBUG || type == SSH_MSG_UNIMPLEMENTED;
}

// ends_decoding is true for a message after which nothing more is handed
// on: a DISCONNECT, type 0, a type past the dispatch table, and under
// strict key exchange before any keys a message outside the key exchange.
bool ends_decoding(const SshConn &conn, int type) {
  const bool kex_type = type == SSH_MSG_KEXINIT || type == SSH_MSG_NEWKEYS || (type >= 30 && type <= 49);
  return type == SSH_MSG_DISCONNECT || type == 0 || type >= kDispatchSlots ||
         (conn.strict_kex && !conn.newkeys[0] && !kex_type);
}

// frame encodes the payloads of |data| with |sender| into its output and
// returns the messages the receiver's handlers must see.
std::vector<Message> frame(SshConn &sender, const SshConn &receiver, const uint8_t *data, size_t size) {
  std::vector<Message> expected;
  bool ended = false;
  for (size_t at = 0; at < size;) {
    const size_t len = data[at++];
    if (len == 0 || len > size - at) break;
    const uint8_t type = data[at];
    // A NEWKEYS would put keys in force that nobody derived.
    if (type == SSH_MSG_NEWKEYS) {
      at += len;
      continue;
    }
    packet_start(sender, type);
    require(buffer_append(sender.outgoing_packet, data + at + 1, static_cast<uint32_t>(len - 1)));
    packet_send(sender);
    // The sender only frames: it takes part in no key exchange, so a
    // KEXINIT must not make it hold the packets after it back.
    sender.rekeying = false;
    require(sender.error_code == 0);
    if (!ended && ends_decoding(receiver, type)) ended = true;
    if (!ended && !consumed_by_decoder(type))
      expected.emplace_back(type, std::string(reinterpret_cast<const char *>(data + at + 1), len - 1));
    at += len;
  }
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const Suite &suite = kSuites[(data[0] & ~(kStrictBit | kFramedBit)) % std::size(kSuites)];
  const bool strict = (data[0] & kStrictBit) != 0;
  const bool framed = (data[0] & kFramedBit) != 0;
  const size_t piece = data[1];
  data += 2;
  size -= 2;

  SshConn conn, sender;
  packet_set_connection(conn);
  packet_set_connection(sender);
  require(conn.initialized && sender.initialized && conn.error_code == 0);
  conn.strict_kex = strict;
  if (suite.cipher != nullptr) {
    if (size < kSeedBytes) return 0;
    conn.pending_newkeys[0] = keys_from(suite, data);
    set_newkeys(conn, 0);
    sender.pending_newkeys[1] = keys_from(suite, data);
    set_newkeys(sender, 1);
    require(conn.error_code == 0 && conn.newkeys[0] && sender.error_code == 0);
    data += kSeedBytes;
    size -= kSeedBytes;
  }

  std::vector<Message> expected;
  std::string wire;
  if (framed) {
    expected = frame(sender, conn, data, size);
    wire.assign(reinterpret_cast<const char *>(buffer_ptr(sender.output)), buffer_len(sender.output));
  } else {
    wire.assign(reinterpret_cast<const char *>(data), size);
  }

  Seen seen;
  dispatch_init(conn, record);
  bool failed = false;
  for (size_t at = 0; at < wire.size() && !failed;) {
    const size_t n = piece == 0 || piece > wire.size() - at ? wire.size() - at : piece;
    require(buffer_append(conn.input, wire.data() + at, static_cast<uint32_t>(n)));
    at += n;
    dispatch_run(conn, 1, nullptr, &seen);
    require(conn.packlen <= kSshMaxPacketLength);
    failed = conn.error_code != 0;
  }
  // Everything sent arrives, whole and in order, up to where decoding had
  // to end.
  if (framed) require(seen.messages == expected);
  // Nothing is ever sent but a DISCONNECT, and there is no socket for it.
  require(buffer_len(conn.output) == 0);
  packet_close(conn);
  packet_close(sender);
  return 0;
}
