// Signature verification over keys and signatures made by the openssl tool
// and by ssh-keygen, and over the published Ed25519 vectors.
#include "Ssh/signature.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "Ssh/buffer.h"
#include "Ssh/compat.h"
#include "Ssh/dh.h"
#include "Ssh/key.h"
#include "Ssh/mac.h"
#include "crypto_test_util.h"
#include "peers.h"

namespace {

// string name, string value: the SSH signature blob.
ByteVec sig_blob(std::string_view name, const ByteVec &value) {
  // Both fields are written as a 4-byte length followed by their bytes, so the "ssh-dss" name with
  // a 40-byte value comes to 4 + 7 + 4 + 40 = 55 bytes. Neither the name nor the value is checked
  // here, which lets the tests build blobs that must be refused.
  Buffer b;
  EXPECT_TRUE(buffer_init(b));
  EXPECT_TRUE(buffer_put_string(b, name.data(), static_cast<uint32_t>(name.size())));
  EXPECT_TRUE(buffer_put_string(b, value.data(), static_cast<uint32_t>(value.size())));
  return unread(b);
}

// The memory BIO reads straight from the vector without copying it, so the vector is declared
// first and outlives the BIO. Input that doesn't parse gives an empty pointer, which make_key
// asserts on.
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
  // Any key that is not RSA is treated as DSA, so another type would fail in the parameter loop
  // below.
  const bool rsa = EVP_PKEY_is_a(pkey, "RSA");
  const char *name = rsa ? "ssh-rsa" : "ssh-dss";
  EXPECT_TRUE(buffer_put_cstring(b, name));
  // The order is the SSH wire order: e before n for RSA, and p, q, g, then the public value for
  // DSA. KeysWithRefusedNumbersFailCleanly counts fields by these positions, so a change here
  // changes what its indexes mean.
  const std::vector<const char *> params =
      rsa ? std::vector<const char *>{OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_N}
          : std::vector<const char *>{OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q,
                                      OSSL_PKEY_PARAM_FFC_G, OSSL_PKEY_PARAM_PUB_KEY};
  for (const char *param : params) {
    // Starting from null makes OpenSSL allocate the number, which the caller then has to free. The
    // owning pointer takes it over at once, so each turn of the loop releases its own.
    BIGNUM *bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, param, &bn), 1) << param;
    ossl_ptr<BIGNUM> owned(bn);
    EXPECT_TRUE(buffer_put_bignum2(b, owned.get()));
  }
  return unread(b);
}

// One key made by the tool: its private PEM file and its SSH blob.
struct ToolKey {
  // This is a path, not the key text. For keys made by make_ssh_key it names ssh-keygen's private
  // key file, and adding ".pub" to it gives the public one.
  std::string pem;
  ByteVec blob;
};

// The fixture keeps its keys and signatures in static members, made once for the whole suite and
// then shared by the tests. The tests look up entries by name in keys_ and sshsigs_.
// RefusalsOfEveryType is the one that adds an entry, and it takes it out again at its end.
class SignatureTest : public ::testing::Test {
 protected:
  // The order matters: dir_ has to exist before any file path is formed, and keygen_ has to be set
  // before make_ssh_key builds its commands. A failed ASSERT inside make_key or make_ssh_key
  // leaves only that helper, so setup goes on to the next key and the failed one has no entry.
  static void SetUpTestSuite() {
    dir_ = new peers::TempDir;
    // The message is 32 bytes long, and several tests pass the literal 32 as its length when they
    // call the verify routines directly. A shorter value here would make them read past its end.
    data_ = unhex("8d3c0a6f1e29b47c55d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e3f2a1b0");
    write_file(dir_->file("data"), data_);
    // 767 and 768 sit on either side of the smallest accepted modulus, while 1024 and 2048 are
    // ordinary sizes.
    for (int bits : {767, 768, 1024, 2048}) {
      std::string name = "rsa" + std::to_string(bits);
      make_key(name, "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits));
    }
    // DSA keys are generated from a parameter file, so that is made first. The 160-bit q keeps r
    // and s within 20 bytes each, the half length that raw_rs pads to.
    std::string param = dir_->file("dsa.param");
    ASSERT_TRUE(
        run_openssl("genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 "
                    "-pkeyopt dsa_paramgen_q_bits:160 -out " +
                    param));
    make_key("dsa1024", "genpkey -paramfile " + param);
    keygen_ = peers::require_program("ssh-keygen");
    ASSERT_FALSE(keygen_.empty());
    for (const char *type : {"ed25519", "ecdsa256", "ecdsa384", "ecdsa521", "rsa2048"}) {
      make_ssh_key(type);
    }
  }

  // The pointer is reset and both maps are emptied so that nothing refers to the old directory if
  // the suite is set up again in the same process.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    keys_.clear();
    sshsigs_.clear();
  }

