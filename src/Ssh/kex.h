// kex.h: key exchange (RFC 4253 sections 7 to 8) for the client: the Kex
// record of a connection, building and parsing KEXINIT, choosing the
// algorithms, the method table, running the chosen method between KEXINIT
// and NEWKEYS (its INIT and REPLY messages, the exchange hash, the check of
// the server's host key and signature), deriving the keys and exchanging
// NEWKEYS. Each method's own two steps, making the client's value and
// taking the server's, are below: Ssh/dh.h for the fixed groups, Ssh/ecdh.h
// for the curves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Ssh/buffer.h"
#include "Ssh/conn.h"
#include "Ssh/dh.h"
#include "Ssh/ecdh.h"
#include "Ssh/newkeys.h"
#include "Ssh/ossl.h"
#include "Ssh/secret.h"

// KexProposal is the ten name-lists of a KEXINIT, in protocol order.
using KexProposal = std::array<std::string, 10>;
inline constexpr size_t kPropKexAlgs = 0;
inline constexpr size_t kPropHostKeyAlgs = 1;
inline constexpr size_t kPropEncCtoS = 2;
inline constexpr size_t kPropEncStoC = 3;
inline constexpr size_t kPropMacCtoS = 4;
inline constexpr size_t kPropMacStoC = 5;
inline constexpr size_t kPropCompCtoS = 6;
inline constexpr size_t kPropCompStoC = 7;
inline constexpr size_t kPropLangCtoS = 8;
inline constexpr size_t kPropLangStoC = 9;

inline constexpr size_t kKexCookieLen = 16;
// Kex::flags: our KEXINIT of the running exchange has been sent.
inline constexpr uint32_t KEX_INIT_SENT = 1;

// KexSide is the client's state of the running method between its two
// steps: a fixed group's or a curve's, as the method is.
struct KexSide {
  Dh dh;
  Ecdh ecdh;
};

// KexMethod is one row of the method table; Kex::method is its index. The
// exchange runs the same way for every method (INIT, REPLY with K_S, the
// server's value and the signature); the row's two steps are what differs.
struct KexMethod {
  const char *name;
  int group;  // fixed group (dh_new_group): 0 Oakley 2, 1 group 14, 2 group 16, 3 group 18; else -1
  int hash;   // digest number (Ssh/mac.h)
  // OpenSSL group of the elliptic-curve methods (Ssh/ecdh.h): "X25519",
  // "P-256", "P-384", "P-521"; nullptr for the fixed groups.
  const char *curve = nullptr;
  // make_value makes the client's key pair for keys of |need_bits| and
  // appends its value to the INIT message |init|: 0 or a result code.
  uint32_t (*make_value)(KexSide &side, const KexMethod &method, int need_bits,
                         Buffer &init) = nullptr;
  // take_reply reads the server's value from the REPLY at |reply|, checks
  // it, computes K and appends both values to |values| as the exchange hash
  // takes them.
  ServerValue (*take_reply)(const KexSide &side, Reader &reply, Buffer &values,
                            ossl_ptr<BIGNUM> &k) = nullptr;
};
inline constexpr int kKexMethodCount = 10;
extern const KexMethod kKexMethods[kKexMethodCount];

// kex_method_by_name returns the row index of |name| (exact), or -1.
int kex_method_by_name(std::string_view name);

// Kex is the key-exchange state of one connection, made by kex_create and
// kept for the connection's life (released by kex_free).
struct Kex {
  std::string name;       // chosen method; cleared after each exchange
  std::string method_name;  // chosen method of the latest exchange; kept
  Bytes session_id;       // exchange hash of the first exchange, never changed
  NewkeysPtr newkeys[2];  // being negotiated: 0 receiving, 1 sending
  std::string hostkey_alg;  // chosen host-key algorithm
  int32_t hostkey_type = 0;  // KEY_* of the key model hostkey_alg uses
  int method = -1;           // row of kKexMethods
  int hash = -1;             // digest number of the method (Ssh/mac.h)
  uint32_t key_bytes_needed = 0;
  int32_t done = 0;  // NEWKEYS exchanged both ways
  uint32_t flags = 0;
  Buffer peer_kexinit;  // the server's KEXINIT payload behind the type byte; freed between exchanges
  // The server's lists of the first exchange, as it sent them: what the
  // host is told when nothing matched.
  KexProposal server_offer;
  Buffer my_kexinit;    // ours, with the cookie last sent
};

