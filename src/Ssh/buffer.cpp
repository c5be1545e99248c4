/*
 * Implements a growable byte queue for SSH wire data, a bounds-checked reader over borrowed
 * memory, and small helpers for name lists, base64 and random bytes. In a Buffer the unread bytes
 * lie between offset and end: appends move end forward, reads move offset forward, and the typed
 * put and get functions are built on those two steps. Space for appends comes from
 * buffer_append_space, which rewinds, slides or grows the storage, apart from short fast paths for
 * single bytes and integers. An append that exceeds a limit or cannot get memory sets the refused
 * flag, which later successful appends leave set, so a caller can check it after a series of puts.
 */
#include "Ssh/buffer.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "Ssh/ossl.h"

namespace {

// Storage carries four spare bytes past the capacity, so a terminator can be
// written behind a full buffer.
constexpr uint32_t kStorageSpare = 4;
constexpr int kMaxServerEntries = 40;

// The regions may overlap, hence memmove. Pointers taken into the buffer earlier no longer match
// their bytes afterwards.
void slide_to_front(Buffer &b) {
  std::memmove(b.storage, b.storage + b.offset, b.end - b.offset);
  b.end -= b.offset;
  b.offset = 0;
}

// Growing copies into a fresh block and wipes the old one: the bytes may be
// key material, and realloc would leave a copy behind in freed memory.
bool grow_to(Buffer &b, uint32_t capacity) {
  // The spare bytes are added here and again when wiping, so capacity never includes them. On
  // failure the buffer keeps its old storage and contents.
  auto *fresh = static_cast<uint8_t *>(std::calloc(capacity + kStorageSpare, 1));
  if (fresh == nullptr) return false;
  if (b.storage != nullptr) {
    // Everything up to end is copied, consumed bytes included, so offset and end stay valid
    // unchanged. The new capacity must therefore be at least end.
    std::memcpy(fresh, b.storage, b.end);
    OPENSSL_cleanse(b.storage, b.capacity + kStorageSpare);
    std::free(b.storage);
  }
  b.storage = fresh;
  b.capacity = capacity;
  return true;
}

// Returns nullptr so that callers can flag and fail in one statement; those returning bool compare
// the result with nullptr, which yields false.
uint8_t *refuse(Buffer &b) {
  b.refused = true;
  return nullptr;
}

}  // namespace

Buffer::Buffer(Buffer &&other) noexcept
    : storage(other.storage), capacity(other.capacity), offset(other.offset), end(other.end),
      refused(other.refused) {
  // The source gives up its storage, so its destructor has nothing to wipe or free.
  other.storage = nullptr;
  other.capacity = other.offset = other.end = 0;
}

Buffer &Buffer::operator=(Buffer &&other) noexcept {
  if (this != &other) {
    // The old storage is wiped and freed before the pointer is replaced; the self-assignment test
    // keeps this from destroying the bytes being moved.
    buffer_free(*this);
    storage = other.storage;
    capacity = other.capacity;
    offset = other.offset;
    end = other.end;
    refused = other.refused;
    other.storage = nullptr;
    other.capacity = other.offset = other.end = 0;
  }
  return *this;
}

Buffer::~Buffer() { buffer_free(*this); }

bool buffer_init(Buffer &b) {
  buffer_free(b);
  // buffer_free leaves the refused flag alone, so a fresh start has to clear it here.
  b.refused = false;
  b.offset = b.end = 0;
  return grow_to(b, kBufferInitialCapacity);
}

void buffer_free(Buffer &b) {
  if (b.storage != nullptr) {
    OPENSSL_cleanse(b.storage, b.capacity + kStorageSpare);
    std::free(b.storage);
  }
  // Clearing the pointer and sizes makes a second call harmless and lets a later append allocate
  // anew, since grow_to accepts a buffer without storage.
  b.storage = nullptr;
  b.capacity = b.offset = b.end = 0;
}

// Only the cursors are reset; the storage, its capacity and the refused flag stay as they are.
void buffer_clear(Buffer &b) { b.offset = b.end = 0; }

