#include "Ssh/key.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include <string>

#include "Ssh/buffer.h"
#include "Ssh/mac.h"
#include "Ssh/signature.h"
#include "crypto_test_util.h"

namespace {

ossl_ptr<BIGNUM> number(const char *hex_text) {
  BIGNUM *bn = nullptr;
  EXPECT_NE(BN_hex2bn(&bn, hex_text), 0);
  return ossl_ptr<BIGNUM>(bn);
}

// A blob field by field; mpint fields given as hex numbers, raw strings as
// bytes (for the values an mpint reader must refuse).
struct BlobBuilder {
  Buffer b;
  BlobBuilder() { EXPECT_TRUE(buffer_init(b)); }
  BlobBuilder &name(std::string_view text) {
    EXPECT_TRUE(buffer_put_string(b, text.data(), static_cast<uint32_t>(text.size())));
    return *this;
  }
  BlobBuilder &mpint(const char *hex_text) {
    EXPECT_TRUE(buffer_put_bignum2(b, number(hex_text).get()));
    return *this;
  }
  BlobBuilder &string(const ByteVec &raw) {
    EXPECT_TRUE(buffer_put_string(b, raw.data(), static_cast<uint32_t>(raw.size())));
    return *this;
  }
  BlobBuilder &raw(const ByteVec &bytes) {
    EXPECT_TRUE(buffer_append(b, bytes.data(), static_cast<uint32_t>(bytes.size())));
    return *this;
  }
  ByteVec bytes() const { return unread(b); }
};

KeyPtr decode(const ByteVec &blob) {
  return key_from_blob(blob.data(), static_cast<uint32_t>(blob.size()));
}

bool equals(const ossl_ptr<BIGNUM> &n, const char *hex_text) {
  return n && BN_cmp(n.get(), number(hex_text).get()) == 0;
}

constexpr const char *kN = "C3A5F1E7D9B1A30F5E6D7C8B9A0F1E2D3C4B5A69788796A5B4C3D2E1F0123457";

TEST(KeyType, NamesCompareWholeAndCaseSensitive) {
  struct Row {
    std::string_view name;
    int32_t type;
  };
  const Row rows[] = {
      {"rsa1", KEY_RSA1},
      {"rsa", KEY_RSA},
      {"dsa", KEY_DSA},
      {"ssh-rsa", KEY_RSA},
      {"ssh-dss", KEY_DSA},
      {"ssh-ed25519", KEY_ED25519},
      {"ecdsa-sha2-nistp256", KEY_ECDSA_P256},
      {"ecdsa-sha2-nistp384", KEY_ECDSA_P384},
      {"ecdsa-sha2-nistp521", KEY_ECDSA_P521},
      {"ecdsa-sha2-nistp192", KEY_UNSPEC},
      {"nistp256", KEY_UNSPEC},
      {"SSH-RSA", KEY_UNSPEC},
      {"rsa-sha2-256", KEY_UNSPEC},
      {"rsa-sha2-512", KEY_UNSPEC},
      {"ssh-rs", KEY_UNSPEC},
      {"", KEY_UNSPEC},
      {std::string_view("ssh-rsa\0x", 9), KEY_UNSPEC},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(key_type_from_name(row.name), row.type) << row.name;
  }
}

TEST(KeyNew, MaterialPerType) {
  for (int32_t type : {KEY_RSA1, KEY_RSA}) {
    KeyPtr key = key_new(type);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->type, type);
    ASSERT_TRUE(key->n && key->e);
    EXPECT_TRUE(BN_is_zero(key->n.get()) && BN_is_zero(key->e.get()));
    EXPECT_FALSE(key->p || key->pkey);
  }
  KeyPtr dsa = key_new(KEY_DSA);
  ASSERT_TRUE(dsa);
  ASSERT_TRUE(dsa->p && dsa->q && dsa->g && dsa->pub_key);
  EXPECT_TRUE(BN_is_zero(dsa->p.get()) && BN_is_zero(dsa->pub_key.get()));
  EXPECT_FALSE(dsa->n);
  for (int32_t type : {KEY_UNSPEC, KEY_ED25519, KEY_ECDSA_P256, KEY_ECDSA_P384, KEY_ECDSA_P521}) {
    KeyPtr none = key_new(type);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->n || none->p || none->pkey || !none->point.empty());
  }
  EXPECT_FALSE(key_new(8));
  EXPECT_FALSE(key_new(-1));
}

TEST(KeyFromBlob, RsaAndDsaNumbersTrailingBytesIgnored) {
  KeyPtr rsa =
      decode(BlobBuilder().name("ssh-rsa").mpint("010001").mpint(kN).raw({1, 2, 3}).bytes());
  ASSERT_TRUE(rsa);
  EXPECT_EQ(rsa->type, KEY_RSA);
  EXPECT_TRUE(equals(rsa->e, "010001"));
  EXPECT_TRUE(equals(rsa->n, kN));
  EXPECT_TRUE(rsa->pkey);

  KeyPtr dsa =
      decode(BlobBuilder().name("ssh-dss").mpint("F7").mpint("0B").mpint("03").mpint("81").bytes());
  ASSERT_TRUE(dsa);
  EXPECT_EQ(dsa->type, KEY_DSA);
  EXPECT_TRUE(equals(dsa->p, "F7") && equals(dsa->q, "0B") && equals(dsa->g, "03") &&
              equals(dsa->pub_key, "81"));
}

