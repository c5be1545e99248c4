// key.h: the server's host key while key exchange checks it.
//
// A Key holds the public numbers read from the SSH public-key blob and, once
// they form a usable key, an EVP_PKEY built from them in the library's
// private context. The client holds no private keys.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "Ssh/conn.h"
#include "Ssh/ossl.h"

inline constexpr int32_t KEY_RSA1 = 0;
inline constexpr int32_t KEY_RSA = 1;
inline constexpr int32_t KEY_DSA = 2;
inline constexpr int32_t KEY_UNSPEC = 3;

// Key is one public key. For KEY_RSA1 and KEY_RSA the numbers n and e
// exist; for KEY_DSA p, q, g and pub_key; for KEY_UNSPEC none. A number the
// blob did not supply in a usable form stays zero, and |pkey| stays null
// until all numbers are non-zero and OpenSSL accepts them. Released (numbers
// wiped) by its destructor.
struct Key {
  int32_t type = KEY_UNSPEC;
  ossl_ptr<BIGNUM> n, e;              // RSA modulus and public exponent
  ossl_ptr<BIGNUM> p, q, g, pub_key;  // DSA domain parameters and public value
  ossl_ptr<EVP_PKEY> pkey;            // the key for verification, or null
};

using KeyPtr = std::unique_ptr<Key>;

// key_new returns a Key of |type| with empty material: zero numbers n and e
// for KEY_RSA1 and KEY_RSA, zero p, q, g and pub_key for KEY_DSA, none for
// KEY_UNSPEC. nullptr when memory is short or |type| is none of the four.
// There is no key_free: releasing the KeyPtr releases the key.
KeyPtr key_new(int32_t type);

// key_type_from_name maps "rsa1", "rsa", "dsa", "ssh-rsa" and "ssh-dss" to
// their types, comparing the whole text byte for byte; any other text
// (signature names such as "rsa-sha2-256" included) gives KEY_UNSPEC.
int32_t key_type_from_name(std::string_view name);

// key_from_blob decodes an SSH public-key blob: string name, then mpint e, n
// for "ssh-rsa" or mpint p, q, g, pub_key for "ssh-dss". An unknown name
// gives a KEY_UNSPEC key; bytes after the last field are ignored; an mpint
// that cannot be read (short, negative or too long) leaves its number zero.
// It returns nullptr only when the name cannot be read, for the name "rsa1"
// and when memory is short.
KeyPtr key_from_blob(const uint8_t *blob, uint32_t len);

// key_verify checks |sig| (an SSH signature blob) over |data| with |key|.
// It returns 1 for a good signature, 0 for a bad one and a negative value
// when there is no verdict: -1 for an empty signature or a key that is
// neither KEY_RSA nor KEY_DSA (or null); otherwise the result of
// ssh_rsa_verify or ssh_dss_verify (Ssh/signature.h). |conn| supplies the
// peer's compatibility flags and may be null (no flags).
int key_verify(const SshConn *conn, const Key *key, const uint8_t *sig, uint32_t siglen,
               const uint8_t *data, uint32_t datalen);