  // The tool writes the private key, derives the public PEM from it, and the blob is then built
  // from the public numbers. The entry goes into keys_ last, so a key that failed at any step is
  // not there and keys_.at throws on its name.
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

  // make_ssh_key has ssh-keygen make a key ("ed25519", "ecdsa256",
  // "rsa2048", ...) and sign a message with it (-Y sign); keys_ gets the
  // blob of its .pub file under "ssh-" + |type|, sshsigs_ the signature.
  static void make_ssh_key(const std::string &type) {
    const std::string path = dir_->file("id_" + type);
    // The type is split where its digits start: "ecdsa256" becomes "ecdsa -b 256" and "rsa2048"
    // becomes "rsa -b 2048". In "ed25519" the digits belong to the name, so that type is passed on
    // whole.
    const size_t digits = type.find_first_of("0123456789");
    const std::string size =
        type.starts_with("ed") ? type : type.substr(0, digits) + " -b " + type.substr(digits);
    // The empty passphrase and the input from /dev/null keep ssh-keygen from waiting at a prompt;
    // a question it still asks meets end of file and the run fails instead of hanging.
    const std::string generate = keygen_ + " -q -N '' -t " + size + " -f " + path;
    ASSERT_EQ(std::system((generate + " </dev/null").c_str()), 0) << generate;
    const std::string message = dir_->file("message_" + type);
    write_file(message, bytes_of("the exchange hash stands in here: " + type));
    // Signing needs a namespace, given with -n. It is stored in the signature file, and
    // parse_sshsig reads it back from there, so the word is not repeated anywhere else. The result
    // lands beside the message, with ".sig" added to its name.
    const std::string sign = keygen_ + " -q -Y sign -n brisklink -f " + path + " " + message;
    ASSERT_EQ(std::system((sign + " </dev/null 2>/dev/null").c_str()), 0) << sign;
    ToolKey key;
    key.pem = path;
    // A .pub line reads type, base64 blob, comment, so word 1 is the blob.
    key.blob = base64_field(read_text(path + ".pub"), 1);
    keys_["ssh-" + type] = key;
    sshsigs_["ssh-" + type] = parse_sshsig(read_text(message + ".sig"), read_file(message));
  }

