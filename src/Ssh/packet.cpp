#include "Ssh/packet.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "Ssh/compat.h"
#include "brisklink.h"
#include "net/net.h"

namespace {

// Header bytes before the message type: packet length and padding length.
constexpr uint32_t kHeaderLen = 5;
// Block size of the "none" cipher that is in force before the first keys.
constexpr uint32_t kPlainBlock = 8;
constexpr uint32_t kMinPadding = 4;
constexpr uint32_t kMaxPadding = 255;
constexpr int32_t kReadStep = 500;  // ms per socket wait inside packet_read
constexpr size_t kDisconnectTextMax = 1024;

enum Direction { kReceiving = 0, kSending = 1 };

uint32_t block_size_of(const Newkeys *keys) {
  return keys != nullptr && keys->enc.cipher != nullptr ? cipher_blocksize(keys->enc.cipher)
                                                        : kPlainBlock;
}

uint32_t tag_len_of(const Newkeys *keys) {
  return keys != nullptr && keys->enc.cipher != nullptr ? cipher_authlen(keys->enc.cipher) : 0;
}

// An AEAD cipher authenticates the packet itself: a MAC beside it is never
// used, whatever the keys carry.
Mac *mac_of(Newkeys *keys) {
  return keys != nullptr && keys->mac.enabled && tag_len_of(keys) == 0 ? &keys->mac : nullptr;
}

// Under an AEAD cipher or an encrypt-then-MAC MAC the packet length stays
// outside the padded, encrypted part.
constexpr uint32_t kLengthField = 4;
uint32_t clear_length_of(Newkeys *keys) {
  const Mac *mac = mac_of(keys);
  return tag_len_of(keys) != 0 || (mac != nullptr && mac->etm) ? kLengthField : 0;
}

// The messages of a key exchange: KEXINIT, NEWKEYS and the method's own
// (RFC 4250 section 4.1.2 gives methods types 30 to 49).
constexpr int kFirstKexMethodType = 30;
constexpr int kLastKexMethodType = 49;
bool kex_message(int type) {
  return type == SSH_MSG_KEXINIT || type == SSH_MSG_NEWKEYS ||
         (type >= kFirstKexMethodType && type <= kLastKexMethodType);
}

// fail_read is conn_fail for the functions that report a failure as -1.
int fail_read(SshConn &conn, uint32_t code) {
  conn_fail(conn, code);
  return -1;
}

// packet_padding returns the padding for |len| bytes of packet: at least four
// bytes up to the next block boundary, then, for an extra_pad request, up to
// the next multiple of the request rounded to blocks. A request that would
// push the padding past what its length byte holds is dropped.
uint32_t packet_padding(uint32_t len, uint32_t block, uint8_t extra_pad) {
  uint32_t padding = block - len % block;
  if (padding < kMinPadding) padding += block;
  if (extra_pad != 0) {
    uint32_t step = (uint32_t{extra_pad} + block - 1) / block * block;
    if (step <= kMaxPadding) {
      uint32_t more = step - (len + padding) % step;
      if (padding + more <= kMaxPadding) padding += more;
    }
  }
  return padding;
}

// encode frames |packet| (header bytes reserved, type and body written) into
// output and empties it. The MAC goes straight into output and the cipher
// encrypts from the packet into output, so the payload is not copied besides.
// padding_bytes fills |n| (at most 255) padding bytes from the connection's
// pool of random bytes, which is refilled a few thousand bytes at a time: a
// call into the generator per packet costs more than the padding is worth.
bool padding_bytes(SshConn &conn, uint8_t *out, uint32_t n) {
  RandomPool &pool = conn.padding_pool;
  if (pool.used + n > sizeof pool.bytes) {
    if (!random_bytes(pool.bytes, sizeof pool.bytes)) return false;
    pool.used = 0;
  }
  std::memcpy(out, pool.bytes + pool.used, n);
  // Bytes handed out are not kept.
  std::memset(pool.bytes + pool.used, 0, n);
  pool.used += n;
  return true;
}

void encode(SshConn &conn, Buffer &packet) {
  Newkeys *keys = conn.newkeys[kSending].get();
  const uint32_t block = block_size_of(keys);
  Mac *mac = mac_of(keys);
  const uint32_t mac_len = mac != nullptr ? mac->mac_len : 0;
  const uint32_t tag_len = tag_len_of(keys);
  const uint32_t clear = clear_length_of(keys);
  const uint8_t type = buffer_len(packet) > kHeaderLen ? buffer_ptr(packet)[kHeaderLen] : 0;

  const uint32_t len = buffer_len(packet);
  const uint32_t padding = packet_padding(len - clear, block, conn.extra_pad);
  conn.extra_pad = 0;
  uint8_t *pad = buffer_append_space(packet, padding);
  if (pad == nullptr) return conn_fail(conn, SSH_OUT_OF_MEMORY);
  if (keys != nullptr && !conn.send_context.plaintext) {
    if (!padding_bytes(conn, pad, padding)) return conn_fail(conn, SSH_INTERNAL_AUTH_ERROR);
  } else {
    std::memset(pad, 0, padding);
  }
  uint8_t *p = buffer_ptr(packet);
  const uint32_t size = len + padding;
  put_be32(p, size - 4);
  p[4] = static_cast<uint8_t>(padding);

  const uint32_t trailer = tag_len + mac_len;
  uint8_t *out = buffer_append_space(conn.output, size + trailer);
  if (out == nullptr) return conn_fail(conn, SSH_OUT_OF_MEMORY);
  const uint32_t seqnr = conn.send_state.seqnr;
  const bool etm = clear != 0 && mac != nullptr;
  // Encrypt-then-MAC authenticates the bytes on the wire, the other MACs
  // the packet before encryption.
  if ((mac != nullptr && !etm &&
       mac_compute(*mac, seqnr, p, size, out + size, static_cast<int32_t>(mac_len)) != 0) ||
      cipher_encrypt(conn.send_context, out, p, size - clear, clear, tag_len, seqnr) != 0 ||
      (etm && mac_compute(*mac, seqnr, out, size, out + size, static_cast<int32_t>(mac_len)) != 0)) {
    buffer_consume_end(conn.output, size + trailer);
    buffer_clear(packet);
    return conn_fail(conn, SSH_INTERNAL_AUTH_ERROR);
  }
  conn.send_state.seqnr++;
  if (++conn.send_state.packets == 0 && !(conn.compat & SSH_BUG_NOREKEYING))
    return conn_fail(conn, SSH_KEY_FAILURE);
  conn.send_state.blocks += size / block;
  buffer_clear(packet);
  if (type == SSH_MSG_NEWKEYS) set_newkeys(conn, kSending);
}

// hold moves the packet under construction to the tail of the queue.
void hold(SshConn &conn, uint8_t type) {
  try {
    Buffer fresh;
    if (!buffer_init(fresh)) return conn_fail(conn, SSH_OUT_OF_MEMORY);
    conn.outgoing.push_back(HeldPacket{type, std::move(conn.outgoing_packet)});
    conn.outgoing_packet = std::move(fresh);
  } catch (const std::bad_alloc &) {
    conn_fail(conn, SSH_OUT_OF_MEMORY);
  }
}

// length_in_range tells whether a packet may have length |packlen|.
bool length_in_range(uint32_t packlen) {
  return packlen >= kHeaderLen && packlen <= kSshMaxPacketLength;
}

// length_fits is length_in_range for a length that is the start of the
// encrypted part: the packet must also fill whole cipher blocks.
bool length_fits(uint32_t packlen, uint32_t block) {
  return length_in_range(packlen) && (kLengthField + packlen) % block == 0;
}

// refuse_length reports a length that length_in_range or length_fits
// refused, and returns -1.
int refuse_length(SshConn &conn, uint32_t packlen) {
  if (length_in_range(packlen)) return fail_read(conn, SSH_PADDING_ERROR);
  // The code first: a server that has gone makes the DISCONNECT fail, and
  // the first reason recorded is the one reported.
  conn_fail(conn, SSH_CANT_RESOLVE);
  packet_disconnect(conn, "Bad packet length %u.", packlen);
  return -1;
}

// Under a CBC cipher the length is the decryption of a block the peer
// chose; failing at once for a bad one, while a good one waits for the
// packet, would tell the peer something of the plaintext.
bool receiving_cbc(const SshConn &conn) {
  const EVP_CIPHER_CTX *ctx = conn.receive_context.evp.get();
  return ctx != nullptr && EVP_CIPHER_CTX_get_mode(ctx) == EVP_CIPH_CBC_MODE;
}

// discard_refused drops input towards the bytes of a largest packet and,
// once they have all come, reports the refused length as refuse_length
// would have at once.
int discard_refused(SshConn &conn) {
  const uint32_t n = std::min(conn.discard_left, buffer_len(conn.input));
  buffer_consume(conn.input, n);
  conn.discard_left -= n;
  if (conn.discard_left != 0) return 0;
  return refuse_length(conn, conn.discard_length);
}

// A MAC or tag that does not match is the same refusal for every algorithm.
int corrupted_mac(SshConn &conn) {
  packet_disconnect(conn, "Corrupted MAC on conn->input.");
  return -1;
}

// decode_encrypted_length takes a packet whose length is the start of the
// encrypted part: the first block is decrypted to learn it, the rest once it
// is all there, and the MAC covers the decrypted packet.
int decode_encrypted_length(SshConn &conn, uint32_t block, Mac *mac) {
  const uint32_t mac_len = mac != nullptr ? mac->mac_len : 0;
  if (conn.discard_left != 0) return discard_refused(conn);
  if (conn.packlen == 0) {
    if (buffer_len(conn.input) < block) return 0;
    buffer_clear(conn.incoming_packet);
    uint8_t *first = buffer_append_space(conn.incoming_packet, block);
    if (first == nullptr) return fail_read(conn, SSH_OUT_OF_MEMORY);
    if (cipher_encrypt(conn.receive_context, first, buffer_ptr(conn.input), block, 0, 0) != 0)
      return fail_read(conn, SSH_INTERNAL_AUTH_ERROR);
    const uint32_t packlen = get_be32(first);
    buffer_consume(conn.input, block);
    if (!length_fits(packlen, block)) {
      if (!receiving_cbc(conn)) return refuse_length(conn, packlen);
      conn.discard_length = packlen;
      conn.discard_left = kSshMaxPacketLength - block;
      return discard_refused(conn);
    }
    conn.packlen = packlen;
  }

  const uint32_t total = kLengthField + conn.packlen;
  const uint32_t need = total - block;
  if (buffer_len(conn.input) < need + mac_len) return 0;

  uint8_t *rest = buffer_append_space(conn.incoming_packet, need);
  if (rest == nullptr) return fail_read(conn, SSH_OUT_OF_MEMORY);
  if (cipher_encrypt(conn.receive_context, rest, buffer_ptr(conn.input), need, 0, 0) != 0)
    return fail_read(conn, SSH_INTERNAL_AUTH_ERROR);
  buffer_consume(conn.input, need);

  if (mac != nullptr) {
    int verdict = mac_verify(*mac, conn.read_state.seqnr, buffer_ptr(conn.incoming_packet),
                             buffer_len(conn.incoming_packet), buffer_ptr(conn.input));
    if (verdict < 0) return fail_read(conn, SSH_INTERNAL_AUTH_ERROR);
    if (verdict != 0) return corrupted_mac(conn);
    buffer_consume(conn.input, mac_len);
  }
  return 1;
}

// decode_clear_length takes a packet whose length precedes the encrypted
// part (AEAD ciphers, encrypt-then-MAC): nothing is decrypted before the
// whole packet is there and its tag or MAC has been checked.
int decode_clear_length(SshConn &conn, uint32_t block, Mac *mac, uint32_t tag_len) {
  const uint32_t mac_len = mac != nullptr ? mac->mac_len : 0;
  const uint32_t seqnr = conn.read_state.seqnr;
  if (conn.packlen == 0) {
    if (buffer_len(conn.input) < kLengthField) return 0;
    uint32_t packlen = 0;
    if (cipher_get_length(conn.receive_context, &packlen, seqnr, buffer_ptr(conn.input),
                          buffer_len(conn.input)) != 0)
      return fail_read(conn, SSH_INTERNAL_AUTH_ERROR);
    if (!length_in_range(packlen)) return refuse_length(conn, packlen);
    conn.packlen = packlen;
  }
  if (conn.packlen % block != 0) return fail_read(conn, SSH_PADDING_ERROR);
  const uint32_t total = kLengthField + conn.packlen;
  if (buffer_len(conn.input) < total + tag_len + mac_len) return 0;

  const uint8_t *wire = buffer_ptr(conn.input);
  if (mac != nullptr) {
    int verdict = mac_verify(*mac, seqnr, wire, total, wire + total);
    if (verdict < 0) return fail_read(conn, SSH_INTERNAL_AUTH_ERROR);
    if (verdict != 0) return corrupted_mac(conn);
  }
  buffer_clear(conn.incoming_packet);
  uint8_t *packet = buffer_append_space(conn.incoming_packet, total);
  if (packet == nullptr) return fail_read(conn, SSH_OUT_OF_MEMORY);
  const int result = cipher_encrypt(conn.receive_context, packet, wire, conn.packlen,
                                    kLengthField, tag_len, seqnr);
  if (result == kCipherBadTag) return corrupted_mac(conn);
  if (result != 0) return fail_read(conn, SSH_INTERNAL_AUTH_ERROR);
  buffer_consume(conn.input, total + tag_len + mac_len);
  return 1;
}

// decode is one step of the incremental decoder: 0 while no whole packet is
// in input, the packet's type (its body left in incoming_packet) or -1.
int decode(SshConn &conn, uint32_t *seq) {
  Newkeys *keys = conn.newkeys[kReceiving].get();
  const uint32_t block = block_size_of(keys);
  Mac *mac = mac_of(keys);
  const int got = clear_length_of(keys) != 0
                      ? decode_clear_length(conn, block, mac, tag_len_of(keys))
                      : decode_encrypted_length(conn, block, mac);
  if (got <= 0) return got;
  const uint32_t total = kLengthField + conn.packlen;

  if (seq != nullptr) *seq = conn.read_state.seqnr;
  conn.read_state.seqnr++;
  conn.packets_received++;
  if (++conn.read_state.packets == 0 && !(conn.compat & SSH_BUG_NOREKEYING))
    return fail_read(conn, SSH_KEY_FAILURE);
  conn.read_state.blocks += total / block;

  // The padding must leave room for the message type: a packet without
  // one is corrupted, not "nothing yet" (which would leave the packets
  // behind it waiting for the next read).
  const uint8_t padding = buffer_ptr(conn.incoming_packet)[4];
  if (padding < kMinPadding || uint32_t{padding} + 2 > conn.packlen) {
    packet_disconnect(conn, "Corrupted padlen %d on conn->input.", padding);
    return -1;
  }
  buffer_consume(conn.incoming_packet, kHeaderLen);
  buffer_consume_end(conn.incoming_packet, padding);

  const int type = buffer_get_char(conn.incoming_packet);
  if (type == 0) {
    packet_disconnect(conn, "protocol error: rcvd type %d", type);
    return -1;
  }
  // Under strict key exchange nothing may slip into the first exchange
  // (a peer could otherwise shift the sequence numbers unnoticed); a
  // DISCONNECT ends the connection anyway. The reader's caller sends the
  // DISCONNECT for the failed read: a second one here would turn the code
  // into 10.
  if (conn.strict_kex && !conn.newkeys[kReceiving] && !kex_message(type) &&
      type != SSH_MSG_DISCONNECT)
    return fail_read(conn, SSH_KEY_FAILURE);
  if (type == SSH_MSG_NEWKEYS) set_newkeys(conn, kReceiving);
  conn.packlen = 0;
  return type;
}

}  // namespace

