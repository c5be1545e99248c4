// ecdh.h: the elliptic-curve key exchanges for the client:
// curve25519-sha256 and its older name curve25519-sha256@libssh.org (RFC
// 8731) over X25519, and ecdh-sha2-nistp256/384/521 (RFC 5656 section 4)
// over the NIST curves. Their messages reuse the numbers of KEXDH_INIT and
// KEXDH_REPLY, with string Q_C and string Q_S in place of e and f.
//
// All arithmetic is OpenSSL's: EVP_PKEY X25519 and EC keys in the library's
// private context, peer keys from OSSL_PARAM data, and EVP_PKEY_derive
// (through dh_derive_secret). Nothing here sends or reads a packet.
#pragma once

#include <cstdint>
#include <string_view>

#include "Ssh/buffer.h"
#include "Ssh/dh.h"
#include "Ssh/ossl.h"
#include "Ssh/secret.h"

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

// The two steps of a curve exchange, which the method table of Ssh/kex.h
// points to; the messages are KEX_ECDH_INIT and KEX_ECDH_REPLY.
// ecdh_client_value makes a fresh key pair on |group| into |ecdh| and
// appends our value Q_C to |init| as a string. It returns 0, or
// SSH_OUT_OF_MEMORY when the key pair cannot be made.
uint32_t ecdh_client_value(Ecdh &ecdh, const char *group, Buffer &init);
// ecdh_take_reply reads the server's value Q_S (a string) from |reply|,
// refuses what ecdh_compute_key refuses, computes K into |k| and appends
// string Q_C, string Q_S to |values|.
ServerValue ecdh_take_reply(const Ecdh &ecdh, Reader &reply, Buffer &values,
                            ossl_ptr<BIGNUM> &k);
