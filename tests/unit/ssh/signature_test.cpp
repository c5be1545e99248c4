// Signature verification over keys and signatures made by the openssl tool.
#include "Ssh/signature.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <map>
#include <memory>
#include <string>

#include "Ssh/buffer.h"
#include "Ssh/compat.h"
#include "Ssh/key.h"
#include "Ssh/mac.h"
#include "crypto_test_util.h"
#include "peers.h"

namespace {

// string name, string value: the SSH signature blob.
ByteVec sig_blob(std::string_view name, const ByteVec &value) {
  Buffer b;
  EXPECT_TRUE(buffer_init(b));
  EXPECT_TRUE(buffer_put_string(b, name.data(), static_cast<uint32_t>(name.size())));
  EXPECT_TRUE(buffer_put_string(b, value.data(), static_cast<uint32_t>(value.size())));
  return unread(b);
}

ossl_ptr<EVP_PKEY> read_public_pem(const std::string &path) {
  ByteVec pem = read_file(path);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return ossl_ptr<EVP_PKEY>(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

// The SSH public-key blob of a PEM public key, from its numbers.
ByteVec ssh_blob_of(EVP_PKEY *pkey) {
  Buffer b;
  EXPECT_TRUE(buffer_init(b));
  const bool rsa = EVP_PKEY_is_a(pkey, "RSA");
  const char *name = rsa ? "ssh-rsa" : "ssh-dss";
  EXPECT_TRUE(buffer_put_cstring(b, name));
  const std::vector<const char *> params =
      rsa ? std::vector<const char *>{OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_N}
          : std::vector<const char *>{OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q,
                                      OSSL_PKEY_PARAM_FFC_G, OSSL_PKEY_PARAM_PUB_KEY};
  for (const char *param : params) {
    BIGNUM *bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, param, &bn), 1) << param;
    ossl_ptr<BIGNUM> owned(bn);
    EXPECT_TRUE(buffer_put_bignum2(b, owned.get()));
  }
  return unread(b);
}

// One key made by the tool: its private PEM file and its SSH blob.
struct ToolKey {
  std::string pem;
  ByteVec blob;
};

class SignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new peers::TempDir;
    data_ = unhex("8d3c0a6f1e29b47c55d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e3f2a1b0");
    write_file(dir_->file("data"), data_);
    for (int bits : {767, 768, 1024, 2048}) {
      std::string name = "rsa" + std::to_string(bits);
      make_key(name, "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits));
    }
    std::string param = dir_->file("dsa.param");
    ASSERT_TRUE(
        run_openssl("genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 "
                    "-pkeyopt dsa_paramgen_q_bits:160 -out " +
                    param));
    make_key("dsa1024", "genpkey -paramfile " + param);
  }

  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    keys_.clear();
  }

  static void make_key(const std::string &name, const std::string &generate) {
    ToolKey key;
    key.pem = dir_->file(name + ".pem");
    std::string pub = dir_->file(name + ".pub");
    ASSERT_TRUE(run_openssl(generate + " -out " + key.pem)) << generate;
    ASSERT_TRUE(run_openssl("pkey -in " + key.pem + " -pubout -out " + pub));
    ossl_ptr<EVP_PKEY> pkey = read_public_pem(pub);
    ASSERT_TRUE(pkey) << pub;
    key.blob = ssh_blob_of(pkey.get());
    keys_[name] = key;
  }

  static KeyPtr key(const std::string &name) {
    const ByteVec &blob = keys_.at(name).blob;
    return key_from_blob(blob.data(), static_cast<uint32_t>(blob.size()));
  }

  // `openssl dgst -DIGEST -sign`: PKCS #1 v1.5 for RSA, DER (r, s) for DSA.
  static ByteVec tool_sign(const std::string &key_name, const char *digest,
                           const ByteVec &data = data_) {
    write_file(dir_->file("in"), data);
    std::string out = dir_->file("sig");
    EXPECT_TRUE(run_openssl(std::string("dgst -") + digest + " -sign " + keys_.at(key_name).pem +
                            " -out " + out + " " + dir_->file("in")));
    return read_file(out);
  }

  // `openssl pkeyutl -sign` of a raw block: type 1 padding around exactly
  // the given bytes, so any DigestInfo encoding can be tried.
  static ByteVec tool_sign_block(const std::string &key_name, const ByteVec &block) {
    write_file(dir_->file("block"), block);
    std::string out = dir_->file("sig");
    EXPECT_TRUE(run_openssl("pkeyutl -sign -inkey " + keys_.at(key_name).pem + " -in " +
                            dir_->file("block") + " -pkeyopt rsa_padding_mode:pkcs1 -out " + out));
    return read_file(out);
  }

  static int verify(const Key *k, const ByteVec &sig, const SshConn *conn = nullptr,
                    const ByteVec &data = data_) {
    return key_verify(conn, k, sig.data(), static_cast<uint32_t>(sig.size()), data.data(),
                      static_cast<uint32_t>(data.size()));
  }

  static ByteVec hash(int digest, const ByteVec &data = data_) {
    ByteVec out(kDigestMaxLen);
    EXPECT_EQ(digest_memory(digest, data.data(), static_cast<uint32_t>(data.size()), out.data(),
                            static_cast<uint32_t>(out.size())),
              0);
    out.resize(digest_bytes(digest));
    return out;
  }

  static inline peers::TempDir *dir_ = nullptr;
  static inline ByteVec data_;
  static inline std::map<std::string, ToolKey> keys_;
};