void packet_set_connection(SshConn &conn) {
  const Cipher *none = cipher_by_name("none");
  if (none == nullptr) return conn_fail(conn, SSH_NO_CIPHER);
  cipher_init(conn.send_context, none, nullptr, 0, nullptr, 0, 1);
  cipher_init(conn.receive_context, none, nullptr, 0, nullptr, 0, 0);
  conn.newkeys[kReceiving].reset();
  conn.newkeys[kSending].reset();
  if (conn.initialized) return;
  if (!buffer_init(conn.input) || !buffer_init(conn.output) || !buffer_init(conn.outgoing_packet) ||
      !buffer_init(conn.incoming_packet))
    return conn_fail(conn, SSH_OUT_OF_MEMORY);
  conn.outgoing.clear();
  conn.initialized = true;
}

void packet_close(SshConn &conn) {
  if (!conn.initialized) return;
  conn.initialized = false;
  buffer_free(conn.input);
  buffer_free(conn.output);
  buffer_free(conn.outgoing_packet);
  buffer_free(conn.incoming_packet);
  cipher_cleanup(conn.send_context);
  cipher_cleanup(conn.receive_context);
}

void packet_shrink_idle(SshConn &conn) {
  if (!conn.initialized) return;
  // A packet half received keeps its first block in incoming_packet.
  if (conn.packlen == 0 && conn.discard_left == 0 && buffer_len(conn.input) == 0) {
    buffer_clear(conn.incoming_packet);
    buffer_shrink(conn.incoming_packet);
    buffer_shrink(conn.input);
  }
  if (buffer_len(conn.output) == 0) {
    buffer_clear(conn.outgoing_packet);
    buffer_shrink(conn.outgoing_packet);
    buffer_shrink(conn.output);
  }
}

