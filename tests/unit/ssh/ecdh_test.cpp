// The elliptic-curve exchanges: RFC 7748's X25519 vector, agreement of
// both sides on every curve, and the refusals of a server's public value.
#include "Ssh/ecdh.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include <string>

#include "Ssh/dh.h"
#include "Ssh/kex.h"
#include "Ssh/key.h"
#include "Ssh/mac.h"
#include "crypto_test_util.h"

namespace {

// Gives the key functions the string_view they take. The view borrows the bytes, so the vector
// must outlive the call; the overload below does the same for Bytes.
std::string_view view(const ByteVec &v) {
  return std::string_view(reinterpret_cast<const char *>(v.data()), v.size());
}

std::string_view view(const Bytes &v) {
  return std::string_view(reinterpret_cast<const char *>(v.data()), v.size());
}

// A BIGNUM drops leading zero bytes, so the number is padded back to len bytes before it is
// compared as hex. BN_bn2binpad returns -1 if the number does not fit.
std::string number_hex(const BIGNUM *k, int len) {
  ByteVec out(static_cast<size_t>(len));
  EXPECT_EQ(BN_bn2binpad(k, out.data(), len), len);
  return hex(out);
}

// An X25519 side with a fixed private key, made in the library's context.
Ecdh x25519_side(const char *private_hex) {
  ByteVec priv = unhex(private_hex);
  Ecdh side;
  side.group = "X25519";
  side.key.reset(EVP_PKEY_new_raw_private_key_ex(ossl_libctx(), "X25519", nullptr, priv.data(),
                                                 priv.size()));
  EXPECT_TRUE(side.key);
  size_t len = kX25519Len;
  // OpenSSL writes into the caller's storage, so pub must have its full size before the call; len
  // carries the capacity in and the written length out.
  side.pub.assign(len, 0);
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(side.key.get(), side.pub.data(), &len), 1);
  return side;
}

