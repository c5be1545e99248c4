// blowfish.h: the Blowfish block cipher (Schneier, 1993) as bcrypt needs
// it: the state is open, because bcrypt's expensive key schedule keys it
// over and over with salted variants of the standard schedule.
//
// Data travel as pairs of 32-bit halves (the first four bytes of a block,
// big-endian, are |left|). The initial tables are the hexadecimal digits of
// pi, written by tools/gen/blowfish_pi.py into blowfish_pi.inc.
#pragma once

#include <cstddef>
#include <cstdint>

struct BlowfishState {
  uint32_t p[18];
  uint32_t s[4][256];
  BlowfishState() = default;
  BlowfishState(const BlowfishState &) = delete;
  BlowfishState &operator=(const BlowfishState &) = delete;
  // The state is derived from a key: wiped when released.
  ~BlowfishState();
};

// blowfish_init loads the initial tables (the digits of pi).
void blowfish_init(BlowfishState &st);

// blowfish_stream_word returns the next four bytes of |data| (big-endian),
// cycling back to its start, and advances |*pos|; |len| is more than 0.
uint32_t blowfish_stream_word(const uint8_t *data, size_t len, size_t &pos);

// blowfish_expand0 is Blowfish's key schedule on the current state: the
// P-array XORed with the key (cycled), then P and the S-boxes replaced by
// successive encryptions of a zero block. blowfish_init then
// blowfish_expand0 is the standard keying. |keylen| is more than 0.
void blowfish_expand0(BlowfishState &st, const uint8_t *key, size_t keylen);

// blowfish_expand is eksblowfish's salted schedule: as blowfish_expand0,
// but each block is XORed with the next 8 bytes of |salt| (cycled) before
// it is encrypted. Both lengths are more than 0.
void blowfish_expand(BlowfishState &st, const uint8_t *salt, size_t saltlen, const uint8_t *key,
                     size_t keylen);

// blowfish_encrypt encrypts one block in place.
void blowfish_encrypt(const BlowfishState &st, uint32_t &left, uint32_t &right);

// The _lanes forms do the same to N independent states at once, each with
// its own key, salt and block (bcrypt_pbkdf's output blocks): one state's
// schedule is a chain of encryptions, each waiting on the table loads of
// the one before, and a second chain interleaved with it runs in that idle
// time. Built for N = 1 and 2.
template <size_t N>
void blowfish_expand0_lanes(BlowfishState *const (&st)[N], const uint8_t *const (&key)[N], size_t keylen);
template <size_t N>
void blowfish_expand_lanes(BlowfishState *const (&st)[N], const uint8_t *const (&salt)[N], size_t saltlen,
                           const uint8_t *const (&key)[N], size_t keylen);
template <size_t N>
void blowfish_encrypt_lanes(BlowfishState *const (&st)[N], uint32_t (&left)[N], uint32_t (&right)[N]);
