// dh.h: the fixed-group Diffie-Hellman key exchange of RFC 4253 section 8
// over the MODP groups of RFC 2409 (Second Oakley Group) and RFC 3526 (14,
// 16, 18): the client's two steps, which the method table of Ssh/kex.h
// runs, and the group arithmetic beneath them. Nothing here sends or reads
// a packet.
//
// All arithmetic is OpenSSL's: EVP_PKEY DH keys built from the group's
// parameters in the library's private context, and EVP_PKEY_derive.
#pragma once

#include <cstdint>
#include <memory>

#include "Ssh/buffer.h"
#include "Ssh/ossl.h"
#include "Ssh/secret.h"

inline constexpr uint8_t SSH_MSG_KEXDH_INIT = 30;
inline constexpr uint8_t SSH_MSG_KEXDH_REPLY = 31;

// Dh is one side's Diffie-Hellman state over a fixed group.
struct Dh {
  ossl_ptr<BIGNUM> p;    // the group's prime
  ossl_ptr<BIGNUM> g;    // its generator, 2
  ossl_ptr<EVP_PKEY> key;  // our key pair once dh_gen_key succeeded
  ossl_ptr<BIGNUM> pub;    // our public value e
};

// dh_new_group returns the state of group |group| (0 Oakley 2, 1 group 14,
// 2 group 16, 3 group 18) without a key, or nullptr for an unknown group or short memory.
std::unique_ptr<Dh> dh_new_group(int group);

// dh_gen_key makes a key pair whose private value has min(2 * need, bits of
// p - 1) bits, need being |need_bits| raised to at least 256. It returns 0;
// -10 without a prime, for a need below 0 or above 2^30 - 1 or when 2 *
// need is not below the prime's size (the group is too small for the keys);
// -22 when OpenSSL fails; -4 when the public value fails dh_value_is_valid.
int dh_gen_key(Dh &dh, int need_bits);

// dh_value_is_valid returns 1 when |v| is a usable public value of the
// group: 1 < v < p - 1 with at least 4 bits set; else 0.
int dh_value_is_valid(const Dh &dh, const BIGNUM *v);

// dh_compute_key returns the shared secret with the server's value |f| (the
// exact length the derivation gives, leading zero bytes dropped, so as a
// number), or nullptr when OpenSSL refuses.
ossl_ptr<BIGNUM> dh_compute_key(const Dh &dh, const BIGNUM *f);

// dh_derive_secret derives the shared secret of our key |ours| with the
// peer's key |peer| (already checked by the caller) into |secret|, exactly
// as long as the derivation reports. false when OpenSSL refuses, |peer| is
// null or memory is short. The curve methods (Ssh/ecdh.h) derive theirs
// with it too.
bool dh_derive_secret(EVP_PKEY *ours, EVP_PKEY *peer, Bytes &secret);

// dh_put_values appends mpint e, mpint f to |b|, the form in which the
// exchange hash takes the two values; false when refused.
bool dh_put_values(Buffer &b, const BIGNUM *e, const BIGNUM *f);

// ServerValue is what a method's second step made of the server's value.
enum class ServerValue {
  taken,       // K computed, the values encoded
  unreadable,  // the field is not of its form (a protocol error)
  refused,     // read, but not a value the exchange may use
  failed,      // OpenSSL failed or memory is short
};

// The two steps of a fixed-group exchange, which the method table of
// Ssh/kex.h points to. dh_client_value makes a fresh key pair of group
// |group| (as dh_new_group) for keys of |need_bits| (as dh_gen_key) into
// |dh| and appends our public value e to |init| as an mpint. It returns 0,
// SSH_KEY_FAILURE when no proper key pair can be made (a group too small
// for the keys), SSH_OUT_OF_MEMORY for an unknown group or short memory.
uint32_t dh_client_value(Dh &dh, int group, int need_bits, Buffer &init);
// dh_take_reply reads the server's value f (an mpint) from |reply|, refuses
// one that fails dh_value_is_valid, computes K into |k| and appends mpint
// e, mpint f to |values|.
ServerValue dh_take_reply(const Dh &dh, Reader &reply, Buffer &values, ossl_ptr<BIGNUM> &k);
