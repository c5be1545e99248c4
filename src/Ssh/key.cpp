#include "Ssh/key.h"

#include <openssl/core_names.h>

#include <new>

#include "Ssh/buffer.h"
#include "Ssh/mac.h"

namespace {

struct KeyName {
  std::string_view name;
  int32_t type;
};

constexpr KeyName kKeyNames[] = {
    {"rsa1", KEY_RSA1},
    {"rsa", KEY_RSA},
    {"dsa", KEY_DSA},
    {"ssh-rsa", KEY_RSA},
    {"ssh-dss", KEY_DSA},
    {"ssh-ed25519", KEY_ED25519},
    {"ecdsa-sha2-nistp256", KEY_ECDSA_P256},
    {"ecdsa-sha2-nistp384", KEY_ECDSA_P384},
    {"ecdsa-sha2-nistp521", KEY_ECDSA_P521},
};

constexpr EcCurve kEcCurves[] = {
    {KEY_ECDSA_P256, "ecdsa-sha2-nistp256", "nistp256", "P-256", kDigestSha256, 32},
    {KEY_ECDSA_P384, "ecdsa-sha2-nistp384", "nistp384", "P-384", kDigestSha384, 48},
    {KEY_ECDSA_P521, "ecdsa-sha2-nistp521", "nistp521", "P-521", kDigestSha512, 66},
};

// The first byte of an uncompressed point (SEC 1 section 2.3.3), the only
// form RFC 5656 lets a peer send.
constexpr uint8_t kUncompressedPoint = 0x04;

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

bool keep_point(Key &key, std::string_view value) {
  try {
    key.point.assign(value.begin(), value.end());
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

// string key: exactly 32 bytes, nothing after it.
void read_ed25519(Key &key, Reader &in) {
  std::string_view value;
  if (!in.get_string(value) || value.size() != kEd25519KeyLen || !in.at_end()) return;
  if (!keep_point(key, value)) return;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, key.point.data(),
                                        key.point.size()),
      OSSL_PARAM_END};
  key.pkey = ossl_pkey_from_params("ED25519", EVP_PKEY_PUBLIC_KEY, params);
}

// string curve identifier, string Q: the identifier must be the name's own
// curve (a P-384 point under a P-256 name is no P-256 key), Q uncompressed.
void read_ecdsa(Key &key, Reader &in) {
  const EcCurve *curve = ec_curve_of_type(key.type);
  std::string_view id, q;
  if (curve == nullptr || !in.get_string(id) || id != curve->id || !in.get_string(q) ||
      !in.at_end()) {
    return;
  }
  ossl_ptr<EVP_PKEY> pkey = ec_public_key(*curve, q);
  if (pkey && keep_point(key, q)) key.pkey = std::move(pkey);
}

}  // namespace

const EcCurve *ec_curve_of_type(int32_t type) {
  for (const EcCurve &curve : kEcCurves) {
    if (curve.key_type == type) return &curve;
  }
  return nullptr;
}

ossl_ptr<EVP_PKEY> ec_public_key(const EcCurve &curve, std::string_view q) {
  if (q.size() != ec_point_len(curve) || static_cast<uint8_t>(q[0]) != kUncompressedPoint)
    return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                       const_cast<char *>(curve.group), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char *>(q.data()),
                                        q.size()),
      OSSL_PARAM_END};
  // Decoding the point checks that it lies on the curve; the full public
  // check adds that it is not the point at infinity (with the curves'
  // cofactor of 1 that is the whole validation).
  ossl_ptr<EVP_PKEY> pkey = ossl_pkey_from_params("EC", EVP_PKEY_PUBLIC_KEY, params);
  ossl_ptr<EVP_PKEY_CTX> ctx = ossl_pkey_ctx(pkey.get());
  if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) return nullptr;
  return pkey;
}

const EcCurve *ec_curve_by_group(std::string_view group) {
  for (const EcCurve &curve : kEcCurves) {
    if (curve.group == group) return &curve;
  }
  return nullptr;
}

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
    case KEY_ED25519:
    case KEY_ECDSA_P256:
    case KEY_ECDSA_P384:
    case KEY_ECDSA_P521:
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
  // Whatever follows the last field of an RSA or DSA key is ignored.
  const int32_t type = key_type_from_name(name);
  switch (type) {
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
    case KEY_ED25519:
    case KEY_ECDSA_P256:
    case KEY_ECDSA_P384:
    case KEY_ECDSA_P521: {
      KeyPtr key = key_new(type);
      if (!key) return nullptr;
      if (type == KEY_ED25519) {
        read_ed25519(*key, in);
      } else {
        read_ecdsa(*key, in);
      }
      return key;
    }
    case KEY_RSA1:
      return nullptr;
    default:
      return key_new(KEY_UNSPEC);
  }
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
