/*
 * Exercises the SSH byte buffer and the code layered on it: wire integers, strings and mpints,
 * comma lists, base64 and random bytes. A buffer holds its unread bytes between offset and end;
 * appends move end, reads and consumes move offset, and the tests look at these fields directly as
 * well as at the bytes. The wire tests write through buffer_put calls, or lay out raw bytes, and
 * read them back with buffer_get calls or a Reader over the same input. Refusal cases also check
 * what is left afterwards, because callers carry on from that state.
 */
#include "Ssh/buffer.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
// BN_hex2bn allocates the number because b starts as null, and a leading minus sign in the text
// gives a negative one. The returned pointer owns it and releases it with BN_free.
BnPtr bn(const char *hex) {
  BIGNUM *b = nullptr;
  BN_hex2bn(&b, hex);
  return BnPtr(b, BN_free);
}

// Copies the unread range without consuming it, so a test can compare the contents and then go on
// reading.
std::vector<uint8_t> unread(const Buffer &b) {
  return std::vector<uint8_t>(buffer_ptr(b), buffer_ptr(b) + buffer_len(b));
}

// Uses EXPECT_TRUE because gtest's ASSERT macros return without a value and so cannot be used in a
// function that returns a Buffer.
Buffer fresh() {
  Buffer b;
  EXPECT_TRUE(buffer_init(b));
  return b;
}

TEST(Buffer, EmptyBufferRestartsAtOffsetZero) {
  Buffer b = fresh();
  std::vector<uint8_t> data(100, 7);
  ASSERT_TRUE(buffer_append(b, data.data(), 100));
  buffer_consume(b, 100);
  // Consuming everything only advances offset; it is the next append that finds the buffer empty
  // and starts again at zero.
  ASSERT_EQ(b.offset, 100u);
  ASSERT_TRUE(buffer_append(b, data.data(), 10));
  EXPECT_EQ(b.offset, 0u);
  EXPECT_EQ(b.end, 10u);
  EXPECT_EQ(b.capacity, kBufferInitialCapacity);
}

// In both cases 4090 + 6 reaches the capacity of 4096 exactly, so the append has to make room.
// With 100 bytes read, the storage grows to the old capacity plus the request plus 32768, and
// offset stays at 100. With 2049 read, one more than half of 4096, the unread bytes slide to the
// front and the capacity stays.
TEST(Buffer, GrowsWhenLittleWasReadAndSlidesWhenMoreThanHalfWas) {
  struct Case {
    uint32_t consumed;
    uint32_t want_capacity;
    uint32_t want_offset;
  };
  // The reservation test is strict: end + len >= capacity grows or slides.
  for (Case c : {Case{100, 4096 + 6 + 32768, 100}, Case{2049, 4096, 0}}) {
    Buffer b = fresh();
    std::vector<uint8_t> data(4090);
    // Varying bytes make a slide or copy from the wrong position show up in the comparison below.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(buffer_append(b, data.data(), 4090));
    buffer_consume(b, c.consumed);
    ASSERT_TRUE(buffer_append(b, "abcdef", 6));
    EXPECT_EQ(b.capacity, c.want_capacity) << c.consumed;
    EXPECT_EQ(b.offset, c.want_offset) << c.consumed;
    std::vector<uint8_t> want(data.begin() + c.consumed, data.end());
    want.insert(want.end(), {'a', 'b', 'c', 'd', 'e', 'f'});
    EXPECT_EQ(unread(b), want);
  }
}

TEST(Buffer, RefusesOversizeAppendsWithoutReserving) {
  Buffer b = fresh();
  EXPECT_EQ(buffer_append_space(b, kBufferMaxAppend + 1), nullptr);
  EXPECT_TRUE(b.refused);
  EXPECT_EQ(buffer_len(b), 0u);
  // The flag stays set after a refusal, so it is cleared by hand here; otherwise the check after
  // the loop would pass without the capacity cap having set it.
  b.refused = false;

  // Ten appends of 1 MiB stay within 10 MiB of capacity only while the
  // growth slack fits; the append that would pass the cap is refused whole.
  std::vector<uint8_t> mib(kBufferMaxAppend, 1);
  // The loop ends only when the cap refuses an append, so that refusal is part of what is tested.
  int accepted = 0;
  while (buffer_append(b, mib.data(), kBufferMaxAppend)) ++accepted;
  EXPECT_TRUE(b.refused);
  EXPECT_LE(b.capacity, kBufferMaxCapacity);
  // An exact multiple shows that the refused append added no bytes at all.
  EXPECT_EQ(buffer_len(b), accepted * kBufferMaxAppend);
  EXPECT_GE(accepted, 8);
  EXPECT_LT(accepted, 10);
}

