// signature.h: verification of the server's signature over the exchange
// hash: RSA signatures "ssh-rsa", "rsa-sha2-256", "rsa-sha2-512" (PKCS #1
// v1.5), DSA signatures "ssh-dss", Ed25519 signatures "ssh-ed25519" (RFC
// 8709) and ECDSA signatures "ecdsa-sha2-nistp256/384/521" (RFC 5656).
// key_verify picks the check by the key's type; the keys themselves are
// Ssh/key.h, which knows nothing of signatures. Nothing here signs.
//
// All operations keep no state and take no lock. Copies of signature values
// and digests are wiped before they are released.
#pragma once

#include <cstdint>
#include <string_view>

#include "Ssh/conn.h"
#include "Ssh/key.h"

// The smallest RSA modulus accepted, in bits.
inline constexpr int kRsaMinModulusBits = 768;
// A DSA signature is r and s, 20 bytes each, big-endian.
inline constexpr uint32_t kDsaSigHalf = 20;
inline constexpr uint32_t kDsaSigLen = 2 * kDsaSigHalf;
// An Ed25519 signature is R || S, 64 bytes (RFC 8032 section 5.1.6).
inline constexpr uint32_t kEd25519SigLen = 64;

// key_verify checks |sig| (an SSH signature blob) over |data| with |key|.
// It returns 1 for a good signature, 0 for a bad one and a negative value
// when there is no verdict: -1 for an empty signature or a key of
// KEY_UNSPEC or KEY_RSA1 (or null); otherwise the result of ssh_rsa_verify,
// ssh_dss_verify, ssh_ed25519_verify or ssh_ecdsa_verify. |conn| supplies the
// peer's compatibility flags and may be null (no flags).
int key_verify(const SshConn *conn, const Key *key, const uint8_t *sig, uint32_t siglen,
               const uint8_t *data, uint32_t datalen);

// ssh_rsa_verify checks the signature blob |sig| (string name, string s)
// over |data| with the RSA key |key|; the name alone picks the digest. It
// returns 1 for a good signature, 0 for a bad one, -10 when |key| is not a
// usable RSA key (null, another type, no numbers) or |siglen| is 0, -56 when
// the modulus has fewer than kRsaMinModulusBits bits, -1 for a malformed
// blob (unreadable fields, an unknown name, bytes after s, s longer than the
// modulus) or a digest failure, -2 when memory is short.
int ssh_rsa_verify(const SshConn *conn, const Key *key, const uint8_t *sig, uint32_t siglen,
                   const uint8_t *data, uint32_t datalen);

// ssh_dss_verify checks the signature blob |sig| over the SHA-1 digest of
// |data| with the DSA key |key|. The blob is string "ssh-dss", string r||s;
// when |conn|'s compat holds SSH_BUG_DSSRAWSIG it is the bare r||s instead.
// r||s must be exactly kDsaSigLen bytes. It returns 1 for a good signature,
// 0 for a bad one and -1 for anything else: not a DSA key, a malformed blob
// or wrong length, or an error inside the DSA verification (such as a key
// whose numbers OpenSSL refuses).
int ssh_dss_verify(const SshConn *conn, const Key *key, const uint8_t *sig, uint32_t siglen,
                   const uint8_t *data, uint32_t datalen);

// ssh_ed25519_verify checks the signature blob |sig| (string
// "ssh-ed25519", string R||S of exactly kEd25519SigLen bytes, nothing after
// it) over |data| itself with the Ed25519 key |key|. It returns 1 for a
// good signature, 0 for a bad one, -10 when |key| is not a usable Ed25519
// key (null, another type, no verification key) and -1 for a malformed blob
// (unreadable fields, another name, another length, trailing bytes).
int ssh_ed25519_verify(const Key *key, const uint8_t *sig, uint32_t siglen, const uint8_t *data,
                       uint32_t datalen);

// ssh_ecdsa_verify checks the signature blob |sig| (string name, string
// blob of mpint r, mpint s, neither with bytes after it) over the curve's
// digest of |data| (SHA-256, SHA-384, SHA-512 for P-256, P-384, P-521) with
// the ECDSA key |key|. The name must be the key's own: a P-384 signature
// name under a P-256 key is refused. It returns 1 for a good signature, 0
// for a bad one (r or s outside 1..n-1 included), -10 when |key| is not a
// usable ECDSA key and -1 for a malformed blob or a digest failure.
int ssh_ecdsa_verify(const Key *key, const uint8_t *sig, uint32_t siglen, const uint8_t *data,
                     uint32_t datalen);

// rsa_sig_digest returns the digest number (Ssh/mac.h) of an RSA signature
// name: 1 (SHA-1) for "ssh-rsa", 2 (SHA-256) for "rsa-sha2-256", 4
// (SHA-512) for "rsa-sha2-512", -1 for any other text.
int rsa_sig_digest(std::string_view name);

// rsa_pkcs1_verify applies the public key |pkey| to the signature value
// |sig| (PKCS #1 v1.5 type 1 padding) and returns 1 when the recovered
// block is exactly the DigestInfo prefix of digest |digest| (1, 2 or 4)
// followed by |hash|, whose length must be that digest's; otherwise 0 (also
// for any other digest number, a null key, an empty value or one longer
// than the modulus).
int rsa_pkcs1_verify(int digest, const uint8_t *hash, uint32_t hashlen, const uint8_t *sig,
                     uint32_t siglen, EVP_PKEY *pkey);
