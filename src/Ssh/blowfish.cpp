// blowfish.cpp: Blowfish's sixteen-round Feistel network and its key
// schedules (see blowfish.h).
#include "Ssh/blowfish.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {
#include "Ssh/blowfish_pi.inc"

inline uint32_t feistel(const BlowfishState &st, uint32_t x) {
  return ((st.s[0][x >> 24] + st.s[1][(x >> 16) & 0xff]) ^ st.s[2][(x >> 8) & 0xff]) +
         st.s[3][x & 0xff];
}

// The sixteen rounds, unrolled: bcrypt spends nearly all its time here.
inline void encrypt_block(const BlowfishState &st, uint32_t &left, uint32_t &right) {
  uint32_t l = left, r = right;
#pragma GCC unroll 8
  for (int i = 0; i < 16; i += 2) {
    l ^= st.p[i];
    r ^= feistel(st, l);
    r ^= st.p[i + 1];
    l ^= feistel(st, r);
  }
  left = r ^ st.p[17];
  right = l ^ st.p[16];
}

// rekey replaces P and the S-boxes, in order, by successive encryptions;
// |mix| XORs the next salt words into the block before each one.
template <class Mix>
void rekey(BlowfishState &st, Mix mix) {
  uint32_t left = 0, right = 0;
  auto fill = [&](uint32_t *words, size_t count) {
    for (size_t i = 0; i < count; i += 2) {
      mix(left, right);
      encrypt_block(st, left, right);
      words[i] = left;
      words[i + 1] = right;
    }
  };
  fill(st.p, 18);
  for (auto &box : st.s) fill(box, 256);
}

void xor_key(BlowfishState &st, const uint8_t *key, size_t keylen) {
  size_t pos = 0;
  for (uint32_t &word : st.p) word ^= blowfish_stream_word(key, keylen, pos);
}

}  // namespace

BlowfishState::~BlowfishState() { OPENSSL_cleanse(this, sizeof *this); }

void blowfish_init(BlowfishState &st) {
  std::memcpy(st.p, kBlowfishInitP, sizeof st.p);
  std::memcpy(st.s, kBlowfishInitS, sizeof st.s);
}

uint32_t blowfish_stream_word(const uint8_t *data, size_t len, size_t &pos) {
  uint32_t word = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos >= len) pos = 0;
    word = word << 8 | data[pos++];
  }
  return word;
}

void blowfish_encrypt(const BlowfishState &st, uint32_t &left, uint32_t &right) {
  encrypt_block(st, left, right);
}

void blowfish_expand0(BlowfishState &st, const uint8_t *key, size_t keylen) {
  xor_key(st, key, keylen);
  rekey(st, [](uint32_t &, uint32_t &) {});
}

void blowfish_expand(BlowfishState &st, const uint8_t *salt, size_t saltlen, const uint8_t *key,
                     size_t keylen) {
  xor_key(st, key, keylen);
  size_t pos = 0;
  rekey(st, [&](uint32_t &left, uint32_t &right) {
    left ^= blowfish_stream_word(salt, saltlen, pos);
    right ^= blowfish_stream_word(salt, saltlen, pos);
  });
}
