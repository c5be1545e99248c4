/*
 * Checks the SSH MAC and digest functions against published vectors, a separate OpenSSL HMAC
 * calculation and unusable input. A Mac gets its algorithm from mac_init and its key afterwards,
 * and both must be in place before mac_compute or mac_verify succeeds. The known-answer tests pass
 * whole messages through mac_of_message, which turns the first four bytes into the sequence number
 * and returns a prefilled area where stray writes show. The digest tests take the bytes "abc"
 * through one-shot, incremental and Buffer calls and expect the published values.
 */
#include "Ssh/mac.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "Ssh/buffer.h"
#include "crypto_test_util.h"

namespace {

// Stores the key after mac_init, which takes none. The whole key is kept even when it is longer
// than key_len, and the prefix test below relies on that. gtest's fatal assertions cannot be used
// in a function that returns a value, so a failed set-up is only recorded and the Mac is still
// returned.
Mac make_mac(const char *name, const ByteVec &key) {
  Mac mac;
  EXPECT_EQ(mac_init(&mac, name), 0) << name;
  mac.name = name;
  mac.key.assign(key.begin(), key.end());
  return mac;
}

// mac_compute hashes the sequence number as four big-endian bytes before the
// data, so a published message M is fed as seqno = M[0..3], data = M[4..].
ByteVec mac_of_message(Mac &mac, const ByteVec &message, int32_t outsize = kMacMaxLen) {
  // The message must have at least four bytes, or these reads and the size() - 4 below go out of
  // range. "Hi There" becomes seqno 0x48692054 with "here" as the data.
  uint32_t seqno = uint32_t{message[0]} << 24 | uint32_t{message[1]} << 16 |
                   uint32_t{message[2]} << 8 | message[3];
  // One spare byte shows that nothing is written past the MAC.
  ByteVec out(kMacMaxLen + 1, 0xEE);
  EXPECT_EQ(mac_compute(mac, seqno, message.data() + 4, static_cast<uint32_t>(message.size() - 4),
                        out.data(), outsize),
            0);
  // The full area is returned, not just the MAC, so that callers can inspect the bytes behind it.
  return out;
}

// Here n counts bytes, not digits: repeat("0b", 20) gives 40 hex digits, a 20-byte key.
std::string repeat(const char *byte_hex, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += byte_hex;
  return s;
}

TEST(MacTable, LengthsPerRow) {
  struct Row {
    const char *name;
    uint32_t mac_len, key_len, etm;
  };
  // The encrypt-then-MAC rows are known by name, never offered by default.
  const Row rows[] = {
      {"hmac-sha1", 20, 20, 0},
      {"hmac-sha1-96", 12, 20, 0},
      {"hmac-sha2-256", 32, 32, 0},
      {"hmac-sha2-512", 64, 64, 0},
      {"hmac-md5", 16, 16, 0},
      {"hmac-md5-96", 12, 16, 0},
      {"hmac-ripemd160", 20, 20, 0},
      {"hmac-ripemd160@openssh.com", 20, 20, 0},
      {"hmac-sha2-256-etm@openssh.com", 32, 32, 1},
      {"hmac-sha2-512-etm@openssh.com", 64, 64, 1},
      {"hmac-sha1-etm@openssh.com", 20, 20, 1},
  };
  // Collects the rows with etm 0 in table order, so the order of the rows above is also the order
  // expected from mac_proposal().
  std::string offered;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Mac mac;
    ASSERT_EQ(mac_init(&mac, row.name), 0);
    EXPECT_NE(mac.md, nullptr);
    EXPECT_EQ(mac.mac_len, row.mac_len);
    EXPECT_EQ(mac.key_len, row.key_len);
    EXPECT_EQ(mac.etm, row.etm);
    if (row.etm == 0) offered += std::string(offered.empty() ? "" : ",") + row.name;
  }
  EXPECT_EQ(mac_proposal(), offered);
  // With a null Mac, mac_init only answers whether the name is known. The match is exact: other
  // letter case or a trailing "-" is refused.
  EXPECT_EQ(mac_init(nullptr, "hmac-sha1"), 0);
  EXPECT_EQ(mac_init(nullptr, "HMAC-SHA1"), -1);
  EXPECT_EQ(mac_init(nullptr, "hmac-sha1-"), -1);
  EXPECT_EQ(mac_init(nullptr, "umac-64@openssh.com"), -1);
}