void packet_start(SshConn &conn, uint8_t type) {
  buffer_clear(conn.outgoing_packet);
  const uint8_t header[kHeaderLen + 1] = {0, 0, 0, 0, 0, type};
  if (!buffer_append(conn.outgoing_packet, header, sizeof header)) conn_fail(conn, SSH_OUT_OF_MEMORY);
}

uint8_t *packet_reserve_payload(SshConn &conn, uint32_t n) {
  constexpr uint32_t kBefore = kHeaderLen + 1;
  if (n > kBufferMaxAppend - kBefore) return nullptr;
  buffer_clear(conn.outgoing_packet);
  uint8_t *at = buffer_append_space(conn.outgoing_packet, n + kBefore);
  buffer_clear(conn.outgoing_packet);
  return at != nullptr ? at + kBefore : nullptr;
}

void packet_send(SshConn &conn) {
  Buffer &packet = conn.outgoing_packet;
  const uint8_t type = buffer_len(packet) > kHeaderLen ? buffer_ptr(packet)[kHeaderLen] : 0;
  if (conn.rekeying && (type == 0 || type >= kSshFirstHeldType)) return hold(conn, type);
  if (type == SSH_MSG_KEXINIT) conn.rekeying = true;
  encode(conn, packet);
  if (type != SSH_MSG_NEWKEYS) return;
  conn.rekeying = false;
  while (!conn.outgoing.empty()) {
    HeldPacket held = std::move(conn.outgoing.front());
    conn.outgoing.pop_front();
    encode(conn, held.packet);
  }
}

