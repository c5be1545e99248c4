// packet_bench: throughput of the packet layer beside the bare cryptography.
//
// For each cipher and MAC pair, 256 MiB of 32 KiB message bodies go through
// packet_send on one connection and packet_read_poll on another, in memory
// (the encoded bytes are handed over as a socket would, without a copy).
// Beside it, the same cipher and HMAC run over the same packet sizes with
// direct EVP calls: encrypt and MAC, then decrypt and check the MAC. The
// AEAD rows are set beside OpenSSL's bare AEAD over the same packet, the
// length as additional data: AES-GCM itself, and for chacha20-poly1305 the
// RFC 8439 construction of the same two primitives (one ChaCha20 set-up per
// packet where the SSH one needs two). Each is run three times and the
// best run counts. Run it from a Release build:
//   packet_bench [MiB]
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "Ssh/ossl.h"
#include "Ssh/packet.h"

namespace {

constexpr uint32_t kBody = 32 * 1024;
constexpr int kRuns = 3;
constexpr uint8_t kChannelData = 94;

struct Suite {
  const char *cipher;
  const char *mac;         // nullptr for the AEAD ciphers
  const char *evp_cipher;  // the direct reference
  const char *evp_digest;  // nullptr: |evp_cipher| is an AEAD
};

constexpr Suite kSuites[] = {
    {"aes128-ctr", "hmac-sha2-256", "AES-128-CTR", "SHA256"},
    {"aes128-ctr", "hmac-sha2-256-etm@openssh.com", "AES-128-CTR", "SHA256"},
    {"aes256-cbc", "hmac-sha1", "AES-256-CBC", "SHA1"},
    {"aes128-gcm@openssh.com", nullptr, "AES-128-GCM", nullptr},
    {"chacha20-poly1305@openssh.com", nullptr, "ChaCha20-Poly1305", nullptr},
};
constexpr size_t kTagLen = 16;
constexpr size_t kAeadIvLen = 12;

[[noreturn]] void die(const char *what) {
  std::fprintf(stderr, "packet_bench: %s\n", what);
  std::exit(1);
}

std::vector<uint8_t> key_bytes(uint8_t seed) {
  std::vector<uint8_t> k(64);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(seed * 31 + i);
  return k;
}

NewkeysPtr make_keys(const Suite &s) {
  auto keys = std::make_unique<Newkeys>();
  const Cipher *c = cipher_by_name(s.cipher);
  if (c == nullptr || (s.mac != nullptr && mac_init(&keys->mac, s.mac) != 0))
    die("unknown algorithm");
  keys->enc.name = s.cipher;
  keys->enc.cipher = c;
  keys->enc.key_len = cipher_keylen(c);
  keys->enc.block_size = cipher_blocksize(c);
  keys->enc.iv_len = cipher_ivlen(c);
  std::vector<uint8_t> key = key_bytes(1), iv = key_bytes(2), mac_key = key_bytes(3);
  keys->enc.key.assign(key.begin(), key.end());
  keys->enc.iv.assign(iv.begin(), iv.end());
  if (s.mac != nullptr) {
    keys->mac.name = s.mac;
    keys->mac.key.assign(mac_key.begin(), mac_key.end());
  }
  return keys;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double run_packet_layer(const Suite &s, const std::vector<uint8_t> &body, uint64_t packets) {
  SshConn sender, receiver;
  packet_set_connection(sender);
  packet_set_connection(receiver);
  sender.pending_newkeys[1] = make_keys(s);
  receiver.pending_newkeys[0] = make_keys(s);
  set_newkeys(sender, 1);
  set_newkeys(receiver, 0);

  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < packets; ++i) {
    packet_start(sender, kChannelData);
    buffer_append(sender.outgoing_packet, body.data(), kBody);
    packet_send(sender);
    std::swap(sender.output, receiver.input);
    buffer_clear(sender.output);
    if (packet_read_poll(receiver, nullptr) != kChannelData ||
        buffer_len(receiver.incoming_packet) != kBody)
      die("packet not decoded");
  }
  const double t = seconds_since(start);
  if (sender.error_code != 0 || receiver.error_code != 0) die("packet layer failed");
  packet_close(sender);
  packet_close(receiver);
  return t;
}

using CipherCtx = ossl_ptr<EVP_CIPHER_CTX>;
using MacCtx = ossl_ptr<EVP_MAC_CTX>;

CipherCtx evp_cipher_ctx(EVP_CIPHER *cipher, int encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::vector<uint8_t> key = key_bytes(1), iv = key_bytes(2);
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv.data(), encrypt, nullptr) != 1)
    die("cipher set-up failed");
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  return ctx;
}