TEST_F(SignatureTest, RsaSignaturesOfEveryNameVerify) {
  struct Name {
    const char *name, *digest;
  };
  const Name names[] = {
      {"ssh-rsa", "sha1"}, {"rsa-sha2-256", "sha256"}, {"rsa-sha2-512", "sha512"}};
  for (const char *key_name : {"rsa1024", "rsa2048"}) {
    KeyPtr k = key(key_name);
    ASSERT_TRUE(k && k->pkey);
    for (const Name &n : names) {
      SCOPED_TRACE(std::string(key_name) + " " + n.name);
      ByteVec value = tool_sign(key_name, n.digest);
      EXPECT_EQ(verify(k.get(), sig_blob(n.name, value)), 1);
      ByteVec other = data_;
      other[0] ^= 1;
      EXPECT_EQ(verify(k.get(), sig_blob(n.name, value), nullptr, other), 0) << "other data";
      value.back() ^= 1;
      EXPECT_EQ(verify(k.get(), sig_blob(n.name, value)), 0) << "altered value";
    }
  }
}

// A value whose leading zero byte was dropped is padded back to the modulus
// length; one byte more than the modulus is refused.
TEST_F(SignatureTest, RsaValueLengths) {
  // Sign different data with the tool's key until a value starts with zero
  // (one in 256 does).
  ByteVec pem_bytes = read_file(keys_.at("rsa1024").pem);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem_bytes.data(), static_cast<int>(pem_bytes.size())), BIO_free);
  ossl_ptr<EVP_PKEY> priv(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(priv);
  ByteVec data, value;
  for (uint32_t i = 0; i < 20000; ++i) {
    data = data_;
    data[0] = uint8_t(i);
    data[1] = uint8_t(i >> 8);
    ossl_ptr<EVP_MD_CTX> md(EVP_MD_CTX_new());
    size_t len = 128;
    value.assign(len, 0);
    ASSERT_EQ(
        EVP_DigestSignInit_ex(md.get(), nullptr, "SHA1", nullptr, nullptr, priv.get(), nullptr), 1);
    ASSERT_EQ(EVP_DigestSign(md.get(), value.data(), &len, data.data(), data.size()), 1);
    if (value[0] == 0) break;
  }
  ASSERT_EQ(value[0], 0);
  KeyPtr k = key("rsa1024");
  ByteVec short_value(value.begin() + 1, value.end());
  EXPECT_EQ(verify(k.get(), sig_blob("ssh-rsa", short_value), nullptr, data), 1) << "127 bytes";
  EXPECT_EQ(verify(k.get(), sig_blob("ssh-rsa", value), nullptr, data), 1) << "128 bytes";

  ByteVec long_value = tool_sign("rsa1024", "sha1");
  long_value.insert(long_value.begin(), 0);
  EXPECT_EQ(verify(k.get(), sig_blob("ssh-rsa", long_value)), -1) << "129 bytes";
}