void packet_write_poll(SshConn &conn) {
  const uint32_t len = buffer_len(conn.output);
  if (len == 0) return;
  if (net_send(conn.socket, buffer_ptr(conn.output), static_cast<int32_t>(len)) !=
      static_cast<int32_t>(len))
    conn_fail(conn, SSH_CONNECTION_LOST);
  buffer_clear(conn.output);
}

void packet_write_wait(SshConn &conn) {
  while (buffer_len(conn.output) > 0) packet_write_poll(conn);
}

int packet_read_poll(SshConn &conn, uint32_t *seq) {
  for (;;) {
    const int type = decode(conn, seq);
    switch (type) {
      case SSH_MSG_DISCONNECT:
        return -1;
      case SSH_MSG_IGNORE:
      case SSH_MSG_UNIMPLEMENTED:
      case SSH_MSG_DEBUG:
        continue;
      default:
        return type;
    }
  }
}

namespace {

// recv_into_input reads what the socket holds straight into input, waiting
// up to |wait_ms| for it and, when |woken| is set, for |wake| too.
int32_t recv_into_input(SshConn &conn, int32_t wait_ms, NetSocket *wake = nullptr,
                        bool *woken = nullptr, bool wait_first = false) {
  Buffer &in = conn.input;
  // Storage that never grew is read into as far as it reaches while it
  // holds nothing (one byte always stays free): a login's and an idle
  // session's packets come whole and never make it grow. A packet longer
  // than that, or a read that ends inside one (a busy stream), makes it
  // grow to take kSshReadChunk at a time.
  if (woken == nullptr) packet_set_read_batch(conn, 1);
  uint32_t want = kSshReadChunk;
  if (in.capacity < kSshReadChunk && buffer_len(in) == 0) want = in.capacity - 1;
  uint8_t *at = buffer_append_space(in, want);
  if (at == nullptr) return fail_read(conn, SSH_OUT_OF_MEMORY);
  const auto cap = static_cast<int32_t>(want);
  const int32_t n = woken != nullptr
                        ? net_recv_or_wake(conn.socket, wake, at, cap, wait_ms, woken, wait_first)
                        : net_recv(conn.socket, at, cap, wait_ms);
  buffer_consume_end(in, n > 0 ? want - static_cast<uint32_t>(n) : want);
  return n;
}

}  // namespace