TEST(KeyFromBlob, NameDecidesTheType) {
  struct Case {
    std::string_view name;
    bool null;
    int32_t type;
  };
  const Case cases[] = {
      {"ssh-ed448", false, KEY_UNSPEC},
      {"rsa-sha2-256", false, KEY_UNSPEC},
      {"SSH-RSA", false, KEY_UNSPEC},
      {"rsa1", true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    KeyPtr key = decode(BlobBuilder().name(c.name).mpint("010001").mpint(kN).bytes());
    ASSERT_EQ(!key, c.null);
    if (key) {
      EXPECT_EQ(key->type, c.type);
      EXPECT_FALSE(key->n || key->pkey);
    }
  }
  // A name that cannot be read: no bytes, a cut length word, a length past
  // the end.
  for (const ByteVec &blob : {ByteVec{}, ByteVec{0, 0, 0}, ByteVec{0, 0, 0, 7, 's', 's', 'h'}}) {
    EXPECT_FALSE(decode(blob)) << hex(blob);
  }
}

// A number the mpint reader refuses stays zero, the others are still read,
// and the key gets no verification object.
TEST(KeyFromBlob, RefusedNumberStaysZero) {
  KeyPtr dsa = decode(BlobBuilder()
                          .name("ssh-dss")
                          .string({0x80, 0x01})
                          .mpint("0B")
                          .mpint("03")
                          .mpint("81")
                          .bytes());
  ASSERT_TRUE(dsa);
  EXPECT_EQ(dsa->type, KEY_DSA);
  EXPECT_TRUE(BN_is_zero(dsa->p.get()));
  EXPECT_TRUE(equals(dsa->q, "0B") && equals(dsa->g, "03") && equals(dsa->pub_key, "81"));
  EXPECT_FALSE(dsa->pkey);

  ByteVec too_long(kMaxWireMpint + 1, 0x01);
  KeyPtr rsa = decode(BlobBuilder().name("ssh-rsa").string(too_long).mpint(kN).bytes());
  ASSERT_TRUE(rsa);
  EXPECT_TRUE(BN_is_zero(rsa->e.get()));
  EXPECT_TRUE(equals(rsa->n, kN));
  EXPECT_FALSE(rsa->pkey);

  // Cut in the middle of n: e is read, n stays zero.
  ByteVec cut = BlobBuilder().name("ssh-rsa").mpint("010001").mpint(kN).bytes();
  cut.resize(cut.size() - 5);
  KeyPtr partial = decode(cut);
  ASSERT_TRUE(partial);
  EXPECT_TRUE(equals(partial->e, "010001"));
  EXPECT_TRUE(BN_is_zero(partial->n.get()));
}

// The public value of a key made by OpenSSL: the 32 bytes of Ed25519, the
// uncompressed point of an EC key.
ByteVec public_value(EVP_PKEY *pkey) {
  size_t len = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0,
                                            &len),
            1);
  ByteVec out(len);
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, out.data(),
                                            len, &len),
            1);
  return out;
}

ByteVec ec_point(const char *group) {
  ossl_ptr<EVP_PKEY> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group));
  EXPECT_TRUE(pkey);
  return pkey ? public_value(pkey.get()) : ByteVec{};
}

