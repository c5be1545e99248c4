/*
 * Tests finite-field Diffie-Hellman for the SSH key exchange, from the fixed groups through key
 * generation, the check on a public value and the shared secret to the exchange hash. A second
 * part signs a made-up exchange hash with freshly generated host keys and passes key blob and
 * signature to dh_check_host_key. The RSA tests share one key through a fixture, while Ed25519 and
 * ECDSA keys are made inside their test by other_host_key. Key and signature blobs are assembled
 * with the Buffer functions in SSH wire form. Expected values come from fixed vectors, from direct
 * OpenSSL calls or from comparing the two sides.
 */
#include "Ssh/dh.h"

#include <brisklink.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "Ssh/kex.h"
#include "Ssh/key.h"
#include "Ssh/mac.h"
#include "crypto_test_util.h"

namespace {

// BN_hex2bn allocates the number itself when the pointer it is given is null, so b has to start as
// nullptr; the returned pointer then owns the result.
ossl_ptr<BIGNUM> bn_hex(const char *text) {
  BIGNUM *b = nullptr;
  BN_hex2bn(&b, text);
  return ossl_ptr<BIGNUM>(b);
}

ossl_ptr<BIGNUM> bn_word(unsigned long w) {
  ossl_ptr<BIGNUM> b(BN_new());
  BN_set_word(b.get(), w);
  return b;
}

TEST(DhGroups, FourFixedGroupsWithGenerator2) {
  // RFC 2409 and 3526 primes are 2^n - 2^(n-64) - 1 + 2^64 * (...): their
  // top and bottom 64 bits are all ones.
  const int bits[] = {1024, 2048, 4096, 8192};
  // The argument is an index, not an RFC group number: 0 is group 1, 1 is group 14, 2 is group 16
  // and 3 is group 18, as the method table test below pairs them.
  for (int group = 0; group < 4; ++group) {
    std::unique_ptr<Dh> dh = dh_new_group(group);
    ASSERT_TRUE(dh);
    EXPECT_EQ(BN_num_bits(dh->p.get()), bits[group]);
    EXPECT_TRUE(BN_is_word(dh->g.get(), 2));
    // For the 1024-bit prime this covers bits 0 to 63 and bits 1023 down to 960, so a wrong digit
    // at either end of the constant shows up.
    for (int i = 0; i < 64; ++i) {
      EXPECT_TRUE(BN_is_bit_set(dh->p.get(), i));
      EXPECT_TRUE(BN_is_bit_set(dh->p.get(), bits[group] - 1 - i));
    }
  }
  // An index just past either end of the range has to give an empty pointer.
  EXPECT_FALSE(dh_new_group(4));
  EXPECT_FALSE(dh_new_group(-1));
}

// Ties each method name to its group index and digest. Both group 14 names share index 1 and
// differ only in the hash, so neither field can be derived from the other.
TEST(DhGroups, MethodTable) {
  struct {
    const char *name;
    int group, hash;
  } cases[] = {
      {"diffie-hellman-group1-sha1", 0, kDigestSha1},
      {"diffie-hellman-group14-sha1", 1, kDigestSha1},
      {"diffie-hellman-group14-sha256", 1, kDigestSha256},
      {"diffie-hellman-group16-sha512", 2, kDigestSha512},
      {"diffie-hellman-group18-sha512", 3, kDigestSha512},
  };
  for (const auto &c : cases) {
    int i = kex_method_by_name(c.name);
    // The lookup returns an index into kKexMethods, or -1 for an unknown name. The fatal assertion
    // keeps a -1 from being used as an index below.
    ASSERT_GE(i, 0) << c.name;
    EXPECT_EQ(kKexMethods[i].group, c.group);
    EXPECT_EQ(kKexMethods[i].hash, c.hash);
  }
  // In the group exchange method the server supplies the prime, which no fixed group index can
  // express, so its name must stay unknown.
  EXPECT_EQ(kex_method_by_name("diffie-hellman-group-exchange-sha256"), -1);
}

// Reads the private exponent back out of the OpenSSL key. Because priv starts null, OpenSSL
// allocates the number, and owned has to free it once its bits are counted.
int private_bits(const Dh &dh) {
  BIGNUM *priv = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(dh.key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv), 1);
  ossl_ptr<BIGNUM> owned(priv);
  return BN_num_bits(priv);
}

