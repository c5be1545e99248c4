// ecdh.h: the elliptic-curve key exchanges for the client:
// curve25519-sha256 and its older name curve25519-sha256@libssh.org (RFC
// 8731) over X25519, and ecdh-sha2-nistp256/384/521 (RFC 5656 section 4)
// over the NIST curves. Their messages reuse the numbers of KEXDH_INIT and
// KEXDH_REPLY, with string Q_C and string Q_S in place of e and f.
//
// All arithmetic is OpenSSL's: EVP_PKEY X25519 and EC keys in the library's
// private context, peer keys from OSSL_PARAM data, and EVP_PKEY_derive.
#pragma once

#include <cstdint>
#include <string_view>

#include "Ssh/conn.h"
#include "Ssh/ossl.h"
#include "Ssh/secret.h"

struct Kex;

// An X25519 public value and shared secret are 32 bytes (RFC 7748).
inline constexpr uint32_t kX25519Len = 32;

// Ecdh is the client's side of one elliptic-curve exchange.
struct Ecdh {
  const char *group = nullptr;  // "X25519", "P-256", "P-384" or "P-521"
  ossl_ptr<EVP_PKEY> key;       // our key pair once ecdh_gen_key succeeded
  Bytes pub;                    // our public value Q_C as it goes on the wire
};

// ecdh_gen_key makes a fresh key pair on |group| into |ecdh| and its public
// value: the 32 bytes of X25519, the uncompressed point of an EC curve. It
// returns 0, -10 for a group that is none of the four, -22 when OpenSSL
// fails.
int ecdh_gen_key(Ecdh &ecdh, const char *group);

// ecdh_compute_key checks the server's public value |q_s| and returns the
// shared secret K as the number the exchange hash and the key derivation
// take, or nullptr. Refused: for X25519 a value of another length than 32
// bytes and a secret of all zeros (RFC 8731 section 3); for a NIST curve a
// value that is not an uncompressed point of the curve's length, a point
// that is not on the curve and the point at infinity (RFC 5656 section 4,
// SEC 1 section 3.2.2.1). |*bad_value| tells a refused value (true) from an
// OpenSSL failure (false).
ossl_ptr<BIGNUM> ecdh_compute_key(const Ecdh &ecdh, std::string_view q_s, bool *bad_value);

// ecdh_gen_client runs the client side of the method between KEXINIT and
// NEWKEYS: KEX_ECDH_INIT with Q_C, KEX_ECDH_REPLY with K_S, Q_S and the
// signature, the checks of Q_S, then kex_accept_reply (Ssh/dh.h). A failure
// sets error_code and sends no NEWKEYS: a refused Q_S gives 11.
void ecdh_gen_client(SshConn &conn, Kex &kex);
