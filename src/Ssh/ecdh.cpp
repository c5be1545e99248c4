// ecdh.cpp: curve25519 and NIST-curve Diffie-Hellman for the client.
#include "Ssh/ecdh.h"

#include <brisklink.h>
#include <openssl/core_names.h>

#include <cstring>
#include <new>

#include "Ssh/key.h"

namespace {

constexpr char kX25519[] = "X25519";

bool is_x25519(const char *group) { return group != nullptr && std::strcmp(group, kX25519) == 0; }

bool put_view(Buffer &b, std::string_view s) {
  return buffer_put_string(b, s.data(), static_cast<uint32_t>(s.size()));
}

bool put_bytes(Buffer &b, const Bytes &bytes) {
  return buffer_put_string(b, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// peer_key builds the server's public key on our key's group from its wire
// form, or returns null when the value is refused.
ossl_ptr<EVP_PKEY> peer_key(const Ecdh &ecdh, std::string_view q_s) {
  if (is_x25519(ecdh.group)) {
    if (q_s.size() != kX25519Len) return nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char *>(q_s.data()),
                                          q_s.size()),
        OSSL_PARAM_END};
    return ossl_pkey_from_params(kX25519, EVP_PKEY_PUBLIC_KEY, params);
  }
  const EcCurve *curve = ec_curve_by_group(ecdh.group != nullptr ? ecdh.group : "");
  return curve != nullptr ? ec_public_key(*curve, q_s) : nullptr;
}

bool all_zero(const Bytes &secret) {
  uint8_t any = 0;
  for (uint8_t byte : secret) any |= byte;
  return any == 0;
}

}  // namespace

int ecdh_gen_key(Ecdh &ecdh, const char *group) {
  OSSL_LIB_CTX *libctx = ossl_libctx();
  EVP_PKEY *key = nullptr;
  if (is_x25519(group)) {
    key = libctx != nullptr ? EVP_PKEY_Q_keygen(libctx, nullptr, kX25519) : nullptr;
  } else if (const EcCurve *curve = ec_curve_by_group(group != nullptr ? group : "")) {
    key = libctx != nullptr ? EVP_PKEY_Q_keygen(libctx, nullptr, "EC", curve->group) : nullptr;
    group = curve->group;
  } else {
    return -10;
  }
  if (key == nullptr) return -22;
  ecdh.key.reset(key);
  ecdh.group = group;
  // An EC key's encoded public key is the uncompressed point unless told
  // otherwise; X25519's is its 32 bytes.
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0,
                                      &len) != 1) {
    return -22;
  }
  try {
    ecdh.pub.assign(len, 0);
  } catch (const std::bad_alloc &) {
    return -22;
  }
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, ecdh.pub.data(),
                                      ecdh.pub.size(), &len) != 1 ||
      len != ecdh.pub.size()) {
    return -22;
  }
  return 0;
}

ossl_ptr<BIGNUM> ecdh_compute_key(const Ecdh &ecdh, std::string_view q_s, bool *bad_value) {
  *bad_value = false;
  ossl_ptr<EVP_PKEY> peer = peer_key(ecdh, q_s);
  if (!peer) {
    *bad_value = true;
    return nullptr;
  }
  Bytes secret;
  if (!dh_derive_secret(ecdh.key.get(), peer.get(), secret)) {
    // X25519 refuses a small-order peer value by failing here.
    *bad_value = is_x25519(ecdh.group);
    return nullptr;
  }
  // RFC 8731: a secret of all zeros means a low-order point; abort.
  if (is_x25519(ecdh.group) && all_zero(secret)) {
    *bad_value = true;
    return nullptr;
  }
  // The octets are K as an unsigned big-endian number (X25519 output as
  // RFC 8731 reads it, the x-coordinate for the NIST curves).
  return ossl_ptr<BIGNUM>(BN_bin2bn(secret.data(), static_cast<int>(secret.size()), nullptr));
}

uint32_t ecdh_client_value(Ecdh &ecdh, const char *group, Buffer &init) {
  if (ecdh_gen_key(ecdh, group) != 0) return SSH_OUT_OF_MEMORY;
  return put_bytes(init, ecdh.pub) ? 0 : SSH_OUT_OF_MEMORY;
}

ServerValue ecdh_take_reply(const Ecdh &ecdh, Reader &reply, Buffer &values,
                            ossl_ptr<BIGNUM> &k) {
  std::string_view q_s;
  if (!reply.get_string(q_s)) return ServerValue::unreadable;
  bool bad_value = false;
  k = ecdh_compute_key(ecdh, q_s, &bad_value);
  if (!k) return bad_value ? ServerValue::refused : ServerValue::failed;
  return put_bytes(values, ecdh.pub) && put_view(values, q_s) ? ServerValue::taken
                                                              : ServerValue::failed;
}
