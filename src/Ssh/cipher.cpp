/*
 * Turns rows of a static algorithm table into running OpenSSL state and passes SSH packets through
 * it, one call per packet. A row from cipher_by_name goes with its key and IV to cipher_init,
 * which fills a CipherContext; cipher_encrypt then branches on the row's AEAD kind for both
 * directions. CBC chaining, the CTR and RC4 keystream position and the GCM counter live in the
 * context and carry over from packet to packet, so packets must be passed in wire order. The
 * ChaCha20 row takes its position from the sequence number instead.
 */
#include "Ssh/cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <cstring>

#include "Ssh/buffer.h"

namespace {

using A = CipherAead;

// The rows in the order of the client's preference; "none" is never offered.
constexpr Cipher kCiphers[] = {
    {"none", 8, 0, 0, 0, true, A::none, false, nullptr},
    {"aes256-cbc", 16, 32, 0, 0, false, A::none, true, "AES-256-CBC"},
    {"aes192-cbc", 16, 24, 0, 0, false, A::none, true, "AES-192-CBC"},
    {"aes128-cbc", 16, 16, 0, 0, false, A::none, true, "AES-128-CBC"},
    // The historic private-use name of aes256-cbc that older peers offer.
    {"rijndael-cbc@lysator.liu.se", 16, 32, 0, 0, false, A::none, true, "AES-256-CBC"},
    {"3des-cbc", 8, 24, 0, 0, false, A::none, true, "DES-EDE3-CBC"},
    {"blowfish-cbc", 8, 16, 0, 0, false, A::none, true, "BF-CBC"},
    {"cast128-cbc", 8, 16, 0, 0, false, A::none, true, "CAST5-CBC"},
    {"arcfour", 8, 16, 0, 0, false, A::none, true, "RC4"},
    {"aes128-ctr", 16, 16, 0, 0, false, A::none, true, "AES-128-CTR"},
    {"aes192-ctr", 16, 24, 0, 0, false, A::none, true, "AES-192-CTR"},
    {"aes256-ctr", 16, 32, 0, 0, false, A::none, true, "AES-256-CTR"},
    {"chacha20-poly1305@openssh.com", 8, 64, 0, kCipherTagLen, false, A::chacha_poly, false,
     "ChaCha20"},
    {"aes128-gcm@openssh.com", 16, 16, 12, kCipherTagLen, false, A::gcm, false, "AES-128-GCM"},
    {"aes256-gcm@openssh.com", 16, 32, 12, kCipherTagLen, false, A::gcm, false, "AES-256-GCM"},
};

// chacha20-poly1305: each 32-byte half of the key keys one ChaCha20
// instance; OpenSSL's 16-byte ChaCha20 IV is the 64-bit little-endian block
// counter followed by the 64-bit nonce, the original ChaCha20 layout the
// construction uses.
constexpr uint32_t kChachaKeyLen = 32;
constexpr uint32_t kChachaIvLen = 16;
constexpr uint32_t kPolyKeyLen = 32;
constexpr uint32_t kChachaBlock = 64;
constexpr uint32_t kLengthBytes = 4;
// AES-GCM: the IV's last eight bytes are the invocation counter.
constexpr uint32_t kGcmFixedLen = 4;

// Every failed set-up ends here. Clearing plaintext matters as much as dropping the keys: with it
// at 0 and cipher null, a later cipher_encrypt returns -10 instead of copying bytes through
// unencrypted.
int fail(CipherContext &cc, int code) {
  cipher_cleanup(cc);
  cc.plaintext = 0;
  cc.encrypt = 0;
  cc.cipher = nullptr;
  return code;
}

// chacha_iv is the IV of block |counter| under nonce |seqnr|.
void chacha_iv(uint8_t (&iv)[kChachaIvLen], uint8_t counter, uint32_t seqnr) {
  // Bytes 0 to 7 hold the counter and 8 to 15 the nonce. For counter 1 and sequence number 5,
  // iv[0] is 1, iv[15] is 5 and the rest are zero.
  std::memset(iv, 0, sizeof iv);
  iv[0] = counter;
  put_be32(iv + 12, seqnr);  // the nonce is the sequence number as 64-bit big-endian
}

// Keys an instance without an IV, since chacha_run sets one on each call. The direction is fixed
// to encrypt because ChaCha20 XORs a keystream, so the same operation also decrypts.
ossl_ptr<EVP_CIPHER_CTX> chacha_instance(const EVP_CIPHER *chacha, const uint8_t *key) {
  ossl_ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), chacha, key, nullptr, 1, nullptr) != 1) return nullptr;
  return ctx;
}

