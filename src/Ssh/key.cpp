#include "Ssh/key.h"

#include <openssl/core_names.h>

#include <new>

#include "Ssh/buffer.h"
#include "Ssh/signature.h"

namespace {

struct KeyName {
  std::string_view name;
  int32_t type;
};

constexpr KeyName kKeyNames[] = {
    {"rsa1", KEY_RSA1},   {"rsa", KEY_RSA},     {"dsa", KEY_DSA},
    {"ssh-rsa", KEY_RSA}, {"ssh-dss", KEY_DSA},
};

bool new_number(ossl_ptr<BIGNUM> &n) {
  n.reset(BN_new());
  return n != nullptr;
}

struct NamedNumber {
  const char *param;
  const BIGNUM *value;
};

// Builds the verification key from the numbers, or leaves it null: a zero
// number means the blob did not supply it, and such a key must fail as a
// key rather than reach OpenSSL's arithmetic.
template <size_t N>
void attach_pkey(Key &key, const char *alg, const NamedNumber (&numbers)[N]) {
  ossl_ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld) return;
  for (const NamedNumber &number : numbers) {
    if (number.value == nullptr || BN_is_zero(number.value)) return;
    if (OSSL_PARAM_BLD_push_BN(bld.get(), number.param, number.value) != 1) return;
  }
  ossl_ptr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return;
  key.pkey = ossl_pkey_from_params(alg, EVP_PKEY_PUBLIC_KEY, params.get());
}

}  // namespace

KeyPtr key_new(int32_t type) {
  KeyPtr key(new (std::nothrow) Key);
  if (!key) return nullptr;
  key->type = type;
  switch (type) {
    case KEY_RSA1:
    case KEY_RSA:
      if (!new_number(key->n) || !new_number(key->e)) return nullptr;
      break;
    case KEY_DSA:
      if (!new_number(key->p) || !new_number(key->q) || !new_number(key->g) ||
          !new_number(key->pub_key)) {
        return nullptr;
      }
      break;
    case KEY_UNSPEC:
      break;
    default:
      return nullptr;
  }
  return key;
}

int32_t key_type_from_name(std::string_view name) {
  for (const KeyName &entry : kKeyNames) {
    if (entry.name == name) return entry.type;
  }
  return KEY_UNSPEC;
}

KeyPtr key_from_blob(const uint8_t *blob, uint32_t len) {
  if (blob == nullptr && len > 0) return nullptr;
  Reader in(blob, len);
  std::string_view name;
  if (!in.get_string(name)) return nullptr;
  // A refused mpint leaves its number zero; the key then fails to verify.
  // Whatever follows the last field is ignored.
  switch (key_type_from_name(name)) {
    case KEY_RSA: {
      KeyPtr key = key_new(KEY_RSA);
      if (!key) return nullptr;
      in.get_mpint(key->e.get());
      in.get_mpint(key->n.get());
      attach_pkey(*key, "RSA",
                  {NamedNumber{OSSL_PKEY_PARAM_RSA_N, key->n.get()},
                   NamedNumber{OSSL_PKEY_PARAM_RSA_E, key->e.get()}});
      return key;
    }
    case KEY_DSA: {
      KeyPtr key = key_new(KEY_DSA);
      if (!key) return nullptr;
      in.get_mpint(key->p.get());
      in.get_mpint(key->q.get());
      in.get_mpint(key->g.get());
      in.get_mpint(key->pub_key.get());
      attach_pkey(*key, "DSA",
                  {NamedNumber{OSSL_PKEY_PARAM_FFC_P, key->p.get()},
                   NamedNumber{OSSL_PKEY_PARAM_FFC_Q, key->q.get()},
                   NamedNumber{OSSL_PKEY_PARAM_FFC_G, key->g.get()},
                   NamedNumber{OSSL_PKEY_PARAM_PUB_KEY, key->pub_key.get()}});
      return key;
    }
    case KEY_RSA1:
      return nullptr;
    default:
      return key_new(KEY_UNSPEC);
  }
}

int key_verify(const SshConn *conn, const Key *key, const uint8_t *sig, uint32_t siglen,
               const uint8_t *data, uint32_t datalen) {
  if (siglen == 0 || key == nullptr) return -1;
  switch (key->type) {
    case KEY_RSA:
      return ssh_rsa_verify(conn, key, sig, siglen, data, datalen);
    case KEY_DSA:
      return ssh_dss_verify(conn, key, sig, siglen, data, datalen);
    default:
      return -1;
  }
}