TEST(Buffer, ReadsNeverPassTheEnd) {
  Buffer b = fresh();
  buffer_append(b, "abc", 3);
  char out[8] = {};
  // A read that asks for more than is left takes nothing, so the same three bytes are still there
  // for the next call.
  EXPECT_FALSE(buffer_get(b, out, 4));
  EXPECT_EQ(buffer_len(b), 3u);
  // A short integer read yields 0, the same value as a real zero on the wire; a caller that must
  // tell them apart has to check the length first.
  EXPECT_EQ(buffer_get_int(b), 0u);
  EXPECT_EQ(buffer_len(b), 3u);
  buffer_consume_end(b, 1);
  EXPECT_EQ(unread(b), (std::vector<uint8_t>{'a', 'b'}));
  // Consuming more than is left, from either end, stops at empty. Without that limit, offset could
  // pass end and the unsigned length would wrap to a huge value.
  buffer_consume(b, 10);
  EXPECT_EQ(buffer_len(b), 0u);
  EXPECT_EQ(buffer_get_char(b), 0);
  buffer_consume_end(b, 10);
  EXPECT_EQ(b.end, b.offset);
}

TEST(Buffer, FindByteAndCompact) {
  Buffer b = fresh();
  buffer_append(b, "ab\ncd\n", 6);
  // The result counts the bytes up to and including the match, so "ab\n" gives 3 and can be passed
  // straight to buffer_consume. That leaves 0 free to mean not found.
  EXPECT_EQ(buffer_find_byte(b, '\n', 6), 3);
  // The last argument limits how many bytes are searched: two bytes stop just before the newline.
  // Zero and negative limits find nothing, and one beyond the contents is cut to them.
  EXPECT_EQ(buffer_find_byte(b, '\n', 2), 0);
  EXPECT_EQ(buffer_find_byte(b, '\n', 0), 0);
  EXPECT_EQ(buffer_find_byte(b, '\n', -1), 0);
  EXPECT_EQ(buffer_find_byte(b, 'x', 100), 0);
  buffer_consume(b, 3);
  // The second argument is the least offset worth compacting for: with offset 3, a threshold of 4
  // leaves the bytes in place and 3 moves them to the front.
  buffer_compact(b, 4);
  EXPECT_EQ(b.offset, 3u);
  buffer_compact(b, 3);
  EXPECT_EQ(b.offset, 0u);
  EXPECT_EQ(unread(b), (std::vector<uint8_t>{'c', 'd', '\n'}));
}

TEST(Buffer, ShrinkOnlyGivesAGrownEmptyBufferItsInitialSize) {
  Buffer b = fresh();
  // Reserving 100000 bytes forces growth, and giving back 99990 from the end leaves 10 unread in
  // large storage.
  ASSERT_NE(buffer_append_space(b, 100000), nullptr);
  buffer_consume_end(b, 99990);
  // Holding bytes: kept, bytes and all.
  buffer_shrink(b);
  EXPECT_GT(b.capacity, kBufferInitialCapacity);
  EXPECT_EQ(buffer_len(b), 10u);
  buffer_consume(b, 10);
  buffer_shrink(b);
  EXPECT_EQ(b.capacity, kBufferInitialCapacity);
  EXPECT_EQ(buffer_len(b), 0u);
  EXPECT_TRUE(buffer_append(b, "ok", 2));
  buffer_clear(b);
  // The storage pointer is compared because the capacity alone would not reveal a needless
  // reallocation.
  const uint8_t *storage = b.storage;
  buffer_shrink(b);
  EXPECT_EQ(b.storage, storage) << "an initial-size buffer keeps its storage";
  buffer_free(b);
  buffer_shrink(b);
  EXPECT_EQ(b.storage, nullptr) << "a freed buffer stays freed";
}