// Giving only a new IV keeps the key and restarts the keystream at the chosen block, so a result
// does not depend on earlier calls.
bool chacha_run(EVP_CIPHER_CTX *ctx, uint8_t counter, uint32_t seqnr, uint8_t *dest,
                const uint8_t *src, uint32_t len) {
  uint8_t iv[kChachaIvLen];
  chacha_iv(iv, counter, seqnr);
  int out_len = 0;
  return EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, -1, nullptr) == 1 &&
         EVP_CipherUpdate(ctx, dest, &out_len, src, static_cast<int>(len)) == 1;
}

// chacha_poly encrypts or decrypts one packet: block 0 of the payload key
// under the packet's nonce is the one-time Poly1305 key, the payload runs
// from block 1 on, and the tag covers the encrypted length and payload.
int chacha_poly(CipherContext &cc, uint8_t *dest, const uint8_t *src, uint32_t len,
                uint32_t seqnr) {
  // Encrypting zeros yields the bare keystream; the first 32 of these 64 bytes become the Poly1305
  // key.
  static constexpr uint8_t kZeros[kChachaBlock] = {};
  uint8_t block0[kChachaBlock];
  if (!chacha_run(cc.evp.get(), 0, seqnr, block0, kZeros, sizeof block0)) return -22;
  // With len 32 the tag covers 36 bytes and sits at offset 36, directly behind them.
  const uint32_t covered = kLengthBytes + len;
  uint8_t tag[kCipherTagLen];
  size_t tag_len = 0;
  auto poly_over = [&](const uint8_t *bytes) {
    return EVP_MAC_init(cc.poly.get(), block0, kPolyKeyLen, nullptr) == 1 &&
           EVP_MAC_update(cc.poly.get(), bytes, covered) == 1 &&
           EVP_MAC_final(cc.poly.get(), tag, &tag_len, sizeof tag) == 1 &&
           tag_len == sizeof tag;
  };
  int result = 0;
  if (!cc.encrypt) {
    // The tag is checked before a byte is decrypted.
    if (!poly_over(src))
      result = -22;
    else if (CRYPTO_memcmp(tag, src + covered, sizeof tag) != 0)
      result = kCipherBadTag;
  }
  // The length can use block 0 because it has its own key; under the payload key that block
  // already served as the Poly1305 key. After a tag mismatch this step is skipped, so dest stays
  // untouched.
  if (result == 0 && (!chacha_run(cc.length_evp.get(), 0, seqnr, dest, src, kLengthBytes) ||
                      !chacha_run(cc.evp.get(), 1, seqnr, dest + kLengthBytes,
                                  src + kLengthBytes, len)))
    result = -22;
  // The tag covers ciphertext, so when sending it can only be computed once dest has been filled.
  if (result == 0 && cc.encrypt) {
    if (poly_over(dest))
      std::memcpy(dest + covered, tag, sizeof tag);
    else
      result = -22;
  }
  // Failures after block0 was derived set result rather than return, so that the one-time key is
  // wiped on those paths too.
  OPENSSL_cleanse(block0, sizeof block0);
  OPENSSL_cleanse(tag, sizeof tag);
  return result;
}

