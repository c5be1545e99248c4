#include "Ssh/cipher.h"

#include <cstring>

#include "Ssh/buffer.h"

namespace {

// The offered rows in the order of the client's preference; "none" is
// never offered.
constexpr Cipher kCiphers[] = {
    {"none", 8, 0, 0, 0, true, nullptr},
    {"aes256-cbc", 16, 32, 0, 0, false, "AES-256-CBC"},
    {"aes192-cbc", 16, 24, 0, 0, false, "AES-192-CBC"},
    {"aes128-cbc", 16, 16, 0, 0, false, "AES-128-CBC"},
    // The historic private-use name of aes256-cbc that older peers offer.
    {"rijndael-cbc@lysator.liu.se", 16, 32, 0, 0, false, "AES-256-CBC"},
    {"3des-cbc", 8, 24, 0, 0, false, "DES-EDE3-CBC"},
    {"blowfish-cbc", 8, 16, 0, 0, false, "BF-CBC"},
    {"cast128-cbc", 8, 16, 0, 0, false, "CAST5-CBC"},
    {"arcfour", 8, 16, 0, 0, false, "RC4"},
    {"aes128-ctr", 16, 16, 0, 0, false, "AES-128-CTR"},
    {"aes192-ctr", 16, 24, 0, 0, false, "AES-192-CTR"},
    {"aes256-ctr", 16, 32, 0, 0, false, "AES-256-CTR"},
};

int fail(CipherContext &cc, int code) {
  cc.evp.reset();
  cc.plaintext = 0;
  cc.encrypt = 0;
  cc.cipher = nullptr;
  return code;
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
    return !c.plain && ossl_cipher(c.evp_name) != nullptr ? c.name : nullptr;
  });
}

uint32_t cipher_blocksize(const Cipher *c) { return c->block_size; }
uint32_t cipher_keylen(const Cipher *c) { return c->key_len; }
uint32_t cipher_ivlen(const Cipher *c) { return c->iv_len != 0 ? c->iv_len : c->block_size; }
uint32_t cipher_authlen(const Cipher *c) { return c->auth_len; }

int cipher_init(CipherContext &cc, const Cipher *cipher, const uint8_t *key, uint32_t keylen,
                const uint8_t *iv, uint32_t ivlen, int do_encrypt) {
  if (cipher == nullptr) return fail(cc, -10);
  cc.plaintext = cipher->plain ? 1 : 0;
  cc.encrypt = do_encrypt == 1 ? 1 : 0;
  cc.cipher = nullptr;
  if (keylen < cipher->key_len || (key == nullptr && cipher->key_len > 0)) return fail(cc, -10);
  if (iv != nullptr && ivlen < cipher_ivlen(cipher)) return fail(cc, -10);
  cc.cipher = cipher;
  if (cipher->plain) {
    cc.evp.reset();
    return 0;
  }

  const EVP_CIPHER *evp_cipher = ossl_cipher(cipher->evp_name);
  if (evp_cipher == nullptr) return fail(cc, -22);
  if (cc.evp) {
    EVP_CIPHER_CTX_reset(cc.evp.get());
  } else {
    cc.evp.reset(EVP_CIPHER_CTX_new());
    if (!cc.evp) return fail(cc, -22);
  }
  EVP_CIPHER_CTX *ctx = cc.evp.get();
  // Algorithm and IV first, key second: the key length of the variable-key
  // ciphers (RC4, Blowfish, CAST5) must be set in between.
  if (EVP_CipherInit_ex2(ctx, evp_cipher, nullptr, iv, cc.encrypt, nullptr) != 1)
    return fail(cc, -22);
  int library_keylen = EVP_CIPHER_CTX_get_key_length(ctx);
  if (library_keylen > 0 && static_cast<uint32_t>(library_keylen) != keylen &&
      EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(keylen)) != 1) {
    return fail(cc, -22);
  }
  if (EVP_CipherInit_ex2(ctx, nullptr, key, nullptr, -1, nullptr) != 1) return fail(cc, -22);
  return 0;
}

int cipher_encrypt(CipherContext &cc, uint8_t *dest, const uint8_t *src, uint32_t len,
                   uint32_t aadlen, uint32_t authlen) {
  if (cc.plaintext) {
    if (uint64_t{aadlen} + len > 0) std::memmove(dest, src, uint64_t{aadlen} + len);
    return 0;
  }
  if (cc.cipher == nullptr || !cc.evp) return -10;
  // No row carries an authentication tag, so any tag length is a mismatch.
  if (authlen != 0 && authlen != cc.cipher->auth_len) return -10;
  if (len % cc.cipher->block_size != 0) return -10;
  if (aadlen > 0) std::memmove(dest, src, aadlen);
  if (len == 0) return 0;
  if (EVP_Cipher(cc.evp.get(), dest + aadlen, src + aadlen, len) <= 0) return -22;
  return 0;
}

void cipher_cleanup(CipherContext &cc) { cc.evp.reset(); }