  static std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // base64_field decodes the |index|-th space-separated word of |text|,
  // or the armored body when |index| is negative.
  static ByteVec base64_field(const std::string &text, int index) {
    std::string b64;
    if (index >= 0) {
      std::istringstream words(text);
      // Each extraction overwrites the last, so the word at |index| is the one left when the loop
      // ends.
      for (int i = 0; i <= index; ++i) words >> b64;
    } else {
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        // The BEGIN and END lines start with five dashes and are dropped. The rest are joined
        // without line breaks, because EVP_DecodeBlock wants one unbroken run of base64.
        if (!line.starts_with("-----")) b64 += line;
      }
    }
    // Decoding yields three bytes for every four characters, so a buffer as long as the text is
    // more than enough.
    ByteVec out(b64.size());
    int len = EVP_DecodeBlock(out.data(), reinterpret_cast<const uint8_t *>(b64.data()),
                              static_cast<int>(b64.size()));
    EXPECT_GT(len, 0);
    // EVP_DecodeBlock returns -1 on bad input, which would turn into a huge size in the cast if it
    // were not raised to 0 first.
    out.resize(static_cast<size_t>(std::max(len, 0)));
    // EVP_DecodeBlock counts padding as zero bytes, so one byte is removed for each trailing '='.
    // For "QQ==" it reports 3, and two removals leave the single real byte.
    for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i) out.pop_back();
    return out;
  }

  // An SSH signature file (OpenSSH's PROTOCOL.sshsig): the signature blob
  // inside it and the bytes it covers.
  struct SshSig {
    // signed_data is not the message itself but the structure that parse_sshsig builds around the
    // message's digest. That is what must be handed to verify along with the signature.
    ByteVec public_key, signature, signed_data;
  };

  static SshSig parse_sshsig(const std::string &armored, const ByteVec &message) {
    ByteVec raw = base64_field(armored, -1);
    SshSig out;
    EXPECT_GE(raw.size(), 10u);
    // Ten bytes are the 6-byte magic and the 4-byte version. Input that is too short or has
    // another magic returns an SshSig with all fields empty.
    if (raw.size() < 10 || std::string(raw.begin(), raw.begin() + 6) != "SSHSIG") return out;
    Reader in(raw.data() + 10, raw.size() - 10);  // magic, version
    std::string_view pub, ns, reserved, hash_alg, sig;
    // The fields are read in file order, and && stops at the first one that fails. The views point
    // into raw, so what has to outlive this function is copied out with bytes_of.
    EXPECT_TRUE(in.get_string(pub) && in.get_string(ns) && in.get_string(reserved) &&
                in.get_string(hash_alg) && in.get_string(sig) && in.at_end());
    out.public_key = bytes_of(pub);
    out.signature = bytes_of(sig);
    EXPECT_EQ(hash_alg, "sha512");
    // The signature covers a digest of the message, not its text. The algorithm is set to SHA-512
    // here, which is why the name in the file is checked first.
    ByteVec digest = hash(kDigestSha512, message);
    Buffer b;
    EXPECT_TRUE(buffer_init(b));
    // The magic goes in as bare bytes with no length in front, unlike the fields after it. The
    // signed structure also leaves out the version and the public key, so neither is added; any
    // extra byte would make every ssh-keygen signature fail.
    EXPECT_TRUE(buffer_append(b, "SSHSIG", 6));
    for (std::string_view field : {ns, reserved, hash_alg}) {
      EXPECT_TRUE(buffer_put_string(b, field.data(), static_cast<uint32_t>(field.size())));
    }
    EXPECT_TRUE(buffer_put_string(b, digest.data(), static_cast<uint32_t>(digest.size())));
    out.signed_data = unread(b);
    return out;
  }

  // The key is parsed afresh from its public blob on each call, so the tests exercise blob reading
  // as well as verification, and a caller can't disturb another's key. A name not in keys_ throws.
  static KeyPtr key(const std::string &name) {
    const ByteVec &blob = keys_.at(name).blob;
    return key_from_blob(blob.data(), static_cast<uint32_t>(blob.size()));
  }

  // `openssl dgst -DIGEST -sign`: PKCS #1 v1.5 for RSA, DER (r, s) for DSA.
  static ByteVec tool_sign(const std::string &key_name, const char *digest,
                           const ByteVec &data = data_) {
    // Input and output go to the same two files on every call, so the signature is read back
    // before returning and the next call may overwrite it.
    write_file(dir_->file("in"), data);
    std::string out = dir_->file("sig");
    EXPECT_TRUE(run_openssl(std::string("dgst -") + digest + " -sign " + keys_.at(key_name).pem +
                            " -out " + out + " " + dir_->file("in")));
    return read_file(out);
  }

  // `openssl pkeyutl -sign` of a raw block: type 1 padding around exactly
  // the given bytes, so any DigestInfo encoding can be tried.
  static ByteVec tool_sign_block(const std::string &key_name, const ByteVec &block) {
    // The padding takes at least 11 bytes, so a 1024-bit key, 128 bytes long, can sign a block of
    // up to 117. The longest one tried is 19 + 32 = 51 bytes.
    write_file(dir_->file("block"), block);
    std::string out = dir_->file("sig");
    EXPECT_TRUE(run_openssl("pkeyutl -sign -inkey " + keys_.at(key_name).pem + " -in " +
                            dir_->file("block") + " -pkeyopt rsa_padding_mode:pkcs1 -out " + out));
    return read_file(out);
  }

  // The tests tell the results apart: 1 is a match, 0 a well-formed signature that doesn't match,
  // -1 a blob of the wrong form or name, and -56 an RSA modulus that is too short. -10 stands for
  // a key or signature that can't be used at all. An expectation that merely said "not 1" would
  // hide a check that moved.
  static int verify(const Key *k, const ByteVec &sig, const SshConn *conn = nullptr,
                    const ByteVec &data = data_) {
    return key_verify(conn, k, sig.data(), static_cast<uint32_t>(sig.size()), data.data(),
                      static_cast<uint32_t>(data.size()));
  }

  static ByteVec hash(int digest, const ByteVec &data = data_) {
    // The buffer is sized for the longest digest and then cut to the length of the one asked for,
    // so callers can rely on size().
    ByteVec out(kDigestMaxLen);
    EXPECT_EQ(digest_memory(digest, data.data(), static_cast<uint32_t>(data.size()), out.data(),
                            static_cast<uint32_t>(out.size())),
              0);
    out.resize(digest_bytes(digest));
    return out;
  }

  static inline peers::TempDir *dir_ = nullptr;
  // This member has to be static because it is the default argument of tool_sign, verify and hash.
  // The default is evaluated at each call, so it gives the value stored by SetUpTestSuite.
  static inline ByteVec data_;
  static inline std::map<std::string, ToolKey> keys_;
  static inline std::map<std::string, SshSig> sshsigs_;
  static inline std::string keygen_;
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
      // One flipped bit changes the hash, while the signature blob keeps its form, so the answer
      // is 0 and not -1.
      other[0] ^= 1;
      EXPECT_EQ(verify(k.get(), sig_blob(n.name, value), nullptr, other), 0) << "other data";
      // The value is altered in place, so this has to stay after the two checks that need it
      // intact. Its length is unchanged, which again makes the expected result 0.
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
  // PKCS #1 v1.5 signing is deterministic, so the same data would give the same value every time.
  // The counter goes into the first two bytes of the data, which can hold all 20000 rounds without
  // a repeat. About 256 rounds are expected before a leading zero turns up.
  for (uint32_t i = 0; i < 20000; ++i) {
    data = data_;
    data[0] = uint8_t(i);
    data[1] = uint8_t(i >> 8);
    ossl_ptr<EVP_MD_CTX> md(EVP_MD_CTX_new());
    // 128 is the size in bytes of a 1024-bit modulus. EVP_DigestSign reads len as the room
    // available and writes the length used, so it is set anew in each round.
    size_t len = 128;
    value.assign(len, 0);
    ASSERT_EQ(
        EVP_DigestSignInit_ex(md.get(), nullptr, "SHA1", nullptr, nullptr, priv.get(), nullptr), 1);
    ASSERT_EQ(EVP_DigestSign(md.get(), value.data(), &len, data.data(), data.size()), 1);
    if (value[0] == 0) break;
  }
  ASSERT_EQ(value[0], 0);
  KeyPtr k = key("rsa1024");
  // Only the leading zero is dropped, so the 127 bytes stand for the same number as the full
  // value, and both must verify.
  ByteVec short_value(value.begin() + 1, value.end());
  EXPECT_EQ(verify(k.get(), sig_blob("ssh-rsa", short_value), nullptr, data), 1) << "127 bytes";
  EXPECT_EQ(verify(k.get(), sig_blob("ssh-rsa", value), nullptr, data), 1) << "128 bytes";

  ByteVec long_value = tool_sign("rsa1024", "sha1");
  // A zero in front leaves the number unchanged, so only the length, 129 bytes against 128, can
  // cause the refusal.
  long_value.insert(long_value.begin(), 0);
  EXPECT_EQ(verify(k.get(), sig_blob("ssh-rsa", long_value)), -1) << "129 bytes";
}

