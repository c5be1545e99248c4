// bcrypt_pbkdf.cpp: bcrypt_pbkdf over the Blowfish core (see
// bcrypt_pbkdf.h).
//
// One block of output is bcrypt_hash(SHA-512(pass), SHA-512(salt ||
// counter)), XORed with |rounds| - 1 more hashes, each over the SHA-512 of
// the previous one. The blocks are interleaved into the key rather than
// concatenated (byte i of block c goes to i * stride + c), so that every
// byte of a long key costs all the rounds.
#include "Ssh/bcrypt_pbkdf.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "Ssh/blowfish.h"
#include "Ssh/buffer.h"
#include "Ssh/ossl.h"

namespace {

constexpr size_t kHashLen = 32;   // bcrypt_hash's output
constexpr size_t kSha512Len = 64;
constexpr size_t kMaxSalt = 1 << 20;

// The 256-bit text that bcrypt_hash encrypts 64 times.
constexpr char kMagic[] = "OxychromaticBlowfishSwatDynamite";
static_assert(sizeof kMagic - 1 == kHashLen);

// Wiped on every path out.
struct Wiped {
  uint8_t *p;
  size_t n;
  ~Wiped() { OPENSSL_cleanse(p, n); }
};

bool sha512(const uint8_t *a, size_t alen, const uint8_t *b, size_t blen, uint8_t out[kSha512Len]) {
  const EVP_MD *md = ossl_md("SHA512");
  ossl_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  unsigned int len = 0;
  return md != nullptr && ctx && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), a, alen) == 1 &&
         (blen == 0 || EVP_DigestUpdate(ctx.get(), b, blen) == 1) &&
         EVP_DigestFinal_ex(ctx.get(), out, &len) == 1 && len == kSha512Len;
}

// bcrypt_hash: eksblowfish keyed with both digests (64 rounds of
// alternating plain schedules after the salted one), then the magic text
// encrypted 64 times; the words come out little-endian. It hashes N salts
// at once (see blowfish_expand_lanes), all with the same passphrase.
template <size_t N>
void bcrypt_hash(const uint8_t sha2pass[kSha512Len], const uint8_t (&sha2salt)[N][kSha512Len],
                 uint8_t (&out)[N][kHashLen]) {
  BlowfishState states[N];
  BlowfishState *lanes[N];
  const uint8_t *salts[N], *passes[N];
  for (size_t k = 0; k < N; ++k) {
    lanes[k] = &states[k];
    salts[k] = sha2salt[k];
    passes[k] = sha2pass;
    blowfish_init(states[k]);
  }
  blowfish_expand_lanes(lanes, salts, kSha512Len, passes, kSha512Len);
  for (int i = 0; i < 64; ++i) {
    blowfish_expand0_lanes(lanes, salts, kSha512Len);
    blowfish_expand0_lanes(lanes, passes, kSha512Len);
  }
  uint32_t cdata[kHashLen / 4][N];
  Wiped wipe_cdata{reinterpret_cast<uint8_t *>(cdata), sizeof cdata};
  size_t pos = 0;
  for (auto &word : cdata) {
    const uint32_t magic = blowfish_stream_word(reinterpret_cast<const uint8_t *>(kMagic), kHashLen, pos);
    for (uint32_t &lane : word) lane = magic;
  }
  for (int i = 0; i < 64; ++i) {
    for (size_t j = 0; j < kHashLen / 4; j += 2) blowfish_encrypt_lanes(lanes, cdata[j], cdata[j + 1]);
  }
  for (size_t k = 0; k < N; ++k) {
    for (size_t i = 0; i < kHashLen / 4; ++i) {
      for (int b = 0; b < 4; ++b) out[k][4 * i + b] = static_cast<uint8_t>(cdata[i][k] >> (8 * b));
    }
  }
}

// derive_blocks computes the output blocks |first| .. |first| + N - 1
// (counted from 1) into out[0] .. out[N - 1], all their rounds.
template <size_t N>
bool derive_blocks(const uint8_t sha2pass[kSha512Len], const uint8_t *salt, size_t saltlen, uint32_t first,
                   uint32_t rounds, uint8_t (*out)[kHashLen]) {
  uint8_t sha2salt[N][kSha512Len], block[N][kHashLen];
  Wiped wipe[] = {{&sha2salt[0][0], sizeof sha2salt}, {&block[0][0], sizeof block}};
  for (size_t k = 0; k < N; ++k) {
    uint8_t counter[4];
    put_be32(counter, first + static_cast<uint32_t>(k));
    if (!sha512(salt, saltlen, counter, sizeof counter, sha2salt[k])) return false;
  }
  bcrypt_hash(sha2pass, sha2salt, block);
  std::memcpy(out, block, sizeof block);
  for (uint32_t r = 1; r < rounds; ++r) {
    for (size_t k = 0; k < N; ++k) {
      if (!sha512(block[k], kHashLen, nullptr, 0, sha2salt[k])) return false;
    }
    bcrypt_hash(sha2pass, sha2salt, block);
    for (size_t k = 0; k < N; ++k) {
      for (size_t i = 0; i < kHashLen; ++i) out[k][i] ^= block[k][i];
    }
  }
  return true;
}

}  // namespace

bool bcrypt_pbkdf(const uint8_t *pass, size_t passlen, const uint8_t *salt, size_t saltlen,
                  uint8_t *key, size_t keylen, uint32_t rounds) {
  if (key == nullptr || keylen == 0 || keylen > kBcryptPbkdfMaxKey) return false;
  std::memset(key, 0, keylen);
  if (rounds < 1 || salt == nullptr || saltlen == 0 || saltlen > kMaxSalt ||
      (pass == nullptr && passlen != 0)) {
    return false;
  }
  uint8_t sha2pass[kSha512Len], out[2][kHashLen];
  Wiped wipe[] = {{sha2pass, sizeof sha2pass}, {&out[0][0], sizeof out}};
  const size_t stride = (keylen + kHashLen - 1) / kHashLen;
  const size_t amount = (keylen + stride - 1) / stride;
  if (!sha512(pass, passlen, nullptr, 0, sha2pass)) return false;
  // The blocks two at a time (the default aes256-ctr key and IV are two),
  // an odd last one alone.
  for (uint32_t first = 1; first <= stride; first += 2) {
    const size_t count = std::min<size_t>(2, stride - first + 1);
    const bool ok = count == 2 ? derive_blocks<2>(sha2pass, salt, saltlen, first, rounds, out)
                               : derive_blocks<1>(sha2pass, salt, saltlen, first, rounds, out);
    if (!ok) {
      OPENSSL_cleanse(key, keylen);
      return false;
    }
    for (size_t k = 0; k < count; ++k) {
      for (size_t i = 0; i < amount; ++i) {
        const size_t dest = i * stride + (first - 1 + k);
        if (dest >= keylen) break;
        key[dest] = out[k][i];
      }
    }
  }
  return true;
}