// gcm runs one packet under the current nonce, then counts it.
int gcm(CipherContext &cc, uint8_t *dest, const uint8_t *src, uint32_t len, uint32_t aadlen) {
  EVP_CIPHER_CTX *ctx = cc.evp.get();
  int out_len = 0;
  // Only the IV is replaced; key and direction stay from cipher_init. A null output pointer makes
  // OpenSSL take the bytes as additional data, which must come before the payload.
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, cc.nonce, -1, nullptr) != 1 ||
      (aadlen > 0 && EVP_CipherUpdate(ctx, nullptr, &out_len, src, static_cast<int>(aadlen)) != 1))
    return -22;
  if (aadlen > 0) std::memmove(dest, src, aadlen);
  uint8_t *tag = dest + aadlen + len;
  if (len > 0 && EVP_CipherUpdate(ctx, dest + aadlen, &out_len, src + aadlen,
                                  static_cast<int>(len)) != 1)
    return -22;
  // OpenSSL compares the tag in the final call, so the expected one has to be set before it.
  if (!cc.encrypt) {
    OSSL_PARAM expected[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                          const_cast<uint8_t *>(src + aadlen + len),
                                          kCipherTagLen),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_CIPHER_CTX_set_params(ctx, expected) != 1) return -22;
  }
  uint8_t none[16];
  // GCM emits no bytes here; when decrypting, this call is the tag check. The plaintext is already
  // in dest by then, hence the wipe on a mismatch.
  if (EVP_CipherFinal_ex(ctx, none, &out_len) != 1) {
    if (cc.encrypt) return -22;
    OPENSSL_cleanse(dest + aadlen, len);
    return kCipherBadTag;
  }
  if (cc.encrypt) {
    OSSL_PARAM made[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kCipherTagLen),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_CIPHER_CTX_get_params(ctx, made) != 1) return -22;
  }
  // The invocation counter is a 64-bit big-endian number; the fixed field
  // never changes.
  for (size_t i = sizeof cc.nonce; i-- > kGcmFixedLen;) {
    // Carries leftwards until a byte does not wrap: a counter ending 00 FF becomes 01 00. Eight FF
    // bytes wrap to zero without touching the first four bytes.
    if (++cc.nonce[i] != 0) break;
  }
  return 0;
}

// Relies on cipher_init having checked for 64 key bytes: 0 to 31 key the payload, 32 to 63 the
// length. The Poly1305 context gets its key per packet in chacha_poly.
int init_chacha(CipherContext &cc, const EVP_CIPHER *chacha, const uint8_t *key) {
  const EVP_MAC *poly = ossl_mac("POLY1305");
  if (poly == nullptr) return fail(cc, -22);
  cc.evp = chacha_instance(chacha, key);
  cc.length_evp = chacha_instance(chacha, key + kChachaKeyLen);
  cc.poly.reset(EVP_MAC_CTX_new(const_cast<EVP_MAC *>(poly)));
  if (!cc.evp || !cc.length_evp || !cc.poly) return fail(cc, -22);
  return 0;
}

}  // namespace

const Cipher *cipher_by_name(const char *name) {
  if (name == nullptr) return nullptr;
  for (const Cipher &c : kCiphers) {
    if (std::strcmp(c.name, name) == 0) return &c;
  }
  return nullptr;
}

std::optional<std::string> cipher_proposal() {
  return list_build(kCiphers, [](const Cipher &c) -> const char * {
    // Testing in_default first keeps the null evp_name of "none" away from ossl_cipher.
    return c.in_default && ossl_cipher(c.evp_name) != nullptr ? c.name : nullptr;
  });
}

uint32_t cipher_blocksize(const Cipher *c) { return c->block_size; }
uint32_t cipher_keylen(const Cipher *c) { return c->key_len; }
// For example 16 for aes256-cbc, whose iv_len is 0, and 12 for the GCM rows.
uint32_t cipher_ivlen(const Cipher *c) { return c->iv_len != 0 ? c->iv_len : c->block_size; }
uint32_t cipher_authlen(const Cipher *c) { return c->auth_len; }