TEST_F(SignatureTest, RsaModulusBelow768BitsIsRefused) {
  KeyPtr small = key("rsa767");
  ASSERT_TRUE(small);
  // A modulus of exactly 767 bits is confirmed first, since the test is about the limit itself.
  ASSERT_EQ(BN_num_bits(small->n.get()), 767);
  ByteVec value = tool_sign("rsa767", "sha1");
  EXPECT_EQ(verify(small.get(), sig_blob("ssh-rsa", value)), -56);
  // These three bytes are not even a signature blob, yet the answer is still -56 and not -1: the
  // key size is judged before the signature is parsed.
  EXPECT_EQ(verify(small.get(), ByteVec{1, 2, 3}), -56) << "whatever the signature";

  KeyPtr edge = key("rsa768");
  ASSERT_EQ(BN_num_bits(edge->n.get()), 768);
  // The shortest accepted key still has room for the longest digest: a SHA-512 block takes 19 + 64
  // = 83 bytes plus 11 of padding, 94 of the 96 available.
  EXPECT_EQ(verify(edge.get(), sig_blob("rsa-sha2-512", tool_sign("rsa768", "sha512"))), 1);
}

TEST_F(SignatureTest, RsaMalformedBlobsAndWrongNames) {
  KeyPtr k = key("rsa1024");
  ByteVec value = tool_sign("rsa1024", "sha1");
  ByteVec trailing = sig_blob("ssh-rsa", value);
  trailing.push_back(0);
  ByteVec cut = sig_blob("ssh-rsa", value);
  // The length field still announces 128 bytes, but only 127 follow.
  cut.pop_back();
  struct Case {
    const char *what;
    ByteVec sig;
  };
  // Where a case carries a value, it is a real signature or that signature less one byte, so the
  // refusals come from the form or the name and not from a bad signature. In the last case the
  // length says 9 but three characters follow.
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
  // The RSA routine is called directly because key_verify answers -1 for a DSA key with an
  // "ssh-rsa" blob, as DsaStandardAndRawForms shows. Called directly, a wrong key type, a null key
  // and an empty signature each give -10.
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
  // The first argument is taken by value, so the shared prefix is left as it was for the next
  // case.
  auto join = [](ByteVec a, const ByteVec &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char *what;
    ByteVec block;
    int expected;
  };
  // The tool signs each block with the right key and correct padding, so the RSA step succeeds and
  // only the comparison with the expected block can tell them apart. The full SHA-1 block is 15 +
  // 20 = 35 bytes; without the parameters it is 33.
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
  // The hash is the 20-byte SHA-1 one in every call; only the stated digest, the stated length,
  // the value and the key vary. Every refusal at this level is 0, even for a 129-byte value, which
  // key_verify reports as -1.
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
  // With all 1024 bits set, the value is larger than any 1024-bit modulus other than that number
  // itself, which is divisible by 3 and so cannot be one.
  EXPECT_EQ(check(kDigestSha1, 20, ByteVec(128, 0xff), k->pkey.get()), 0)
      << "not below the modulus";
}