void buffer_shrink(Buffer &b) {
  // Only an empty buffer is shrunk, so there are no bytes to carry over.
  if (b.capacity <= kBufferInitialCapacity || buffer_len(b) != 0) return;
  Buffer small;
  if (!grow_to(small, kBufferInitialCapacity)) return;
  // The move assignment below overwrites the flag, so it is copied first or an earlier refusal
  // would be forgotten.
  small.refused = b.refused;
  b = std::move(small);
}

// Reserves len bytes at the end and returns where to write them, already counted as content. The
// pointer holds only until the next call that slides, grows or frees the storage.
uint8_t *buffer_append_space(Buffer &b, uint32_t len) {
  if (len > kBufferMaxAppend) return refuse(b);
  // An empty buffer is rewound for free, which regains the consumed space without a move.
  if (b.offset == b.end) b.offset = b.end = 0;
  // The test is strict: at least one byte of the capacity always stays free.
  while (uint64_t{b.end} + len >= b.capacity) {
    // Sliding is chosen only when more than half the capacity has been consumed. With capacity
    // 100, offset 60, end 90 and len 20, the slide leaves end at 30 and the request then fits.
    // Since offset is then 0, a request that still does not fit goes on to grow.
    if (b.offset > b.capacity / 2) {
      slide_to_front(b);
      continue;
    }
    // The sum is taken in 64 bits so that it cannot wrap before it is compared with the limit.
    uint64_t wanted = uint64_t{b.capacity} + len + kBufferGrowthSlack;
    if (wanted > kBufferMaxCapacity) return refuse(b);
    if (!grow_to(b, static_cast<uint32_t>(wanted))) return refuse(b);
  }
  uint8_t *at = b.storage + b.end;
  b.end += len;
  return at;
}

bool buffer_append(Buffer &b, const void *data, uint32_t len) {
  uint8_t *at = buffer_append_space(b, len);
  if (at == nullptr) return false;
  if (len > 0) std::memcpy(at, data, len);
  return true;
}

// All or nothing: when fewer than len bytes are unread, nothing is copied or consumed.
bool buffer_get(Buffer &b, void *out, uint32_t len) {
  if (len > buffer_len(b)) return false;
  if (len > 0) std::memcpy(out, buffer_ptr(b), len);
  b.offset += len;
  return true;
}

void buffer_consume(Buffer &b, uint32_t len) {
  // A length beyond the unread bytes is cut to them, so offset never passes end.
  b.offset += len > buffer_len(b) ? buffer_len(b) : len;
}

void buffer_consume_end(Buffer &b, uint32_t len) {
  b.end -= len > buffer_len(b) ? buffer_len(b) : len;
}

void buffer_compact(Buffer &b, uint32_t threshold) {
  if (b.storage != nullptr && b.offset >= threshold) slide_to_front(b);
}

// Returns a position counted from 1, so that 0 can mean not found: a newline behind two other
// bytes gives 3, which is also the number of bytes to take to include it. Only the first limit
// unread bytes are searched.
int32_t buffer_find_byte(const Buffer &b, uint8_t value, int32_t limit) {
  if (limit <= 0) return 0;
  uint32_t n = buffer_len(b);
  if (static_cast<uint32_t>(limit) < n) n = static_cast<uint32_t>(limit);
  const void *hit = n ? std::memchr(buffer_ptr(b), value, n) : nullptr;
  if (hit == nullptr) return 0;
  return static_cast<int32_t>(static_cast<const uint8_t *>(hit) - buffer_ptr(b)) + 1;
}

bool buffer_put_char(Buffer &b, uint8_t value) {
  // The fast path needs unread bytes, because an empty buffer is rewound by the general path, and
  // it keeps the same strict test so that one byte stays free.
  if (b.offset != b.end && uint64_t{b.end} + 1 < b.capacity) {
    b.storage[b.end++] = value;
    return true;
  }
  return buffer_append(b, &value, 1);
}

