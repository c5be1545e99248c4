/*
 * Turns known-hosts text into entries, judges a server's key blob against them, and writes new
 * hashed lines. load feeds parse; check and known_types then walk the entries and ask matches
 * about each host field, which compares an HMAC for a hashed field and wildcard patterns for a
 * plain one. Names must first go through host_name, because matches lower-cases the patterns but
 * not the name. Recording runs the other way: hashed_line uses the same HMAC and base64 that
 * matching reads back, and append puts the line on disk. No state is kept between calls.
 */
#include "known_hosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

namespace brisk::known_hosts {
namespace {

constexpr std::string_view kHashMagic = "|1|";
// The salt has the digest's length too; matches_hashed turns down a field whose salt or hash
// decodes to another size.
constexpr size_t kSha1Size = 20;
// Longest file read: a known-hosts file of many thousand hosts stays far
// below it.
constexpr size_t kMaxFileSize = 16 << 20;

// Covers both OpenSSL handle kinds, so hmac_sha1's early returns release whatever was obtained so
// far.
struct MacDeleter {
  void operator()(EVP_MAC *m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX *c) const { EVP_MAC_CTX_free(c); }
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// hmac_sha1 is HMAC-SHA1 of |data| under |key|, or "" when OpenSSL fails.
std::string hmac_sha1(std::string_view key, std::string_view data) {
  std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return "";
  std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return "";
  // OpenSSL's constructor takes a non-const pointer, hence a local array; the length 0 below makes
  // it measure the string itself.
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t n = 0;
  if (EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char *>(key.data()), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char *>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out, &n, sizeof out) != 1) {
    return "";
  }
  return std::string(reinterpret_cast<const char *>(out), n);
}

// wildcard matches |text| against |pattern| with "*" (any run) and "?"
// (any one character), both already lower-cased.
bool wildcard(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0;
  // star is the last "*" met and resume the text position up to which it has swallowed. For "*.b"
  // against "a.a.b", the first "." leads to "a" instead of "b", so the star takes more until ".b"
  // lines up with the end.
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // A mismatch behind a star: the star swallows one more character and the pattern behind it
      // starts over.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The salt is the HMAC key and the name the message, so the caller must have checked the magic and
// normalized the name. The name is hashed whole; wildcards play no part.
bool matches_hashed(std::string_view hosts, std::string_view name) {
  std::string_view rest = hosts.substr(kHashMagic.size());
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  std::optional<std::string> salt = unbase64(rest.substr(0, bar));
  std::optional<std::string> hash = unbase64(rest.substr(bar + 1));
  if (!salt || !hash || salt->size() != kSha1Size || hash->size() != kSha1Size) return false;
  std::string mine = hmac_sha1(*salt, name);
  // The size test comes first because hmac_sha1 returns "" on failure, and the comparison reads 20
  // bytes.
  return mine.size() == kSha1Size && CRYPTO_memcmp(mine.data(), hash->data(), kSha1Size) == 0;
}

// fields splits |line| at runs of blanks.
std::vector<std::string_view> fields(std::string_view line) {
  // The pieces are views into the line and last only as long as its text; parse copies what it
  // keeps.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// key_type_of is the key type that the host-key algorithm |algorithm| uses.
std::string_view key_type_of(std::string_view algorithm) {
  if (algorithm == "rsa-sha2-512" || algorithm == "rsa-sha2-256") return "ssh-rsa";
  return algorithm;
}

}  // namespace

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock adds:
  // 20 bytes need 4 * 7 + 1 = 29, and the resize then leaves 28.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                          reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // At most two trailing "=" count as padding; one anywhere else is not in the alphabet and fails
  // the decoding.
  size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  for (size_t i = 0; i < text.size() - pad; ++i) {
    size_t v = kAlphabet.find(text[i]);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    // Four characters of six bits fill 24 bits, which leave as three bytes, highest first.
    if (i % 4 == 3) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
    }
  }
  // Three characters carry 18 bits; the shift puts them where a full group would have them. "QUI="
  // gives the bytes 65 and 66, "AB".
  if (pad == 1) {
    acc <<= 6;
    out.push_back(static_cast<char>(acc >> 16));
    out.push_back(static_cast<char>(acc >> 8));
  } else if (pad == 2) {
    // Two characters carry 12 bits and yield one byte: "QQ==" gives 65, "A".
    acc <<= 12;
    out.push_back(static_cast<char>(acc >> 16));
  }
  return out;
}

std::vector<Entry> parse(std::string_view text, const std::string &file) {
  std::vector<Entry> entries;
  int number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Counted before any line is skipped, so the number shown in messages is the line's place in
    // the file.
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> f = fields(line);
    if (f.empty() || f[0].starts_with('#')) continue;
    Entry e;
    e.file = file;
    e.line = number;
    // Index of the host field: 0, or 1 behind a marker.
    size_t at = 0;
    if (f[0].starts_with('@')) {
      if (f[0] == "@revoked") {
        e.marker = Entry::kRevoked;
      } else if (f[0] == "@cert-authority") {
        e.marker = Entry::kCertAuthority;
      } else {
        continue;
      }
      at = 1;
    }
    // Host, type and key must be there; fields after them, such as a comment, are ignored.
    if (f.size() < at + 3) continue;
    std::optional<std::string> blob = unbase64(f[at + 2]);
    if (!blob) continue;
    e.hosts = f[at];
    e.type = f[at + 1];
    e.key = std::move(*blob);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<Entry> load(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text;
  char chunk[65536];
  while (in && text.size() < kMaxFileSize) {
    in.read(chunk, sizeof chunk);
    // The last, short read puts the stream in a failed state but still delivers bytes; gcount
    // tells how many, so they are added before the loop tests the stream again.
    text.append(chunk, static_cast<size_t>(in.gcount()));
  }
  return parse(text, path);
}

std::string host_name(std::string_view host, int port) {
  std::string name;
  for (char c : host) name.push_back(lower(c));
  // Port 0 counts as the default port. "Example.ORG" gives "example.org" with 22 and
  // "[example.org]:2222" with 2222.
  if (port == 22 || port == 0) return name;
  return "[" + name + "]:" + std::to_string(port);
}

bool matches(std::string_view hosts, std::string_view name) {
  if (hosts.starts_with(kHashMagic)) return matches_hashed(hosts, name);
  bool found = false;
  while (true) {
    size_t comma = hosts.find(',');
    std::string_view item = hosts.substr(0, comma);
    bool negated = item.starts_with('!');
    if (negated) item.remove_prefix(1);
    std::string pattern;
    for (char c : item) pattern.push_back(lower(c));
    if (!pattern.empty() && wildcard(pattern, name)) {
      // A negated match settles the answer at once, while a plain one is only noted, since a later
      // "!" may still overrule it: "*.lan,!db.lan" does not match "db.lan".
      if (negated) return false;
      found = true;
    }
    if (comma == std::string_view::npos) break;
    hosts.remove_prefix(comma + 1);
  }
  return found;
}

Verdict check(const std::vector<Entry> &entries, std::string_view name, std::string_view blob) {
  // A full pass of its own, so that a revoked line wins even when an ordinary line earlier in the
  // list accepts the key.
  for (const Entry &e : entries) {
    if (e.marker == Entry::kRevoked && e.key == blob) return {Verdict::kRevoked, &e};
  }
  Verdict v;
  for (const Entry &e : entries) {
    if (e.marker != Entry::kNone || !matches(e.hosts, name)) continue;
    if (e.key == blob) return {Verdict::kKnown, &e};
    // Only the first differing line is kept, and the search goes on: a host may have several keys,
    // and a later line with this one still makes it known.
    if (v.kind == Verdict::kUnknown) v = {Verdict::kChanged, &e};
  }
  return v;
}

std::vector<std::string> known_types(const std::vector<Entry> &entries, std::string_view name) {
  std::vector<std::string> types;
  for (const Entry &e : entries) {
    if (e.marker != Entry::kNone || !matches(e.hosts, name)) continue;
    bool seen = false;
    for (const auto &t : types) seen = seen || t == e.type;
    if (!seen) types.push_back(e.type);
  }
  return types;
}

std::string prefer_known(std::string_view list, const std::vector<std::string> &types) {
  std::string first, rest;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    bool known = false;
    // With the type "ssh-rsa" recorded, "ssh-ed25519,rsa-sha2-512,rsa-sha2-256" becomes
    // "rsa-sha2-512,rsa-sha2-256,ssh-ed25519". No name is dropped.
    for (const auto &t : types) known = known || key_type_of(item) == t;
    std::string &to = known ? first : rest;
    if (!to.empty()) to += ',';
    to += item;
  }
  if (first.empty()) return rest;
  return rest.empty() ? first : first + "," + rest;
}

std::optional<std::string> hashed_line(std::string_view name, std::string_view type, std::string_view blob) {
  unsigned char salt[kSha1Size];
  if (RAND_bytes(salt, sizeof salt) != 1) return std::nullopt;
  std::string_view salt_bytes(reinterpret_cast<const char *>(salt), sizeof salt);
  std::string hash = hmac_sha1(salt_bytes, name);
  if (hash.size() != kSha1Size) return std::nullopt;
  return std::string(kHashMagic) + base64(salt_bytes) + "|" + base64(hash) + " " + std::string(type) + " " +
         base64(blob) + "\n";
}

std::string append(const std::string &path, const std::string &line) {
  if (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    std::string folder = path.substr(0, slash);
    struct stat st {};
    // Only the last folder of the path is made; when its parent is missing too, mkdir fails and
    // the reason is returned.
    if (::stat(folder.c_str(), &st) != 0 && ::mkdir(folder.c_str(), 0700) != 0) {
      return "cannot create " + folder + ": " + std::strerror(errno);
    }
  }
  // Reading is needed for the look at the last byte below; O_APPEND puts every write at the file's
  // current end, even when another process has added lines meanwhile.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
  std::string out = line;
  struct stat st {};
  // Starts as a line feed so that an empty file, or one whose last byte cannot be read, gets no
  // extra line break.
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    out.insert(out.begin(), '\n');
  }
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = "cannot write " + path + ": " + std::strerror(errno);
      ::close(fd);
      return why;
    }
    done += static_cast<size_t>(n);
  }
  // A delayed write error can surface only at close, so it counts as a failed write.
  if (::close(fd) != 0) return "cannot write " + path + ": " + std::strerror(errno);
  return "";
}

}  // namespace brisk::known_hosts
