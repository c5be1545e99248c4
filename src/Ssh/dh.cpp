// dh.cpp: fixed-group Diffie-Hellman for the client, the exchange hash and
// the host-key check.
#include "Ssh/dh.h"

#include <brisklink.h>
#include <openssl/core_names.h>

#include <algorithm>
#include <new>

#include "Ssh/compat.h"
#include "Ssh/ecdh.h"
#include "Ssh/kex.h"
#include "Ssh/key.h"
#include "Ssh/mac.h"
#include "Ssh/packet.h"
#include "Ssh/signature.h"

namespace {

// The groups' primes as libcrypto publishes them from RFC 2409 and RFC
// 3526; the generator of all four is 2.
BIGNUM *(*const kGroupPrimes[])(BIGNUM *) = {
    BN_get_rfc2409_prime_1024,
    BN_get_rfc3526_prime_2048,
    BN_get_rfc3526_prime_4096,
    BN_get_rfc3526_prime_8192,
};
constexpr int kGroupCount = sizeof kGroupPrimes / sizeof kGroupPrimes[0];
constexpr unsigned long kGenerator = 2;

// Below this many key bits the private value would be weaker than the
// smallest key any proposal holds.
constexpr int kMinNeedBits = 256;
constexpr int kMaxNeedBits = (1 << 30) - 1;
// A public value with fewer bits set is a trap (a small-subgroup or
// confinement attempt), not a random number.
constexpr int kMinPublicBitsSet = 4;

// dh_params builds the group parameters and, when given, a public value
// into OSSL_PARAMs.
ossl_ptr<OSSL_PARAM> dh_params(const Dh &dh, const BIGNUM *pub) {
  ossl_ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, dh.p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, dh.g.get()) ||
      (pub != nullptr && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub))) {
    return nullptr;
  }
  return ossl_ptr<OSSL_PARAM>(OSSL_PARAM_BLD_to_param(bld.get()));
}

bool put_payload(Buffer &b, const Buffer &kexinit) {
  return buffer_put_int(b, buffer_len(kexinit) + 1) && buffer_put_char(b, SSH_MSG_KEXINIT) &&
         buffer_append(b, buffer_ptr(kexinit), buffer_len(kexinit));
}

bool put_view(Buffer &b, std::string_view s) {
  return buffer_put_string(b, s.data(), static_cast<uint32_t>(s.size()));
}

bool put_values(Buffer &b, const BIGNUM *e, const BIGNUM *f);

void gen_client(SshConn &conn, Kex &kex) {
  std::unique_ptr<Dh> dh =
      kex.method >= 0 && kex.method < kKexMethodCount ? dh_new_group(kKexMethods[kex.method].group)
                                                      : nullptr;
  if (!dh) return conn_fail(conn, SSH_OUT_OF_MEMORY);
  // A group too small for the keys (Oakley 2 with 64-byte keys) cannot
  // give them their strength: no KEXDH_INIT without a proper value.
  if (dh_gen_key(*dh, static_cast<int>(kex.key_bytes_needed * 8)) != 0)
    return conn_fail(conn, SSH_KEY_FAILURE);

  packet_start(conn, SSH_MSG_KEXDH_INIT);
  if (!buffer_put_bignum2(conn.outgoing_packet, dh->pub.get()))
    return conn_fail(conn, SSH_OUT_OF_MEMORY);
  if (!kex_send_init_await_reply(conn)) return;
  Reader r(conn.incoming_packet);
  std::string_view k_s, sig;
  ossl_ptr<BIGNUM> f(BN_new());
  if (!f) return conn_fail(conn, SSH_OUT_OF_MEMORY);
  if (!r.get_string(k_s) || !r.get_mpint(f.get()) || !r.get_string(sig) || !r.at_end()) {
    return packet_integrity_error(conn);
  }
  if (!dh_value_is_valid(*dh, f.get())) {
    conn_fail(conn, SSH_KEY_FAILURE);
    return packet_disconnect(conn, "bad server public DH value");
  }
  ossl_ptr<BIGNUM> k = dh_compute_key(*dh, f.get());
  Buffer values;
  if (!k || !put_values(values, dh->pub.get(), f.get())) return conn_fail(conn, SSH_OUT_OF_MEMORY);
  kex_accept_reply(conn, kex, k_s, values, k.get(), sig);
}