MacCtx evp_mac_ctx(EVP_MAC *hmac, const char *digest, size_t key_len) {
  MacCtx ctx(EVP_MAC_CTX_new(hmac));
  std::vector<uint8_t> key = key_bytes(3);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digest), 0),
      OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key_len, params) != 1) die("HMAC set-up failed");
  return ctx;
}

size_t hmac(EVP_MAC_CTX *ctx, uint32_t seq, const uint8_t *data, size_t len, uint8_t *out) {
  const uint8_t be[4] = {uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq)};
  size_t out_len = 0;
  if (EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1 || EVP_MAC_update(ctx, be, 4) != 1 ||
      EVP_MAC_update(ctx, data, len) != 1 ||
      EVP_MAC_final(ctx, out, &out_len, EVP_MAX_MD_SIZE) != 1)
    die("HMAC failed");
  return out_len;
}

// run_direct encrypts and MACs a packet of the size the packet layer sends
// (header, type, body, padding), then decrypts it and checks the MAC.
double run_direct(const Suite &s, const std::vector<uint8_t> &body, uint64_t packets) {
  // The host's default library context, as a program using OpenSSL directly would.
  ossl_ptr<EVP_CIPHER> cipher_owner(EVP_CIPHER_fetch(nullptr, s.evp_cipher, nullptr));
  ossl_ptr<EVP_MAC> mac_owner(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  ossl_ptr<EVP_MD> md_owner(EVP_MD_fetch(nullptr, s.evp_digest, nullptr));
  EVP_CIPHER *cipher = cipher_owner.get();
  EVP_MAC *mac = mac_owner.get();
  EVP_MD *md = md_owner.get();
  if (cipher == nullptr || mac == nullptr || md == nullptr) die("fetch failed");
  const size_t block = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher)) < 8
                           ? 8
                           : static_cast<size_t>(EVP_CIPHER_get_block_size(cipher));
  const size_t md_len = static_cast<size_t>(EVP_MD_get_size(md));
  CipherCtx enc = evp_cipher_ctx(cipher, 1), dec = evp_cipher_ctx(cipher, 0);
  MacCtx mac_out = evp_mac_ctx(mac, s.evp_digest, md_len),
         mac_in = evp_mac_ctx(mac, s.evp_digest, md_len);

  size_t len = 6 + kBody;
  size_t padding = block - len % block;
  if (padding < 4) padding += block;
  const size_t size = len + padding;
  std::vector<uint8_t> plain(size, 0), wire(size + EVP_MAX_MD_SIZE), back(size);
  std::memcpy(plain.data() + 6, body.data(), kBody);
  uint8_t check[EVP_MAX_MD_SIZE];

  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < packets; ++i) {
    const uint32_t seq = static_cast<uint32_t>(i);
    hmac(mac_out.get(), seq, plain.data(), size, wire.data() + size);
    int n = 0;
    if (EVP_CipherUpdate(enc.get(), wire.data(), &n, plain.data(), static_cast<int>(size)) != 1)
      die("encrypt failed");
    if (EVP_CipherUpdate(dec.get(), back.data(), &n, wire.data(), static_cast<int>(size)) != 1)
      die("decrypt failed");
    hmac(mac_in.get(), seq, back.data(), size, check);
    if (CRYPTO_memcmp(check, wire.data() + size, md_len) != 0) die("MAC differs");
  }
  return seconds_since(start);
}

