/*
 * Checks the SFTP version 3 codec byte by byte against hand-written wire images, with no socket or
 * server involved. The request half runs the sftp_put_ builders on a Buffer and compares its
 * unread bytes with hex text. The reply half goes the other way: u32, str and reply build a
 * message, parsed splits it, and the parser for that reply type decodes the rest. The tests also
 * fix the failure contract: a refused request leaves the buffer as it was. Replies point into the
 * message they came from, so that string has to live while they are used.
 */
#include "Sftp/protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Ssh/buffer.h"

namespace {

// bytes decodes hex digit pairs; spaces between them only group the fields.
std::string bytes(std::string_view text) {
  // Digits collect in pair until there are two, so "2f 61" and "2f61" both give "/a". An odd digit
  // at the end is dropped silently, and std::stoi throws on a pair that doesn't start with a
  // number.
  std::string out, pair;
  for (char c : text) {
    if (c == ' ') continue;
    pair += c;
    if (pair.size() == 2) {
      out += static_cast<char>(std::stoi(pair, nullptr, 16));
      pair.clear();
    }
  }
  return out;
}

// The most significant byte comes first: 0x01020304 gives 01 02 03 04. The braces build the string
// from a list of chars, which keeps zero bytes, and a list allows no narrowing, hence the casts.
std::string u32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string str(std::string_view s) {
  return u32(static_cast<uint32_t>(s.size())) + std::string(s);
}

// Takes only what lies between the read position and the end; the explicit length keeps embedded
// zero bytes.
std::string unread(const Buffer &b) {
  return std::string(reinterpret_cast<const char *>(buffer_ptr(b)), buffer_len(b));
}

const uint8_t *data_of(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// The arguments fill the aggregate in the declared order of SftpAttrib, so a change to that order
// has to be followed here. Fields a case doesn't name are zero, which is also what the decoder
// must leave where a flag is unset.
SftpAttrib attrs(uint32_t flags, uint64_t size = 0, uint32_t uid = 0, uint32_t gid = 0,
                 uint32_t permissions = 0, uint32_t atime = 0, uint32_t mtime = 0) {
  return SftpAttrib{flags, size, uid, gid, permissions, atime, mtime};
}

// Compares the fields whose flag is unset as well, so a decoder that left old values behind would
// be noticed.
bool same(const SftpAttrib &a, const SftpAttrib &b) {
  return a.flags == b.flags && a.size == b.size && a.uid == b.uid && a.gid == b.gid &&
         a.permissions == b.permissions && a.atime == b.atime && a.mtime == b.mtime;
}

// ---- Requests --------------------------------------------------------------

struct BuildCase {
  const char *name;
  std::function<bool(Buffer &)> build;
  const char *wire;  // length word, type, id, fields
};

// The length word counts everything after itself. For "open" that is 1 for the type, 4 for the id,
// 4 + 2 for "/a", 4 for the open flags, 4 for the attribute flags and 4 for the mode: 23, or 0x17.
// INIT differs in shape, with the version where the others have the id.
TEST(SftpRequest, EveryBuilderWritesItsExactLayout) {
  const std::vector<BuildCase> cases = {
      {"init", [](Buffer &b) { return sftp_put_init(b); }, "00000005 01 00000003"},
      {"open",
       [](Buffer &b) {
         return sftp_put_open(b, 1, "/a", SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC,
                              attrs(SSH_FILEXFER_ATTR_PERMISSIONS, 0, 0, 0, 0644));
       },
       "00000017 03 00000001 00000002 2f61 0000001a 00000004 000001a4"},
      {"close", [](Buffer &b) { return sftp_put_request(b, SSH_FXP_CLOSE, 2, "h1"); },
       "0000000b 04 00000002 00000002 6831"},
      {"read with a 64-bit offset",
       [](Buffer &b) { return sftp_put_read(b, 3, "h", 0x123456789ull, 32768); },
       "00000016 05 00000003 00000001 68 00000001 23456789 00008000"},
      {"write above 4 GiB",
       [](Buffer &b) { return sftp_put_write(b, 4, "h", 0x100000000ull, "xyz"); },
       "00000019 06 00000004 00000001 68 00000001 00000000 00000003 78797a"},
      {"lstat", [](Buffer &b) { return sftp_put_request(b, SSH_FXP_LSTAT, 5, "/p"); },
       "0000000b 07 00000005 00000002 2f70"},
      {"fstat", [](Buffer &b) { return sftp_put_request(b, SSH_FXP_FSTAT, 6, "h"); },
       "0000000a 08 00000006 00000001 68"},
      {"setstat",
       [](Buffer &b) {
         // The flags 0x04 and 0x08 give the word 0x0c, and the fields follow in flag order: mode
         // 0755 as 0x1ed, then the two times. Size and owner aren't flagged, so no bytes stand for
         // them.
         return sftp_put_request(b, SSH_FXP_SETSTAT, 7, "/p",
                                 attrs(SSH_FILEXFER_ATTR_PERMISSIONS | SSH_FILEXFER_ATTR_ACMODTIME,
                                       0, 0, 0, 0755, 1, 2));
       },
       "0000001b 09 00000007 00000002 2f70 0000000c 000001ed 00000001 00000002"},
      {"fsetstat",
       [](Buffer &b) { return sftp_put_request(b, SSH_FXP_FSETSTAT, 8, "h", attrs(0)); },
       "0000000e 0a 00000008 00000001 68 00000000"},
      {"opendir", [](Buffer &b) { return sftp_put_request(b, SSH_FXP_OPENDIR, 9, "/d"); },
       "0000000b 0b 00000009 00000002 2f64"},
      {"readdir", [](Buffer &b) { return sftp_put_request(b, SSH_FXP_READDIR, 10, "h"); },
       "0000000a 0c 0000000a 00000001 68"},
      {"remove", [](Buffer &b) { return sftp_put_request(b, SSH_FXP_REMOVE, 11, "/f"); },
       "0000000b 0d 0000000b 00000002 2f66"},
      {"mkdir",
       [](Buffer &b) {
         return sftp_put_request(b, SSH_FXP_MKDIR, 12, "/d",
                                 attrs(SSH_FILEXFER_ATTR_PERMISSIONS, 0, 0, 0, 0774));
       },
       "00000013 0e 0000000c 00000002 2f64 00000004 000001fc"},
      {"rmdir", [](Buffer &b) { return sftp_put_request(b, SSH_FXP_RMDIR, 13, "/d"); },
       "0000000b 0f 0000000d 00000002 2f64"},
      {"realpath", [](Buffer &b) { return sftp_put_request(b, SSH_FXP_REALPATH, 14, "."); },
       "0000000a 10 0000000e 00000001 2e"},
      {"realpath of the empty path",
       [](Buffer &b) { return sftp_put_request(b, SSH_FXP_REALPATH, 14, ""); },
       "00000009 10 0000000e 00000000"},
      {"stat", [](Buffer &b) { return sftp_put_request(b, SSH_FXP_STAT, 15, "/p"); },
       "0000000b 11 0000000f 00000002 2f70"},
      {"rename", [](Buffer &b) { return sftp_put_request(b, SSH_FXP_RENAME, 16, "/a", "/b"); },
       "00000011 12 00000010 00000002 2f61 00000002 2f62"},
      {"readlink", [](Buffer &b) { return sftp_put_request(b, SSH_FXP_READLINK, 17, "/l"); },
       "0000000b 13 00000011 00000002 2f6c"},
      {"symlink in the order given, id at its maximum",
       [](Buffer &b) { return sftp_put_request(b, SSH_FXP_SYMLINK, 0xffffffffu, "/t", "/l"); },
       "00000011 14 ffffffff 00000002 2f74 00000002 2f6c"},
  };
  for (const BuildCase &c : cases) {
    // Built behind bytes already partly read, as in a send buffer: the length
    // word must land at the message's own start.
    Buffer b;
    ASSERT_TRUE(buffer_append(b, "xyz", 3));
    buffer_consume(b, 1);
    ASSERT_TRUE(c.build(b)) << c.name;
    EXPECT_EQ(unread(b), "yz" + bytes(c.wire)) << c.name;
  }
}

// There are two kinds of refusal: a type that doesn't fit the overload, such as MKDIR without its
// attributes, and a string above the wire limit. With the over-long second path the first one is
// valid, so a builder could have begun writing; the buffer must still hold just "keep".
TEST(SftpRequest, RefusedRequestsAppendNothing) {
  const std::string too_long(kMaxWireString + 1, 'p');
  const std::vector<std::pair<const char *, std::function<bool(Buffer &)>>> cases = {
      {"one-string builder given mkdir",
       [](Buffer &b) { return sftp_put_request(b, SSH_FXP_MKDIR, 1, "/d"); }},
      {"attribute builder given remove",
       [](Buffer &b) { return sftp_put_request(b, SSH_FXP_REMOVE, 1, "/d", attrs(0)); }},
      {"two-path builder given stat",
       [](Buffer &b) { return sftp_put_request(b, SSH_FXP_STAT, 1, "/a", "/b"); }},
      {"one-string builder given a reply type",
       [](Buffer &b) { return sftp_put_request(b, SSH_FXP_STATUS, 1, "/d"); }},
      {"over-long path", [&](Buffer &b) { return sftp_put_request(b, SSH_FXP_STAT, 1, too_long); }},
      {"over-long second path",
       [&](Buffer &b) { return sftp_put_request(b, SSH_FXP_RENAME, 1, "/a", too_long); }},
      {"over-long write data", [&](Buffer &b) { return sftp_put_write(b, 1, "h", 0, too_long); }},
  };
  for (const auto &[name, build] : cases) {
    Buffer b;
    ASSERT_TRUE(buffer_append(b, "keep", 4));
    EXPECT_FALSE(build(b)) << name;
    EXPECT_EQ(unread(b), "keep") << name;
  }
}

TEST(SftpRequest, AFullBufferTakesBackTheHalfWrittenMessage) {
  // Grow the buffer to its limit, then leave room for a WRITE's header but
  // not for its data.
  Buffer b;
  const std::string block(kBufferMaxAppend, 'f');
  // Large steps get near the limit quickly, and 4096-byte steps then fill what a large one
  // couldn't. Each inner loop ends at the first refused append.
  for (uint32_t step : {kBufferMaxAppend - 64, 4096u}) {
    while (buffer_append(b, block.data(), step)) {
    }
  }
  // Brings the free tail to exactly 100 bytes, whichever side of that the filling ended on: with
  // 3000 bytes free it adds 2900, with 40 free it takes 60 back from the end.
  const uint32_t room = b.capacity - b.end;
  if (room > 100) {
    ASSERT_TRUE(buffer_append(b, block.data(), room - 100));
  } else {
    buffer_consume_end(b, 100 - room);
  }
  // The filling ended in refused appends, so the flag is cleared here; the check after the write
  // then shows what that write alone did.
  b.refused = false;
  const uint32_t before = buffer_len(b);
  // Up to its data the message takes 4 + 1 + 4 + 5 + 8 + 4 = 26 bytes, which fit in 100, while the
  // 4096 data bytes don't. The header can therefore be written before the failure, and the
  // unchanged length proves that it was taken back.
  EXPECT_FALSE(sftp_put_write(b, 1, "h", 0, std::string_view(block.data(), 4096)));
  EXPECT_TRUE(b.refused);
  EXPECT_EQ(buffer_len(b), before);
  // What fits still goes in whole.
  EXPECT_TRUE(sftp_put_write(b, 1, "h", 0, "data"));
  EXPECT_EQ(buffer_len(b), before + 4 + 1 + 4 + 5 + 8 + 8);
}

// ---- Attributes ------------------------------------------------------------

struct AttrCase {
  const char *name;
  SftpAttrib attrs;
  const char *wire;
};

// Each case is encoded, compared with the wire text and decoded again from the same buffer. In
// "all" the flags 0x0f are the bits 1, 2, 4 and 8, and the fields follow in that order: size,
// owner and group, mode (octal 0100644 is 0x81a4), times.
TEST(SftpAttrs, EncodeAndDecodeEachFieldSet) {
  const std::vector<AttrCase> cases = {
      {"none", attrs(0), "00000000"},
      {"size only, above 4 GiB", attrs(SSH_FILEXFER_ATTR_SIZE, 0x100000002ull),
       "00000001 00000001 00000002"},
      {"owner only", attrs(SSH_FILEXFER_ATTR_UIDGID, 0, 1000, 100), "00000002 000003e8 00000064"},
      {"times only", attrs(SSH_FILEXFER_ATTR_ACMODTIME, 0, 0, 0, 0, 7, 8),
       "00000008 00000007 00000008"},
      {"all", attrs(0xf, 5, 1000, 100, 0100644, 0x5f000000, 0x5f000001),
       "0000000f 00000000 00000005 000003e8 00000064 000081a4 5f000000 5f000001"},
  };
  for (const AttrCase &c : cases) {
    Buffer b;
    ASSERT_TRUE(sftp_put_attrs(b, c.attrs)) << c.name;
    EXPECT_EQ(unread(b), bytes(c.wire)) << c.name;
    Reader r(b);
    // Every field starts with junk, so the comparison succeeds only if the decoder also clears
    // what the flags leave out.
    SftpAttrib back = attrs(0xdead, 1, 2, 3, 4, 5, 6);
    ASSERT_TRUE(sftp_get_attrs(r, back)) << c.name;
    EXPECT_TRUE(r.at_end()) << c.name;
    EXPECT_TRUE(same(back, c.attrs)) << c.name;
  }
}

// The EXTENDED bit announces a pair count after the fields, and the encoder writes none, so the
// bit has to go; left in, a reader would take the bytes that follow for the count. The unknown bit
// 0x10 is dropped too, which leaves flags 1 and size 7.
TEST(SftpAttrs, EncoderWritesNoExtendedPairsNorUnknownBits) {
  Buffer b;
  ASSERT_TRUE(
      sftp_put_attrs(b, attrs(SSH_FILEXFER_ATTR_EXTENDED | 0x10 | SSH_FILEXFER_ATTR_SIZE, 7)));
  EXPECT_EQ(unread(b), bytes("00000001 00000000 00000007"));
}

// The pairs are stepped over, but the flags word is returned as it came, bit 0x80000000 included.
// The first case reads flags 0x80000001, size 9, count 1 and the strings "t" and "dd", and keeps
// only flags and size.
TEST(SftpAttrs, DecoderSkipsExtendedPairsAndKeepsTheFlags) {
  struct Case {
    const char *name;
    std::string wire;
    SftpAttrib want;
  };
  const std::vector<Case> cases = {
      {"size and one pair",
       u32(0x80000001) + bytes("00000000 00000009") + u32(1) + str("t") + str("dd"),
       attrs(0x80000001, 9)},
      {"two pairs, one empty", u32(0x80000000) + u32(2) + str("a") + str("b") + str("c") + str(""),
       attrs(0x80000000)},
      {"no pairs", u32(0x80000004) + u32(0644) + u32(0), attrs(0x80000004, 0, 0, 0, 0644)},
  };
  for (const Case &c : cases) {
    Reader r(c.wire.data(), c.wire.size());
    SftpAttrib got;
    ASSERT_TRUE(sftp_get_attrs(r, got)) << c.name;
    EXPECT_TRUE(r.at_end()) << c.name;
    EXPECT_TRUE(same(got, c.want)) << c.name;
  }
}

// Each input stops inside something it has announced, or inside the flags word itself. "huge
// count" announces 0xffffffff pairs and holds one, so the decoder has to stop at the end of the
// input instead of relying on the count.
TEST(SftpAttrs, DecoderRefusesShortFields) {
  const std::vector<std::pair<const char *, std::string>> cases = {
      {"no flags word", bytes("000000")},
      {"half a size", u32(1) + u32(0)},
      {"uid without gid", u32(2) + u32(1000)},
      {"no permissions", u32(4)},
      {"atime without mtime", u32(8) + u32(1)},
      {"no pair count", u32(0x80000000)},
      {"count 2, one pair", u32(0x80000000) + u32(2) + str("a") + str("b")},
      {"pair without its data", u32(0x80000000) + u32(1) + str("a")},
      {"pair string longer than the input", u32(0x80000000) + u32(1) + u32(5) + "abcd"},
      {"huge count", u32(0x80000000) + u32(0xffffffff) + str("a") + str("b")},
  };
  for (const auto &[name, wire] : cases) {
    Reader r(wire.data(), wire.size());
    SftpAttrib got;
    EXPECT_FALSE(sftp_get_attrs(r, got)) << name;
  }
}

// ---- Framing and the reply header --------------------------------------------

TEST(SftpFrame, FindsWholeMessagesAndRefusesOverLongOnes) {
  struct Case {
    const char *name;
    std::string input;
    SftpFrame want;
    uint32_t length;
  };
  const std::string largest = u32(kSftpMaxMessage) + std::string(kSftpMaxMessage, 'm');
  // Too long is decided from the length word alone: the case one above the limit has no payload
  // yet, so a receiver needn't gather a message that will be refused. The length leaves out its
  // own 4 bytes and stays 0 unless the message is whole.
  const std::vector<Case> cases = {
      {"empty", "", SftpFrame::kIncomplete, 0},
      {"part of the length word", bytes("000000"), SftpFrame::kIncomplete, 0},
      {"length word only", u32(5), SftpFrame::kIncomplete, 0},
      {"one byte missing", u32(5) + "abcd", SftpFrame::kIncomplete, 0},
      {"whole", u32(5) + "abcde", SftpFrame::kComplete, 5},
      {"whole with the next one behind it", u32(1) + "a" + u32(9), SftpFrame::kComplete, 1},
      {"the largest accepted", largest, SftpFrame::kComplete, kSftpMaxMessage},
      {"one byte above, before its bytes came", u32(kSftpMaxMessage + 1), SftpFrame::kTooLong, 0},
      {"length word at its maximum", u32(0xffffffff), SftpFrame::kTooLong, 0},
  };
  for (const Case &c : cases) {
    uint32_t length = 0;
    EXPECT_EQ(sftp_frame(data_of(c.input), c.input.size(), length), c.want) << c.name;
    EXPECT_EQ(length, c.length) << c.name;
  }
}

// The smallest reply is 9 bytes: type, id and one word, since the fields of the reply types parsed
// here start with a 32-bit value. Eight bytes fail although type and id are whole.
TEST(SftpReplyHeader, NeedsTypeIdAndOneWord) {
  SftpReply reply;
  const std::string eight = bytes("66 00000001 000000");  // a HANDLE without its length word
  EXPECT_FALSE(sftp_parse_reply(data_of(eight), eight.size(), reply));
  const std::string nine = bytes("65 01020304 00000002");
  ASSERT_TRUE(sftp_parse_reply(data_of(nine), nine.size(), reply));
  EXPECT_EQ(reply.type, SSH_FXP_STATUS);
  EXPECT_EQ(reply.id, 0x01020304u);
  EXPECT_EQ(reply.body.left, 4u);
}

// parsed splits a reply that must be long enough for its header.
SftpReply parsed(const std::string &msg) {
  // The result refers to msg, so a temporary message may be used only within one expression; tests
  // that look at views afterwards keep the message in a variable.
  SftpReply reply;
  EXPECT_TRUE(sftp_parse_reply(data_of(msg), msg.size(), reply));
  return reply;
}

// Builds the message as it looks after framing, without the length word: type at offset 0, id at
// 1, fields from 5.
std::string reply(uint8_t type, uint32_t id, const std::string &fields) {
  return std::string(1, static_cast<char>(type)) + u32(id) + fields;
}

// ---- VERSION -----------------------------------------------------------------

TEST(SftpVersion, ReadsTheVersionAndSkipsExtensions) {
  struct Case {
    const char *name;
    std::string msg;
    bool ok;
    uint32_t version;
  };
  // VERSION carries the version where a reply has its id, so it is parsed from the raw message and
  // not through parsed. Extensions are pairs of strings that must fill the rest exactly; a lone
  // name or one stray byte refuses the whole message.
  const std::vector<Case> cases = {
      {"plain", bytes("02 00000003"), true, 3},
      {"version 0", bytes("02 00000000"), true, 0},
      {"with extensions",
       bytes("02 00000003") + str("posix-rename@openssh.com") + str("1") +
           str("statvfs@openssh.com") + str("2"),
       true, 3},
      {"empty", "", false, 0},
      {"short version", bytes("02 000003"), false, 0},
      {"another type", bytes("01 00000003"), false, 0},
      {"extension name without data", bytes("02 00000003") + str("a"), false, 0},
      {"stray bytes after the version", bytes("02 00000003 00"), false, 0},
      {"extension longer than the message", bytes("02 00000003") + u32(16) + "a", false, 0},
  };
  for (const Case &c : cases) {
    uint32_t version = 77;
    EXPECT_EQ(sftp_parse_version(data_of(c.msg), c.msg.size(), version), c.ok) << c.name;
    EXPECT_EQ(version, c.ok ? c.version : 77u) << c.name;
  }
}

// ---- STATUS ------------------------------------------------------------------

TEST(SftpStatus, PassesProtocolCodesAndFoldsTheRestIntoFailure) {
  struct Case {
    uint32_t code;
    uint32_t want;
  };
  // OP_UNSUPPORTED is 8, the last code of protocol version 3, so 9 is the first that has to be
  // folded into FAILURE.
  for (Case c : {Case{SSH_FX_OK, SSH_FX_OK}, Case{SSH_FX_EOF, SSH_FX_EOF},
                 Case{SSH_FX_NO_SUCH_FILE, SSH_FX_NO_SUCH_FILE},
                 Case{SSH_FX_OP_UNSUPPORTED, SSH_FX_OP_UNSUPPORTED}, Case{9, SSH_FX_FAILURE},
                 Case{20, SSH_FX_FAILURE}, Case{0xffffffff, SSH_FX_FAILURE}}) {
    uint32_t status = 99;
    // With the texts servers of version 3 add, and without them.
    for (const std::string &tail : {std::string(), str("text") + str("en")}) {
      ASSERT_TRUE(sftp_parse_status(parsed(reply(SSH_FXP_STATUS, 7, u32(c.code) + tail)), status));
      EXPECT_EQ(status, c.want) << c.code;
    }
  }
}

// The type decides, not the content: the ATTRS body here is a zero word, which read as a status
// would be OK.
TEST(SftpStatus, RefusesOtherReplies) {
  uint32_t status = 99;
  EXPECT_FALSE(sftp_parse_status(parsed(reply(SSH_FXP_HANDLE, 7, str("h"))), status));
  EXPECT_FALSE(sftp_parse_status(parsed(reply(SSH_FXP_ATTRS, 7, u32(0))), status));
  EXPECT_EQ(status, 99u);
}

// ---- HANDLE, DATA, ATTRS -------------------------------------------------------

TEST(SftpHandleReply, KeepsHandlesWholeUpToTheLimit) {
  for (uint32_t n : {0u, 1u, 8u, 12u, kSftpMaxHandle}) {
    std::string h(n, '\0');
    // The pattern starts with a zero byte and, at the full 256 bytes, takes each byte value once
    // because 7 is odd. Code that treated a handle as text would cut it at the first byte.
    for (uint32_t i = 0; i < n; ++i) h[i] = static_cast<char>(i * 7);
    SftpHandle handle;
    ASSERT_TRUE(sftp_parse_handle(parsed(reply(SSH_FXP_HANDLE, 1, str(h))), handle)) << n;
    // The message was a temporary and is gone by now, so the handle has to hold its bytes itself.
    EXPECT_EQ(handle.view(), h) << n;
  }
}

TEST(SftpHandleReply, RefusesMalformedReplies) {
  const std::vector<std::pair<const char *, std::string>> cases = {
      {"257 bytes", reply(SSH_FXP_HANDLE, 1, str(std::string(kSftpMaxHandle + 1, 'h')))},
      {"length word beyond the message", reply(SSH_FXP_HANDLE, 1, u32(5) + "abcd")},
      {"trailing byte", reply(SSH_FXP_HANDLE, 1, str("abcd") + "x")},
      {"a status", reply(SSH_FXP_STATUS, 1, u32(SSH_FX_NO_SUCH_FILE))},
  };
  for (const auto &[name, msg] : cases) {
    SftpHandle handle;
    handle.len = 3;
    EXPECT_FALSE(sftp_parse_handle(parsed(msg), handle)) << name;
    EXPECT_EQ(handle.len, 3u) << name;
  }
}

// Fewer bytes than asked are a valid answer, even none, but three bytes for a request of two are
// refused.
TEST(SftpDataReply, TakesUpToTheLengthAsked) {
  struct Case {
    const char *name;
    std::string msg;
    uint32_t asked;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"exact", reply(SSH_FXP_DATA, 2, str("xyz")), 3, true},
      {"shorter than asked", reply(SSH_FXP_DATA, 2, str("xyz")), 32768, true},
      {"empty", reply(SSH_FXP_DATA, 2, str("")), 10, true},
      {"longer than asked", reply(SSH_FXP_DATA, 2, str("xyz")), 2, false},
      {"length word beyond the message", reply(SSH_FXP_DATA, 2, u32(4) + "xyz"), 10, false},
      {"trailing bytes", reply(SSH_FXP_DATA, 2, str("xyz") + "!!"), 10, false},
      {"a status", reply(SSH_FXP_STATUS, 2, u32(SSH_FX_EOF)), 10, false},
  };
  for (const Case &c : cases) {
    std::string_view data = "untouched";
    EXPECT_EQ(sftp_parse_data(parsed(c.msg), c.asked, data), c.ok) << c.name;
    if (c.ok) {
      // The view points into the message, not at a copy.
      EXPECT_EQ(data, c.msg.substr(9)) << c.name;
      // Offset 9 is past type, id and the string's length word, 1 + 4 + 4 bytes. This holds for
      // the empty string too, where the view starts at the message's end.
      EXPECT_EQ(data.data(), c.msg.data() + 9) << c.name;
    } else {
      EXPECT_EQ(data, "untouched") << c.name;
    }
  }
}

TEST(SftpAttrsReply, DecodesTheRecordThatEndsTheMessage) {
  SftpAttrib got;
  const std::string ext = u32(0x80000001) + u32(0) + u32(42) + u32(1) + str("type") + str("data");
  ASSERT_TRUE(sftp_parse_attrs(parsed(reply(SSH_FXP_ATTRS, 3, ext)), got));
  EXPECT_TRUE(same(got, attrs(0x80000001, 42)));

  const std::vector<std::pair<const char *, std::string>> refused = {
      {"short size", reply(SSH_FXP_ATTRS, 3, u32(1) + u32(0))},
      {"trailing bytes", reply(SSH_FXP_ATTRS, 3, u32(0) + "x")},
      {"a status", reply(SSH_FXP_STATUS, 3, u32(SSH_FX_OK))},
  };
  for (const auto &[name, msg] : refused) {
    got = attrs(0x4, 0, 0, 0, 0755);
    EXPECT_FALSE(sftp_parse_attrs(parsed(msg), got)) << name;
    EXPECT_TRUE(same(got, attrs(0x4, 0, 0, 0, 0755))) << name;
  }
}

// ---- NAME ----------------------------------------------------------------------

std::string name_entry(std::string_view file, std::string_view longname, const std::string &a) {
  return str(file) + str(longname) + a;
}

// sftp_parse_name sets the count, and sftp_next_name then hands out one entry per call until it
// returns false. It still reads the message while walking, so msg is a named string that outlives
// names.
TEST(SftpNameReply, WalksEveryEntry) {
  const std::string long_name(200, 'n');
  const std::string msg =
      reply(SSH_FXP_NAME, 4,
            u32(3) + name_entry(".", "drwxr-xr-x .", u32(4) + u32(040755)) +
                name_entry(long_name, "-rw-r--r-- " + long_name, u32(1) + u32(0) + u32(12)) +
                name_entry("x", "", u32(0x80000000) + u32(1) + str("k") + str("v")));
  SftpNames names;
  ASSERT_TRUE(sftp_parse_name(parsed(msg), names));
  EXPECT_EQ(names.count, 3u);
  SftpName name;
  ASSERT_TRUE(sftp_next_name(names, name));
  EXPECT_EQ(name.filename, ".");
  EXPECT_EQ(name.longname, "drwxr-xr-x .");
  EXPECT_TRUE(same(name.attrs, attrs(4, 0, 0, 0, 040755)));
  ASSERT_TRUE(sftp_next_name(names, name));
  EXPECT_EQ(name.filename, long_name);
  EXPECT_TRUE(same(name.attrs, attrs(1, 12)));
  ASSERT_TRUE(sftp_next_name(names, name));
  EXPECT_EQ(name.filename, "x");
  EXPECT_EQ(name.longname, "");
  // The second entry left a size of 12 in name, and the third has no size flag, so decoding it
  // must reset the size to 0.
  EXPECT_TRUE(same(name.attrs, attrs(0x80000000)));
  EXPECT_FALSE(sftp_next_name(names, name));
}

TEST(SftpNameReply, AnEmptyListIsWhole) {
  SftpNames names;
  ASSERT_TRUE(sftp_parse_name(parsed(reply(SSH_FXP_NAME, 4, u32(0))), names));
  SftpName name;
  EXPECT_FALSE(sftp_next_name(names, name));
}

// Broken entries are found by sftp_parse_name, before the first one is handed out: in "count 2,
// one entry" the entry present is good, yet the reply is refused. A caller that got true doesn't
// run into a half list while walking.
TEST(SftpNameReply, RefusesMalformedReplies) {
  const std::string one = name_entry("a", "l", u32(0));
  const std::vector<std::pair<const char *, std::string>> cases = {
      {"count 2, one entry", reply(SSH_FXP_NAME, 4, u32(2) + one)},
      {"trailing bytes", reply(SSH_FXP_NAME, 4, u32(1) + one + "x")},
      {"filename beyond the message", reply(SSH_FXP_NAME, 4, u32(1) + u32(50) + "a")},
      {"longname beyond the message", reply(SSH_FXP_NAME, 4, u32(1) + str("a") + u32(9) + "l")},
      {"no attributes", reply(SSH_FXP_NAME, 4, u32(1) + str("a") + str("l"))},
      {"short attributes", reply(SSH_FXP_NAME, 4, u32(1) + str("a") + str("l") + u32(1) + u32(0))},
      {"huge count", reply(SSH_FXP_NAME, 4, u32(0xffffffff) + one)},
      {"a status", reply(SSH_FXP_STATUS, 4, u32(SSH_FX_EOF))},
  };
  for (const auto &[name, msg] : cases) {
    SftpNames names;
    EXPECT_FALSE(sftp_parse_name(parsed(msg), names)) << name;
    EXPECT_EQ(names.count, 0u) << name;
  }
}

// ---- Reply ids -----------------------------------------------------------------

TEST(SftpReplyId, SkipsOnlyRecentLateAnswers) {
  struct Case {
    uint32_t expected, received;
    bool skip;
  };
  // The cases agree with the unsigned 32-bit difference expected - received: 1 to 32 is a late
  // answer to skip, anything else isn't. Across the wrap, 2 - 0xfffffffe is 4 and is skipped,
  // while 0xfffffffe - 2 is 0xfffffffc, an id ahead, and isn't. A plain less-than would misjudge
  // both.
  for (Case c : {
           Case{10, 10, false},         // the answer
           Case{10, 9, true},           // one behind
           Case{10, 7, true},           // three behind
           Case{40, 8, true},           // 32 behind: the last skipped
           Case{41, 8, false},          // 33 behind: taken as the answer
           Case{50, 10, false},         // 40 behind
           Case{10, 11, false},         // ahead
           Case{2, 0xfffffffe, true},   // four behind across the wrap
           Case{0, 0xffffffe0, true},   // 32 behind across the wrap
           Case{0xfffffffe, 2, false},  // ahead across the wrap
       }) {
    EXPECT_EQ(sftp_skip_reply(c.expected, c.received), c.skip) << c.expected << " " << c.received;
  }
}

}  // namespace