// kex_hostkey_key_type returns the key type a host-key algorithm verifies
// with: KEY_RSA for "ssh-rsa" and the RSA signature names "rsa-sha2-256" and
// "rsa-sha2-512" (RFC 8332: same keys, other digests), KEY_DSA for
// "ssh-dss", KEY_ED25519 for "ssh-ed25519", KEY_ECDSA_P256/384/521 for
// "ecdsa-sha2-nistp256/384/521", KEY_UNSPEC for anything else.
int32_t kex_hostkey_key_type(std::string_view alg);

// kex_method_known is true for the key-exchange names the client can run
// (the method table), compared whole; host_key_method_known for
// the host-key algorithms it can verify (those kex_hostkey_key_type maps to
// a key type). The strict-exchange marker is no method: kex_create adds it.
bool kex_method_known(std::string_view name);
bool host_key_method_known(std::string_view name);

// The pseudo-methods of strict key exchange (OpenSSH's PROTOCOL, CVE-2023-48795):
// the client's offer and the server's.
inline constexpr std::string_view kKexStrictClient = "kex-strict-c-v00@openssh.com";
inline constexpr std::string_view kKexStrictServer = "kex-strict-s-v00@openssh.com";

// The client's pseudo-method of RFC 8308: it takes SSH_MSG_EXT_INFO.
inline constexpr std::string_view kExtInfoClient = "ext-info-c";
inline constexpr uint8_t SSH_MSG_EXT_INFO = 7;

// kex_with_first_markers returns the key-exchange list |kex_list| with
// kKexStrictClient, then kExtInfoClient appended, each unless the list
// holds it already (an empty list stays empty). Every first KEXINIT offers
// both, whatever the methods: the strict countermeasure guards the ciphers
// and MACs (chacha20-poly1305, -etm), which any method may be paired with,
// and servers ignore names they do not know. Re-keys offer neither.
std::string kex_with_first_markers(std::string_view kex_list);

// kex_proposal_to_buffer writes a KEXINIT payload: a zero cookie, the ten
// lists, first_kex_packet_follows 0 and the reserved word 0. false when the
// buffer refused the bytes.
bool kex_proposal_to_buffer(Buffer &b, const KexProposal &proposal);

// kex_parse_kexinit parses a KEXINIT payload (behind the type byte) into
// |out| and, when given, |*first_kex_follows|. It returns 0; 1 when bytes
// follow the reserved word (everything before them parsed); -4 when a field
// is short or a list is longer than a wire string may be.
int kex_parse_kexinit(const uint8_t *payload, size_t len, KexProposal &out,
                      uint8_t *first_kex_follows);

// KexNoMatch names the list pair that failed a negotiation.
enum class KexNoMatch { none, kex, hostkey, cipher, mac, compression };

// kex_choose_algorithms chooses every algorithm from the client's and the
// server's lists (the client's first entry the server also lists wins), into
// |kex|: newkeys of both directions, name, method, hash, hostkey_alg,
// hostkey_type, key_bytes_needed and method_name. A direction whose cipher
// is an AEAD cipher (cipher_authlen non-zero) gets no MAC: its MAC lists are
// not matched. It returns KexNoMatch::none, or the
// first pair without a common entry the client can run (|kex| is then
// partly filled); |compat| supplies SSH_BUG_HMACKEY16.
KexNoMatch kex_choose_algorithms(const KexProposal &client, const KexProposal &server,
                                 uint32_t compat, Kex &kex);

// kex_first_choices_match is 1 when the first entries of the kex lists and
// of the host-key lists of both sides are equal (a guessed first packet of
// the server is then right), else 0.
int kex_first_choices_match(const KexProposal &client, const KexProposal &server);