TEST_F(SignatureTest, RsaModulusBelow768BitsIsRefused) {
  KeyPtr small = key("rsa767");
  ASSERT_TRUE(small);
  ASSERT_EQ(BN_num_bits(small->n.get()), 767);
  ByteVec value = tool_sign("rsa767", "sha1");
  EXPECT_EQ(verify(small.get(), sig_blob("ssh-rsa", value)), -56);
  EXPECT_EQ(verify(small.get(), ByteVec{1, 2, 3}), -56) << "whatever the signature";

  KeyPtr edge = key("rsa768");
  ASSERT_EQ(BN_num_bits(edge->n.get()), 768);
  EXPECT_EQ(verify(edge.get(), sig_blob("rsa-sha2-512", tool_sign("rsa768", "sha512"))), 1);
}

TEST_F(SignatureTest, RsaMalformedBlobsAndWrongNames) {
  KeyPtr k = key("rsa1024");
  ByteVec value = tool_sign("rsa1024", "sha1");
  ByteVec trailing = sig_blob("ssh-rsa", value);
  trailing.push_back(0);
  ByteVec cut = sig_blob("ssh-rsa", value);
  cut.pop_back();
  struct Case {
    const char *what;
    ByteVec sig;
  };
  const Case cases[] = {
      {"trailing byte", trailing},
      {"value cut short", cut},
      {"name ssh-dss", sig_blob("ssh-dss", value)},
      {"name rsa-sha2-384", sig_blob("rsa-sha2-384", value)},
      {"name in capitals", sig_blob("SSH-RSA", value)},
      {"no value", ByteVec{0, 0, 0, 7, 's', 's', 'h', '-', 'r', 's', 'a'}},
      {"name cut short", ByteVec{0, 0, 0, 9, 's', 's', 'h'}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(verify(k.get(), c.sig), -1) << c.what;
  }
  // Not an RSA key, or nothing to check.
  KeyPtr dsa = key("dsa1024");
  ByteVec good = sig_blob("ssh-rsa", value);
  EXPECT_EQ(ssh_rsa_verify(nullptr, dsa.get(), good.data(), static_cast<uint32_t>(good.size()),
                           data_.data(), 32),
            -10);
  EXPECT_EQ(ssh_rsa_verify(nullptr, nullptr, good.data(), static_cast<uint32_t>(good.size()),
                           data_.data(), 32),
            -10);
  EXPECT_EQ(ssh_rsa_verify(nullptr, k.get(), good.data(), 0, data_.data(), 32), -10);
}

// The recovered block must be exactly the DigestInfo prefix of the name's
// digest followed by the hash: a correct signature over another encoding
// gives 0.
TEST_F(SignatureTest, RsaDigestInfoMustBeExact) {
  KeyPtr k = key("rsa1024");
  const ByteVec sha1 = hash(kDigestSha1);
  const ByteVec sha1_prefix = unhex("3021300906052b0e03021a05000414");
  auto join = [](ByteVec a, const ByteVec &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char *what;
    ByteVec block;
    int expected;
  };
  const Case cases[] = {
      {"exact SHA-1 DigestInfo", join(sha1_prefix, sha1), 1},
      {"parameters absent", join(unhex("301f300706052b0e03021a0414"), sha1), 0},
      {"one byte more", join(join(sha1_prefix, sha1), {0}), 0},
      {"hash without DigestInfo", sha1, 0},
      {"SHA-256 DigestInfo under ssh-rsa",
       join(unhex("3031300d060960864801650304020105000420"), hash(kDigestSha256)), 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(verify(k.get(), sig_blob("ssh-rsa", tool_sign_block("rsa1024", c.block))), c.expected)
        << c.what;
  }
  // The tool's own SHA-256 signature under the SHA-1 name, and the reverse.
  EXPECT_EQ(verify(k.get(), sig_blob("ssh-rsa", tool_sign("rsa1024", "sha256"))), 0);
  EXPECT_EQ(verify(k.get(), sig_blob("rsa-sha2-256", tool_sign("rsa1024", "sha1"))), 0);
}

TEST_F(SignatureTest, RsaPkcs1VerifyRefusals) {
  KeyPtr k = key("rsa1024");
  ByteVec value = tool_sign("rsa1024", "sha1");
  ByteVec h = hash(kDigestSha1);
  auto check = [&](int digest, uint32_t hash_len, const ByteVec &v, EVP_PKEY *pkey) {
    return rsa_pkcs1_verify(digest, h.data(), hash_len, v.data(), static_cast<uint32_t>(v.size()),
                            pkey);
  };
  EXPECT_EQ(check(kDigestSha1, 20, value, k->pkey.get()), 1);
  EXPECT_EQ(check(kDigestSha1, 19, value, k->pkey.get()), 0) << "hash length";
  EXPECT_EQ(check(kDigestSha384, 20, value, k->pkey.get()), 0) << "digest without a prefix";
  EXPECT_EQ(check(kDigestSha1, 20, value, nullptr), 0) << "no key";
  EXPECT_EQ(check(kDigestSha1, 20, ByteVec{}, k->pkey.get()), 0) << "empty value";
  EXPECT_EQ(check(kDigestSha1, 20, ByteVec(129, 1), k->pkey.get()), 0) << "longer than the modulus";
  EXPECT_EQ(check(kDigestSha1, 20, ByteVec(128, 0xff), k->pkey.get()), 0)
      << "not below the modulus";
}

TEST(RsaSigDigest, NamesToDigests) {
  EXPECT_EQ(rsa_sig_digest("ssh-rsa"), kDigestSha1);
  EXPECT_EQ(rsa_sig_digest("rsa-sha2-256"), kDigestSha256);
  EXPECT_EQ(rsa_sig_digest("rsa-sha2-512"), kDigestSha512);
  for (const char *other :
       {"ssh-dss", "rsa-sha2-384", "RSA-SHA2-256", "", "ssh-rsa-cert-v01@openssh.com"}) {
    EXPECT_EQ(rsa_sig_digest(other), -1) << other;
  }
}

// r || s from the tool's DER signature, each half as 20 big-endian bytes.
ByteVec raw_rs(const ByteVec &der) {
  const unsigned char *p = der.data();
  ossl_ptr<DSA_SIG> sig(d2i_DSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_TRUE(sig);
  if (!sig) return {};
  const BIGNUM *r, *s;
  DSA_SIG_get0(sig.get(), &r, &s);
  ByteVec out(kDsaSigLen);
  EXPECT_EQ(BN_bn2binpad(r, out.data(), kDsaSigHalf), static_cast<int>(kDsaSigHalf));
  EXPECT_EQ(BN_bn2binpad(s, out.data() + kDsaSigHalf, kDsaSigHalf), static_cast<int>(kDsaSigHalf));
  return out;
}

TEST_F(SignatureTest, DsaStandardAndRawForms) {
  KeyPtr k = key("dsa1024");
  ASSERT_TRUE(k && k->pkey);
  ASSERT_EQ(BN_num_bits(k->q.get()), 160);
  const ByteVec rs = raw_rs(tool_sign("dsa1024", "sha1"));
  ASSERT_EQ(rs.size(), kDsaSigLen);
  ByteVec bad_s = rs;
  bad_s.back() ^= 1;
  ByteVec rs39(rs.begin(), rs.end() - 1), rs41 = rs;
  rs41.push_back(0);
  ByteVec trailing = sig_blob("ssh-dss", rs);
  trailing.push_back(0);

  SshConn plain, raw;
  raw.compat = SSH_BUG_DSSRAWSIG;
  struct Case {
    const char *what;
    const SshConn *conn;
    ByteVec sig;
    int expected;
  };
  const Case cases[] = {
      {"standard", &plain, sig_blob("ssh-dss", rs), 1},
      {"standard, no connection", nullptr, sig_blob("ssh-dss", rs), 1},
      {"standard, altered s", &plain, sig_blob("ssh-dss", bad_s), 0},
      {"standard, 41-byte blob", &plain, sig_blob("ssh-dss", rs41), -1},
      {"standard, 39-byte blob", &plain, sig_blob("ssh-dss", rs39), -1},
      {"standard, trailing byte", &plain, trailing, -1},
      {"standard, named ssh-rsa", &plain, sig_blob("ssh-rsa", rs), -1},
      {"bare bytes without the flag", &plain, rs, -1},
      {"raw", &raw, rs, 1},
      {"raw, altered s", &raw, bad_s, 0},
      {"raw, 39 bytes", &raw, rs39, -1},
      {"raw, 41 bytes", &raw, rs41, -1},
      {"raw flag, standard form (55 bytes)", &raw, sig_blob("ssh-dss", rs), -1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(verify(k.get(), c.sig, c.conn), c.expected) << c.what;
  }
  ByteVec other = data_;
  other[5] ^= 0x40;
  EXPECT_EQ(verify(k.get(), sig_blob("ssh-dss", rs), nullptr, other), 0) << "other data";

  KeyPtr rsa = key("rsa1024");
  ByteVec blob = sig_blob("ssh-dss", rs);
  EXPECT_EQ(ssh_dss_verify(nullptr, rsa.get(), blob.data(), static_cast<uint32_t>(blob.size()),
                           data_.data(), 32),
            -1);
  EXPECT_EQ(ssh_dss_verify(nullptr, nullptr, blob.data(), static_cast<uint32_t>(blob.size()),
                           data_.data(), 32),
            -1);
}

// Rebuilds a tool key's blob with one number replaced by a negative mpint,
// which the reader refuses (the number stays zero).
ByteVec blob_with_refused_number(const ByteVec &blob, int index) {
  Reader in(blob.data(), blob.size());
  std::string_view name, field;
  EXPECT_TRUE(in.get_string(name));
  Buffer b;
  EXPECT_TRUE(buffer_init(b));
  EXPECT_TRUE(buffer_put_string(b, name.data(), static_cast<uint32_t>(name.size())));
  for (int i = 0; in.get_string(field); ++i) {
    const uint8_t negative[] = {0x80, 0x01};
    if (i == index) {
      EXPECT_TRUE(buffer_put_string(b, negative, sizeof negative));
    } else {
      EXPECT_TRUE(buffer_put_string(b, field.data(), static_cast<uint32_t>(field.size())));
    }
  }
  return unread(b);
}

// A key whose numbers the blob did not supply gives no verdict of 1, and
// OpenSSL never sees it.
TEST_F(SignatureTest, KeysWithRefusedNumbersFailCleanly) {
  const ByteVec rsa_sig = sig_blob("ssh-rsa", tool_sign("rsa1024", "sha1"));
  const ByteVec dsa_sig = sig_blob("ssh-dss", raw_rs(tool_sign("dsa1024", "sha1")));
  struct Case {
    const char *key;
    int index;
    const ByteVec *sig;
    int expected;
  };
  const Case cases[] = {
      {"rsa1024", 0, &rsa_sig, 0},    // e
      {"rsa1024", 1, &rsa_sig, -56},  // n
      {"dsa1024", 0, &dsa_sig, -1},   // p
      {"dsa1024", 1, &dsa_sig, -1},   // q
      {"dsa1024", 2, &dsa_sig, -1},   // g
      {"dsa1024", 3, &dsa_sig, -1},   // pub_key
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.key) + " number " + std::to_string(c.index));
    ByteVec blob = blob_with_refused_number(keys_.at(c.key).blob, c.index);
    KeyPtr k = key_from_blob(blob.data(), static_cast<uint32_t>(blob.size()));
    ASSERT_TRUE(k);
    EXPECT_FALSE(k->pkey);
    EXPECT_EQ(verify(k.get(), *c.sig), c.expected);
  }
}

}  // namespace
