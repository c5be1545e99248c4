// bcrypt_pbkdf against an independent implementation: Debian's
// python3-bcrypt (bcrypt.kdf), run at test time through /usr/bin/python3,
// over a table of passphrase, salt, key and round sizes; and its refusals.
#include "Ssh/bcrypt_pbkdf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "crypto_test_util.h"

namespace {

// The key python3-bcrypt derives, as hex; empty when it cannot be run.
std::string oracle(const ByteVec &pass, const ByteVec &salt, size_t keylen, uint32_t rounds) {
  const std::string cmd = "/usr/bin/python3 -W ignore -c 'import bcrypt; print(bcrypt.kdf(bytes.fromhex(\"" +
                          hex(pass) + "\"), bytes.fromhex(\"" + hex(salt) + "\"), " +
                          std::to_string(keylen) + ", " + std::to_string(rounds) + ").hex())'";
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  char chunk[512];
  while (size_t n = fread(chunk, 1, sizeof chunk, pipe.get())) out.append(chunk, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

ByteVec pattern(size_t n, uint8_t seed) {
  ByteVec v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 29);
  return v;
}

TEST(BcryptPbkdf, AgreesWithPythonBcrypt) {
  struct Case {
    size_t passlen, saltlen, keylen;
    uint32_t rounds;
  } const cases[] = {
      {8, 16, 32, 1},   // one block, one round
      {8, 16, 48, 16},  // aes256-ctr key and IV at ssh-keygen's rounds
      {1, 1, 1, 2},     {72, 64, 33, 3},  {100, 16, 64, 2},
      {20, 32, 44, 4},  // aes256-gcm key and nonce
      {5, 7, 129, 1},   // more blocks than the stride's small cases
  };
  for (const Case &c : cases) {
    const ByteVec pass = pattern(c.passlen, 0x41), salt = pattern(c.saltlen, 0x07);
    ByteVec key(c.keylen);
    ASSERT_TRUE(bcrypt_pbkdf(pass.data(), pass.size(), salt.data(), salt.size(), key.data(),
                             key.size(), c.rounds));
    const std::string expected = oracle(pass, salt, c.keylen, c.rounds);
    ASSERT_EQ(expected.size(), 2 * c.keylen) << "python3-bcrypt did not run";
    EXPECT_EQ(hex(key), expected) << c.passlen << "/" << c.saltlen << "/" << c.keylen << "/"
                                  << c.rounds;
  }
}

TEST(BcryptPbkdf, RefusesOutOfRange) {
  const uint8_t pass[4] = {1, 2, 3, 4}, salt[4] = {5, 6, 7, 8};
  uint8_t key[kBcryptPbkdfMaxKey + 1];
  EXPECT_FALSE(bcrypt_pbkdf(pass, 4, salt, 4, key, 32, 0));                        // no rounds
  EXPECT_FALSE(bcrypt_pbkdf(pass, 4, salt, 0, key, 32, 1));                        // no salt
  EXPECT_FALSE(bcrypt_pbkdf(pass, 4, salt, 4, key, 0, 1));                         // no key
  EXPECT_FALSE(bcrypt_pbkdf(pass, 4, salt, 4, key, kBcryptPbkdfMaxKey + 1, 1));    // too long
}

}  // namespace