TEST(WireEncoding, IntsAndStringsRoundTrip) {
  Buffer b = fresh();
  buffer_put_char(b, 0xfe);
  buffer_put_int(b, 0x01020304);
  buffer_put_string(b, "xyz", 3);
  // A null C string is written as an empty string, that is, a zero length word with no bytes after
  // it.
  buffer_put_cstring(b, nullptr);
  EXPECT_EQ(unread(b), (std::vector<uint8_t>{0xfe, 1, 2, 3, 4, 0, 0, 0, 3, 'x', 'y', 'z', 0, 0,
                                             0, 0}));
  EXPECT_EQ(buffer_get_char(b), 0xfe);
  EXPECT_EQ(buffer_get_int(b), 0x01020304u);
  auto s = buffer_get_string(b);
  ASSERT_TRUE(s);
  EXPECT_EQ(std::string(s->begin(), s->end()), "xyz");
  // An empty string is a successful result with no bytes, distinct from the missing result that a
  // refused length gives.
  s = buffer_get_string(b);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->empty());
}

TEST(WireEncoding, StringLengthLimitAndShortStrings) {
  Buffer b = fresh();
  // The limit is inclusive: a string of exactly kMaxWireString bytes passes, and one more is
  // refused below.
  std::vector<uint8_t> big(kMaxWireString, 'q');
  buffer_put_string(b, big.data(), kMaxWireString);
  auto s = buffer_get_string(b);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), kMaxWireString);

  buffer_put_int(b, kMaxWireString + 1);
  buffer_append(b, "rest", 4);
  EXPECT_FALSE(buffer_get_string(b));
  EXPECT_EQ(buffer_len(b), 4u) << "only the length word is consumed";

  // A length that the remaining bytes do not cover: zero-filled, nothing
  // but the length word consumed.
  buffer_clear(b);
  buffer_put_int(b, 8);
  buffer_append(b, "abc", 3);
  s = buffer_get_string(b);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, Bytes(8, 0));
  EXPECT_EQ(buffer_len(b), 3u);
}

// An mpint is a length word followed by the big-endian magnitude. A zero byte goes in front when
// the top bit is set, since the value would otherwise read as negative: 7f takes one byte, 80
// takes two, and deadbeef takes five. Zero has no bytes at all.
TEST(WireEncoding, MpintEncoding) {
  struct Case {
    const char *hex;
    std::vector<uint8_t> wire;
  };
  const Case cases[] = {
      {"0", {0, 0, 0, 0}},
      {"7f", {0, 0, 0, 1, 0x7f}},
      {"80", {0, 0, 0, 2, 0, 0x80}},
      {"9a378f9b2e332a7", {0, 0, 0, 8, 0x09, 0xa3, 0x78, 0xf9, 0xb2, 0xe3, 0x32, 0xa7}},
      {"deadbeef", {0, 0, 0, 5, 0, 0xde, 0xad, 0xbe, 0xef}},
  };
  for (const Case &c : cases) {
    Buffer b = fresh();
    auto n = bn(c.hex);
    ASSERT_TRUE(buffer_put_bignum2(b, n.get()));
    EXPECT_EQ(unread(b), c.wire) << c.hex;
    // Starts from an unrelated value, so equality can only come from the read.
    auto back = bn("1234");
    ASSERT_TRUE(buffer_get_bignum2(b, back.get())) << c.hex;
    EXPECT_EQ(BN_cmp(back.get(), n.get()), 0) << c.hex;
  }
  Buffer b = fresh();
  auto neg = bn("-5");
  EXPECT_FALSE(buffer_put_bignum2(b, neg.get()));
  // The sign is refused before anything is written, so no stray length word remains in the buffer.
  EXPECT_EQ(buffer_len(b), 0u);
}