TEST(RsaSigDigest, NamesToDigests) {
  EXPECT_EQ(rsa_sig_digest("ssh-rsa"), kDigestSha1);
  EXPECT_EQ(rsa_sig_digest("rsa-sha2-256"), kDigestSha256);
  EXPECT_EQ(rsa_sig_digest("rsa-sha2-512"), kDigestSha512);
  // Names match in full and by case, so capitals, an empty name and a longer name that begins with
  // "ssh-rsa" all give -1.
  for (const char *other :
       {"ssh-dss", "rsa-sha2-384", "RSA-SHA2-256", "", "ssh-rsa-cert-v01@openssh.com"}) {
    EXPECT_EQ(rsa_sig_digest(other), -1) << other;
  }
}

// ssh-keygen's keys and signatures: every blob form as OpenSSH writes it.
TEST_F(SignatureTest, SshKeygenSignaturesOfEveryTypeVerify) {
  struct Case {
    const char *key;
    int32_t type;
    const char *sig_name;
  };
  const Case cases[] = {
      {"ssh-ed25519", KEY_ED25519, "ssh-ed25519"},
      {"ssh-ecdsa256", KEY_ECDSA_P256, "ecdsa-sha2-nistp256"},
      {"ssh-ecdsa384", KEY_ECDSA_P384, "ecdsa-sha2-nistp384"},
      {"ssh-ecdsa521", KEY_ECDSA_P521, "ecdsa-sha2-nistp521"},
      {"ssh-rsa2048", KEY_RSA, "rsa-sha2-512"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    KeyPtr k = key(c.key);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->type, c.type);
    EXPECT_TRUE(k->pkey);
    const SshSig &sig = sshsigs_.at(c.key);
    // The signature file carries its own copy of the public key. Its equality with the .pub blob
    // shows that both files were decoded correctly before anything is verified.
    EXPECT_EQ(hex(sig.public_key), hex(keys_.at(c.key).blob));
    // The fingerprint as ssh-keygen prints it: "BITS SHA256:... COMMENT (TYPE)".
    const std::string listing = dir_->file("listing");
    const std::string list = keygen_ + " -l -E sha256 -f " + keys_.at(c.key).pem + ".pub > " + listing;
    ASSERT_EQ(std::system(list.c_str()), 0) << list;
    std::istringstream words(read_text(listing));
    std::string bits, fingerprint;
    // The listing starts with the bit count, so the fingerprint is the second word.
    words >> bits >> fingerprint;
    const ByteVec &blob = keys_.at(c.key).blob;
    EXPECT_EQ(key_fingerprint_sha256(std::string_view(reinterpret_cast<const char *>(blob.data()),
                                                      blob.size())),
              fingerprint);
    Reader in(sig.signature.data(), sig.signature.size());
    std::string_view name;
    ASSERT_TRUE(in.get_string(name));
    EXPECT_EQ(name, c.sig_name);
    EXPECT_EQ(verify(k.get(), sig.signature, nullptr, sig.signed_data), 1);
    ByteVec other = sig.signed_data;
    // The last byte belongs to the message digest at the end of the signed structure, so the data
    // stays well-formed but differs.
    other.back() ^= 1;
    EXPECT_EQ(verify(k.get(), sig.signature, nullptr, other), 0) << "other data";
    ByteVec altered = sig.signature;
    // The third byte from the end lies inside the last number of the value, clear of every length
    // field. The blob therefore still parses and must give 0, not -1.
    altered[altered.size() - 3] ^= 0x10;
    EXPECT_EQ(verify(k.get(), altered, nullptr, sig.signed_data), 0) << "altered value";
  }
}