void packet_set_read_batch(SshConn &conn, int32_t bytes) {
  if (bytes != conn.read_batch && net_set_read_batch(conn.socket, bytes)) conn.read_batch = bytes;
}

int32_t packet_read_wait(const SshConn &conn, uint32_t idle_since, int32_t step) {
  int32_t wait = conn.deadline.left_ms(step);
  if (conn.read_timeout_ms > 0) {
    const uint32_t idle = tick_count() - idle_since;
    wait = idle >= static_cast<uint32_t>(conn.read_timeout_ms)
               ? 0
               : std::min(wait, conn.read_timeout_ms - static_cast<int32_t>(idle));
  }
  return std::min(wait, step);
}

int packet_read(SshConn &conn, uint32_t *seq) {
  if (buffer_len(conn.output) > 0) packet_write_wait(conn);
  int type = packet_read_poll(conn, seq);
  if (type != 0) return type;
  uint32_t idle_since = tick_count();
  for (;;) {
    const int32_t wait = packet_read_wait(conn, idle_since, kReadStep);
    if (wait <= 0) return fail_read(conn, SSH_CONNECTION_LOST);
    const int32_t n = recv_into_input(conn, wait);
    if (n < 0) return fail_read(conn, SSH_CONNECTION_LOST);
    if (n == 0) continue;
    idle_since = tick_count();
    type = packet_read_poll(conn, seq);
    if (type != 0) return type;
  }
}