// The private exponent gets twice as many bits as the keys need, with the need first raised to at
// least 256. A need of 512 gives 1024 bits; a need of 64 counts as 256 and gives 512.
TEST(DhGenKey, PrivateLengthFollowsTheKeyNeed) {
  struct {
    int group, need_bits, max_private_bits;
  } cases[] = {
      {1, 256, 512},   // group 14, 32-byte keys
      {1, 512, 1024},  // group 14, 64-byte keys
      {1, 64, 512},    // a small need is raised to 256
      {3, 256, 512},   // also in the 8192-bit group
      {0, 256, 512},
  };
  for (const auto &c : cases) {
    std::unique_ptr<Dh> dh = dh_new_group(c.group);
    ASSERT_EQ(dh_gen_key(*dh, c.need_bits), 0) << c.group << ' ' << c.need_bits;
    int bits = private_bits(*dh);
    // A random exponent can start with zero bits, so its length is checked against a range: with a
    // maximum of 512, lengths from 481 to 512 pass. For a uniformly drawn exponent, 32 leading
    // zeros turn up about once in 2^32 runs.
    EXPECT_LE(bits, c.max_private_bits);
    // Far below would mean the length was ignored the other way.
    EXPECT_GT(bits, c.max_private_bits - 32);
    // Our own public value has to pass the same check that is applied to a peer's value.
    EXPECT_EQ(dh_value_is_valid(*dh, dh->pub.get()), 1);
  }
}

TEST(DhGenKey, RefusesGroupsTooSmallForTheNeed) {
  std::unique_ptr<Dh> group1 = dh_new_group(0);
  EXPECT_EQ(dh_gen_key(*group1, 512), -10);  // 64-byte keys: 2 * 512 >= 1024
  // Twice 511 is 1022, which is still below the 1024 bits of the prime, so this is the largest
  // need the group can serve.
  EXPECT_EQ(dh_gen_key(*group1, 511), 0);
  EXPECT_EQ(dh_gen_key(*group1, -1), -10);
  // Doubling 2^30 gives 2^31, one more than a 32-bit int can hold, so the refusal must not depend
  // on an int product.
  EXPECT_EQ(dh_gen_key(*group1, 1 << 30), -10);
  Dh empty;
  EXPECT_EQ(dh_gen_key(empty, 256), -10);
}

// A value is valid when it lies above 1 and below p - 1 and has at least four bits set. 0x10101
// has three bits and fails, while 15 and 0x1111 have four and pass.
TEST(DhValue, Bounds) {
  std::unique_ptr<Dh> dh = dh_new_group(1);
  ossl_ptr<BIGNUM> p_minus_1(BN_dup(dh->p.get())), p_minus_2(BN_dup(dh->p.get()));
  BN_sub_word(p_minus_1.get(), 1);
  BN_sub_word(p_minus_2.get(), 2);
  // 12345 is 0x3039 with six bits set, so the sign is the only reason to refuse it.
  ossl_ptr<BIGNUM> negative = bn_word(12345);
  BN_set_negative(negative.get(), 1);
  ossl_ptr<BIGNUM> power(BN_new());
  // 2^1000 lies well inside the 2048-bit range, so it can only fail for having a single bit set.
  BN_lshift(power.get(), BN_value_one(), 1000);
  struct {
    const char *what;
    const BIGNUM *v;
    int valid;
  } cases[] = {
      {"0", bn_word(0).release(), 0},
      {"1", bn_word(1).release(), 0},
      {"2^k", power.get(), 0},
      {"three bits", bn_word(0x10101).release(), 0},
      {"15", bn_word(15).release(), 1},
      {"0x1111", bn_word(0x1111).release(), 1},
      {"negative", negative.get(), 0},
      {"p - 1", p_minus_1.get(), 0},
      {"p", dh->p.get(), 0},
      {"p - 2", p_minus_2.get(), 1},
  };
  for (const auto &c : cases) EXPECT_EQ(dh_value_is_valid(*dh, c.v), c.valid) << c.what;
  // These rows hold numbers released from their smart pointers and must be freed by hand. Rows 2
  // and 6 to 9 borrow from objects that still own them, and freeing those would be a double free.
  // Adding or moving a row means updating this index list.
  for (int i : {0, 1, 3, 4, 5}) BN_free(const_cast<BIGNUM *>(cases[i].v));
}