// RFC 8032 section 7.1, tests 1 to 3.
TEST(Ed25519Vectors, Rfc8032) {
  struct Vector {
    const char *pub, *message, *sig;
  };
  const Vector vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
       "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
       "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
       "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const Vector &v : vectors) {
    SCOPED_TRACE(v.pub);
    ByteVec pub = unhex(v.pub);
    Buffer b;
    ASSERT_TRUE(buffer_init(b));
    ASSERT_TRUE(buffer_put_cstring(b, "ssh-ed25519"));
    ASSERT_TRUE(buffer_put_string(b, pub.data(), static_cast<uint32_t>(pub.size())));
    ByteVec blob = unread(b);
    KeyPtr k = key_from_blob(blob.data(), static_cast<uint32_t>(blob.size()));
    ASSERT_TRUE(k && k->pkey);
    // The point has to come out of the blob byte for byte as it went in.
    EXPECT_EQ(hex(ByteVec(k->point.begin(), k->point.end())), v.pub);
    ByteVec message = unhex(v.message);
    ByteVec sig = sig_blob("ssh-ed25519", unhex(v.sig));
    EXPECT_EQ(ssh_ed25519_verify(k.get(), sig.data(), static_cast<uint32_t>(sig.size()),
                                 message.data(), static_cast<uint32_t>(message.size())),
              1);
    // The signature and key stay as they were and only the message grows, so the first vector goes
    // from an empty message to a single zero byte.
    message.push_back(0);
    EXPECT_EQ(ssh_ed25519_verify(k.get(), sig.data(), static_cast<uint32_t>(sig.size()),
                                 message.data(), static_cast<uint32_t>(message.size())),
              0);
  }
}

// mpint r, mpint s: the inner blob of an ECDSA signature.
ByteVec ecdsa_inner(const ByteVec &r, const ByteVec &s, const ByteVec &tail = {}) {
  Buffer b;
  EXPECT_TRUE(buffer_init(b));
  // The numbers are written as plain strings, not through an mpint writer, so that a caller can
  // supply a negative, empty or oversized r or s exactly as given.
  EXPECT_TRUE(buffer_put_string(b, r.data(), static_cast<uint32_t>(r.size())));
  EXPECT_TRUE(buffer_put_string(b, s.data(), static_cast<uint32_t>(s.size())));
  EXPECT_TRUE(buffer_append(b, tail.data(), static_cast<uint32_t>(tail.size())));
  return unread(b);
}

// The value (second field) of a signature blob.
ByteVec sig_value(const ByteVec &sig) {
  Reader in(sig.data(), sig.size());
  std::string_view name, value;
  EXPECT_TRUE(in.get_string(name) && in.get_string(value));
  return bytes_of(value);
}

