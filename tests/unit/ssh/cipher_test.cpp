#include "Ssh/cipher.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>

#include "Ssh/buffer.h"
#include "crypto_test_util.h"
#include "peers.h"

namespace {

// Runs |input| through a fresh context in |chunk|-byte calls (0: one call).
ByteVec run_cipher(const char *name, const ByteVec &key, const ByteVec &iv, const ByteVec &input,
                   int encrypt, size_t chunk = 0) {
  const Cipher *c = cipher_by_name(name);
  CipherContext cc;
  if (c == nullptr || cipher_init(cc, c, key.data(), static_cast<uint32_t>(key.size()),
                                  iv.empty() ? nullptr : iv.data(),
                                  static_cast<uint32_t>(iv.size()), encrypt) != 0) {
    ADD_FAILURE() << "cipher_init " << name;
    return {};
  }
  ByteVec out(input.size(), 0xEE);
  if (chunk == 0) chunk = input.size();
  for (size_t at = 0; at < input.size(); at += chunk) {
    uint32_t n = static_cast<uint32_t>(std::min(chunk, input.size() - at));
    if (cipher_encrypt(cc, out.data() + at, input.data() + at, n, 0, 0) != 0) {
      ADD_FAILURE() << "cipher_encrypt " << name;
      return {};
    }
  }
  cipher_cleanup(cc);
  return out;
}

ByteVec random_vec(size_t n) {
  ByteVec v(n);
  EXPECT_TRUE(random_bytes(v.data(), static_cast<int32_t>(n)));
  return v;
}

// The names the client offers, as their own list.
std::vector<std::string> proposal_names() {
  std::vector<std::string> names;
  std::string text = cipher_proposal().value_or("");
  char *cursor = text.data();
  while (char *entry = list_next(&cursor, ',')) names.emplace_back(entry);
  return names;
}

TEST(CipherTable, ProposalNamesResolveWithTheirSizes) {
  struct Row {
    const char *name;
    uint32_t block, key;
  };
  const Row rows[] = {
      {"aes256-cbc", 16, 32}, {"aes192-cbc", 16, 24},
      {"aes128-cbc", 16, 16}, {"rijndael-cbc@lysator.liu.se", 16, 32},
      {"3des-cbc", 8, 24},    {"blowfish-cbc", 8, 16},
      {"cast128-cbc", 8, 16}, {"arcfour", 8, 16},
      {"aes128-ctr", 16, 16}, {"aes192-ctr", 16, 24},
      {"aes256-ctr", 16, 32},
  };
  std::vector<std::string> names = proposal_names();
  ASSERT_EQ(names.size(), std::size(rows));
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(names[i], rows[i].name);
    const Cipher *c = cipher_by_name(rows[i].name);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(cipher_blocksize(c), rows[i].block);
    EXPECT_EQ(cipher_keylen(c), rows[i].key);
    EXPECT_EQ(cipher_ivlen(c), rows[i].block);
    EXPECT_EQ(cipher_authlen(c), 0u);
  }
  // The AEAD rows are known by name but left out of the default list.
  const struct Aead {
    const char *name;
    uint32_t block, key, iv;
  } aead[] = {
      {"chacha20-poly1305@openssh.com", 8, 64, 8},
      {"aes128-gcm@openssh.com", 16, 16, 12},
      {"aes256-gcm@openssh.com", 16, 32, 12},
  };
  for (const Aead &a : aead) {
    SCOPED_TRACE(a.name);
    const Cipher *c = cipher_by_name(a.name);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->in_default);
    EXPECT_EQ(cipher_blocksize(c), a.block);
    EXPECT_EQ(cipher_keylen(c), a.key);
    EXPECT_EQ(cipher_ivlen(c), a.iv);
    EXPECT_EQ(cipher_authlen(c), kCipherTagLen);
  }
  ASSERT_NE(cipher_by_name("none"), nullptr);
  EXPECT_TRUE(cipher_by_name("none")->plain);
  EXPECT_EQ(cipher_by_name("AES128-CBC"), nullptr);
  EXPECT_EQ(cipher_by_name("aes128-cbc "), nullptr);
  EXPECT_EQ(cipher_by_name(nullptr), nullptr);
}

