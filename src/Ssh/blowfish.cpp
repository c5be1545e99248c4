// blowfish.cpp: Blowfish's sixteen-round Feistel network and its key
// schedules (see blowfish.h).
#include "Ssh/blowfish.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {
#include "Ssh/blowfish_pi.inc"

// Each byte of x, highest first, indexes its own S-box: x = 0x01020304 reads s[0][1], s[1][2],
// s[2][3] and s[3][4]. The additions wrap modulo 2^32, and the add, XOR, add order is part of the
// cipher.
inline uint32_t feistel(const BlowfishState &st, uint32_t x) {
  return ((st.s[0][x >> 24] + st.s[1][(x >> 16) & 0xff]) ^ st.s[2][(x >> 8) & 0xff]) +
         st.s[3][x & 0xff];
}

// The sixteen rounds of every lane, unrolled and interleaved round by
// round: bcrypt spends nearly all its time here.
template <size_t N, class State>
inline void encrypt_blocks(State *const (&st)[N], uint32_t (&left)[N], uint32_t (&right)[N]) {
  // The rounds work on copies, so the caller's halves change only after the last one.
  uint32_t l[N], r[N];
  for (size_t k = 0; k < N; ++k) {
    l[k] = left[k];
    r[k] = right[k];
  }
#pragma GCC unroll 8
  // Each pass does two rounds with the halves trading roles, which saves the swap a Feistel round
  // ends with. The passes use p[0] and p[1] first and p[14] and p[15] last.
  for (int i = 0; i < 16; i += 2) {
    for (size_t k = 0; k < N; ++k) {
      l[k] ^= st[k]->p[i];
      r[k] ^= feistel(*st[k], l[k]);
    }
    for (size_t k = 0; k < N; ++k) {
      r[k] ^= st[k]->p[i + 1];
      l[k] ^= feistel(*st[k], r[k]);
    }
  }
  for (size_t k = 0; k < N; ++k) {
    // The halves are stored crosswise to undo the swap of the last round, and the two remaining P
    // words are XORed in.
    left[k] = r[k] ^ st[k]->p[17];
    right[k] = l[k] ^ st[k]->p[16];
  }
}

// rekey replaces P and the S-boxes of every lane, in order, by successive
// encryptions; |mix| XORs lane k's next salt words into its block before
// each one.
template <size_t N, class Mix>
void rekey(BlowfishState *const (&st)[N], Mix mix) {
  // The halves start at zero once and carry over from pair to pair, through P and on into the
  // S-boxes. Resetting them between tables would give a different schedule.
  uint32_t left[N] = {}, right[N] = {};
  auto fill = [&](auto words_of, size_t count) {
    for (size_t i = 0; i < count; i += 2) {
      for (size_t k = 0; k < N; ++k) mix(k, left[k], right[k]);
      encrypt_blocks(st, left, right);
      for (size_t k = 0; k < N; ++k) {
        uint32_t *words = words_of(*st[k]);
        // The new words go in at once, because the next encryption must already use them. P takes
        // 9 encryptions and each S-box 128, so one rekey is 521 per lane.
        words[i] = left[k];
        words[i + 1] = right[k];
      }
    }
  };
  fill([](BlowfishState &one) { return one.p; }, 18);
  for (size_t box = 0; box < 4; ++box) fill([box](BlowfishState &one) { return one.s[box]; }, 256);
}

// The 18 words take 72 key bytes, so a 64-byte key is used once and its first 8 bytes again.
void xor_key(BlowfishState &st, const uint8_t *key, size_t keylen) {
  size_t pos = 0;
  for (uint32_t &word : st.p) word ^= blowfish_stream_word(key, keylen, pos);
}

}  // namespace

BlowfishState::~BlowfishState() { OPENSSL_cleanse(this, sizeof *this); }