// Every way a signature may be refused: a curve or type other than the
// key's, a short RSA key, malformed blobs, values out of range.
TEST_F(SignatureTest, RefusalsOfEveryType) {
  const SshSig &ed = sshsigs_.at("ssh-ed25519");
  const SshSig &p256 = sshsigs_.at("ssh-ecdsa256");
  const SshSig &p384 = sshsigs_.at("ssh-ecdsa384");
  const ByteVec ed_value = sig_value(ed.signature);
  const ByteVec p256_inner = sig_value(p256.signature);
  ByteVec r, s;
  {
    // r and s are kept in their encoded form, including a leading zero if there is one, so that
    // ecdsa_inner can rebuild the same blob around changed parts.
    Reader in(p256_inner.data(), p256_inner.size());
    std::string_view rv, sv;
    ASSERT_TRUE(in.get_string(rv) && in.get_string(sv) && in.at_end());
    r = bytes_of(rv);
    s = bytes_of(sv);
  }
  ByteVec ed_trailing = ed.signature, p256_trailing = p256.signature;
  ed_trailing.push_back(0);
  p256_trailing.push_back(0);
  ByteVec negative_r = r;
  // An mpint is negative when its first byte has the top bit set. A leading zero, which is there
  // to keep the number positive, is removed first, since setting the bit in it would give a
  // different kind of value; a first byte of 0x5a becomes 0xda.
  negative_r.erase(negative_r.begin(), negative_r.begin() + (negative_r[0] == 0 ? 1 : 0));
  negative_r[0] |= 0x80;
  const ByteVec r_only = [&] {
    Buffer b;
    EXPECT_TRUE(buffer_init(b));
    EXPECT_TRUE(buffer_put_string(b, r.data(), static_cast<uint32_t>(r.size())));
    return unread(b);
  }();
  // A P-256 blob that names the P-384 curve inside: no key at all.
  const ByteVec p256_blob = keys_.at("ssh-ecdsa256").blob;
  ByteVec mixed_blob;
  {
    Reader in(p256_blob.data(), p256_blob.size());
    std::string_view name, id, q;
    ASSERT_TRUE(in.get_string(name) && in.get_string(id) && in.get_string(q));
    Buffer b;
    ASSERT_TRUE(buffer_init(b));
    buffer_put_cstring(b, "ecdsa-sha2-nistp256");
    buffer_put_cstring(b, "nistp384");
    buffer_put_string(b, q.data(), static_cast<uint32_t>(q.size()));
    mixed_blob = unread(b);
  }
  ToolKey mixed{"", mixed_blob};
  // The blob goes into keys_ so that the table can name it like any other key. key_from_blob still
  // returns an object for it, and it is key_verify that answers -10.
  keys_["mixed"] = mixed;

  struct Case {
    const char *what;
    const char *key;
    ByteVec sig;
    // This points at data held by the fixture or by sshsigs_, which outlives the table.
    const ByteVec *data;
    int expected;
  };
  // Signatures placed under another key come with the data they really cover, so the key type or
  // curve is what refuses them. Bad form gives -1, while numbers that parse but can't match give
  // 0: an empty string is an mpint of zero, and 40 bytes of 0x7f are positive but far longer than
  // the 32-byte order.
  const Case cases[] = {
      // Wrong curve or type.
      {"P-256 signature renamed nistp384", "ssh-ecdsa256",
       sig_blob("ecdsa-sha2-nistp384", p256_inner), &p256.signed_data, -1},
      {"P-384 signature under a P-256 key", "ssh-ecdsa256", p384.signature, &p384.signed_data, -1},
      {"P-256 signature under a P-384 key", "ssh-ecdsa384", p256.signature, &p256.signed_data, -1},
      {"P-256 blob naming curve nistp384", "mixed", p256.signature, &p256.signed_data, -10},
      {"ECDSA signature under an Ed25519 key", "ssh-ed25519", p256.signature, &p256.signed_data,
       -1},
      {"Ed25519 signature under a P-256 key", "ssh-ecdsa256", ed.signature, &ed.signed_data, -1},
      {"rsa-sha2-512 signature under an Ed25519 key", "ssh-ed25519",
       sshsigs_.at("ssh-rsa2048").signature, &ed.signed_data, -1},
      // Short RSA key.
      {"767-bit RSA key", "rsa767", sig_blob("rsa-sha2-256", tool_sign("rsa767", "sha256")),
       &data_, -56},
      // Malformed blobs.
      {"Ed25519 value of 63 bytes", "ssh-ed25519",
       sig_blob("ssh-ed25519", ByteVec(ed_value.begin(), ed_value.end() - 1)), &ed.signed_data,
       -1},
      {"Ed25519 value of 65 bytes", "ssh-ed25519",
       sig_blob("ssh-ed25519", [&] {
         ByteVec v = ed_value;
         v.push_back(0);
         return v;
       }()),
       &ed.signed_data, -1},
      {"Ed25519 blob with a trailing byte", "ssh-ed25519", ed_trailing, &ed.signed_data, -1},
      {"ECDSA blob with a trailing byte", "ssh-ecdsa256", p256_trailing, &p256.signed_data, -1},
      {"ECDSA inner blob with a trailing byte", "ssh-ecdsa256",
       sig_blob("ecdsa-sha2-nistp256", ecdsa_inner(r, s, {0})), &p256.signed_data, -1},
      {"ECDSA without s", "ssh-ecdsa256", sig_blob("ecdsa-sha2-nistp256", r_only),
       &p256.signed_data, -1},
      {"ECDSA with a negative r", "ssh-ecdsa256",
       sig_blob("ecdsa-sha2-nistp256", ecdsa_inner(negative_r, s)), &p256.signed_data, -1},
      {"ECDSA value not an inner blob", "ssh-ecdsa256",
       sig_blob("ecdsa-sha2-nistp256", ed_value), &p256.signed_data, -1},
      // Well-formed but wrong values.
      {"ECDSA r and s swapped", "ssh-ecdsa256", sig_blob("ecdsa-sha2-nistp256", ecdsa_inner(s, r)),
       &p256.signed_data, 0},
      {"ECDSA r = 0", "ssh-ecdsa256", sig_blob("ecdsa-sha2-nistp256", ecdsa_inner({}, s)),
       &p256.signed_data, 0},
      {"ECDSA s far above the order", "ssh-ecdsa256",
       sig_blob("ecdsa-sha2-nistp256", ecdsa_inner(r, ByteVec(40, 0x7f))), &p256.signed_data, 0},
      {"Ed25519 value of zeros", "ssh-ed25519", sig_blob("ssh-ed25519", ByteVec(64, 0)),
       &ed.signed_data, 0},
  };
  for (const Case &c : cases) {
    KeyPtr k = key(c.key);
    ASSERT_TRUE(k) << c.what;
    EXPECT_EQ(verify(k.get(), c.sig, nullptr, *c.data), c.expected) << c.what;
  }
  // The entry is removed so that keys_ holds only the keys made at setup when other tests run.
  keys_.erase("mixed");
}

