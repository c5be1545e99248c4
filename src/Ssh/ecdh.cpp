// ecdh.cpp: curve25519 and NIST-curve Diffie-Hellman for the client.
#include "Ssh/ecdh.h"

#include <brisklink.h>
#include <openssl/core_names.h>

#include <cstring>
#include <new>

#include "Ssh/dh.h"
#include "Ssh/kex.h"
#include "Ssh/key.h"
#include "Ssh/packet.h"

namespace {

constexpr char kX25519[] = "X25519";

bool is_x25519(const char *group) { return group != nullptr && std::strcmp(group, kX25519) == 0; }

bool put_view(Buffer &b, std::string_view s) {
  return buffer_put_string(b, s.data(), static_cast<uint32_t>(s.size()));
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

void gen_client(SshConn &conn, Kex &kex) {
  Ecdh ecdh;
  if (kex.method < 0 || kex.method >= kKexMethodCount ||
      ecdh_gen_key(ecdh, kKexMethods[kex.method].curve) != 0) {
    return conn_fail(conn, SSH_OUT_OF_MEMORY);
  }
  packet_start(conn, SSH_MSG_KEXDH_INIT);  // KEX_ECDH_INIT
  if (!buffer_put_string(conn.outgoing_packet, ecdh.pub.data(),
                         static_cast<uint32_t>(ecdh.pub.size()))) {
    return conn_fail(conn, SSH_OUT_OF_MEMORY);
  }
  if (!kex_send_init_await_reply(conn)) return;
  Reader r(conn.incoming_packet);
  std::string_view k_s, q_s, sig;
  if (!r.get_string(k_s) || !r.get_string(q_s) || !r.get_string(sig) || !r.at_end()) {
    return packet_integrity_error(conn);
  }
  bool bad_value = false;
  ossl_ptr<BIGNUM> k = ecdh_compute_key(ecdh, q_s, &bad_value);
  if (!k && bad_value) {
    conn_fail(conn, SSH_KEY_FAILURE);
    return packet_disconnect(conn, "bad server public ECDH value");
  }
  Buffer values;
  if (!k || !buffer_init(values) ||
      !buffer_put_string(values, ecdh.pub.data(), static_cast<uint32_t>(ecdh.pub.size())) ||
      !put_view(values, q_s)) {
    return conn_fail(conn, SSH_OUT_OF_MEMORY);
  }
  kex_accept_reply(conn, kex, k_s, values, k.get(), sig);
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
  if (!kex_derive_secret(ecdh.key.get(), peer.get(), secret)) {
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

void ecdh_gen_client(SshConn &conn, Kex &kex) {
  try {
    gen_client(conn, kex);
  } catch (const std::bad_alloc &) {
    conn_fail(conn, SSH_OUT_OF_MEMORY);
  }
}