// Both tables are overwritten whole. A new BlowfishState holds indeterminate words, so this has to
// run before any schedule or encryption.
void blowfish_init(BlowfishState &st) {
  std::memcpy(st.p, kBlowfishInitP, sizeof st.p);
  std::memcpy(st.s, kBlowfishInitS, sizeof st.s);
}

uint32_t blowfish_stream_word(const uint8_t *data, size_t len, size_t &pos) {
  uint32_t word = 0;
  for (int i = 0; i < 4; ++i) {
    // The wrap is tested before each byte, so a word can span the end: bytes 01 02 03 from
    // position 0 give 0x01020301 and leave pos at 1.
    if (pos >= len) pos = 0;
    word = word << 8 | data[pos++];
  }
  return word;
}

template <size_t N>
void blowfish_expand0_lanes(BlowfishState *const (&st)[N], const uint8_t *const (&key)[N], size_t keylen) {
  for (size_t k = 0; k < N; ++k) xor_key(*st[k], key[k], keylen);
  rekey(st, [](size_t, uint32_t &, uint32_t &) {});
}

template <size_t N>
void blowfish_expand_lanes(BlowfishState *const (&st)[N], const uint8_t *const (&salt)[N], size_t saltlen,
                           const uint8_t *const (&key)[N], size_t keylen) {
  // Each lane keeps its own salt position, which runs on through all 521 blocks; a 64-byte salt
  // starts over every 8 blocks.
  size_t pos[N];
  for (size_t k = 0; k < N; ++k) {
    xor_key(*st[k], key[k], keylen);
    pos[k] = 0;
  }
  rekey(st, [&](size_t k, uint32_t &left, uint32_t &right) {
    // The left half must draw first, since each call moves the lane's position on by four bytes.
    left ^= blowfish_stream_word(salt[k], saltlen, pos[k]);
    right ^= blowfish_stream_word(salt[k], saltlen, pos[k]);
  });
}

template <size_t N>
void blowfish_encrypt_lanes(BlowfishState *const (&st)[N], uint32_t (&left)[N], uint32_t (&right)[N]) {
  encrypt_blocks(st, left, right);
}

// The template bodies are visible only in this file, so callers elsewhere link against these
// instantiations; another lane count needs its own lines here.
template void blowfish_expand0_lanes<1>(BlowfishState *const (&)[1], const uint8_t *const (&)[1], size_t);
template void blowfish_expand0_lanes<2>(BlowfishState *const (&)[2], const uint8_t *const (&)[2], size_t);
template void blowfish_expand_lanes<1>(BlowfishState *const (&)[1], const uint8_t *const (&)[1], size_t,
                                       const uint8_t *const (&)[1], size_t);
template void blowfish_expand_lanes<2>(BlowfishState *const (&)[2], const uint8_t *const (&)[2], size_t,
                                       const uint8_t *const (&)[2], size_t);
template void blowfish_encrypt_lanes<1>(BlowfishState *const (&)[1], uint32_t (&)[1], uint32_t (&)[1]);
template void blowfish_encrypt_lanes<2>(BlowfishState *const (&)[2], uint32_t (&)[2], uint32_t (&)[2]);

void blowfish_encrypt(const BlowfishState &st, uint32_t &left, uint32_t &right) {
  const BlowfishState *const lanes[1] = {&st};
  uint32_t l[1] = {left}, r[1] = {right};
  encrypt_blocks(lanes, l, r);
  left = l[0];
  right = r[0];
}

void blowfish_expand0(BlowfishState &st, const uint8_t *key, size_t keylen) {
  BlowfishState *const lanes[1] = {&st};
  const uint8_t *const keys[1] = {key};
  blowfish_expand0_lanes(lanes, keys, keylen);
}

void blowfish_expand(BlowfishState &st, const uint8_t *salt, size_t saltlen, const uint8_t *key,
                     size_t keylen) {
  BlowfishState *const lanes[1] = {&st};
  const uint8_t *const salts[1] = {salt}, *const keys[1] = {key};
  blowfish_expand_lanes(lanes, salts, saltlen, keys, keylen);
}