TEST(DhCompute, BothSidesAgree) {
  for (int group : {0, 1}) {
    std::unique_ptr<Dh> a = dh_new_group(group), b = dh_new_group(group);
    ASSERT_EQ(dh_gen_key(*a, 256), 0);
    ASSERT_EQ(dh_gen_key(*b, 256), 0);
    ossl_ptr<BIGNUM> ka = dh_compute_key(*a, b->pub.get()), kb = dh_compute_key(*b, a->pub.get());
    ASSERT_TRUE(ka && kb);
    EXPECT_EQ(BN_cmp(ka.get(), kb.get()), 0);
    // The secret is g^(ab) mod p, computed here the plain way.
    BIGNUM *priv = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(a->key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv), 1);
    ossl_ptr<BIGNUM> owned(priv), expected(BN_new());
    ossl_ptr<BN_CTX> ctx(BN_CTX_new());
    // b's public value is g^b, so raising it to a's private exponent gives g^(ab). This comparison
    // catches the case where both sides agree on the same wrong number.
    ASSERT_EQ(BN_mod_exp(expected.get(), b->pub.get(), priv, a->p.get(), ctx.get()), 1);
    EXPECT_EQ(BN_cmp(ka.get(), expected.get()), 0);
  }
}

// Exchange hash and fingerprint vectors made with Python's hashlib and
// base64 (strings and mpints per RFC 4251):
//   sha256(s(V_C) + s(V_S) + s(b'\x14' + I_C) + s(b'\x14' + I_S) + s(K_S) + mpint(e) +
//          mpint(f) + mpint(K))
// with V_C = b'SSH-2.0-OpenSSH_3.8.2qv', V_S = b'SSH-2.0-test', I_C = b'\x11' * 16 +
// b'client', I_S = b'\x22' * 16 + b'server', K_S = b'hostkeyblob', e = 0x1234,
// f = 0x80 << 56 (an mpint with a zero byte), K = the key-derivation example's K.
TEST(DhHash, MatchesPython) {
  Buffer i_c, i_s;
  ASSERT_TRUE(buffer_init(i_c) && buffer_init(i_s));
  const ByteVec c(16, 0x11), s(16, 0x22);
  // The buffers hold only the body of each KEXINIT. The message type byte 0x14 is part of the
  // expected hash but not of the buffers, so kex_gen_hash has to put it in front and count it in
  // the string length.
  buffer_append(i_c, c.data(), 16);
  buffer_append(i_c, "client", 6);
  buffer_append(i_s, s.data(), 16);
  buffer_append(i_s, "server", 6);
  std::string k_text = "f";
  for (int i = 0; i < 8; ++i) k_text += "0123456789abcdef";
  // e and f cover both mpint forms: 0x1234 is written as two bytes, while f has its top bit set
  // and takes nine bytes, a zero and then its eight.
  ossl_ptr<BIGNUM> e = bn_word(0x1234), f = bn_hex("8000000000000000"), k = bn_hex(k_text.c_str());
  Bytes h;
  ASSERT_EQ(kex_gen_hash(kDigestSha256, "SSH-2.0-OpenSSH_3.8.2qv", "SSH-2.0-test", i_c, i_s,
                         "hostkeyblob", e.get(), f.get(), k.get(), h),
            0);
  EXPECT_EQ(hex(h.data(), h.size()),
            "c0280ca49fa4ca6d497d35863e3291a43611370bf88a170c63612b0516b357e5");
  // A digest id that other code may know is still refused here with -10, as this one is not used
  // for an exchange hash.
  EXPECT_EQ(kex_gen_hash(kDigestRipemd160, "", "", i_c, i_s, "", e.get(), f.get(), k.get(), h),
            -10);
  EXPECT_EQ(key_fingerprint_sha256("hostkeyblob"),
            "SHA256:xLM7Ule9m/g8LBnYv+XrsfAYNJaZHF1lfMn4+Nl3qJ8");
}

