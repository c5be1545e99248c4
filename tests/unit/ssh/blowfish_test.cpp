// The Blowfish core against published vectors (Eric Young's set) and
// against OpenSSL's BF-ECB from the legacy provider, for keys of every
// length Blowfish allows.
#include "Ssh/blowfish.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Ssh/buffer.h"
#include "Ssh/ossl.h"
#include "crypto_test_util.h"

namespace {

// The state is set to its starting tables before the key is mixed in, and the block is then
// enciphered in place as two big-endian words. The block must hold at least 8 bytes.
ByteVec encrypt_ours(const ByteVec &key, const ByteVec &block) {
  BlowfishState st;
  blowfish_init(st);
  blowfish_expand0(st, key.data(), key.size());
  uint32_t left = get_be32(block.data()), right = get_be32(block.data() + 4);
  blowfish_encrypt(st, left, right);
  ByteVec out(8);
  put_be32(out.data(), left);
  put_be32(out.data() + 4, right);
  return out;
}

// The key length has to be set between the two init calls: the first picks the cipher without a
// key, and the second reads as many key bytes as the context then expects. Given the key at once,
// OpenSSL would take Blowfish's default of 16 bytes. On failure the empty result also makes the
// caller's comparison fail.
ByteVec encrypt_openssl(const ByteVec &key, const ByteVec &block) {
  const EVP_CIPHER *bf = ossl_cipher("BF-ECB");
  ossl_ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  ByteVec out(16);
  int len = 0;
  if (bf == nullptr || !ctx || !EVP_EncryptInit_ex2(ctx.get(), bf, nullptr, nullptr, nullptr) ||
      !EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) ||
      !EVP_EncryptInit_ex2(ctx.get(), nullptr, key.data(), nullptr, nullptr) ||
      !EVP_CIPHER_CTX_set_padding(ctx.get(), 0) ||
      !EVP_EncryptUpdate(ctx.get(), out.data(), &len, block.data(), 8) || len != 8) {
    ADD_FAILURE() << "OpenSSL's BF-ECB failed";
    return {};
  }
  out.resize(8);
  return out;
}

TEST(Blowfish, PublishedVectors) {
  struct Case {
    const char *key, *plain, *cipher;
  } const cases[] = {
      {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
      {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
      {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
      {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(hex(encrypt_ours(unhex(c.key), unhex(c.plain))), c.cipher) << c.key;
  }
}

// Key and block both change with the length, wrapping at 256. For length 2 the key is 02 27 and
// the block starts 06 61. The upper bound of 56 bytes is 448 bits.
TEST(Blowfish, AgreesWithOpenSsl) {
  for (size_t keylen = 1; keylen <= 56; ++keylen) {
    ByteVec key(keylen), block(8);
    for (size_t i = 0; i < keylen; ++i) key[i] = static_cast<uint8_t>(i * 37 + keylen);
    for (size_t i = 0; i < 8; ++i) block[i] = static_cast<uint8_t>(i * 91 + keylen * 3);
    EXPECT_EQ(hex(encrypt_ours(key, block)), hex(encrypt_openssl(key, block))) << keylen;
  }
}

// The checked-in table is what its generator writes.
TEST(Blowfish, TableIsTheGeneratorsOutput) {
  const std::string src = BRISKLINK_SOURCE_DIR;
  const std::string out = ::testing::TempDir() + "blowfish_pi.inc";
  // The shell creates the output file even if the script fails, so the exit status is asserted
  // before the contents are compared.
  ASSERT_EQ(std::system(("/usr/bin/python3 " + src + "/tools/gen/blowfish_pi.py > " + out).c_str()), 0);
  EXPECT_EQ(read_file(out), read_file(src + "/src/Ssh/blowfish_pi.inc"));
  std::remove(out.c_str());
}

}  // namespace