uint8_t buffer_get_char(Buffer &b) {
  // An empty buffer yields 0, the same as a zero byte, so callers that must tell them apart check
  // the length first.
  uint8_t v = 0;
  buffer_get(b, &v, 1);
  return v;
}

bool buffer_put_int(Buffer &b, uint32_t value) {
  uint8_t be[4];
  put_be32(be, value);
  if (b.offset != b.end && uint64_t{b.end} + 4 < b.capacity) {
    std::memcpy(b.storage + b.end, be, 4);
    b.end += 4;
    return true;
  }
  return buffer_append(b, be, 4);
}

uint32_t buffer_get_int(Buffer &b) {
  uint8_t be[4];
  // With fewer than four bytes unread the result is 0 and nothing is consumed.
  if (!buffer_get(b, be, 4)) return 0;
  return get_be32(be);
}

bool buffer_put_string(Buffer &b, const void *data, uint32_t len) {
  // The bound leaves room for the length field, so len + 4 neither wraps nor exceeds the append
  // limit.
  if (len > kBufferMaxAppend - 4) return refuse(b) != nullptr;
  // Reserve both parts at once, so a refusal leaves no half-written field.
  uint8_t *at = buffer_append_space(b, len + 4);
  if (at == nullptr) return false;
  put_be32(at, len);
  if (len > 0) std::memcpy(at + 4, data, len);
  return true;
}

bool buffer_put_cstring(Buffer &b, const char *text) {
  if (text == nullptr) text = "";
  size_t len = std::strlen(text);
  // Checked while the length is still a size_t, since the cast below would cut a larger one.
  if (len > kBufferMaxAppend) return refuse(b) != nullptr;
  return buffer_put_string(b, text, static_cast<uint32_t>(len));
}

std::optional<Bytes> buffer_get_string(Buffer &b) {
  uint32_t n = buffer_get_int(b);
  // The length comes from the data, so it is bounded before it sizes an allocation.
  if (n > kMaxWireString) return std::nullopt;
  try {
    Bytes out(n, 0);
    if (n <= buffer_len(b)) buffer_get(b, out.data(), n);
    return out;
  } catch (const std::bad_alloc &) {
    return std::nullopt;
  }
}

bool buffer_put_bignum2(Buffer &b, const BIGNUM *n) {
  if (BN_is_negative(n)) return false;
  // Zero is written as an empty string, a length of 0 with no bytes after it.
  if (BN_is_zero(n)) return buffer_put_int(b, 0);
  int bytes = BN_num_bytes(n);
  try {
    // The magnitude is written from index 1, leaving a zero in front that is sent only if needed:
    // 0x80 goes out as length 2 with 00 80, 0x7f as length 1 with 7f.
    Bytes scratch(static_cast<size_t>(bytes) + 1, 0);
    if (BN_bn2bin(n, scratch.data() + 1) != bytes) return false;
    // A leading 0x00 keeps a magnitude with its top bit set positive.
    bool pad = (scratch[1] & 0x80) != 0;
    return buffer_put_string(b, scratch.data() + (pad ? 0 : 1),
                             static_cast<uint32_t>(bytes + (pad ? 1 : 0)));
  } catch (const std::bad_alloc &) {
    return false;
  }
}

bool buffer_get_bignum2(Buffer &b, BIGNUM *n) {
  std::optional<Bytes> s = buffer_get_string(b);
  // A set top bit would mean a negative number in this format, and those are rejected.
  if (!s || s->size() > kMaxWireMpint || (!s->empty() && ((*s)[0] & 0x80))) return false;
  return BN_bin2bn(s->data(), static_cast<int>(s->size()), n) != nullptr;
}

bool Reader::get_u8(uint8_t &out) {
  if (left < 1) return false;
  out = *p++;
  --left;
  return true;
}

bool Reader::get_u32(uint32_t &out) {
  if (left < 4) return false;
  out = get_be32(p);
  p += 4;
  left -= 4;
  return true;
}