TEST(WireEncoding, MpintRefusalsLeaveTheNumberUnchanged) {
  std::vector<std::vector<uint8_t>> refused = {
      {0, 0, 0, 1, 0x80},  // negative
      {0, 4, 0, 1},        // string over the wire limit
  };
  std::vector<uint8_t> too_long = {0, 0, 0x20, 0x01};  // 8193 bytes
  // Filling with 1 keeps the top bit clear, so the number is positive and its length of 0x2001
  // bytes is the only ground for refusal.
  too_long.resize(4 + 8193, 1);
  refused.push_back(too_long);
  for (const auto &wire : refused) {
    Buffer b = fresh();
    buffer_append(b, wire.data(), static_cast<uint32_t>(wire.size()));
    auto n = bn("abc");
    EXPECT_FALSE(buffer_get_bignum2(b, n.get()));
    EXPECT_EQ(BN_get_word(n.get()), 0xabcu);
    // Reader has its own mpint path over the same bytes and must refuse the same inputs.
    Reader r(wire.data(), wire.size());
    EXPECT_FALSE(r.get_mpint(n.get()));
  }
  // Leading zero bytes are accepted.
  const uint8_t padded[] = {0, 0, 0, 3, 0, 0, 5};
  Buffer b = fresh();
  buffer_append(b, padded, sizeof padded);
  auto n = bn("1");
  EXPECT_TRUE(buffer_get_bignum2(b, n.get()));
  EXPECT_EQ(BN_get_word(n.get()), 5u);
}

TEST(Reader, FailsOnShortInputAndReportsTheEnd) {
  const uint8_t wire[] = {0, 0, 0, 2, 'h', 'i', 0, 0, 0, 9, 'x'};
  Reader r(wire, sizeof wire);
  std::string_view s;
  ASSERT_TRUE(r.get_string(s));
  EXPECT_EQ(s, "hi");
  EXPECT_FALSE(r.get_string(s)) << "length beyond the input";
  uint32_t v;
  // The failed string read left the position before its length word, so that word can still be
  // read as 9. buffer_get_string differs here: it consumes the length word even when it refuses.
  ASSERT_TRUE(r.get_u32(v));
  EXPECT_EQ(v, 9u);
  uint8_t c;
  ASSERT_TRUE(r.get_u8(c));
  EXPECT_TRUE(r.at_end());
  EXPECT_FALSE(r.get_u8(c));
}

TEST(List, NextSplitsInPlace) {
  struct Case {
    const char *text;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"a,,b", {"a", "", "b"}},
      {"a,b,", {"a", "b"}},
      {"", {}},
      {"one", {"one"}},
  };
  for (const Case &c : cases) {
    // list_next writes terminators into the text, so it needs a mutable copy. Empty entries
    // between commas are returned, but a trailing comma adds none.
    std::string text = c.text;
    char *cursor = text.data();
    std::vector<std::string> got;
    while (char *e = list_next(&cursor, ',')) got.emplace_back(e);
    EXPECT_EQ(got, c.entries) << c.text;
    EXPECT_EQ(cursor, nullptr);
  }
}

// The client's order decides: aes128-ctr wins though the server lists it second. On a match, rest
// is the client offset past the entry and its comma, 10 + 1 = 11, or the end of the list if it
// came last. Without a match it is the client list's length. An empty client entry ends the
// search, so "a,,b" never reaches b, and names compare case-sensitively.
TEST(List, FirstMatch) {
  struct Case {
    const char *client;
    const char *server;
    const char *want;  // nullptr: no match
    uint32_t rest;
  };
  // Builds s0 to s39 and then "late" as entry 41. The cases find s39 but not late, which pins the
  // number of server entries considered at 40.
  std::string many;
  for (int i = 0; i < 40; ++i) many.append("s").append(std::to_string(i)).append(",");
  many += "late";
  const Case cases[] = {
      {"aes128-ctr,aes256-cbc", "aes256-cbc,aes128-ctr", "aes128-ctr", 11},
      {"x,aes256-cbc", "aes256-cbc", "aes256-cbc", 12},
      {"a,,b", "b", nullptr, 4},
      {"late", many.c_str(), nullptr, 4},
      {"s39", many.c_str(), "s39", 3},
      {"AES128-CTR", "aes128-ctr", nullptr, 10},
      {"a,b", "", nullptr, 3},
  };
  for (const Case &c : cases) {
    // A value that no case expects, so a call that leaves rest unset fails.
    uint32_t rest = 999;
    auto got = list_first_match(c.client, c.server, &rest);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.client;
    } else {
      ASSERT_TRUE(got) << c.client;
      EXPECT_EQ(*got, c.want);
    }
    EXPECT_EQ(rest, c.rest) << c.client;
  }
}

