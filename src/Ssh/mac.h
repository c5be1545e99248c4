// mac.h: the message authentication codes the SSH transport can negotiate,
// and the table of hash algorithms used by key exchange and signatures.
//
// MACs are HMAC (OpenSSL's EVP_MAC) over a digest; digests are EVP_MD
// objects. Both come from the library's private context (Ssh/ossl.h).
// RIPEMD-160 exists only as an HMAC digest: the digest table has no row
// for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Ssh/buffer.h"
#include "Ssh/ossl.h"
#include "Ssh/secret.h"

// mac_proposal returns the MAC list the client offers in both directions:
// the names of the MAC table in its order, leaving out the encrypt-then-MAC
// rows (a host asks for those by name) and every row whose digest cannot be
// fetched now (all of them when HMAC cannot). nullopt when
// memory is short.
std::optional<std::string> mac_proposal();

// The largest MAC any row produces (HMAC-SHA-512).
inline constexpr uint32_t kMacMaxLen = 64;

// Mac is the MAC state of one direction. It is move-only: it owns the keyed
// HMAC context that every packet of its keys reuses, so the digest and the
// key schedule are set up once per key rather than once per packet.
struct Mac {
  std::string name;            // negotiated algorithm name (set by the negotiation)
  const EVP_MD *md = nullptr;  // digest; not owned (the process-wide fetch cache holds it)
  Bytes key;                   // MAC key set by key derivation; empty means none
  uint32_t mac_len = 0;        // bytes appended to each packet
  uint32_t key_len = 0;        // key bytes used
  uint32_t enabled = 0;        // the packet layer computes and checks MACs
  // Encrypt-then-MAC (the "-etm@openssh.com" rows): the packet length stays
  // in the clear and the MAC covers it and the encrypted packet.
  uint32_t etm = 0;
  // Keyed with the first key_len bytes of |key| on the first computation;
  // |md|, |key| and |key_len| must not change after that.
  ossl_ptr<EVP_MAC_CTX> ctx;
};

// mac_init looks |name| up in the MAC table (exact, case-sensitive). With a
// |mac| it sets md, etm and mac_len = key_len = the digest's size, then cuts
// mac_len to the row's truncation (12 bytes for the "-96" rows); name, key
// and enabled are left to the caller. It returns 0, or -1 for an unknown
// name or a digest that cannot be fetched.
int mac_init(Mac *mac, const char *name);

// mac_compute computes HMAC(md, first key_len bytes of key, seqno as 4
// big-endian bytes || data) and copies min(outsize, mac_len) bytes of it to
// |out| when |out| is given (nothing for a negative outsize). It returns 0,
// or -1 when there is no key, the key holds fewer than key_len bytes,
// mac_len exceeds kMacMaxLen or OpenSSL fails.
int mac_compute(Mac &mac, uint32_t seqno, const uint8_t *data, uint32_t len, uint8_t *out,
                int32_t outsize);

// mac_verify computes the MAC as mac_compute does and compares its mac_len
// bytes with |expected| in constant time. It returns 0 when they are equal,
// 1 when they differ and -1 when the MAC cannot be computed.
int mac_verify(Mac &mac, uint32_t seqno, const uint8_t *data, uint32_t len,
               const uint8_t *expected);

// Digest numbers of the digest table. kDigestRipemd160 is the number the
// MAC rows of RIPEMD-160 would carry; it finds nothing in the digest table.
inline constexpr int kDigestMd5 = 0;
inline constexpr int kDigestSha1 = 1;
inline constexpr int kDigestSha256 = 2;
inline constexpr int kDigestSha384 = 3;
inline constexpr int kDigestSha512 = 4;
inline constexpr int kDigestRipemd160 = 5;
// The largest digest of the table (SHA-512).
inline constexpr uint32_t kDigestMaxLen = 64;

// DigestContext is one running hash; made by digest_start, released by
// digest_free.
struct DigestContext {
  int number = -1;
  ossl_ptr<EVP_MD_CTX> md_ctx;
  bool finished = false;  // digest_final ran; the state takes no more input
};

// digest_bytes returns the digest size of table row |number|: 16, 20, 32,
// 48 or 64 for 0..4, and 0 for any other number (5 included).
uint32_t digest_bytes(int number);

// digest_start begins a hash of row |number|; nullptr for an unknown
// number, no memory or an OpenSSL failure. Release it with digest_free.
DigestContext *digest_start(int number);

// digest_update hashes |len| more bytes; 0, or -10 for a null or finished
// context or an OpenSSL failure.
int digest_update(DigestContext *ctx, const void *data, uint32_t len);

// digest_final writes the digest to |out|; 0, or -10 when |outsize| is
// smaller than the digest, the context is null or already finished.
int digest_final(DigestContext *ctx, uint8_t *out, uint32_t outsize);

// digest_free wipes and releases the context; a null context is ignored.
void digest_free(DigestContext *ctx);

// digest_memory hashes |len| bytes of |data| with row |number| into |out|
// (which must hold the digest); 0 or -10.
int digest_memory(int number, const void *data, uint32_t len, uint8_t *out, uint32_t outsize);

// digest_buffer is digest_memory over the unread bytes of |b|.
int digest_buffer(int number, const Buffer &b, uint8_t *out, uint32_t outsize);
