// dh.h: the fixed-group Diffie-Hellman key exchange of RFC 4253 section 8
// over the MODP groups of RFC 2409 (Second Oakley Group) and RFC 3526 (14,
// 16, 18), and the check of the server's host key and signature.
//
// All arithmetic is OpenSSL's: EVP_PKEY DH keys built from the group's
// parameters in the library's private context, and EVP_PKEY_derive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Ssh/buffer.h"
#include "Ssh/conn.h"
#include "Ssh/ossl.h"
#include "Ssh/secret.h"

struct Kex;

inline constexpr uint8_t SSH_MSG_KEXDH_INIT = 30;
inline constexpr uint8_t SSH_MSG_KEXDH_REPLY = 31;

// KexMethod is one row of the method table; Kex::method is its index.
struct KexMethod {
  const char *name;
  int group;  // index into the group table: 0 Oakley 2, 1 group 14, 2 group 16, 3 group 18
  int hash;   // digest number (Ssh/mac.h)
  // OpenSSL group of the elliptic-curve methods (Ssh/ecdh.h): "X25519",
  // "P-256", "P-384", "P-521"; nullptr for the fixed groups (|group| is
  // then -1 for the others).
  const char *curve = nullptr;
};
inline constexpr int kKexMethodCount = 10;
extern const KexMethod kKexMethods[kKexMethodCount];

// kex_method_by_name returns the row index of |name| (exact), or -1.
int kex_method_by_name(std::string_view name);

// Dh is one side's Diffie-Hellman state over a fixed group.
struct Dh {
  ossl_ptr<BIGNUM> p;    // the group's prime
  ossl_ptr<BIGNUM> g;    // its generator, 2
  ossl_ptr<EVP_PKEY> key;  // our key pair once dh_gen_key succeeded
  ossl_ptr<BIGNUM> pub;    // our public value e
};

// dh_new_group returns the state of group |group| (see KexMethod) without a
// key, or nullptr for an unknown group or short memory.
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

// kex_derive_secret derives the shared secret of our key |ours| with the
// peer's key |peer| (already checked by the caller) into |secret|, exactly
// as long as the derivation reports. false when OpenSSL refuses, |peer| is
// null or memory is short.
bool kex_derive_secret(EVP_PKEY *ours, EVP_PKEY *peer, Bytes &secret);

// kex_gen_hash computes the exchange hash H with digest |hash| over string
// V_C, string V_S, string I_C, string I_S, string K_S, mpint e, mpint f,
// mpint K into |out|. I_C and I_S are the KEXINIT payloads with their type
// byte. 0, -10 for an unknown digest, -22 when hashing fails or memory is
// short.
int kex_gen_hash(int hash, std::string_view v_c, std::string_view v_s, const Buffer &i_c,
                 const Buffer &i_s, std::string_view k_s, const BIGNUM *e, const BIGNUM *f,
                 const BIGNUM *k, Bytes &out);

// kex_hash_exchange computes the exchange hash H of any method with digest
// |hash| over string V_C, string V_S, string I_C, string I_S, string K_S,
// then |values| as they stand (the method's encoded client and server
// values: mpint e, mpint f or string Q_C, string Q_S), then mpint K, into
// |out|. Results as kex_gen_hash.
int kex_hash_exchange(int hash, std::string_view v_c, std::string_view v_s, const Buffer &i_c,
                      const Buffer &i_s, std::string_view k_s, const Buffer &values,
                      const BIGNUM *k, Bytes &out);

// kex_send_init_await_reply sends the method's first packet, built in
// outgoing_packet, and reads the server's reply (type 31 in every method,
// its body left in incoming_packet). false with error_code set when another
// message or none came.
bool kex_send_init_await_reply(SshConn &conn);

// kex_accept_reply ends the client side of any method once the server's
// reply is read and its value checked: the exchange hash over |values| and
// K (as kex_hash_exchange), the host key |k_s| and signature |sig| checked
// (dh_check_host_key), the keys derived and kex_finish_exchange. A failure
// sets error_code and sends no NEWKEYS.
void kex_accept_reply(SshConn &conn, Kex &kex, std::string_view k_s, const Buffer &values,
                      const BIGNUM *k, std::string_view sig);

// key_fingerprint_sha256 returns "SHA256:" and the unpadded base64 of the
// SHA-256 digest of a public-key blob, as OpenSSH prints it; empty when
// hashing fails.
std::string key_fingerprint_sha256(std::string_view blob);
// fingerprint_is_sha256 accepts exactly what key_fingerprint_sha256 can
// return: "SHA256:" and the unpadded base64 of 32 bytes.
bool fingerprint_is_sha256(std::string_view text);

// dh_check_host_key decodes the server's host key |k_s|, keeps its
// fingerprint in the connection and checks the signature |sig| over |h|:
// the key must be of the type of the negotiated algorithm, the signature
// must carry that algorithm's name, the fingerprint must equal the
// connection's expected_fingerprint when one is set, and the signature must
// verify. 0, or SSH_KEY_FAILURE.
uint32_t dh_check_host_key(SshConn &conn, const Kex &kex, std::string_view k_s,
                           std::string_view sig, const uint8_t *h, uint32_t hlen);

// kex_gen_client runs the client side of the method between KEXINIT and
// NEWKEYS; an elliptic-curve method goes to ecdh_gen_client (Ssh/ecdh.h).
// For the fixed groups: KEXDH_INIT with e, KEXDH_REPLY with K_S, f and the signature,
// the host-key check, key derivation and kex_finish_exchange. A failure
// sets error_code and sends no NEWKEYS; a group too small for the chosen
// keys fails with 11 before KEXDH_INIT.
void kex_gen_client(SshConn &conn, Kex &kex);