int packet_read_expect(SshConn &conn, int type) {
  const int got = packet_read(conn, nullptr);
  if (got != type)
    packet_disconnect(conn, "Protocol error: expected packet type %d, got %d", type, got);
  return got;
}

int32_t packet_read_socket(SshConn &conn, int32_t wait_ms) {
  if (wait_ms > 0) net_wait_io(conn.socket, conn.wake, false, wait_ms);
  const int32_t n = recv_into_input(conn, 0);
  return n < 0 ? -1 : n;
}

int32_t packet_read_or_wake(SshConn &conn, NetSocket *wake, int32_t wait_ms, bool *woken,
                            bool wait_first) {
  const int32_t n = recv_into_input(conn, wait_ms, wake, woken, wait_first);
  return n < 0 ? -1 : n;
}

const uint8_t *packet_get_raw(SshConn &conn, uint32_t *len) {
  if (len != nullptr) *len = buffer_len(conn.incoming_packet);
  return buffer_ptr(conn.incoming_packet);
}

void packet_integrity_error(SshConn &conn) {
  conn_fail(conn, SSH_PACKET_INTEGRITY);
  packet_disconnect(conn, "Packet integrity error.");
}

void packet_send_disconnect(SshConn &conn, uint32_t reason, const char *text) {
  // A second DISCONNECT means the first one's reason no longer tells it all.
  if (conn.in_disconnect && conn.error_code != 0) conn.error_code = SSH_ABNORMAL_DISCONNECT;
  conn.in_disconnect = true;
  packet_start(conn, SSH_MSG_DISCONNECT);
  buffer_put_int(conn.outgoing_packet, reason);
  buffer_put_cstring(conn.outgoing_packet, text);
  buffer_put_cstring(conn.outgoing_packet, "");
  packet_send(conn);
  packet_write_wait(conn);
}

void packet_disconnect(SshConn &conn, const char *format, ...) {
  char text[kDisconnectTextMax];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  packet_send_disconnect(conn, SSH_DISCONNECT_PROTOCOL_ERROR, text);
}