// NIST SP 800-38A, F.2 (CBC) and F.5 (CTR). The CTR counter passes from
// ...fe ff to ...ff 00 after the first block: a carry across bytes.
TEST(CipherKnownAnswer, Sp800_38a) {
  const ByteVec plain = unhex(
      "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
  const char *k128 = "2b7e151628aed2a6abf7158809cf4f3c";
  const char *k192 = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
  const char *k256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
  const char *cbc_iv = "000102030405060708090a0b0c0d0e0f";
  const char *ctr_iv = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
  struct Vector {
    const char *name, *key, *iv, *cipher;
  };
  const Vector vectors[] = {
      {"aes128-cbc", k128, cbc_iv,
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {"aes192-cbc", k192, cbc_iv,
       "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
       "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
      {"aes256-cbc", k256, cbc_iv,
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
      {"rijndael-cbc@lysator.liu.se", k256, cbc_iv,
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
      {"aes128-ctr", k128, ctr_iv,
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
      {"aes192-ctr", k192, ctr_iv,
       "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
       "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
      {"aes256-ctr", k256, ctr_iv,
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
       "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
  };
  for (const Vector &v : vectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(hex(run_cipher(v.name, unhex(v.key), unhex(v.iv), plain, 1)), v.cipher);
    EXPECT_EQ(run_cipher(v.name, unhex(v.key), unhex(v.iv), unhex(v.cipher), 0), plain);
  }
}

// The keystream block after counter C is AES(K, C + 1) with the whole 16
// bytes as one big-endian number: a carry runs through every FF byte, and
// all FF wraps to all zeros.
TEST(CipherKnownAnswer, CtrCounterCarriesAndWraps) {
  const ByteVec key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  struct Case {
    const char *counter, *next;
  };
  const Case cases[] = {
      {"000102030405060708090a0b0c0dffff", "000102030405060708090a0b0c0e0000"},
      {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.counter);
    ByteVec keystream = run_cipher("aes128-ctr", key, unhex(c.counter), ByteVec(32, 0), 1);
    ByteVec blocks = unhex(c.counter);
    ByteVec next = unhex(c.next);
    blocks.insert(blocks.end(), next.begin(), next.end());
    // The counter blocks encrypted one by one (CBC with a zero IV over a
    // single block is the bare AES block function).
    ByteVec expected;
    for (size_t at = 0; at < 32; at += 16) {
      ByteVec block(blocks.begin() + at, blocks.begin() + at + 16);
      ByteVec enc = run_cipher("aes128-cbc", key, ByteVec(16, 0), block, 1);
      expected.insert(expected.end(), enc.begin(), enc.end());
    }
    EXPECT_EQ(hex(keystream), hex(expected));
  }
}

// Every offered cipher against the openssl tool on the same key, IV and
// data; then decryption restores the data, and cutting the data into
// block-sized calls changes nothing.
TEST(CipherKnownAnswer, EveryCipherMatchesOpensslTool) {
  struct Tool {
    const char *name, *tool;
  };
  const Tool tools[] = {
      {"3des-cbc", "des-ede3-cbc"},  {"blowfish-cbc", "bf-cbc"},
      {"cast128-cbc", "cast5-cbc"},  {"arcfour", "rc4"},
      {"aes128-cbc", "aes-128-cbc"}, {"aes192-cbc", "aes-192-cbc"},
      {"aes256-cbc", "aes-256-cbc"}, {"rijndael-cbc@lysator.liu.se", "aes-256-cbc"},
      {"aes128-ctr", "aes-128-ctr"}, {"aes192-ctr", "aes-192-ctr"},
      {"aes256-ctr", "aes-256-ctr"},
  };
  ASSERT_EQ(std::size(tools), proposal_names().size());
  peers::TempDir dir;
  const ByteVec plain = random_vec(96);
  write_file(dir.file("plain"), plain);
  for (const Tool &t : tools) {
    SCOPED_TRACE(t.name);
    const Cipher *c = cipher_by_name(t.name);
    ASSERT_NE(c, nullptr);
    ByteVec key = random_vec(cipher_keylen(c));
    ByteVec iv = random_vec(cipher_ivlen(c));
    std::string args = std::string("enc -e -") + t.tool + " -nopad " + kLegacyProviders + " -K " +
                       hex(key) + (std::strcmp(t.tool, "rc4") == 0 ? "" : " -iv " + hex(iv)) +
                       " -in " + dir.file("plain") + " -out " + dir.file("out");
    ASSERT_TRUE(run_openssl(args)) << args;
    ByteVec expected = read_file(dir.file("out"));
    ASSERT_EQ(expected.size(), plain.size());

    EXPECT_EQ(hex(run_cipher(t.name, key, iv, plain, 1)), hex(expected));
    EXPECT_EQ(hex(run_cipher(t.name, key, iv, plain, 1, cipher_blocksize(c))), hex(expected));
    EXPECT_EQ(run_cipher(t.name, key, iv, expected, 0), plain);
    EXPECT_EQ(run_cipher(t.name, key, iv, expected, 0, 2 * cipher_blocksize(c)), plain);
  }
}

TEST(CipherInit, ShortKeyOrIvLeavesAnEmptyContext) {
  const Cipher *c = cipher_by_name("aes128-cbc");
  ByteVec key(16, 1), iv(16, 2);
  CipherContext cc;
  ASSERT_EQ(cipher_init(cc, c, key.data(), 16, iv.data(), 16, 1), 0);
  EXPECT_EQ(cc.cipher, c);
  EXPECT_EQ(cc.encrypt, 1u);

  EXPECT_EQ(cipher_init(cc, c, key.data(), 15, iv.data(), 16, 1), -10);
  EXPECT_FALSE(cc.evp);
  EXPECT_EQ(cc.cipher, nullptr);
  EXPECT_EQ(cc.encrypt, 0u);
  EXPECT_EQ(cc.plaintext, 0u);

  EXPECT_EQ(cipher_init(cc, c, key.data(), 16, iv.data(), 15, 1), -10);
  EXPECT_EQ(cc.cipher, nullptr);
  // Without an IV the IV length does not matter.
  EXPECT_EQ(cipher_init(cc, c, key.data(), 16, nullptr, 0, 0), 0);
  EXPECT_EQ(cipher_init(cc, nullptr, key.data(), 16, nullptr, 0, 0), -10);

  uint8_t block[16] = {};
  EXPECT_EQ(cipher_encrypt(cc, block, block, 16, 0, 0), -10) << "a context never set up";
}

TEST(CipherEncrypt, RefusesPartialBlocksAndWritesNothing) {
  ByteVec key(16, 1), iv(16, 2);
  CipherContext cc;
  ASSERT_EQ(cipher_init(cc, cipher_by_name("aes128-cbc"), key.data(), 16, iv.data(), 16, 1), 0);
  ByteVec src(24, 0x11), dest(24, 0xEE);
  EXPECT_EQ(cipher_encrypt(cc, dest.data(), src.data(), 20, 0, 0), -10);
  EXPECT_EQ(cipher_encrypt(cc, dest.data(), src.data(), 16, 0, 4), -10) << "tag length";
  EXPECT_EQ(dest, ByteVec(24, 0xEE));
}

// The unencrypted prefix is copied as it is and the rest is transformed as
// if it were the whole input; "none" copies everything.
TEST(CipherEncrypt, PrefixPassesUnchangedAndNoneCopies) {
  ByteVec key = random_vec(16), iv = random_vec(16), body = random_vec(32);
  ByteVec src = {0xA1, 0xA2, 0xA3, 0xA4};
  src.insert(src.end(), body.begin(), body.end());
  CipherContext cc;
  ASSERT_EQ(cipher_init(cc, cipher_by_name("aes128-ctr"), key.data(), 16, iv.data(), 16, 1), 0);
  ByteVec dest(src.size());
  ASSERT_EQ(cipher_encrypt(cc, dest.data(), src.data(), 32, 4, 0), 0);
  EXPECT_EQ(ByteVec(dest.begin(), dest.begin() + 4), ByteVec(src.begin(), src.begin() + 4));
  EXPECT_EQ(ByteVec(dest.begin() + 4, dest.end()), run_cipher("aes128-ctr", key, iv, body, 1));

  CipherContext none;
  ASSERT_EQ(cipher_init(none, cipher_by_name("none"), nullptr, 0, nullptr, 0, 1), 0);
  EXPECT_EQ(none.plaintext, 1u);
  EXPECT_FALSE(none.evp);
  ByteVec copy(src.size());
  ASSERT_EQ(cipher_encrypt(none, copy.data(), src.data(), 29, 7, 0), 0);
  EXPECT_EQ(copy, src);
}

// Keys change with each key exchange: a context set up again forgets the
// old key and IV.
TEST(CipherInit, SetUpAgainStartsFresh) {
  ByteVec key1 = random_vec(32), key2 = random_vec(32), iv = random_vec(16), data = random_vec(48);
  const Cipher *c = cipher_by_name("aes256-ctr");
  CipherContext cc;
  ASSERT_EQ(cipher_init(cc, c, key1.data(), 32, iv.data(), 16, 1), 0);
  ByteVec out(48);
  ASSERT_EQ(cipher_encrypt(cc, out.data(), data.data(), 48, 0, 0), 0);
  cipher_cleanup(cc);
  EXPECT_FALSE(cc.evp);
  ASSERT_EQ(cipher_init(cc, c, key2.data(), 32, iv.data(), 16, 1), 0);
  ASSERT_EQ(cipher_encrypt(cc, out.data(), data.data(), 48, 0, 0), 0);
  EXPECT_EQ(out, run_cipher("aes256-ctr", key2, iv, data, 1));
}

// AEAD packets: the wire of whole packets (length, padding length, payload,
// padding) given to cipher_encrypt with the four length bytes as
// additional data. The chacha20-poly1305 wires come from a ChaCha20 and
// Poly1305 written in Python from their papers (checked against RFC 8439's
// block and tag vectors); the AES-GCM ones from Python's cryptography
// package. The packets of a case go through one context, so the GCM rows
// show the invocation counter moving on, and wrapping without touching the
// fixed field; the chacha rows show the sequence number as nonce.
struct AeadPacket {
  uint32_t seqnr;
  const char *plain, *wire;
};
struct AeadCase {
  const char *name, *key, *iv;
  std::vector<AeadPacket> packets;
};

const std::vector<AeadCase> &aead_cases() {
  static const char kChachaKey[] =
      "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
      "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f";
  static const char kGcmOne[] = "00000010075e67636d206f6e6511111111111111";
  static const std::vector<AeadCase> cases = {
      {"chacha20-poly1305@openssh.com",
       kChachaKey,
       "",
       {{0, "00000018095e68656c6c6f2c20636861636861a5a5a5a5a5a5a5a5a5",
         "c173cce38f405ee7883dc862f57e7c3496379bcf4fe2b542"
         "b08712439acb22f5f30c63670b7f9735fa1173a5"},
        {0xffffffff, "0000000806153c3c3c3c3c3c",
         "e3b6ca575eecf0b6b50bc14ffec14f528f1ed77a9e3e7578350717a2"}}},
      {"aes128-gcm@openssh.com",
       "000102030405060708090a0b0c0d0e0f",
       "a0a1a2a3fffffffffffffffe",
       {{0, kGcmOne,
         "00000010e6c471ce478feb0bc9ef842bafa66b93a310ae8f97ce0676ada7bee7ef312ddc"},
        {0,
         "00000030125e67636d2074776f2c206c6f6e676572207468616e206120626c6f636b"
         "222222222222222222222222222222222222",
         "00000030c26d152433e652b6dfa4946725327d40b931846e9d95754aa1eb46e579a062f6"
         "49515131059b81b75f282f271a4667a5c831b8e0f0927a6cc58d6f19ef7a5054"},
        {0, kGcmOne,
         "000000108d03a9fe2aaf5b0136d73b3260db6ab1058cd66622819708b696e3f2a9094a0e"}}},
      {"aes256-gcm@openssh.com",
       "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
       "0c0d0e0f1011121314151617",
       {{0, kGcmOne,
         "00000010c5f78c8e89f2e0a22391cee5e242bce7540a8e17779dc46fdd8a128bf1a46569"}}},
  };
  return cases;
}

bool init_aead(CipherContext &cc, const AeadCase &c, int encrypt) {
  ByteVec key = unhex(c.key), iv = unhex(c.iv);
  return cipher_init(cc, cipher_by_name(c.name), key.data(), uint32_t(key.size()),
                     iv.empty() ? nullptr : iv.data(), uint32_t(iv.size()), encrypt) == 0;
}

TEST(CipherKnownAnswer, AeadPackets) {
  for (const AeadCase &c : aead_cases()) {
    SCOPED_TRACE(c.name);
    CipherContext enc, dec;
    ASSERT_TRUE(init_aead(enc, c, 1));
    ASSERT_TRUE(init_aead(dec, c, 0));
    for (const AeadPacket &p : c.packets) {
      ByteVec plain = unhex(p.plain);
      const uint32_t body = uint32_t(plain.size() - 4);
      ByteVec wire(plain.size() + kCipherTagLen, 0xEE);
      ASSERT_EQ(cipher_encrypt(enc, wire.data(), plain.data(), body, 4, kCipherTagLen, p.seqnr), 0);
      EXPECT_EQ(hex(wire), p.wire);

      uint32_t len = 0;
      ASSERT_EQ(cipher_get_length(dec, &len, p.seqnr, wire.data(), 4), 0);
      EXPECT_EQ(len, body);
      ByteVec back(plain.size(), 0xEE);
      ASSERT_EQ(cipher_encrypt(dec, back.data(), wire.data(), body, 4, kCipherTagLen, p.seqnr), 0);
      EXPECT_EQ(hex(back), p.plain);
    }
  }
}

// McGrew and Viega, "The Galois/Counter Mode of Operation", test case 3:
// without additional data, the tag follows the ciphertext.
TEST(CipherKnownAnswer, GcmPublishedVector) {
  const ByteVec key = unhex("feffe9928665731c6d6a8f9467308308");
  const ByteVec iv = unhex("cafebabefacedbaddecaf888");
  const ByteVec plain = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  CipherContext cc;
  ASSERT_EQ(cipher_init(cc, cipher_by_name("aes128-gcm@openssh.com"), key.data(), 16, iv.data(),
                        12, 1),
            0);
  ByteVec out(plain.size() + kCipherTagLen);
  ASSERT_EQ(cipher_encrypt(cc, out.data(), plain.data(), 64, 0, kCipherTagLen), 0);
  EXPECT_EQ(hex(out),
            "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
            "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985"
            "4d5c2af327cd64a62cf35abd2ba6fab4");
}

// A changed bit anywhere in length, body or tag, or a packet read under
// another sequence number (chacha) or out of turn (GCM), fails the tag and
// releases no plaintext; the context still takes the right packet after.
TEST(CipherEncrypt, AeadRefusesAnyChangedByte) {
  for (const AeadCase &c : aead_cases()) {
    SCOPED_TRACE(c.name);
    const AeadPacket &p = c.packets[0];
    const ByteVec wire = unhex(p.wire);
    const uint32_t body = uint32_t(wire.size() - 4 - kCipherTagLen);
    const bool chacha = cipher_by_name(c.name)->aead == CipherAead::chacha_poly;
    for (size_t at : {size_t{0}, size_t{3}, size_t{4}, wire.size() / 2, wire.size() - 1}) {
      SCOPED_TRACE(at);
      CipherContext dec;
      ASSERT_TRUE(init_aead(dec, c, 0));
      ByteVec bad = wire;
      bad[at] ^= 0x01;
      ByteVec out(wire.size(), 0);
      EXPECT_EQ(cipher_encrypt(dec, out.data(), bad.data(), body, 4, kCipherTagLen, p.seqnr),
                kCipherBadTag);
      EXPECT_EQ(ByteVec(out.begin() + 4, out.begin() + 4 + body), ByteVec(body, 0));
      if (!chacha) {
        ASSERT_EQ(cipher_encrypt(dec, out.data(), wire.data(), body, 4, kCipherTagLen, p.seqnr), 0);
        EXPECT_EQ(hex(out.data(), 4 + body), p.plain);
      }
    }
    CipherContext dec;
    ASSERT_TRUE(init_aead(dec, c, 0));
    ByteVec out(wire.size());
    if (chacha) {
      EXPECT_EQ(cipher_encrypt(dec, out.data(), wire.data(), body, 4, kCipherTagLen, p.seqnr + 1),
                kCipherBadTag);
    } else if (c.packets.size() > 1) {
      const ByteVec second = unhex(c.packets[1].wire);
      out.resize(second.size());
      EXPECT_EQ(cipher_encrypt(dec, out.data(), second.data(),
                               uint32_t(second.size() - 4 - kCipherTagLen), 4, kCipherTagLen),
                kCipherBadTag);
    }
  }
}

TEST(CipherEncrypt, AeadArgumentsAndLength) {
  const AeadCase &chacha = aead_cases()[0];
  const AeadCase &gcm = aead_cases()[1];
  CipherContext cc;
  ASSERT_TRUE(init_aead(cc, chacha, 1));
  ByteVec src(64, 0x5A), dest(64 + kCipherTagLen, 0xEE);
  EXPECT_EQ(cipher_encrypt(cc, dest.data(), src.data(), 16, 4, 0), -10) << "no tag";
  EXPECT_EQ(cipher_encrypt(cc, dest.data(), src.data(), 16, 0, kCipherTagLen), -10)
      << "chacha needs the length as additional data";
  EXPECT_EQ(cipher_encrypt(cc, dest.data(), src.data(), 12, 4, kCipherTagLen), -10);
  EXPECT_EQ(dest, ByteVec(64 + kCipherTagLen, 0xEE));

  // The length is read twice (while waiting for the rest) with the same
  // result; it does not move the state.
  ByteVec wire = unhex(chacha.packets[0].wire);
  CipherContext dec;
  ASSERT_TRUE(init_aead(dec, chacha, 0));
  uint32_t len = 0;
  ASSERT_EQ(cipher_get_length(dec, &len, 0, wire.data(), 4), 0);
  ASSERT_EQ(cipher_get_length(dec, &len, 0, wire.data(), 4), 0);
  EXPECT_EQ(len, 0x18u);
  EXPECT_EQ(cipher_get_length(dec, &len, 0, wire.data(), 3), -10);
  ByteVec out(wire.size());
  EXPECT_EQ(cipher_encrypt(dec, out.data(), wire.data(), 0x18, 4, kCipherTagLen, 0), 0);

  // GCM cannot start without its IV.
  ByteVec key = unhex(gcm.key);
  EXPECT_EQ(cipher_init(cc, cipher_by_name(gcm.name), key.data(), 16, nullptr, 0, 1), -10);
  EXPECT_EQ(cc.cipher, nullptr);
  EXPECT_FALSE(cc.evp);
}

}  // namespace