// kex_derive_key computes key |letter| of RFC 4253 section 7.2 with digest
// |hash|: |need| bytes from HASH(K || H || letter || session_id), extended
// by HASH(K || H || all so far). |k_mpint| is K encoded as an mpint (length
// word included). It returns 0, -10 for an unknown digest, -22 when hashing
// fails or memory is short.
int kex_derive_key(int hash, char letter, uint32_t need, const Buffer &k_mpint,
                   const uint8_t *h, uint32_t hlen, const Bytes &session_id, Bytes &out);

// kex_derive_keys derives the six keys from H and the shared secret K and
// moves the negotiated Newkeys into the connection's pending_newkeys under
// newkeys_lock; the first call sets session_id. 0 or negative (result of
// kex_derive_key, -2 when memory is short).
int kex_derive_keys(SshConn &conn, Kex &kex, const uint8_t *h, uint32_t hlen, const BIGNUM *k);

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

// dh_check_host_key decodes the server's host key |k_s| of a REPLY, keeps
// its fingerprint and blob in the connection and checks the signature |sig| over
// |h|: the key must be of the type of the negotiated algorithm, the
// signature must carry that algorithm's name, the fingerprint must equal
// the connection's expected_fingerprint when one is set (or, in a re-key,
// the first exchange's; either refusal sets host_key_refused), and the
// signature must verify. 0, or SSH_KEY_FAILURE.
uint32_t dh_check_host_key(SshConn &conn, const Kex &kex, std::string_view k_s,
                           std::string_view sig, const uint8_t *h, uint32_t hlen);

// kex_create makes the connection's Kex (conn.kex) with |proposal| as the
// client's KEXINIT (its kex list through kex_with_first_markers), sends it
// and points message types 1-49 at the key exchange. It returns the Kex,
// or nullptr with error_code set (12 when memory is short); a Kex that
// exists is released first.
Kex *kex_create(SshConn &conn, const KexProposal &proposal);
// kex_free releases the connection's Kex; conn.kex becomes null.
void kex_free(SshConn &conn);

// kex_send_kexinit sends the client's KEXINIT with a fresh cookie unless it
// was sent for the running exchange already; once a session id exists (a
// re-key) the markers of kex_with_first_markers are taken out of
// my_kexinit first. 0, -4 with result code 11 when my_kexinit holds no
// cookie, -2 with result code 12 when memory is short, -22 with result
// code 7 when no random cookie can be made.
int kex_send_kexinit(SshConn &conn, Kex &kex);
// kex_input_kexinit is the handler of SSH_MSG_KEXINIT: it keeps the server's
// payload, answers with our KEXINIT when the server started the exchange,
// chooses the algorithms and runs the method: INIT with the client's value,
// the server's REPLY (a failure sets error_code and sends no NEWKEYS: a
// refused server value gives 11, and so does a group too small for the
// chosen keys, before INIT), the exchange hash, dh_check_host_key, the keys
// derived and kex_finish_exchange. A list pair without a common
// entry sends DISCONNECT reason 3 naming the list and ends the exchange with
// result code 19 (ciphers, MACs), 20 (compression) or 11 (method, host-key
// algorithm). In the first exchange it sets conn.strict_kex when our list
// offers kKexStrictClient and the server's lists kKexStrictServer; the
// server's KEXINIT must then have been its first packet (sequence number
// 0), or the exchange ends with 11 and DISCONNECT reason 3.
void kex_input_kexinit(SshConn &conn, int type, uint32_t seq, void *ctx);
// kex_ignore_message is the handler of the other types 1-49 during an
// exchange: it drops the message and answers nothing; under strict key
// exchange (conn.strict_kex) such a message before the server's first
// NEWKEYS ends the connection with result code 11 and DISCONNECT reason 3.
void kex_ignore_message(SshConn &conn, int type, uint32_t seq, void *ctx);
// kex_set_dispatch points 1-49 at kex_ignore_message and 20 at
// kex_input_kexinit.
void kex_set_dispatch(SshConn &conn);
// kex_finish_exchange sends NEWKEYS, waits for the server's and ends the
// exchange: done set, peer_kexinit freed, KEX_INIT_SENT cleared.
void kex_finish_exchange(SshConn &conn, Kex &kex);
