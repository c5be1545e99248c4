#include "Ssh/key.h"

#include <gtest/gtest.h>

#include <string>

#include "Ssh/buffer.h"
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
  KeyPtr none = key_new(KEY_UNSPEC);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->n || none->p || none->pkey);
  EXPECT_FALSE(key_new(4));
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
      {"ssh-ed25519", false, KEY_UNSPEC},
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