bool put_values(Buffer &b, const BIGNUM *e, const BIGNUM *f) {
  return buffer_init(b) && buffer_put_bignum2(b, e) && buffer_put_bignum2(b, f);
}

}  // namespace

const KexMethod kKexMethods[kKexMethodCount] = {
    {"diffie-hellman-group1-sha1", 0, kDigestSha1},
    {"diffie-hellman-group14-sha1", 1, kDigestSha1},
    {"diffie-hellman-group14-sha256", 1, kDigestSha256},
    {"diffie-hellman-group16-sha512", 2, kDigestSha512},
    {"diffie-hellman-group18-sha512", 3, kDigestSha512},
    {"curve25519-sha256", -1, kDigestSha256, "X25519"},
    {"curve25519-sha256@libssh.org", -1, kDigestSha256, "X25519"},
    {"ecdh-sha2-nistp256", -1, kDigestSha256, "P-256"},
    {"ecdh-sha2-nistp384", -1, kDigestSha384, "P-384"},
    {"ecdh-sha2-nistp521", -1, kDigestSha512, "P-521"},
};

int kex_method_by_name(std::string_view name) {
  for (int i = 0; i < kKexMethodCount; ++i) {
    if (name == kKexMethods[i].name) return i;
  }
  return -1;
}

std::unique_ptr<Dh> dh_new_group(int group) {
  if (group < 0 || group >= kGroupCount) return nullptr;
  std::unique_ptr<Dh> dh(new (std::nothrow) Dh);
  if (!dh) return nullptr;
  dh->p.reset(kGroupPrimes[group](nullptr));
  dh->g.reset(BN_new());
  if (!dh->p || !dh->g || !BN_set_word(dh->g.get(), kGenerator)) return nullptr;
  return dh;
}

int dh_gen_key(Dh &dh, int need_bits) {
  if (!dh.p || !dh.g) return -10;
  const int bits = BN_num_bits(dh.p.get());
  if (need_bits < 0 || need_bits > kMaxNeedBits || 2 * need_bits >= bits) return -10;
  const int need = std::max(need_bits, kMinNeedBits);
  // The private value's length follows the keys' strength, not the group's
  // size: that is what keeps the large groups fast.
  int priv_len = std::min(2 * need, bits - 1);
  ossl_ptr<OSSL_PARAM> params = dh_params(dh, nullptr);
  ossl_ptr<EVP_PKEY> group = params ? ossl_pkey_from_params("DH", EVP_PKEY_KEY_PARAMETERS,
                                                            params.get())
                                    : nullptr;
  ossl_ptr<EVP_PKEY_CTX> ctx = ossl_pkey_ctx(group.get());
  // The length goes to the key generation: OpenSSL would otherwise pick
  // its own from the group's size.
  const OSSL_PARAM gen_params[] = {OSSL_PARAM_int(OSSL_PKEY_PARAM_DH_PRIV_LEN, &priv_len),
                                   OSSL_PARAM_END};
  EVP_PKEY *key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_params(ctx.get(), gen_params) <= 0 ||
      EVP_PKEY_keygen(ctx.get(), &key) <= 0) {
    EVP_PKEY_free(key);
    return -22;
  }
  dh.key.reset(key);
  BIGNUM *pub = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PUB_KEY, &pub) <= 0) return -22;
  dh.pub.reset(pub);
  return dh_value_is_valid(dh, pub) ? 0 : -4;
}

int dh_value_is_valid(const Dh &dh, const BIGNUM *v) {
  if (!dh.p || v == nullptr || BN_is_negative(v) || BN_cmp(v, BN_value_one()) <= 0) return 0;
  ossl_ptr<BIGNUM> p_minus_1(BN_dup(dh.p.get()));
  if (!p_minus_1 || !BN_sub_word(p_minus_1.get(), 1) || BN_cmp(v, p_minus_1.get()) >= 0) return 0;
  int set = 0;
  for (int i = 0, n = BN_num_bits(v); i < n && set < kMinPublicBitsSet; ++i) set += BN_is_bit_set(v, i);
  return set >= kMinPublicBitsSet ? 1 : 0;
}