// aead_pass runs one packet through |ctx| in its direction, the first four
// bytes as additional data; |tag| is written when encrypting, checked when
// decrypting.
bool aead_pass(EVP_CIPHER_CTX *ctx, const uint8_t *iv, const uint8_t *in, uint8_t *out,
               size_t size, uint8_t *tag, bool encrypt) {
  int n = 0;
  OSSL_PARAM tag_param[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagLen),
      OSSL_PARAM_construct_end()};
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, -1, nullptr) != 1 ||
      EVP_CipherUpdate(ctx, nullptr, &n, in, 4) != 1 ||
      EVP_CipherUpdate(ctx, out + 4, &n, in + 4, static_cast<int>(size - 4)) != 1)
    return false;
  if (!encrypt && EVP_CIPHER_CTX_set_params(ctx, tag_param) != 1) return false;
  uint8_t none[16];
  if (EVP_CipherFinal_ex(ctx, none, &n) != 1) return false;
  return !encrypt || EVP_CIPHER_CTX_get_params(ctx, tag_param) == 1;
}

// run_direct_aead seals and opens a packet of the size the packet layer
// sends with a fresh nonce per packet.
double run_direct_aead(const Suite &s, const std::vector<uint8_t> &body, uint64_t packets) {
  ossl_ptr<EVP_CIPHER> cipher(EVP_CIPHER_fetch(nullptr, s.evp_cipher, nullptr));
  if (!cipher) die("fetch failed");
  const size_t block = static_cast<size_t>(cipher_blocksize(cipher_by_name(s.cipher)));
  std::vector<uint8_t> key = key_bytes(1);
  CipherCtx enc(EVP_CIPHER_CTX_new()), dec(EVP_CIPHER_CTX_new());
  if (!enc || !dec ||
      EVP_CipherInit_ex2(enc.get(), cipher.get(), key.data(), nullptr, 1, nullptr) != 1 ||
      EVP_CipherInit_ex2(dec.get(), cipher.get(), key.data(), nullptr, 0, nullptr) != 1)
    die("cipher set-up failed");

  const size_t len = 6 + kBody - 4;
  size_t padding = block - len % block;
  if (padding < 4) padding += block;
  const size_t size = 4 + len + padding;
  std::vector<uint8_t> plain(size, 0), wire(size), back(size);
  std::memcpy(plain.data() + 6, body.data(), kBody);
  uint8_t iv[kAeadIvLen] = {}, tag[kTagLen];

  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < packets; ++i) {
    iv[kAeadIvLen - 1] = static_cast<uint8_t>(i);
    iv[kAeadIvLen - 2] = static_cast<uint8_t>(i >> 8);
    if (!aead_pass(enc.get(), iv, plain.data(), wire.data(), size, tag, true) ||
        !aead_pass(dec.get(), iv, wire.data(), back.data(), size, tag, false))
      die("AEAD failed");
  }
  return seconds_since(start);
}

}  // namespace

int main(int argc, char **argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  if (mib == 0) die("usage: packet_bench [MiB]");
  const uint64_t packets = mib * 1024 * 1024 / kBody;
  const double mb = double(packets) * kBody / 1e6;
  std::vector<uint8_t> body(kBody);
  for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 7 + 1);

  std::printf("%llu MiB in %u-byte bodies, best of %d runs\n", static_cast<unsigned long long>(mib),
              kBody, kRuns);
  std::printf("%-46s %14s %14s %7s\n", "cipher + MAC", "packet MB/s", "EVP MB/s", "ratio");
  for (const Suite &s : kSuites) {
    double packet_best = 1e30, direct_best = 1e30;
    for (int r = 0; r < kRuns; ++r) {
      packet_best = std::min(packet_best, run_packet_layer(s, body, packets));
      direct_best = std::min(direct_best, s.evp_digest != nullptr
                                              ? run_direct(s, body, packets)
                                              : run_direct_aead(s, body, packets));
    }
    char name[64];
    if (s.mac != nullptr)
      std::snprintf(name, sizeof name, "%s + %s", s.cipher, s.mac);
    else
      std::snprintf(name, sizeof name, "%s", s.cipher);
    std::printf("%-46s %14.0f %14.0f %7.2f\n", name, mb / packet_best, mb / direct_best,
                direct_best / packet_best);
  }
  return 0;
}