int packet_need_rekeying(SshConn &conn) {
  if (conn.compat & SSH_BUG_NOREKEYING) return 0;
  constexpr uint32_t kPacketLimit = 0x80000000u;
  if (conn.send_state.packets > kPacketLimit || conn.read_state.packets > kPacketLimit) return 1;
  if (conn.max_blocks_out != 0 && conn.send_state.blocks > conn.max_blocks_out) return 1;
  if (conn.max_blocks_in != 0 && conn.read_state.blocks > conn.max_blocks_in) return 1;
  return 0;
}

NewkeysPtr kex_take_newkeys(SshConn &conn, int direction) {
  std::lock_guard<std::mutex> lock(conn.newkeys_lock);
  return std::move(conn.pending_newkeys[direction]);
}

void set_newkeys(SshConn &conn, int mode) {
  const int dir = mode == kSending ? kSending : kReceiving;
  // The keys in force stay when nothing is pending: the peer's stray NEWKEYS
  // must not leave the connection without keys.
  NewkeysPtr keys = kex_take_newkeys(conn, dir);
  if (!keys) return conn_fail(conn, SSH_KEY_FAILURE);

  CipherContext &cc = dir == kSending ? conn.send_context : conn.receive_context;
  PacketCounters &counters = dir == kSending ? conn.send_state : conn.read_state;
  counters.packets = 0;
  counters.blocks = 0;
  if (conn.strict_kex) counters.seqnr = 0;
  cipher_cleanup(cc);
  conn.newkeys[dir] = std::move(keys);
  Newkeys &k = *conn.newkeys[dir];

  if (k.mac.md != nullptr) k.mac.enabled = 1;
  // Derived keys and IVs may be longer than the cipher takes; it gets its own
  // lengths. A context that failed holds nothing, so no packet goes out or
  // is read with half-set keys.
  const bool fits = k.enc.key.size() >= k.enc.key_len && k.enc.iv.size() >= k.enc.iv_len;
  if (!fits || cipher_init(cc, k.enc.cipher, k.enc.key.data(), k.enc.key_len,
                           k.enc.iv_len != 0 ? k.enc.iv.data() : nullptr, k.enc.iv_len,
                           dir == kSending ? 1 : 0) != 0)
    conn_fail(conn, SSH_KEY_FAILURE);

  const uint32_t block = block_size_of(&k);
  uint64_t limit =
      block >= 16 ? uint64_t{1} << (2 * block < 63 ? 2 * block : 63) : (uint64_t{1} << 30) / block;
  if (conn.rekey_limit != 0 && conn.rekey_limit / block < limit) limit = conn.rekey_limit / block;
  (dir == kSending ? conn.max_blocks_out : conn.max_blocks_in) = limit;
}

void dispatch_init(SshConn &conn, DispatchFn handler) {
  for (DispatchFn &slot : conn.dispatch) slot = handler;
}

void dispatch_range(SshConn &conn, int from, int to, DispatchFn handler) {
  if (from < 0) from = 0;
  for (int type = from; type <= to && type < kDispatchSlots; ++type) conn.dispatch[type] = handler;
}

void dispatch_set(SshConn &conn, int type, DispatchFn handler) {
  if (type >= 0 && type < kDispatchSlots) conn.dispatch[type] = handler;
}

void dispatch_run(SshConn &conn, int mode, const int32_t *done, void *ctx) {
  const uint32_t entry_code = conn.error_code;
  for (;;) {
    uint32_t seq = 0;
    int type;
    if (mode == 0) {
      if (conn.error_code != entry_code) return;
      type = packet_read(conn, &seq);
    } else {
      type = packet_read_poll(conn, &seq);
      if (type == 0) return;
    }
    if (type < 1 || type >= kDispatchSlots || conn.dispatch[type] == nullptr) {
      if (conn.error_code == 0) conn_fail(conn, SSH_ABNORMAL_DISCONNECT);
      packet_disconnect(conn, "protocol error: rcvd type %d", type);
      return;
    }
    conn.dispatch[type](conn, type, seq, ctx);
    if (done != nullptr && *done != 0) return;
  }
}

void dispatch_protocol_error(SshConn &conn, int, uint32_t seq, void *) {
  packet_start(conn, SSH_MSG_UNIMPLEMENTED);
  buffer_put_int(conn.outgoing_packet, seq);
  packet_send(conn);
  packet_write_wait(conn);
}