int cipher_init(CipherContext &cc, const Cipher *cipher, const uint8_t *key, uint32_t keylen,
                const uint8_t *iv, uint32_t ivlen, int do_encrypt) {
  // A refused argument also drops whatever an earlier set-up left in the context.
  if (cipher == nullptr) return fail(cc, -10);
  cc.plaintext = cipher->plain ? 1 : 0;
  cc.encrypt = do_encrypt == 1 ? 1 : 0;
  cc.cipher = nullptr;
  if (keylen < cipher->key_len || (key == nullptr && cipher->key_len > 0)) return fail(cc, -10);
  if (iv != nullptr && ivlen < cipher_ivlen(cipher)) return fail(cc, -10);
  if (cipher->aead == CipherAead::gcm && iv == nullptr) return fail(cc, -10);
  // Must precede the nonce copy below, because cleanup wipes the nonce.
  cipher_cleanup(cc);
  cc.cipher = cipher;
  if (cipher->plain) return 0;

  const EVP_CIPHER *evp_cipher = ossl_cipher(cipher->evp_name);
  if (evp_cipher == nullptr) return fail(cc, -22);
  if (cipher->aead == CipherAead::chacha_poly) return init_chacha(cc, evp_cipher, key);
  if (cipher->aead == CipherAead::gcm) {
    std::memcpy(cc.nonce, iv, sizeof cc.nonce);
    iv = nullptr;  // given per packet
  }
  cc.evp.reset(EVP_CIPHER_CTX_new());
  if (!cc.evp) return fail(cc, -22);
  EVP_CIPHER_CTX *ctx = cc.evp.get();
  // Algorithm and IV first, key second: the key length of the variable-key
  // ciphers (RC4, Blowfish, CAST5) must be set in between.
  if (EVP_CipherInit_ex2(ctx, evp_cipher, nullptr, iv, cc.encrypt, nullptr) != 1)
    return fail(cc, -22);
  int library_keylen = EVP_CIPHER_CTX_get_key_length(ctx);
  // A longer key passes the check above but has to be accepted as a length here: 64 bytes for
  // aes256-cbc differ from the library's 32, the fixed-length cipher refuses, and the result is
  // -22.
  if (library_keylen > 0 && static_cast<uint32_t>(library_keylen) != keylen &&
      EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(keylen)) != 1) {
    return fail(cc, -22);
  }
  // The -1 keeps the direction, and the null IV keeps the one given in the first call.
  if (EVP_CipherInit_ex2(ctx, nullptr, key, nullptr, -1, nullptr) != 1) return fail(cc, -22);
  return 0;
}

int cipher_encrypt(CipherContext &cc, uint8_t *dest, const uint8_t *src, uint32_t len,
                   uint32_t aadlen, uint32_t authlen, uint32_t seqnr) {
  if (cc.plaintext) {
    // The sum is taken in 64 bits because two 32-bit lengths could wrap.
    if (uint64_t{aadlen} + len > 0) std::memmove(dest, src, uint64_t{aadlen} + len);
    return 0;
  }
  // cipher_cleanup leaves the cipher pointer set, so the null evp is what reveals a released
  // context.
  if (cc.cipher == nullptr || !cc.evp) return -10;
  if (authlen != cc.cipher->auth_len) return -10;
  // The additional data is not counted: a 4-byte clear length plus 32 bytes passes for a 16-byte
  // block.
  if (len % cc.cipher->block_size != 0) return -10;
  switch (cc.cipher->aead) {
    case CipherAead::chacha_poly:
      if (aadlen != kLengthBytes) return -10;
      return chacha_poly(cc, dest, src, len, seqnr);
    case CipherAead::gcm:
      return gcm(cc, dest, src, len, aadlen);
    case CipherAead::none:
      break;
  }
  if (aadlen > 0) std::memmove(dest, src, aadlen);
  if (len == 0) return 0;
  // No final call follows, so the chaining or counter state runs on into the next packet.
  if (EVP_Cipher(cc.evp.get(), dest + aadlen, src + aadlen, len) <= 0) return -22;
  return 0;
}

int cipher_get_length(CipherContext &cc, uint32_t *plen, uint32_t seqnr, const uint8_t *src,
                      uint32_t len) {
  if (len < kLengthBytes || cc.cipher == nullptr) return -10;
  if (cc.cipher->aead != CipherAead::chacha_poly) {
    *plen = get_be32(src);
    return 0;
  }
  // Decrypts into a local copy because src must stay encrypted: chacha_poly later checks the tag
  // over these bytes and decrypts them again under the same seqnr.
  uint8_t clear[kLengthBytes];
  if (!chacha_run(cc.length_evp.get(), 0, seqnr, clear, src, kLengthBytes)) return -22;
  *plen = get_be32(clear);
  return 0;
}

// Leaves cipher, plaintext and encrypt as they are; fail resets those itself.
void cipher_cleanup(CipherContext &cc) {
  cc.evp.reset();
  cc.length_evp.reset();
  cc.poly.reset();
  OPENSSL_cleanse(cc.nonce, sizeof cc.nonce);
}