// r || s from the tool's DER signature, each half as 20 big-endian bytes.
ByteVec raw_rs(const ByteVec &der) {
  // d2i_DSA_SIG moves the pointer it is given past what it has read, so it gets a copy and not the
  // vector's own.
  const unsigned char *p = der.data();
  ossl_ptr<DSA_SIG> sig(d2i_DSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_TRUE(sig);
  if (!sig) return {};
  const BIGNUM *r, *s;
  // Both numbers still belong to sig and must not be freed or used after it is gone.
  DSA_SIG_get0(sig.get(), &r, &s);
  ByteVec out(kDsaSigLen);
  // DER drops leading zero bytes, so a small r may take only 19. Padding on the left keeps s at
  // offset 20 in every case.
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
  // These are one byte short and one byte long, to show that both forms accept exactly 40 bytes.
  ByteVec rs39(rs.begin(), rs.end() - 1), rs41 = rs;
  rs41.push_back(0);
  ByteVec trailing = sig_blob("ssh-dss", rs);
  trailing.push_back(0);

  SshConn plain, raw;
  // With this flag the peer's signature is just the 40 bytes of r and s, with no name and no
  // lengths around them.
  raw.compat = SSH_BUG_DSSRAWSIG;
  struct Case {
    const char *what;
    const SshConn *conn;
    ByteVec sig;
    int expected;
  };
  // Each form is refused when the other is expected: bare bytes don't start with a length and
  // name, and the standard blob is 55 bytes where the raw form wants 40. The flag alone decides
  // which is read, with no fallback, and a null connection counts as the standard form.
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
  // A wrong or null key gives -1 here, where ssh_rsa_verify gives -10 for the same mistakes.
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
  // The name has already been read, so index 0 is the first number. The other fields are copied
  // unchanged, and the loop ends when no field is left.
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
  // A refused n counts as a modulus of zero bits and fails the size limit with -56. With e
  // refused, n is still long enough, so the check gets as far as the RSA step, which has no key to
  // use and gives 0. The DSA routine answers -1 whichever number is refused.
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
    // The key object exists, but no OpenSSL key was built from the incomplete numbers.
    // Verification has to cope with that and not assume that pkey is set.
    EXPECT_FALSE(k->pkey);
    EXPECT_EQ(verify(k.get(), *c.sig), c.expected);
  }
}

}  // namespace
