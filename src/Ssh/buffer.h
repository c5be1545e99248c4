// buffer.h: the growable byte buffer of every protocol module, the SSH wire
// encodings on top of it, comma lists, base64 and the random byte source.
//
// A Buffer holds the unread bytes [offset, end) of storage. Appends slide or
// grow the storage by fixed rules (see buffer_append_space); reads never move
// past `end`. The getters are lenient by design (a short read gives 0 or a
// zero-filled string): a parser of untrusted bytes checks lengths first and
// checks that the body was read exactly to its end afterwards, or reads
// through the strict Reader below.
#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "Ssh/secret.h"

// put_be32 and get_be32 are the one big-endian encoding of a 32-bit value on
// the wire (lengths, sequence numbers); |p| holds at least 4 bytes.
inline void put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint32_t get_be32(const uint8_t *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// One append may reserve at most this much; larger blocks are cut by callers.
inline constexpr uint32_t kBufferMaxAppend = 0x100000;  // 1 MiB
// A Buffer never grows past this capacity (a peer cannot make us hoard).
inline constexpr uint32_t kBufferMaxCapacity = 0xa00000;  // 10 MiB
inline constexpr uint32_t kBufferInitialCapacity = 4096;
inline constexpr uint32_t kBufferGrowthSlack = 32768;
// Longest string a peer may announce; longer ones are refused unread.
inline constexpr uint32_t kMaxWireString = 0x40000;  // 256 KiB
// Longest mpint magnitude accepted: 65536-bit numbers cover every DH group.
inline constexpr uint32_t kMaxWireMpint = 8192;

struct Buffer {
  uint8_t *storage = nullptr;
  uint32_t capacity = 0;  // 0: freed (or never initialised), owns nothing
  uint32_t offset = 0;
  uint32_t end = 0;
  // Set once an append was refused, so a layer that appends many fields can
  // check once before it sends the result.
  bool refused = false;

  Buffer() = default;
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
  Buffer(Buffer &&other) noexcept;
  Buffer &operator=(Buffer &&other) noexcept;
  ~Buffer();
};

// buffer_init gives |b| 4096 bytes of fresh storage, empty. It returns false
// when memory is short (|b| is then freed).
bool buffer_init(Buffer &b);
// buffer_free wipes and releases the storage; a second call does nothing.
void buffer_free(Buffer &b);
// buffer_clear empties |b| and keeps its storage.
void buffer_clear(Buffer &b);
// buffer_shrink gives an empty |b| whose storage grew past
// kBufferInitialCapacity fresh storage of that size and wipes and releases
// the old: a buffer a bulk transfer grew does not keep its size while the
// connection idles. A buffer holding bytes, a smaller one and a freed one
// are left as they are, and so is |b| when memory is short.
void buffer_shrink(Buffer &b);

// buffer_append_space reserves |len| bytes at the end and returns where they
// start, or nullptr when the request is refused: more than kBufferMaxAppend
// at once, a capacity that would pass kBufferMaxCapacity, or no memory. A
// refusal reserves nothing and sets |b.refused|.
[[nodiscard]] uint8_t *buffer_append_space(Buffer &b, uint32_t len);
// buffer_append copies |len| bytes to the end; false when refused.
bool buffer_append(Buffer &b, const void *data, uint32_t len);

inline uint8_t *buffer_ptr(const Buffer &b) { return b.storage + b.offset; }
inline uint32_t buffer_len(const Buffer &b) { return b.end - b.offset; }

// buffer_get copies |len| bytes out and consumes them when that many are
// unread; otherwise it copies nothing and returns false.
bool buffer_get(Buffer &b, void *out, uint32_t len);
// buffer_consume advances the read offset, at most to the end.
void buffer_consume(Buffer &b, uint32_t len);
// buffer_consume_end drops |len| bytes from the end, at most all unread.
void buffer_consume_end(Buffer &b, uint32_t len);
// buffer_compact moves the unread bytes to the front once |threshold| bytes
// have been read.
void buffer_compact(Buffer &b, uint32_t threshold);
// buffer_find_byte returns the 1-based position of |value| within the first
// min(unread, limit) unread bytes, or 0 (also for a limit of 0 or less).
int32_t buffer_find_byte(const Buffer &b, uint8_t value, int32_t limit);

bool buffer_put_char(Buffer &b, uint8_t value);
// buffer_get_char reads one byte; 0 when empty (nothing consumed).
uint8_t buffer_get_char(Buffer &b);
bool buffer_put_int(Buffer &b, uint32_t value);
// buffer_get_int reads a big-endian uint32; 0 when fewer than 4 bytes remain
// (nothing consumed).
uint32_t buffer_get_int(Buffer &b);
bool buffer_put_string(Buffer &b, const void *data, uint32_t len);
// buffer_put_cstring writes |text| without its NUL; nullptr as "".
bool buffer_put_cstring(Buffer &b, const char *text);
// buffer_get_string reads a length word n and n bytes. It returns nullopt
// when n exceeds kMaxWireString or memory for n bytes is short (the length
// word stays consumed). When fewer
// than n bytes remain it still returns n bytes: the missing ones are zero and
// nothing but the length word is consumed.
std::optional<Bytes> buffer_get_string(Buffer &b);
// buffer_put_bignum2 appends |n| as an mpint; a negative number, a refused
// append or short memory appends nothing and returns false.
bool buffer_put_bignum2(Buffer &b, const BIGNUM *n);
// buffer_get_bignum2 reads an mpint into |n|. It returns false and leaves
// |n| unchanged when the string is refused, negative or longer than
// kMaxWireMpint bytes.
bool buffer_get_bignum2(Buffer &b, BIGNUM *n);

// Reader is the strict way to parse untrusted bytes: a view of a byte range
// whose getters fail on short input and never allocate for a length the
// input does not hold. Check at_end() after the last field.
struct Reader {
  const uint8_t *p;
  size_t left;
  Reader(const void *data, size_t len) : p(static_cast<const uint8_t *>(data)), left(len) {}
  explicit Reader(const Buffer &b) : Reader(buffer_ptr(b), buffer_len(b)) {}
  bool get_u8(uint8_t &out);
  bool get_u32(uint32_t &out);
  // get_string returns a view into the input; it fails when the length word
  // exceeds kMaxWireString or the bytes that remain.
  bool get_string(std::string_view &out);
  // get_mpint reads a non-negative mpint of at most kMaxWireMpint bytes.
  bool get_mpint(BIGNUM *out);
  bool at_end() const { return left == 0; }
};

// list_next splits the next entry off the text at |*cursor| in place (the
// delimiter becomes NUL). It returns nullptr and sets |*cursor| to nullptr
// when nothing is left. "a,,b" yields "a", "", "b"; a trailing delimiter
// yields no empty last entry.
char *list_next(char **cursor, char delimiter);
// list_first_match returns the first entry of the comma list |client| that
// the first 40 entries of |server| also hold (exact bytes), or nullopt. An
// empty entry ends either list. |rest|, if given, receives how many bytes of
// |client| lie before the entries not yet scanned (its whole length when
// nothing matched or the match was its last entry). nullopt also when memory
// is short.
std::optional<std::string> list_first_match(const char *client, const char *server,
                                            uint32_t *rest);

// list_build returns the comma list of the names that |pick| gives for the
// rows of |rows|, in their order; a row it gives nullptr for is left out.
// nullopt when memory is short.
template <class Rows, class Pick>
std::optional<std::string> list_build(const Rows &rows, Pick pick) noexcept {
  try {
    std::string list;
    for (const auto &row : rows) {
      const char *name = pick(row);
      if (name == nullptr) continue;
      if (!list.empty()) list += ',';
      list += name;
    }
    return list;
  } catch (const std::bad_alloc &) {
    return std::nullopt;
  }
}

// uuencode writes the base64 form of |len| bytes and a NUL into |area| and
// returns the number of characters, or -1 when they do not fit in |size|.
int32_t uuencode(const uint8_t *data, uint32_t len, char *area, uint32_t size);
// uudecode decodes the first word of |text| (leading blanks skipped, cut at
// the next space or tab; white space inside it skipped) into |area| and
// returns the number of bytes, or -1 on a character outside the alphabet,
// malformed padding or output that does not fit in |size|.
int32_t uudecode(const char *text, uint8_t *area, uint32_t size);

// random_bytes fills |area| from the cryptographic generator; false (and
// |area| zeroed) when the generator fails, which the callers treat as a
// cryptographic failure.
bool random_bytes(void *area, int32_t n);
bool random_u32(uint32_t &out);