// A host key made in the test with OpenSSL's default context, and the
// signature blobs the server would send.
class HostKeyCheck : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so all its tests share one generated key. The blob follows RFC
  // 4253: the string "ssh-rsa", then e, then n, each with its own length; swapping the two numbers
  // would give a different key and fingerprint.
  static void SetUpTestSuite() {
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    ASSERT_NE(key_, nullptr);
    Buffer b;
    ASSERT_TRUE(buffer_init(b));
    buffer_put_cstring(b, "ssh-rsa");
    for (const char *param : {OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_N}) {
      BIGNUM *bn = nullptr;
      ASSERT_EQ(EVP_PKEY_get_bn_param(key_, param, &bn), 1);
      ossl_ptr<BIGNUM> owned(bn);
      buffer_put_bignum2(b, bn);
    }
    ByteVec blob = unread(b);
    blob_.assign(blob.begin(), blob.end());
    // Stands for an exchange hash of SHA-256 length. Its content does not matter, as long as the
    // same bytes are signed and checked.
    h_ = ByteVec(32, 0x5a);
  }
  static void TearDownTestSuite() { EVP_PKEY_free(key_); }

  // Returns a signature blob: the algorithm name as a string, then the raw signature as a string.
  // Name and digest are separate arguments, so the caller must pair them correctly.
  static std::string sign(const char *name, const char *md) {
    ossl_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    size_t len = 0;
    EXPECT_EQ(EVP_DigestSignInit_ex(ctx.get(), nullptr, md, nullptr, nullptr, key_, nullptr), 1);
    // With a null output this call only reports the length needed. An RSA signature is as long as
    // the modulus, 256 bytes here, so the second call fills the vector exactly.
    EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &len, h_.data(), h_.size()), 1);
    ByteVec value(len);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), value.data(), &len, h_.data(), h_.size()), 1);
    Buffer b;
    EXPECT_TRUE(buffer_init(b));
    buffer_put_cstring(b, name);
    buffer_put_string(b, value.data(), static_cast<uint32_t>(len));
    ByteVec sig = unread(b);
    return std::string(sig.begin(), sig.end());
  }

  // Sets up only the negotiated algorithm and the key type derived from it, then checks the
  // suite's key blob. The default for h is evaluated at each call, so it picks up the hash set in
  // SetUpTestSuite.
  static uint32_t check(SshConn &conn, const char *alg, const std::string &sig,
                        const ByteVec &h = h_) {
    Kex kex;
    kex.hostkey_alg = alg;
    kex.hostkey_type = kex_hostkey_key_type(alg);
    return dh_check_host_key(conn, kex, blob_, sig, h.data(), static_cast<uint32_t>(h.size()));
  }

  static inline EVP_PKEY *key_ = nullptr;
  static inline std::string blob_;
  static inline ByteVec h_;
};

// Each signature is genuine for the digest it names, so the refused RSA rows fail on the name
// alone. The check must compare that name with the agreed algorithm and not simply verify with
// whatever the blob claims.
TEST_F(HostKeyCheck, SignatureNameMustBeTheNegotiatedAlgorithm) {
  const std::string sha512 = sign("rsa-sha2-512", "SHA512"), sha256 = sign("rsa-sha2-256", "SHA256"),
                    sha1 = sign("ssh-rsa", "SHA1");
  struct {
    const char *alg;
    const std::string &sig;
    uint32_t code;
  } cases[] = {
      {"rsa-sha2-512", sha512, 0},
      {"rsa-sha2-256", sha256, 0},
      {"ssh-rsa", sha1, 0},
      {"rsa-sha2-512", sha256, SSH_KEY_FAILURE},
      {"rsa-sha2-256", sha1, SSH_KEY_FAILURE},  // no fall-back to SHA-1
      {"ssh-rsa", sha512, SSH_KEY_FAILURE},
      {"ssh-dss", sha1, SSH_KEY_FAILURE},  // an RSA key where DSA was agreed
  };
  for (const auto &c : cases) {
    // An accepted key leaves its fingerprint on the connection, so each row starts with a fresh
    // one.
    SshConn conn;
    EXPECT_EQ(check(conn, c.alg, c.sig), c.code) << c.alg;
  }
  SshConn conn;
  ByteVec other_h = h_;
  // One flipped bit in a copy of the hash: name and key still fit, and only the verification
  // itself can fail. The shared h_ must stay unchanged for the other tests.
  other_h[0] ^= 1;
  EXPECT_EQ(check(conn, "rsa-sha2-512", sha512, other_h), SSH_KEY_FAILURE);
}