bool Reader::get_string(std::string_view &out) {
  uint32_t n;
  if (left < 4) return false;
  n = get_be32(p);
  // The subtraction cannot wrap because at least four bytes are left. A bad length returns before
  // anything is consumed.
  if (n > kMaxWireString || n > left - 4) return false;
  // The view points into the reader's memory without a copy, so it is valid only as long as that
  // memory is.
  out = std::string_view(reinterpret_cast<const char *>(p + 4), n);
  p += 4 + n;
  left -= 4 + n;
  return true;
}

bool Reader::get_mpint(BIGNUM *out) {
  std::string_view s;
  // Once get_string succeeds the field is consumed, even if the checks below then reject the
  // number.
  if (!get_string(s)) return false;
  if (s.size() > kMaxWireMpint || (!s.empty() && (static_cast<uint8_t>(s[0]) & 0x80))) return false;
  return BN_bin2bn(reinterpret_cast<const uint8_t *>(s.data()), static_cast<int>(s.size()), out) !=
         nullptr;
}

// Splits the text in place by writing a terminator over the delimiter. On "a,b" the calls return
// "a", then "b", then nullptr, and that last call also sets the cursor to nullptr.
char *list_next(char **cursor, char delimiter) {
  if (cursor == nullptr || *cursor == nullptr || **cursor == '\0') {
    if (cursor != nullptr) *cursor = nullptr;
    return nullptr;
  }
  char *start = *cursor;
  char *p = start;
  while (*p != '\0' && *p != delimiter) ++p;
  if (*p == delimiter) {
    *p = '\0';
    *cursor = p + 1;
  } else {
    *cursor = p;
  }
  return start;
}