// RFC 2202 (HMAC-MD5, HMAC-SHA-1), RFC 2286 (HMAC-RIPEMD-160) and RFC 4231
// (HMAC-SHA-256, HMAC-SHA-512). The keys of the larger cases exceed the
// rows' key length, which the test raises to the key's size.
TEST(MacKnownAnswer, PublishedHmacVectors) {
  struct Vector {
    const char *mac;
    std::string key;
    std::string data;  // hex
    const char *expected;
  };
  // Text inputs are turned into hex so that every vector goes through the same unhex calls in the
  // loop.
  const std::string hi = hex(bytes_of("Hi There"));
  const std::string jefe = hex(bytes_of("Jefe"));
  const std::string want = hex(bytes_of("what do ya want for nothing?"));
  const std::string big_key =
      hex(bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"));
  const std::string k25 = "0102030405060708090a0b0c0d0e0f10111213141516171819";
  const std::string dd = repeat("dd", 50), cd = repeat("cd", 50);
  const Vector vectors[] = {
      {"hmac-sha1", repeat("0b", 20), hi, "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"hmac-sha1", jefe, want, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"hmac-sha1", repeat("aa", 20), dd, "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"hmac-sha1", k25, cd, "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {"hmac-sha1", repeat("aa", 80), big_key, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"hmac-md5", repeat("0b", 16), hi, "9294727a3638bb1c13f48ef8158bfc9d"},
      {"hmac-md5", jefe, want, "750c783e6ab0b503eaa86e310a5db738"},
      {"hmac-md5", repeat("aa", 16), dd, "56be34521d144c88dbb8c733f0e8b3f6"},
      {"hmac-md5", repeat("aa", 80), big_key, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {"hmac-ripemd160", repeat("0b", 20), hi, "24cb4bd67d20fc1a5d2ed7732dcc39377f0a5668"},
      {"hmac-ripemd160@openssh.com", jefe, want, "dda6c0213a485a9e24f4742064a7f033b43c4069"},
      {"hmac-sha2-256", repeat("0b", 20), hi,
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"hmac-sha2-256", jefe, want,
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"hmac-sha2-256", k25, cd,
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"hmac-sha2-256", repeat("aa", 131), big_key,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"hmac-sha2-512", repeat("0b", 20), hi,
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
       "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {"hmac-sha2-512", repeat("aa", 20), dd,
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39"
       "bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
      {"hmac-sha2-512", repeat("aa", 131), big_key,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
       "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
  };
  for (const Vector &v : vectors) {
    SCOPED_TRACE(std::string(v.mac) + " key " + v.key);
    Mac mac = make_mac(v.mac, unhex(v.key));
    // This can also lower key_len: "Jefe" has 4 bytes, and against the 20 of hmac-sha1 it would be
    // refused as too short. Left at 20, the 80-byte key would be cut to its first 20 bytes and
    // give another MAC.
    mac.key_len = static_cast<uint32_t>(mac.key.size());
    ByteVec out = mac_of_message(mac, unhex(v.data));
    EXPECT_EQ(hex(out.data(), mac.mac_len), v.expected);
    // The spare byte in mac_of_message keeps this index valid even for a MAC of kMacMaxLen bytes.
    EXPECT_EQ(out[mac.mac_len], 0xEE) << "wrote past mac_len";
  }
}

// The "-96" rows send the first 96 bits of the HMAC (RFC 2202 case 5); an
// output area smaller than the MAC receives only its size.
TEST(MacCompute, TruncatedRowsAndShortOutput) {
  const ByteVec message = bytes_of("Test With Truncation");
  struct Case {
    const char *mac;
    int key_bytes;
    const char *full;
  };
  const Case cases[] = {
      {"hmac-sha1-96", 20, "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {"hmac-md5-96", 16, "56461ef2342edc00f9bab995690efd4c"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mac);
    Mac mac = make_mac(c.mac, ByteVec(c.key_bytes, 0x0c));
    ASSERT_EQ(mac.mac_len, 12u);
    ByteVec out = mac_of_message(mac, message);
    // 96 bits are 12 bytes, hence the first 24 hex digits of the full HMAC.
    EXPECT_EQ(hex(out.data(), 12), std::string(c.full).substr(0, 24));
    // Byte 12 of the full values is 0xd5 and 0x69, so a write of the untruncated HMAC could not
    // pass for the 0xEE fill.
    EXPECT_EQ(out[12], 0xEE);
  }
  Mac sha1 = make_mac("hmac-sha1", ByteVec(20, 0x0c));
  // The helper expects 0 here too: a short output area is not reported as an error, so the caller
  // must know that it got only 8 of the 20 bytes.
  ByteVec out = mac_of_message(sha1, message, 8);
  EXPECT_EQ(hex(out.data(), 8), "4c1a03424b55e07f");
  EXPECT_EQ(out[8], 0xEE);
  // The size is signed. Taken as unsigned, -1 would be a huge area, whereas here it must count as
  // no room at all.
  EXPECT_EQ(mac_of_message(sha1, message, -1), ByteVec(kMacMaxLen + 1, 0xEE)) << "negative size";
  EXPECT_EQ(mac_compute(sha1, 1, message.data(), 4, nullptr, 0), 0) << "no output area";
}

// The sequence number goes first as four big-endian bytes, and only the
// first key_len bytes of the key are used (as for SSH_BUG_HMACKEY16 peers).
TEST(MacCompute, SequenceNumberPrefixAndKeyLength) {
  const ByteVec key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const ByteVec data = bytes_of("payload");
  struct Case {
    uint32_t seqno;
    const char *prefix;
  };
  // 258 is 0x0102, so its prefix 00 00 01 02 would come out differently in another byte order;
  // 0xfffffffe covers a value with the top bit set.
  for (const Case &c : {Case{0, "00000000"}, Case{258, "00000102"}, Case{0xfffffffe, "fffffffe"}}) {
    SCOPED_TRACE(c.seqno);
    Mac mac = make_mac("hmac-sha2-256", key);
    ByteVec message = unhex(c.prefix);
    message.insert(message.end(), data.begin(), data.end());
    ByteVec expected(kMacMaxLen, 0xEE);
    size_t expected_len = 0;
    // The reference value hashes prefix and payload as one message, independently of mac_compute.
    ASSERT_NE(
        EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                  message.data(), message.size(), expected.data(), expected.size(), &expected_len),
        nullptr);
    ASSERT_EQ(expected_len, 32u);

    ByteVec out(kMacMaxLen, 0xEE);
    ASSERT_EQ(mac_compute(mac, c.seqno, data.data(), static_cast<uint32_t>(data.size()), out.data(),
                          kMacMaxLen),
              0);
    // Both areas were filled with 0xEE, so comparing them whole checks the 32 MAC bytes and also
    // that the rest stayed untouched.
    EXPECT_EQ(hex(out), hex(expected));
  }

  // One Mac holds just 16 key bytes, the other all 32 with key_len cut to 16. Equal results show
  // that the surplus bytes never enter the HMAC. Without the lowered key_len the 16-byte key would
  // be refused, as the row asks for 20.
  Mac full = make_mac("hmac-sha1", ByteVec(key.begin(), key.begin() + 16));
  full.key_len = 16;
  Mac cut = make_mac("hmac-sha1", key);
  cut.key_len = 16;
  ByteVec a(20), b(20);
  ASSERT_EQ(mac_compute(full, 7, data.data(), 7, a.data(), 20), 0);
  ASSERT_EQ(mac_compute(cut, 7, data.data(), 7, b.data(), 20), 0);
  EXPECT_EQ(a, b);
}

TEST(MacCompute, RefusesMissingOrShortKeyAndOversizedMac) {
  uint8_t out[kMacMaxLen];
  Mac mac;
  ASSERT_EQ(mac_init(&mac, "hmac-sha1"), 0);
  EXPECT_EQ(mac_compute(mac, 0, out, 4, out, sizeof out), -1) << "no key";
  mac.key.assign(19, 1);
  EXPECT_EQ(mac_compute(mac, 0, out, 4, out, sizeof out), -1) << "key shorter than key_len";
  // The key is made valid again so that mac_len is the only reason left to refuse.
  mac.key.assign(20, 1);
  mac.mac_len = 65;
  EXPECT_EQ(mac_compute(mac, 0, out, 4, out, sizeof out), -1) << "mac_len over 64";
}

// The keyed context is reused packet after packet: each computation starts
// from the key, not from the state the last one left.
TEST(MacVerify, ReusedContextAndConstantTimeCompare) {
  Mac mac = make_mac("hmac-sha2-256", ByteVec(32, 0x0b));
  const ByteVec data = bytes_of("packet");
  ByteVec first(32), again(32);
  ASSERT_EQ(mac_compute(mac, 3, data.data(), 6, first.data(), 32), 0);
  // A computation with another sequence number comes between the two equal ones, so state carried
  // over from it would change the third result.
  ASSERT_EQ(mac_compute(mac, 4, data.data(), 6, again.data(), 32), 0);
  EXPECT_NE(first, again);
  ASSERT_EQ(mac_compute(mac, 3, data.data(), 6, again.data(), 32), 0);
  EXPECT_EQ(first, again);

  // mac_verify returns 0 for a match, 1 for a mismatch and -1 when the MAC cannot be computed, as
  // for the keyless Mac below.
  EXPECT_EQ(mac_verify(mac, 3, data.data(), 6, first.data()), 0);
  // Changing the first and then the last byte shows that the comparison covers both ends of the 32
  // bytes.
  for (size_t at : {size_t{0}, size_t{31}}) {
    ByteVec wrong = first;
    wrong[at] ^= 0x80;
    EXPECT_EQ(mac_verify(mac, 3, data.data(), 6, wrong.data()), 1) << at;
  }
  EXPECT_EQ(mac_verify(mac, 2, data.data(), 6, first.data()), 1) << "another sequence number";

  // A truncated row compares only its mac_len bytes.
  Mac cut = make_mac("hmac-sha1-96", ByteVec(20, 1));
  ByteVec value(20);
  ASSERT_EQ(mac_compute(cut, 0, data.data(), 6, value.data(), 20), 0);
  // mac_verify is given no length for the received MAC, so the caller must supply at least mac_len
  // bytes; here exactly those 12 remain.
  value.resize(12);
  EXPECT_EQ(mac_verify(cut, 0, data.data(), 6, value.data()), 0);

  Mac keyless;
  ASSERT_EQ(mac_init(&keyless, "hmac-sha1"), 0);
  EXPECT_EQ(mac_verify(keyless, 0, data.data(), 6, first.data()), -1);
}

// FIPS 180-2 and RFC 1321 digests of "abc".
TEST(Digest, TableAndKnownAnswers) {
  struct Row {
    int number;
    const char *abc;
  };
  const Row rows[] = {
      {kDigestMd5, "900150983cd24fb0d6963f7d28e17f72"},
      {kDigestSha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {kDigestSha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {kDigestSha384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
       "8086072ba1e7cc2358baeca134c825a7"},
      {kDigestSha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.number);
    uint32_t len = digest_bytes(row.number);
    EXPECT_EQ(len * 2, std::string(row.abc).size());
    uint8_t out[kDigestMaxLen];
    ASSERT_EQ(digest_memory(row.number, "abc", 3, out, sizeof out), 0);
    EXPECT_EQ(hex(out, len), row.abc);

    // The same bytes in pieces through a context.
    DigestContext *ctx = digest_start(row.number);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(digest_update(ctx, "a", 1), 0);
    // An empty piece is accepted and leaves the running hash as it was.
    EXPECT_EQ(digest_update(ctx, "", 0), 0);
    EXPECT_EQ(digest_update(ctx, "bc", 2), 0);
    // A refused final does not use up the context: the next call, with the exact length, still
    // yields the digest.
    EXPECT_EQ(digest_final(ctx, out, len - 1), -10) << "area smaller than the digest";
    ASSERT_EQ(digest_final(ctx, out, len), 0);
    EXPECT_EQ(hex(out, len), row.abc);
    EXPECT_EQ(digest_update(ctx, "x", 1), -10) << "after final";
    EXPECT_EQ(digest_final(ctx, out, len), -10) << "after final";
    // A finished context refuses further work but still has to be freed.
    digest_free(ctx);
  }
  // Pins the bare number 3 to the 48-byte digest, a length that only SHA-384 has among the rows
  // above.
  EXPECT_EQ(digest_bytes(3), 48u);
  // RIPEMD-160 exists only through HMAC.
  for (int number : {kDigestRipemd160, 6, -1, 1000}) {
    SCOPED_TRACE(number);
    // A length of 0 marks a number that has no digest, so callers can test for it before sizing an
    // area.
    EXPECT_EQ(digest_bytes(number), 0u);
    EXPECT_EQ(digest_start(number), nullptr);
    uint8_t out[kDigestMaxLen];
    EXPECT_EQ(digest_memory(number, "abc", 3, out, sizeof out), -10);
  }
  uint8_t small[32];
  EXPECT_EQ(digest_memory(kDigestSha512, "abc", 3, small, sizeof small), -10);
  EXPECT_EQ(digest_update(nullptr, "abc", 3), -10);
  digest_free(nullptr);
}

TEST(Digest, BufferHashesOnlyTheUnreadBytes) {
  Buffer b;
  ASSERT_TRUE(buffer_init(b));
  ASSERT_TRUE(buffer_append(b, "xxabc", 5));
  // Skipping "xx" leaves "abc" unread, so the expected value is the SHA-1 of "abc" from the table
  // above; hashing from the start of the stored bytes would give another.
  buffer_consume(b, 2);
  uint8_t out[kDigestMaxLen];
  ASSERT_EQ(digest_buffer(kDigestSha1, b, out, sizeof out), 0);
  EXPECT_EQ(hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(buffer_len(b), 3u) << "the Buffer is not consumed";
}

}  // namespace