bool kex_derive_secret(EVP_PKEY *ours, EVP_PKEY *peer, Bytes &secret) {
  ossl_ptr<EVP_PKEY_CTX> ctx = ossl_pkey_ctx(ours);
  size_t len = 0;
  // Every caller has checked the peer's value already; OpenSSL's own peer
  // check would add a full exponentiation to every DH exchange.
  if (peer == nullptr || !ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 0) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0) {
    return false;
  }
  try {
    secret.assign(len, 0);
  } catch (const std::bad_alloc &) {
    return false;
  }
  // Only the length the derivation reports counts: OpenSSL drops leading
  // zero bytes of a DH secret, so the area may be longer than the secret.
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) <= 0) return false;
  secret.resize(len);
  return true;
}

ossl_ptr<BIGNUM> dh_compute_key(const Dh &dh, const BIGNUM *f) {
  ossl_ptr<OSSL_PARAM> params = dh_params(dh, f);
  ossl_ptr<EVP_PKEY> peer =
      params ? ossl_pkey_from_params("DH", EVP_PKEY_PUBLIC_KEY, params.get()) : nullptr;
  Bytes secret;
  if (!kex_derive_secret(dh.key.get(), peer.get(), secret)) return nullptr;
  return ossl_ptr<BIGNUM>(BN_bin2bn(secret.data(), static_cast<int>(secret.size()), nullptr));
}

int kex_hash_exchange(int hash, std::string_view v_c, std::string_view v_s, const Buffer &i_c,
                      const Buffer &i_s, std::string_view k_s, const Buffer &values,
                      const BIGNUM *k, Bytes &out) {
  const uint32_t d = digest_bytes(hash);
  if (d == 0) return -10;
  Buffer b;
  if (!buffer_init(b) || !put_view(b, v_c) || !put_view(b, v_s) || !put_payload(b, i_c) ||
      !put_payload(b, i_s) || !put_view(b, k_s) ||
      !buffer_append(b, buffer_ptr(values), buffer_len(values)) || !buffer_put_bignum2(b, k)) {
    return -22;
  }
  try {
    out.assign(d, 0);
  } catch (const std::bad_alloc &) {
    return -22;
  }
  return digest_buffer(hash, b, out.data(), d) == 0 ? 0 : -22;
}

int kex_gen_hash(int hash, std::string_view v_c, std::string_view v_s, const Buffer &i_c,
                 const Buffer &i_s, std::string_view k_s, const BIGNUM *e, const BIGNUM *f,
                 const BIGNUM *k, Bytes &out) {
  if (digest_bytes(hash) == 0) return -10;
  Buffer values;
  if (!put_values(values, e, f)) return -22;
  return kex_hash_exchange(hash, v_c, v_s, i_c, i_s, k_s, values, k, out);
}

bool kex_send_init_await_reply(SshConn &conn) {
  packet_send(conn);
  if (packet_read_expect(conn, SSH_MSG_KEXDH_REPLY) == SSH_MSG_KEXDH_REPLY) return true;
  if (conn.error_code == 0) conn_fail(conn, SSH_ABNORMAL_DISCONNECT);
  return false;
}

void kex_accept_reply(SshConn &conn, Kex &kex, std::string_view k_s, const Buffer &values,
                      const BIGNUM *k, std::string_view sig) {
  if (kex_hash_exchange(kex.hash, conn.client_version_string, conn.server_version_string,
                        kex.my_kexinit, kex.peer_kexinit, k_s, values, k,
                        conn.exchange_hash) != 0) {
    return conn_fail(conn, SSH_OUT_OF_MEMORY);
  }
  const uint8_t *h = conn.exchange_hash.data();
  const uint32_t hlen = static_cast<uint32_t>(conn.exchange_hash.size());
  if (uint32_t code = dh_check_host_key(conn, kex, k_s, sig, h, hlen); code != 0)
    return conn_fail(conn, code);
  if (kex_derive_keys(conn, kex, h, hlen, k) != 0) return conn_fail(conn, SSH_OUT_OF_MEMORY);
  kex_finish_exchange(conn, kex);
}