// The proposal lists are built this way: rows left out keep the others in
// table order and leave no stray comma behind.
TEST(List, BuildLeavesOutRowsAndKeepsTheOrder) {
  const char *const rows[] = {"a", "b", "c", "d"};
  struct Case {
    std::string keep;  // the rows picked
    const char *want;
  };
  const Case cases[] = {
      {"abcd", "a,b,c,d"}, {"bd", "b,d"}, {"a", "a"}, {"d", "d"}, {"", ""},
  };
  for (const Case &c : cases) {
    // The callback returns the text to list for a row, or null to skip it. Skipping every row
    // still succeeds and gives an empty list.
    auto got = list_build(rows, [&](const char *row) -> const char * {
      return c.keep.find(row[0]) != std::string::npos ? row : nullptr;
    });
    ASSERT_TRUE(got) << c.keep;
    EXPECT_EQ(*got, c.want) << c.keep;
  }
}

TEST(Base64, EncodesAndDecodes) {
  struct Case {
    const char *plain;
    const char *encoded;
  };
  // RFC 4648 section 10.
  const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                        {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}};
  for (const Case &c : cases) {
    char text[32];
    auto len = static_cast<uint32_t>(std::strlen(c.plain));
    // The return value counts the encoded characters without the terminator, while the size passed
    // in must cover it.
    EXPECT_EQ(uuencode(reinterpret_cast<const uint8_t *>(c.plain), len, text, sizeof text),
              static_cast<int32_t>(std::strlen(c.encoded)));
    EXPECT_STREQ(text, c.encoded);
    uint8_t bytes[32];
    ASSERT_EQ(uudecode(c.encoded, bytes, sizeof bytes), static_cast<int32_t>(len)) << c.encoded;
    EXPECT_EQ(std::memcmp(bytes, c.plain, len), 0);
  }
  // "foo" encodes to four characters, so a size of 4 lacks room for the terminator and 5 is just
  // enough.
  char small[5];
  EXPECT_EQ(uuencode(reinterpret_cast<const uint8_t *>("foo"), 3, small, 4), -1);
  EXPECT_EQ(uuencode(reinterpret_cast<const uint8_t *>("foo"), 3, small, 5), 4);
}

// Blanks are treated by position: leading ones are skipped first, then the text ends at the first
// space, while a newline inside the word is passed over. Padding must complete a group of four,
// and only white space may follow it.
TEST(Base64, DecoderRules) {
  struct Case {
    const char *text;
    int32_t want;  // bytes, or -1
  };
  const Case cases[] = {
      {"  \tZm9v", 3},        // leading blanks skipped
      {"Zm9v ignored", 3},    // cut at the first space
      {"Zm\n9v", 3},          // white space inside the word skipped
      {"Zm9", -1},            // incomplete group
      {"Zg=", -1},            // one pad after two characters
      {"Z===", -1},
      {"Zm8=Zm8=", -1},       // data after padding
      {"Zm8=\n", 2},          // white space after padding
      {"Zm9v!", -1},          // outside the alphabet
      {"=", -1},
  };
  for (const Case &c : cases) {
    uint8_t out[16];
    EXPECT_EQ(uudecode(c.text, out, sizeof out), c.want) << c.text;
  }
  // "Zm9v" decodes to three bytes, so a two-byte output is refused rather than filled with a
  // truncated result.
  uint8_t tiny[2];
  EXPECT_EQ(uudecode("Zm9v", tiny, sizeof tiny), -1);
}

TEST(Random, FillsAndDiffers) {
  uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(random_bytes(a, sizeof a));
  ASSERT_TRUE(random_bytes(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  // A request for zero bytes counts as success.
  EXPECT_TRUE(random_bytes(a, 0));
  uint32_t x = 0, y = 0;
  ASSERT_TRUE(random_u32(x));
  ASSERT_TRUE(random_u32(y));
  // Two equal draws are possible, with odds of one in 2^32, so a lone failure here does not by
  // itself prove a broken generator.
  EXPECT_NE(x, y);
}

}  // namespace
