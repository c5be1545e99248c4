// key.h: the server's host key while key exchange checks it, and its
// fingerprint.
//
// A Key holds the public numbers (RSA, DSA) or the public value (Ed25519,
// ECDSA) read from the SSH public-key blob and, once they form a usable key,
// an EVP_PKEY built from them in the library's private context. The client
// holds no private keys.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Ssh/ossl.h"
#include "Ssh/secret.h"

inline constexpr int32_t KEY_RSA1 = 0;
inline constexpr int32_t KEY_RSA = 1;
inline constexpr int32_t KEY_DSA = 2;
inline constexpr int32_t KEY_UNSPEC = 3;
inline constexpr int32_t KEY_ED25519 = 4;
inline constexpr int32_t KEY_ECDSA_P256 = 5;
inline constexpr int32_t KEY_ECDSA_P384 = 6;
inline constexpr int32_t KEY_ECDSA_P521 = 7;

// An Ed25519 public key is 32 bytes (RFC 8032 section 5.1.5).
inline constexpr uint32_t kEd25519KeyLen = 32;

// EcCurve is one NIST curve of RFC 5656: the ECDSA host-key type and the
// ECDH key exchange over it share its name suffix, its digest and its
// point size.
struct EcCurve {
  int32_t key_type;           // KEY_ECDSA_*
  std::string_view key_name;  // host-key and signature name, "ecdsa-sha2-nistp256"
  std::string_view id;        // curve identifier inside the blob, "nistp256"
  const char *group;          // OpenSSL group name, "P-256"
  int digest;                 // digest number (Ssh/mac.h) of signatures and the exchange
  uint32_t field_bytes;       // bytes of one coordinate
};

// ec_curve_of_type returns the curve of a KEY_ECDSA_* type, or nullptr.
const EcCurve *ec_curve_of_type(int32_t type);
// ec_curve_by_group returns the curve of an OpenSSL group name ("P-384"),
// or nullptr.
const EcCurve *ec_curve_by_group(std::string_view group);
// ec_public_key returns the public key of the point |q| on |curve|, or
// nullptr unless |q| is an uncompressed point (RFC 5656 allows no other
// form) of the curve's length that lies on the curve and is not the point
// at infinity (SEC 1 section 3.2.2.1).
ossl_ptr<EVP_PKEY> ec_public_key(const EcCurve &curve, std::string_view q);
// ec_point_len is the length of an uncompressed point on |curve|: 0x04,
// then both coordinates.
inline uint32_t ec_point_len(const EcCurve &curve) { return 1 + 2 * curve.field_bytes; }

// Key is one public key. For KEY_RSA1 and KEY_RSA the numbers n and e
// exist; for KEY_DSA p, q, g and pub_key; for KEY_ED25519 and KEY_ECDSA_*
// none, the key being |point|; for KEY_UNSPEC none. A number the blob did
// not supply in a usable form stays zero, and |pkey| stays null until all
// numbers are non-zero (or the point has its exact form) and OpenSSL
// accepts them. Released (numbers wiped) by its destructor.
struct Key {
  int32_t type = KEY_UNSPEC;
  ossl_ptr<BIGNUM> n, e;              // RSA modulus and public exponent
  ossl_ptr<BIGNUM> p, q, g, pub_key;  // DSA domain parameters and public value
  // Ed25519: the 32-byte public key; ECDSA: the uncompressed point Q. Empty
  // when the blob did not hold one in its exact form.
  Bytes point;
  ossl_ptr<EVP_PKEY> pkey;  // the key for verification, or null
};

using KeyPtr = std::unique_ptr<Key>;

// key_new returns a Key of |type| with empty material: zero numbers n and e
// for KEY_RSA1 and KEY_RSA, zero p, q, g and pub_key for KEY_DSA, none for
// KEY_UNSPEC, KEY_ED25519 and KEY_ECDSA_*. nullptr when memory is short or
// |type| is none of these.
// There is no key_free: releasing the KeyPtr releases the key.
KeyPtr key_new(int32_t type);

// key_type_from_name maps "rsa1", "rsa", "dsa", "ssh-rsa", "ssh-dss",
// "ssh-ed25519" and "ecdsa-sha2-nistp256/384/521" to their types, comparing
// the whole text byte for byte; any other text (RSA signature names such as
// "rsa-sha2-256" included) gives KEY_UNSPEC.
int32_t key_type_from_name(std::string_view name);

// key_from_blob decodes an SSH public-key blob: string name, then mpint e, n
// for "ssh-rsa", mpint p, q, g, pub_key for "ssh-dss", string key for
// "ssh-ed25519" (RFC 8709) or string curve identifier, string Q for
// "ecdsa-sha2-nistp*" (RFC 5656 section 3.1). An unknown name gives a
// KEY_UNSPEC key. For RSA and DSA bytes after the last field are ignored
// and an mpint that cannot be read (short, negative or too long) leaves its
// number zero. An Ed25519 or ECDSA blob must be exact or its key gets no
// |point| and no |pkey|: an Ed25519 key of 32 bytes; the curve identifier
// of the name; Q uncompressed, of the curve's length and on the curve; no
// bytes after it. It returns nullptr only when the name cannot be read, for
// the name "rsa1" and when memory is short.
KeyPtr key_from_blob(const uint8_t *blob, uint32_t len);

// key_fingerprint_sha256 returns "SHA256:" and the unpadded base64 of the
// SHA-256 digest of a public-key blob, as OpenSSH prints it; empty when
// hashing fails.
std::string key_fingerprint_sha256(std::string_view blob);
// fingerprint_is_sha256 accepts exactly what key_fingerprint_sha256 can
// return: "SHA256:" and the unpadded base64 of 32 bytes.
bool fingerprint_is_sha256(std::string_view text);