TEST_F(HostKeyCheck, KeepsTheFingerprintAndRefusesAnUnexpectedOne) {
  const std::string sig = sign("rsa-sha2-512", "SHA512");
  const std::string fp = key_fingerprint_sha256(blob_);
  ASSERT_EQ(fp.rfind("SHA256:", 0), 0u);
  EXPECT_EQ(fp.size(), 7u + 43u);  // 32 bytes: 43 base64 characters unpadded

  SshConn conn;
  EXPECT_EQ(check(conn, "rsa-sha2-512", sig), 0u);
  EXPECT_EQ(conn.host_key_fingerprint, fp);
  EXPECT_TRUE(conn.host_key_known.load());
  EXPECT_EQ(check(conn, "rsa-sha2-512", sig), 0u) << "a re-key with the same key";

  SshConn pinned;
  pinned.expected_fingerprint = fp;
  EXPECT_EQ(check(pinned, "rsa-sha2-512", sig), 0u);
  SshConn mispinned;
  // Prefix and length are right, so the refusal must come from comparing the value.
  mispinned.expected_fingerprint = "SHA256:" + std::string(43, 'A');
  EXPECT_EQ(check(mispinned, "rsa-sha2-512", sig), SSH_KEY_FAILURE);
  EXPECT_FALSE(mispinned.host_key_known.load()) << "a refused key is no known key";

  // A re-key that shows another key than the first exchange is refused.
  SshConn changed;
  // Imitates an earlier exchange by setting the two fields that an accepted check fills in.
  changed.host_key_fingerprint = "SHA256:" + std::string(43, 'B');
  changed.host_key_known.store(true);
  EXPECT_EQ(check(changed, "rsa-sha2-512", sig), SSH_KEY_FAILURE);
}

}  // namespace

namespace {

// Host keys of the other types, made in the test, and their signatures
// over one exchange hash in the blob forms of RFC 8709 and RFC 5656.
struct OtherHostKey {
  const char *alg;
  ossl_ptr<EVP_PKEY> pkey;
  std::string blob;

  // The argument as changes only the name written into the blob. The digest still follows the
  // key's own alg, so the signature stays genuine under a foreign name.
  std::string sign(const ByteVec &h, const char *as = nullptr) const {
    const bool ed = std::string_view(alg) == "ssh-ed25519";
    // Ed25519 hashes internally, and OpenSSL wants a null digest for it. For ECDSA the digest
    // follows the curve size, with P-521 falling through to SHA512.
    const char *md = ed ? nullptr
                     : std::string_view(alg).ends_with("256") ? "SHA256"
                     : std::string_view(alg).ends_with("384") ? "SHA384"
                                                              : "SHA512";
    ossl_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    size_t len = 0;
    EXPECT_EQ(EVP_DigestSignInit_ex(ctx.get(), nullptr, md, nullptr, nullptr, pkey.get(), nullptr),
              1);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &len, h.data(), h.size()), 1);
    ByteVec value(len);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), value.data(), &len, h.data(), h.size()), 1);
    // A DER-encoded ECDSA signature varies in length, and the first call reported only the
    // maximum, so unused bytes are cut off before parsing.
    value.resize(len);
    Buffer b;
    EXPECT_TRUE(buffer_init(b));
    buffer_put_cstring(b, as != nullptr ? as : alg);
    if (ed) {
      buffer_put_string(b, value.data(), static_cast<uint32_t>(value.size()));
    } else {
      // DER (r, s) to mpint r, mpint s; DSA and ECDSA share the DER form.
      const unsigned char *p = value.data();
      ossl_ptr<DSA_SIG> sig(d2i_DSA_SIG(nullptr, &p, static_cast<long>(value.size())));
      EXPECT_TRUE(sig);
      const BIGNUM *r = nullptr, *s = nullptr;
      // r and s still belong to sig and must not be freed here.
      DSA_SIG_get0(sig.get(), &r, &s);
      Buffer inner;
      EXPECT_TRUE(buffer_init(inner));
      buffer_put_bignum2(inner, r);
      buffer_put_bignum2(inner, s);
      // RFC 5656 wraps the two mpints in a string of their own, hence the second buffer; Ed25519
      // puts its raw signature there directly.
      buffer_put_string(b, buffer_ptr(inner), buffer_len(inner));
    }
    ByteVec out = unread(b);
    return std::string(out.begin(), out.end());
  }
};