namespace {

std::optional<std::string> first_match(const char *client, const char *server, uint32_t *rest) {
  const std::string client_text = client ? client : "";
  std::string server_copy = server ? server : "";
  // These views point into server_copy, which must stay unchanged while they are compared. Entries
  // beyond the array's size are not considered.
  std::string_view server_entries[kMaxServerEntries];
  int kept = 0;
  char *cursor = server_copy.data();
  while (kept < kMaxServerEntries) {
    char *entry = list_next(&cursor, ',');
    if (entry == nullptr || *entry == '\0') break;
    server_entries[kept++] = entry;
  }

  std::string client_copy = client_text;
  cursor = client_copy.data();
  // The outer loop walks the client's list, so the client's order decides: "x,y,z" against "z,y"
  // gives "y", with rest at 4, the start of "z". An empty entry ends either scan.
  for (;;) {
    char *entry = list_next(&cursor, ',');
    if (entry == nullptr || *entry == '\0') break;
    std::string_view want(entry);
    for (int i = 0; i < kept; ++i) {
      if (server_entries[i] == want) {
        if (rest != nullptr) {
          // cursor now stands on the first unscanned entry (or the end).
          *rest = static_cast<uint32_t>(cursor - client_copy.data());
        }
        return std::string(want);
      }
    }
  }
  // Without a match rest is the client list's length. A match on the last entry gives the same
  // value, so only the return value tells them apart.
  if (rest != nullptr) *rest = static_cast<uint32_t>(client_text.size());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> list_first_match(const char *client, const char *server,
                                            uint32_t *rest) {
  try {
    return first_match(client, server, rest);
  } catch (const std::bad_alloc &) {
    // The server's list is the peer's text: copying it may fail.
    if (rest != nullptr) *rest = client ? static_cast<uint32_t>(std::strlen(client)) : 0;
    return std::nullopt;
  }
}

namespace {
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns the six-bit value of a base64 character, or -1 for one outside the alphabet, "="
// included.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_white(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }
}  // namespace

int32_t uuencode(const uint8_t *data, uint32_t len, char *area, uint32_t size) {
  // Every started group of three bytes takes four characters, so 4 bytes give 8. The terminator is
  // checked for below but left out of the returned count.
  uint64_t chars = (uint64_t{len} + 2) / 3 * 4;
  if (area == nullptr || chars + 1 > size || chars > INT32_MAX) return -1;
  char *out = area;
  for (uint32_t i = 0; i < len; i += 3) {
    uint32_t rem = len - i;
    // Bytes missing from the last group count as zero, and "=" takes the place of characters that
    // hold none of the data: a lone 0xff becomes "/w==".
    uint32_t v = uint32_t{data[i]} << 16 | (rem > 1 ? uint32_t{data[i + 1]} << 8 : 0) |
                 (rem > 2 ? data[i + 2] : 0);
    *out++ = kBase64[(v >> 18) & 63];
    *out++ = kBase64[(v >> 12) & 63];
    *out++ = rem > 1 ? kBase64[(v >> 6) & 63] : '=';
    *out++ = rem > 2 ? kBase64[v & 63] : '=';
  }
  *out = '\0';
  return static_cast<int32_t>(chars);
}

int32_t uudecode(const char *text, uint8_t *area, uint32_t size) {
  if (text == nullptr || area == nullptr) return -1;
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  while (*p == ' ' || *p == '\t') ++p;
  // Decoding covers the first word only: it ends at a blank or tab, while line breaks inside the
  // word are skipped.
  const unsigned char *stop = p;
  while (*stop != '\0' && *stop != ' ' && *stop != '\t') ++stop;

  uint32_t produced = 0;
  uint32_t acc = 0;
  int in_group = 0;  // characters of the current group of four
  int pads = 0;
  for (; p < stop; ++p) {
    unsigned char c = *p;
    if (is_white(c)) continue;
    if (pads > 0) {
      // Only a second "=" completing a two-character group may follow.
      if (c == '=' && pads == 1 && in_group == 3) {
        pads = 2;
        in_group = 4;
        continue;
      }
      return -1;
    }
    if (c == '=') {
      if (in_group == 3) {
        pads = 1;
        in_group = 4;
      } else if (in_group == 2) {
        // After two characters a second "=" is still due, so the group stays open at 3 until it
        // arrives.
        pads = 1;
        in_group = 3;
      } else {
        return -1;
      }
      continue;
    }
    int v = base64_value(c);
    if (v < 0) return -1;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++in_group == 4) {
      // Checked before writing, but groups decoded earlier stay in area when a later one fails.
      if (produced + 3 > size) return -1;
      area[produced++] = uint8_t(acc >> 16);
      area[produced++] = uint8_t(acc >> 8);
      area[produced++] = uint8_t(acc);
      acc = 0;
      in_group = 0;
    }
  }
  if (pads > 0) {
    // "xyz=" carries two bytes, "xy==" one; "xy=" without its second pad is
    // malformed.
    if (in_group != 4) return -1;
    int chars = pads == 1 ? 3 : 2;
    // Shifts the partial group to where a full one would stand: "/w==" leaves acc at 0xff0, which
    // moves up 12 bits to 0xff0000 and yields the single byte 0xff.
    uint32_t v = acc << (6 * (4 - chars));
    int bytes = chars - 1;
    if (produced + bytes > size) return -1;
    area[produced++] = uint8_t(v >> 16);
    if (bytes == 2) area[produced++] = uint8_t(v >> 8);
  } else if (in_group != 0) {
    return -1;
  }
  return static_cast<int32_t>(produced);
}

bool random_bytes(void *area, int32_t n) {
  // A count of zero or less succeeds without touching area.
  if (n <= 0) return true;
  // The private context's generator: a host whose configuration leaves its
  // own default context without one must not leave us without random bytes.
  OSSL_LIB_CTX *ctx = ossl_libctx();
  if (ctx != nullptr && RAND_bytes_ex(ctx, static_cast<unsigned char *>(area),
                                      static_cast<size_t>(n), 0) == 1) {
    return true;
  }
  // On failure the area is zeroed, so a partial result is not left behind; the caller must still
  // check the return value.
  OPENSSL_cleanse(area, static_cast<size_t>(n));
  return false;
}

bool random_u32(uint32_t &out) {
  // Set first so that out has a defined value, 0, on failure too.
  out = 0;
  return random_bytes(&out, sizeof out);
}
