// signature.h: verification of the server's signature over the exchange
// hash: RSA signatures "ssh-rsa", "rsa-sha2-256", "rsa-sha2-512" (PKCS #1
// v1.5) and DSA signatures "ssh-dss". Nothing here signs.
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
