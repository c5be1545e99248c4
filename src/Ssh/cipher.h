// cipher.h: the symmetric ciphers the SSH transport can negotiate and the
// running cipher state of one direction.
//
// Every algorithm is an OpenSSL EVP cipher from the library's private
// context (Ssh/ossl.h); AES in counter mode is OpenSSL's own CTR cipher,
// whose 128-bit big-endian counter is the one SSH puts on the wire.
//
// Two kinds of rows authenticate the packet themselves (AEAD), so that no
// MAC is negotiated beside them: AES-GCM as RFC 5647 frames it (the clear
// packet length is the additional data, the last eight IV bytes count the
// packets), and chacha20-poly1305@openssh.com (two ChaCha20 keys, the
// packet's sequence number as nonce, a Poly1305 tag over the encrypted
// length and payload).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Ssh/ossl.h"

// CipherAead tells how a row authenticates packets: not at all (a MAC is
// negotiated beside it), or as one of the two AEAD constructions.
enum class CipherAead : uint8_t { none, gcm, chacha_poly };

// Cipher is one row of the static cipher table.
struct Cipher {
  const char *name;      // SSH algorithm name
  uint32_t block_size;   // packet lengths are multiples of it
  uint32_t key_len;      // key bytes required
  uint32_t iv_len;       // IV bytes; 0 means block_size bytes
  uint32_t auth_len;     // authentication-tag bytes; 0 unless |aead| names a construction
  bool plain;            // the "none" row: bytes pass unchanged
  CipherAead aead;
  bool in_default;       // offered by cipher_proposal (the list without a host's choice)
  const char *evp_name;  // OpenSSL algorithm name; nullptr for "none"
};

// The tag length of both AEAD constructions.
inline constexpr uint32_t kCipherTagLen = 16;
// cipher_encrypt's result when a received packet's tag does not match.
inline constexpr int kCipherBadTag = -30;

// CipherContext is the running state of one direction. Only cipher_init,
// cipher_encrypt, cipher_get_length and cipher_cleanup touch it.
struct CipherContext {
  ossl_ptr<EVP_CIPHER_CTX> evp;    // the library's state; null for "none" and after cleanup
  // chacha20-poly1305: the instance keyed for the packet length, and the
  // Poly1305 state keyed afresh for every packet.
  ossl_ptr<EVP_CIPHER_CTX> length_evp;
  ossl_ptr<EVP_MAC_CTX> poly;
  uint8_t nonce[12] = {};          // AES-GCM: fixed field and invocation counter
  uint32_t plaintext = 0;          // set when the context runs the "none" cipher
  uint32_t encrypt = 0;            // 1 for the sending direction, 0 for the receiving one
  const Cipher *cipher = nullptr;  // the algorithm in use; null before a successful set-up
};

// cipher_proposal returns the cipher list the client offers in both
// directions, most preferred first: the names of the cipher table in its
// order, leaving out "none", the rows not |in_default| (a host asks for
// those by name) and every row whose OpenSSL algorithm cannot be
// fetched now (Blowfish, CAST5 and RC4 when the "legacy" provider is
// missing). nullopt when memory is short.
std::optional<std::string> cipher_proposal();

// cipher_by_name returns the row whose name equals |name| exactly (case
// matters), or nullptr; also nullptr for a null name.
const Cipher *cipher_by_name(const char *name);

// cipher_blocksize, cipher_keylen and cipher_authlen return the row's
// fields; cipher_ivlen returns iv_len, or block_size when iv_len is 0.
uint32_t cipher_blocksize(const Cipher *c);
uint32_t cipher_keylen(const Cipher *c);
uint32_t cipher_ivlen(const Cipher *c);
uint32_t cipher_authlen(const Cipher *c);

// cipher_init sets |cc| up for |cipher| with |keylen| bytes of |key| and, if
// |iv| is given, |ivlen| bytes of IV, encrypting when |do_encrypt| is 1 and
// decrypting otherwise. It returns 0; -10 when the key or a given IV is
// shorter than the row needs (or |cipher| is null); -22 when OpenSSL fails
// (also when the algorithm cannot be fetched, or refuses |keylen| as its key
// length). After a failure |cc| holds nothing: no state, all fields zero.
// The "none" row sets up no library state. AES-GCM needs its 12 IV bytes;
// chacha20-poly1305 takes 64 key bytes (the payload key, then the length
// key) and no IV.
int cipher_init(CipherContext &cc, const Cipher *cipher, const uint8_t *key, uint32_t keylen,
                const uint8_t *iv, uint32_t ivlen, int do_encrypt);

// cipher_encrypt copies the first |aadlen| bytes of |src| to |dest| as they
// are and then transforms the next |len| bytes into |dest| + |aadlen| in the
// context's direction (decryption too). |dest| and |src| may be the same
// area. "none" copies all |aadlen| + |len| bytes.
//
// The AEAD rows take |authlen| = kCipherTagLen: encrypting appends the tag
// at |dest| + |aadlen| + |len|; decrypting checks the tag that follows the
// data in |src| before anything is accepted, and returns kCipherBadTag (the
// decrypted bytes wiped) when it differs. AES-GCM authenticates the
// |aadlen| bytes as additional data and counts the packet in its IV;
// chacha20-poly1305 needs |aadlen| = 4, encrypts those bytes (the packet
// length) under its length key and uses |seqnr| as the nonce. The other
// rows ignore |seqnr|.
//
// It returns 0; -10 when |len| is not a multiple of the block size,
// |authlen| is not the row's tag length (0 for the rows without one), the
// AEAD's additional data does not fit it, or the context was never set up;
// -22 when OpenSSL fails. Nothing is written on a -10.
int cipher_encrypt(CipherContext &cc, uint8_t *dest, const uint8_t *src, uint32_t len,
                   uint32_t aadlen, uint32_t authlen, uint32_t seqnr = 0);

// cipher_get_length reads the packet length from the first four bytes of a
// received packet whose length is outside the encrypted part: in the clear
// for AES-GCM and the encrypt-then-MAC framing, under the length key for
// chacha20-poly1305 (|seqnr| the nonce). The context's state does not
// move. It returns 0, or -10 for fewer than four bytes or a context never
// set up, -22 when OpenSSL fails.
int cipher_get_length(CipherContext &cc, uint32_t *plen, uint32_t seqnr, const uint8_t *src,
                      uint32_t len);

// cipher_cleanup releases the library state (keys and IVs are wiped by
// OpenSSL on release) and wipes the AES-GCM nonce. The context may be set up
// again afterwards.
void cipher_cleanup(CipherContext &cc);