namespace {

constexpr std::string_view kFingerprintPrefix = "SHA256:";
constexpr size_t kFingerprintChars = 43;  // 32 bytes in unpadded base64

bool is_base64_char(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
         ch == '+' || ch == '/';
}

}  // namespace

bool fingerprint_is_sha256(std::string_view text) {
  if (!text.starts_with(kFingerprintPrefix)) return false;
  text.remove_prefix(kFingerprintPrefix.size());
  if (text.size() != kFingerprintChars) return false;
  for (char ch : text) {
    if (!is_base64_char(ch)) return false;
  }
  // 43 characters carry 258 bits: the last one's two low bits are padding.
  const char last = text.back();
  const int value = last >= 'A' && last <= 'Z'   ? last - 'A'
                    : last >= 'a' && last <= 'z' ? last - 'a' + 26
                    : last >= '0' && last <= '9' ? last - '0' + 52
                    : last == '+'                ? 62
                                                 : 63;
  return (value & 3) == 0;
}

std::string key_fingerprint_sha256(std::string_view blob) {
  uint8_t digest[kDigestMaxLen];
  char text[2 * kDigestMaxLen];
  const uint32_t d = digest_bytes(kDigestSha256);
  if (digest_memory(kDigestSha256, blob.data(), static_cast<uint32_t>(blob.size()), digest,
                    sizeof digest) != 0 ||
      uuencode(digest, d, text, sizeof text) < 0) {
    return {};
  }
  std::string fp = std::string(kFingerprintPrefix) + text;
  fp.erase(fp.find_last_not_of('=') + 1);
  return fp;
}

uint32_t dh_check_host_key(SshConn &conn, const Kex &kex, std::string_view k_s,
                           std::string_view sig, const uint8_t *h, uint32_t hlen) {
  KeyPtr key = key_from_blob(reinterpret_cast<const uint8_t *>(k_s.data()),
                             static_cast<uint32_t>(k_s.size()));
  if (!key || key->type != kex.hostkey_type) return SSH_KEY_FAILURE;
  const std::string fp = key_fingerprint_sha256(k_s);
  if (fp.empty()) return SSH_KEY_FAILURE;
  const bool known = conn.host_key_known.load();
  // Within one connection the server keeps its key: a re-key that shows
  // another one is refused like a key the host did not expect.
  if (known ? fp != conn.host_key_fingerprint
            : !conn.expected_fingerprint.empty() && fp != conn.expected_fingerprint) {
    return SSH_KEY_FAILURE;
  }
  // RFC 8332: the signature's name is the negotiated algorithm, so a server
  // cannot fall back to SHA-1 once rsa-sha2 was agreed. Raw DSA signatures
  // carry no name.
  bool raw_dss = kex.hostkey_type == KEY_DSA && (conn.compat & SSH_BUG_DSSRAWSIG) != 0;
  std::string_view sig_name;
  if (!raw_dss && (!Reader(sig.data(), sig.size()).get_string(sig_name) ||
                   sig_name != kex.hostkey_alg)) {
    return SSH_KEY_FAILURE;
  }
  int verdict = key_verify(&conn, key.get(), reinterpret_cast<const uint8_t *>(sig.data()),
                           static_cast<uint32_t>(sig.size()), h, hlen);
  if (verdict != 1) return SSH_KEY_FAILURE;
  if (!known) {
    // Written once, before the flag that lets other threads read it.
    conn.host_key_fingerprint = fp;
    conn.host_key_known.store(true);
  }
  return 0;
}

void kex_gen_client(SshConn &conn, Kex &kex) {
  if (kex.method >= 0 && kex.method < kKexMethodCount && kKexMethods[kex.method].curve != nullptr)
    return ecdh_gen_client(conn, kex);
  try {
    gen_client(conn, kex);
  } catch (const std::bad_alloc &) {
    conn_fail(conn, SSH_OUT_OF_MEMORY);
  }
}