// RFC 7748 section 6.1.
TEST(Ecdh, X25519Rfc7748Vector) {
  Ecdh alice = x25519_side("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Ecdh bob = x25519_side("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex(alice.pub.data(), alice.pub.size()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(bob.pub.data(), bob.pub.size()),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char *shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Starts as true so that the check below proves the call cleared it.
  bool bad = true;
  ossl_ptr<BIGNUM> k = ecdh_compute_key(alice, view(bob.pub), &bad);
  ASSERT_TRUE(k);
  EXPECT_FALSE(bad);
  // The secret's bytes are read as a big-endian number, so its hex form matches the byte order
  // printed in the RFC, although X25519 itself works in little-endian.
  EXPECT_EQ(number_hex(k.get(), 32), shared);
  k = ecdh_compute_key(bob, view(alice.pub), &bad);
  ASSERT_TRUE(k);
  EXPECT_EQ(number_hex(k.get(), 32), shared);
}

TEST(Ecdh, BothSidesAgreeOnEveryGroup) {
  // An uncompressed point is one form byte and two coordinates: 1 + 2 * 32 = 65 for P-256, and 1 +
  // 2 * 66 = 133 for P-521, whose 521 bits need 66 bytes. An X25519 value is 32 bare bytes.
  struct Row {
    const char *group;
    size_t pub_len;
    int secret_len;
  };
  const Row rows[] = {
      {"X25519", 32, 32}, {"P-256", 65, 32}, {"P-384", 97, 48}, {"P-521", 133, 66}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.group);
    Ecdh a, b;
    ASSERT_EQ(ecdh_gen_key(a, row.group), 0);
    ASSERT_EQ(ecdh_gen_key(b, row.group), 0);
    EXPECT_EQ(a.pub.size(), row.pub_len);
    if (row.pub_len != 32) {
      EXPECT_EQ(a.pub[0], 0x04) << "uncompressed";
    }
    EXPECT_NE(hex(a.pub.data(), a.pub.size()), hex(b.pub.data(), b.pub.size()));
    bool bad = true;
    ossl_ptr<BIGNUM> ka = ecdh_compute_key(a, view(b.pub), &bad);
    ossl_ptr<BIGNUM> kb = ecdh_compute_key(b, view(a.pub), &bad);
    ASSERT_TRUE(ka && kb);
    EXPECT_EQ(BN_cmp(ka.get(), kb.get()), 0);
    // Only an upper bound holds, since a secret that starts with zero bytes makes a shorter
    // number.
    EXPECT_LE(BN_num_bytes(ka.get()), row.secret_len);
  }
  Ecdh none;
  EXPECT_EQ(ecdh_gen_key(none, "P-192"), -10);
  EXPECT_EQ(ecdh_gen_key(none, nullptr), -10);
}

// The server's value is refused before it reaches the derivation: wrong
// lengths and forms, points off the curve or of another curve, and X25519
// values of small order (their secret is all zeros).
TEST(Ecdh, RefusesBadServerValues) {
  Ecdh p256, p384, x;
  ASSERT_EQ(ecdh_gen_key(p256, "P-256"), 0);
  ASSERT_EQ(ecdh_gen_key(p384, "P-384"), 0);
  ASSERT_EQ(ecdh_gen_key(x, "X25519"), 0);
  ByteVec point(p384.pub.begin(), p384.pub.end());
  Ecdh other;
  ASSERT_EQ(ecdh_gen_key(other, "P-256"), 0);
  const ByteVec good(other.pub.begin(), other.pub.end());
  ByteVec compressed(good.begin(), good.begin() + 33);
  // The prefix is 2 or 3 after the parity of y, found in the point's last byte. This and the
  // hybrid form below encode a real point, so the form itself has to be refused.
  compressed[0] = static_cast<uint8_t>(0x02 | (good.back() & 1));
  ByteVec hybrid = good;
  hybrid[0] = static_cast<uint8_t>(0x06 | (good.back() & 1));
  ByteVec off_curve = good;
  // y starts at byte 33, so this changes y and leaves x alone. At most two values of y fit one x,
  // and the altered one no longer does.
  off_curve[40] ^= 0x01;
  ByteVec zero_point(65, 0);
  // A correct form byte with x = y = 0, which does not satisfy the P-256 equation because its
  // constant term is not zero.
  zero_point[0] = 0x04;
  ByteVec u_one(32, 0);
  u_one[0] = 1;  // little-endian u = 1, a point of small order
  struct Case {
    const char *what;
    const Ecdh *side;
    ByteVec value;
  };
  const Case cases[] = {
      {"P-256: compressed point", &p256, compressed},
      {"P-256: hybrid form", &p256, hybrid},
      {"P-256: point off the curve", &p256, off_curve},
      {"P-256: (0, 0)", &p256, zero_point},
      {"P-256: point at infinity", &p256, {0x00}},
      {"P-256: P-384 point", &p256, point},
      {"P-256: one byte short", &p256, ByteVec(good.begin(), good.end() - 1)},
      {"P-384: P-256 point", &p384, good},
      {"X25519: 31 bytes", &x, ByteVec(31, 9)},
      {"X25519: 33 bytes", &x, ByteVec(33, 9)},
      {"X25519: empty", &x, {}},
      {"X25519: u = 0", &x, ByteVec(32, 0)},
      {"X25519: u = 1", &x, u_one},
  };
  for (const Case &c : cases) {
    bool bad = false;
    // A refusal shows twice: no secret is returned, and bad tells the caller that the peer's value
    // was at fault.
    EXPECT_FALSE(ecdh_compute_key(*c.side, view(c.value), &bad)) << c.what;
    EXPECT_TRUE(bad) << c.what;
  }
  bool bad = true;
  // The control case: the same side accepts an intact point, so the refusals above were due to the
  // values.
  EXPECT_TRUE(ecdh_compute_key(p256, view(good), &bad)) << "the good value itself";
  EXPECT_FALSE(bad);
}

// The method table sends every elliptic-curve name to its curve and digest.
TEST(Ecdh, MethodRows) {
  struct Row {
    const char *name, *curve;
    int hash;
  };
  const Row rows[] = {
      {"curve25519-sha256", "X25519", kDigestSha256},
      {"curve25519-sha256@libssh.org", "X25519", kDigestSha256},
      {"ecdh-sha2-nistp256", "P-256", kDigestSha256},
      {"ecdh-sha2-nistp384", "P-384", kDigestSha384},
      {"ecdh-sha2-nistp521", "P-521", kDigestSha512},
  };
  for (const Row &row : rows) {
    int i = kex_method_by_name(row.name);
    ASSERT_GE(i, 0) << row.name;
    EXPECT_STREQ(kKexMethods[i].curve, row.curve);
    EXPECT_EQ(kKexMethods[i].hash, row.hash);
    // Curve methods have no fixed group, which the table marks with -1, while curve names the
    // group to generate in.
    EXPECT_EQ(kKexMethods[i].group, -1);
    // A curve the lookup does not find gives null and skips the comparison.
    if (const EcCurve *curve = ec_curve_by_group(row.curve)) {
      EXPECT_EQ(curve->digest, row.hash) << "the curve's own digest";
    }
  }
}

}  // namespace