// An Ed25519 or ECDSA blob gives a verification key only in its exact form.
TEST(KeyFromBlob, Ed25519AndEcdsaBlobsMustBeExact) {
  ossl_ptr<EVP_PKEY> ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(ed);
  const ByteVec ed_pub = public_value(ed.get());
  ASSERT_EQ(ed_pub.size(), kEd25519KeyLen);
  ByteVec ed_long = ed_pub;
  ed_long.push_back(0);
  const ByteVec p256 = ec_point("P-256"), p384 = ec_point("P-384"), p521 = ec_point("P-521");
  ASSERT_EQ(p256.size(), 65u);
  ASSERT_EQ(p521.size(), 133u);
  ByteVec compressed(p256.begin(), p256.begin() + 33);
  compressed[0] = static_cast<uint8_t>(0x02 | (p256.back() & 1));
  ByteVec off_curve = p256;
  off_curve.back() ^= 1;
  auto ed_blob = [](const ByteVec &value, const ByteVec &tail = {}) {
    return BlobBuilder().name("ssh-ed25519").string(value).raw(tail).bytes();
  };
  auto ec_blob = [](const char *name, const char *id, const ByteVec &q, const ByteVec &tail = {}) {
    return BlobBuilder().name(name).name(id).string(q).raw(tail).bytes();
  };
  struct Case {
    const char *what;
    ByteVec blob;
    int32_t type;
    bool usable;
  };
  const Case cases[] = {
      {"Ed25519", ed_blob(ed_pub), KEY_ED25519, true},
      {"Ed25519 of 31 bytes", ed_blob(ByteVec(ed_pub.begin(), ed_pub.end() - 1)),
       KEY_ED25519, false},
      {"Ed25519 of 33 bytes", ed_blob(ed_long), KEY_ED25519, false},
      {"Ed25519 with a trailing byte", ed_blob(ed_pub, {0}), KEY_ED25519, false},
      {"Ed25519 without its key", BlobBuilder().name("ssh-ed25519").bytes(), KEY_ED25519, false},
      {"P-256", ec_blob("ecdsa-sha2-nistp256", "nistp256", p256), KEY_ECDSA_P256, true},
      {"P-384", ec_blob("ecdsa-sha2-nistp384", "nistp384", p384), KEY_ECDSA_P384, true},
      {"P-521", ec_blob("ecdsa-sha2-nistp521", "nistp521", p521), KEY_ECDSA_P521, true},
      {"P-256 name, nistp384 identifier and point",
       ec_blob("ecdsa-sha2-nistp256", "nistp384", p384), KEY_ECDSA_P256, false},
      {"P-256 name and identifier, P-384 point",
       ec_blob("ecdsa-sha2-nistp256", "nistp256", p384), KEY_ECDSA_P256, false},
      {"P-384 name, P-256 identifier and point",
       ec_blob("ecdsa-sha2-nistp384", "nistp256", p256), KEY_ECDSA_P384, false},
      {"compressed point", ec_blob("ecdsa-sha2-nistp256", "nistp256", compressed),
       KEY_ECDSA_P256, false},
      {"point off the curve", ec_blob("ecdsa-sha2-nistp256", "nistp256", off_curve),
       KEY_ECDSA_P256, false},
      {"point at infinity", ec_blob("ecdsa-sha2-nistp256", "nistp256", {0x00}),
       KEY_ECDSA_P256, false},
      {"ECDSA with a trailing byte",
       ec_blob("ecdsa-sha2-nistp256", "nistp256", p256, {0}), KEY_ECDSA_P256, false},
      {"ECDSA without its point",
       BlobBuilder().name("ecdsa-sha2-nistp256").name("nistp256").bytes(), KEY_ECDSA_P256, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KeyPtr key = decode(c.blob);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->type, c.type);
    EXPECT_EQ(bool(key->pkey), c.usable);
    EXPECT_EQ(!key->point.empty(), c.usable);
    EXPECT_FALSE(key->n || key->p);
  }
}

TEST(EcCurves, TableAgreesWithTheNames) {
  struct Row {
    int32_t type;
    const char *name, *id, *group;
    int digest;
    uint32_t point_len;
  };
  const Row rows[] = {
      {KEY_ECDSA_P256, "ecdsa-sha2-nistp256", "nistp256", "P-256", kDigestSha256, 65},
      {KEY_ECDSA_P384, "ecdsa-sha2-nistp384", "nistp384", "P-384", kDigestSha384, 97},
      {KEY_ECDSA_P521, "ecdsa-sha2-nistp521", "nistp521", "P-521", kDigestSha512, 133},
  };
  for (const Row &row : rows) {
    const EcCurve *curve = ec_curve_of_type(row.type);
    ASSERT_TRUE(curve) << row.name;
    EXPECT_EQ(curve, ec_curve_by_group(row.group));
    EXPECT_EQ(curve->key_name, row.name);
    EXPECT_EQ(key_type_from_name(curve->key_name), row.type);
    EXPECT_EQ(curve->id, row.id);
    EXPECT_EQ(curve->digest, row.digest);
    EXPECT_EQ(ec_point_len(*curve), row.point_len);
  }
  EXPECT_FALSE(ec_curve_of_type(KEY_RSA));
  EXPECT_FALSE(ec_curve_of_type(KEY_ED25519));
  EXPECT_FALSE(ec_curve_by_group("X25519"));
  EXPECT_FALSE(ec_curve_by_group("p-256"));
}

TEST(KeyVerify, NoVerdictWithoutSignatureOrUsableKeyType) {
  const uint8_t sig[] = {0, 0, 0, 7, 's', 's', 'h', '-', 'r', 's', 'a'};
  const uint8_t data[] = {1, 2, 3};
  KeyPtr rsa = decode(BlobBuilder().name("ssh-rsa").mpint("010001").mpint(kN).bytes());
  EXPECT_EQ(key_verify(nullptr, rsa.get(), sig, 0, data, 3), -1);
  EXPECT_EQ(key_verify(nullptr, nullptr, sig, 0, data, 3), -1);
  EXPECT_EQ(key_verify(nullptr, nullptr, sig, sizeof sig, data, 3), -1);
  EXPECT_EQ(key_verify(nullptr, key_new(KEY_UNSPEC).get(), sig, sizeof sig, data, 3), -1);
  EXPECT_EQ(key_verify(nullptr, key_new(KEY_RSA1).get(), sig, sizeof sig, data, 3), -1);
}

}  // namespace
