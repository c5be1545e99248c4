// dh.cpp: fixed-group Diffie-Hellman for the client.
#include "Ssh/dh.h"

#include <brisklink.h>
#include <openssl/core_names.h>

#include <algorithm>
#include <new>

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

}  // namespace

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

bool dh_derive_secret(EVP_PKEY *ours, EVP_PKEY *peer, Bytes &secret) {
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
  if (!dh_derive_secret(dh.key.get(), peer.get(), secret)) return nullptr;
  return ossl_ptr<BIGNUM>(BN_bin2bn(secret.data(), static_cast<int>(secret.size()), nullptr));
}

bool dh_put_values(Buffer &b, const BIGNUM *e, const BIGNUM *f) {
  return buffer_put_bignum2(b, e) && buffer_put_bignum2(b, f);
}

uint32_t dh_client_value(Dh &dh, int group, int need_bits, Buffer &init) {
  std::unique_ptr<Dh> fresh = dh_new_group(group);
  if (!fresh) return SSH_OUT_OF_MEMORY;
  dh = std::move(*fresh);
  // A group too small for the keys (Oakley 2 with 64-byte keys) cannot
  // give them their strength: no KEXDH_INIT without a proper value.
  if (dh_gen_key(dh, need_bits) != 0) return SSH_KEY_FAILURE;
  return buffer_put_bignum2(init, dh.pub.get()) ? 0 : SSH_OUT_OF_MEMORY;
}

ServerValue dh_take_reply(const Dh &dh, Reader &reply, Buffer &values, ossl_ptr<BIGNUM> &k) {
  ossl_ptr<BIGNUM> f(BN_new());
  if (!f) return ServerValue::failed;
  if (!reply.get_mpint(f.get())) return ServerValue::unreadable;
  if (!dh_value_is_valid(dh, f.get())) return ServerValue::refused;
  k = dh_compute_key(dh, f.get());
  return k && dh_put_values(values, dh.pub.get(), f.get()) ? ServerValue::taken
                                                          : ServerValue::failed;
}