// Generates a key for alg and builds its public blob. The suffix tests also run for "ssh-ed25519"
// and fall through to the P-521 names, but ed keeps those from being used.
OtherHostKey other_host_key(const char *alg) {
  OtherHostKey key{alg, nullptr, {}};
  const std::string_view name = alg;
  const char *id = name.ends_with("256") ? "nistp256" : name.ends_with("384") ? "nistp384" : "nistp521";
  const char *group = name.ends_with("256") ? "P-256" : name.ends_with("384") ? "P-384" : "P-521";
  const bool ed = name == "ssh-ed25519";
  key.pkey.reset(ed ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                    : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group));
  EXPECT_TRUE(key.pkey);
  size_t len = 0;
  // The first call only asks for the length, which differs by key type.
  EVP_PKEY_get_octet_string_param(key.pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len);
  ByteVec pub(len);
  EVP_PKEY_get_octet_string_param(key.pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), len, &len);
  Buffer b;
  EXPECT_TRUE(buffer_init(b));
  buffer_put_cstring(b, alg);
  // An ECDSA blob repeats the curve name between the algorithm and the point; an Ed25519 blob has
  // no such field.
  if (!ed) buffer_put_cstring(b, id);
  buffer_put_string(b, pub.data(), static_cast<uint32_t>(pub.size()));
  ByteVec blob = unread(b);
  key.blob.assign(blob.begin(), blob.end());
  return key;
}

// Takes the agreed algorithm apart from the key, so a key can be presented where another type was
// negotiated.
uint32_t check_other(SshConn &conn, const char *alg, const OtherHostKey &key,
                     const std::string &sig, const ByteVec &h) {
  Kex kex;
  kex.hostkey_alg = alg;
  kex.hostkey_type = kex_hostkey_key_type(alg);
  return dh_check_host_key(conn, kex, key.blob, sig, h.data(), static_cast<uint32_t>(h.size()));
}

// Each new host-key type passes the check with its own algorithm, fails
// with another, and is pinned by its fingerprint like an RSA key.
TEST(HostKeyCheckOtherTypes, AlgorithmsFingerprintsAndPinning) {
  const ByteVec h(32, 0x3c);
  const char *algs[] = {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                        "ecdsa-sha2-nistp521"};
  std::vector<OtherHostKey> keys;
  for (const char *alg : algs) keys.push_back(other_host_key(alg));
  for (size_t i = 0; i < keys.size(); ++i) {
    const OtherHostKey &key = keys[i];
    SCOPED_TRACE(key.alg);
    const std::string sig = key.sign(h);
    SshConn conn;
    EXPECT_EQ(check_other(conn, key.alg, key, sig, h), 0u);
    EXPECT_EQ(conn.host_key_fingerprint, key_fingerprint_sha256(key.blob));
    EXPECT_TRUE(fingerprint_is_sha256(conn.host_key_fingerprint));
    ByteVec other_h = h;
    other_h[3] ^= 1;
    SshConn other_data;
    EXPECT_EQ(check_other(other_data, key.alg, key, sig, other_h), SSH_KEY_FAILURE);
    // The key under every other algorithm, with a signature named for it.
    for (const char *alg : algs) {
      if (std::string_view(alg) == key.alg) continue;
      SshConn wrong;
      // The signature carries the agreed name here, so a name comparison alone would pass. What
      // must be refused is the key being of another type than the one negotiated.
      EXPECT_EQ(check_other(wrong, alg, key, key.sign(h, alg), h), SSH_KEY_FAILURE) << alg;
    }
    SshConn rsa;
    EXPECT_EQ(check_other(rsa, "rsa-sha2-256", key, sig, h), SSH_KEY_FAILURE);

    SshConn pinned;
    pinned.expected_fingerprint = key_fingerprint_sha256(key.blob);
    EXPECT_EQ(check_other(pinned, key.alg, key, sig, h), 0u);
    SshConn mispinned;
    // Pins the fingerprint of the next key in the list, with the last wrapping round to the first,
    // so the pin is well formed but belongs to another key.
    mispinned.expected_fingerprint = key_fingerprint_sha256(keys[(i + 1) % keys.size()].blob);
    EXPECT_EQ(check_other(mispinned, key.alg, key, sig, h), SSH_KEY_FAILURE);
    EXPECT_FALSE(mispinned.host_key_known.load());
  }
}

}  // namespace
