/*
 * Computes the MAC of each packet and plain hashes, both through OpenSSL and both described by
 * constant tables. For a MAC, mac_init copies a table row's parameters into a Mac and the caller
 * supplies the key; the first mac_compute or mac_verify then builds the keyed context that later
 * calls on that Mac reuse. Hashes run through a DigestContext in the order start, update, final,
 * free, and digest_memory performs the whole sequence for one block of data.
 */
#include "Ssh/mac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <cstring>
#include <iterator>
#include <memory>

namespace {

struct MacRow {
  const char *name;
  const char *digest;      // OpenSSL digest name
  uint32_t truncate_bits;  // 0: the whole HMAC value
  // Non-zero keeps the row out of mac_proposal, though mac_init still finds it by name.
  uint32_t etm;
};

constexpr MacRow kMacs[] = {
    {"hmac-sha1", "SHA1", 0, 0},
    {"hmac-sha1-96", "SHA1", 96, 0},
    {"hmac-sha2-256", "SHA256", 0, 0},
    {"hmac-sha2-512", "SHA512", 0, 0},
    {"hmac-md5", "MD5", 0, 0},
    {"hmac-md5-96", "MD5", 96, 0},
    {"hmac-ripemd160", "RIPEMD160", 0, 0},
    // The private-use name under which peers offered it before it was named.
    {"hmac-ripemd160@openssh.com", "RIPEMD160", 0, 0},
    // Encrypt-then-MAC: offered only when a host names them.
    {"hmac-sha2-256-etm@openssh.com", "SHA256", 0, 1},
    {"hmac-sha2-512-etm@openssh.com", "SHA512", 0, 1},
    {"hmac-sha1-etm@openssh.com", "SHA1", 0, 1},
};

// A row's position must equal its number, because digest_row indexes the table directly and then
// checks that the two agree.
struct DigestRow {
  int number;
  const char *name;
  uint32_t block_bytes;
  uint32_t digest_bytes;
};

// Looked up by number; the empty sixth row closes the table, so number 5
// (RIPEMD-160) finds nothing.
constexpr DigestRow kDigests[] = {
    {kDigestMd5, "MD5", 64, 16},        {kDigestSha1, "SHA1", 64, 20},
    {kDigestSha256, "SHA256", 64, 32},  {kDigestSha384, "SHA384", 128, 48},
    {kDigestSha512, "SHA512", 128, 64}, {-1, nullptr, 0, 0},
};

const DigestRow *digest_row(int number) {
  if (number < 0 || number >= static_cast<int>(std::size(kDigests))) return nullptr;
  const DigestRow &row = kDigests[number];
  return row.number == number ? &row : nullptr;
}

// Lets a unique_ptr release the context on every return path of digest_memory.
struct DigestFree {
  void operator()(DigestContext *ctx) const noexcept { digest_free(ctx); }
};

}  // namespace

std::optional<std::string> mac_proposal() {
  // Every row is an HMAC: without it no row can be offered.
  if (ossl_mac("HMAC") == nullptr) return std::string();
  return list_build(kMacs, [](const MacRow &row) -> const char * {
    return row.etm == 0 && ossl_md(row.digest) != nullptr ? row.name : nullptr;
  });
}

int mac_init(Mac *mac, const char *name) {
  if (name == nullptr) return -1;
  for (const MacRow &row : kMacs) {
    if (std::strcmp(row.name, name) != 0) continue;
    // Without a Mac this is only a name check: the digest is not fetched, so ssh_methods_set can
    // accept a name that this process cannot run.
    if (mac == nullptr) return 0;
    const EVP_MD *md = ossl_md(row.digest);
    if (md == nullptr) return -1;
    mac->md = md;
    // Truncation shortens only the output, never the key: hmac-sha1-96 uses a 20-byte key and
    // sends 96 / 8 = 12 bytes.
    mac->key_len = mac->mac_len = static_cast<uint32_t>(EVP_MD_get_size(md));
    mac->etm = row.etm;
    if (row.truncate_bits > 0) mac->mac_len = row.truncate_bits / 8;
    return 0;
  }
  return -1;
}

namespace {

// The HMAC context is keyed once; each packet re-initialises it without a
// key, which restores the keyed state instead of hashing the key again.
bool mac_ready(Mac &mac) {
  // Once ctx exists, md, key and key_len are not read again, so a new key needs a Mac whose ctx is
  // empty.
  if (mac.ctx) return EVP_MAC_init(mac.ctx.get(), nullptr, 0, nullptr) == 1;
  if (mac.key.empty() || mac.key.size() < mac.key_len || mac.key_len == 0) return false;
  // The limit keeps mac_len within the local value arrays that mac_compute and mac_verify read
  // from.
  if (mac.mac_len > kMacMaxLen || mac.md == nullptr) return false;
  const EVP_MAC *hmac = ossl_mac("HMAC");
  if (hmac == nullptr) return false;
  ossl_ptr<EVP_MAC_CTX> ctx(EVP_MAC_CTX_new(const_cast<EVP_MAC *>(hmac)));
  if (!ctx) return false;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                       const_cast<char *>(EVP_MD_get0_name(mac.md)), 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx.get(), mac.key.data(), mac.key_len, params) != 1) return false;
  // Stored only after keying succeeded, so a failed attempt leaves ctx empty and the next call
  // starts over.
  mac.ctx = std::move(ctx);
  return true;
}

// mac_value writes the whole HMAC value (at least mac_len bytes) to |value|.
bool mac_value(Mac &mac, uint32_t seqno, const uint8_t *data, uint32_t len,
               uint8_t (&value)[EVP_MAX_MD_SIZE]) {
  if (!mac_ready(mac)) return false;
  // The sequence number is hashed ahead of the data, so equal packets at different positions get
  // different MACs; 1 goes in as 00 00 00 01.
  uint8_t seq[4];
  put_be32(seq, seqno);
  size_t value_len = 0;
  return EVP_MAC_update(mac.ctx.get(), seq, sizeof seq) == 1 &&
         (len == 0 || EVP_MAC_update(mac.ctx.get(), data, len) == 1) &&
         EVP_MAC_final(mac.ctx.get(), value, &value_len, sizeof value) == 1 &&
         value_len >= mac.mac_len;
}

}  // namespace

int mac_compute(Mac &mac, uint32_t seqno, const uint8_t *data, uint32_t len, uint8_t *out,
                int32_t outsize) {
  uint8_t value[EVP_MAX_MD_SIZE];
  bool ok = mac_value(mac, seqno, data, len, value);
  // The sign is tested before the cast below: -1 would turn into a huge unsigned size and let
  // mac_len bytes be copied.
  if (ok && out != nullptr && outsize > 0) {
    uint32_t n =
        static_cast<uint32_t>(outsize) < mac.mac_len ? static_cast<uint32_t>(outsize) : mac.mac_len;
    std::memcpy(out, value, n);
  }
  // A plain memset of a dying local could be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(value, sizeof value);
  return ok ? 0 : -1;
}

int mac_verify(Mac &mac, uint32_t seqno, const uint8_t *data, uint32_t len,
               const uint8_t *expected) {
  uint8_t value[EVP_MAX_MD_SIZE];
  // Stays -1 unless a value was computed, so callers can tell a failure from a mismatch.
  int result = -1;
  if (mac_value(mac, seqno, data, len, value))
    result = CRYPTO_memcmp(value, expected, mac.mac_len) == 0 ? 0 : 1;
  OPENSSL_cleanse(value, sizeof value);
  return result;
}

uint32_t digest_bytes(int number) {
  const DigestRow *row = digest_row(number);
  return row != nullptr ? row->digest_bytes : 0;
}

DigestContext *digest_start(int number) {
  const DigestRow *row = digest_row(number);
  if (row == nullptr) return nullptr;
  const EVP_MD *md = ossl_md(row->name);
  if (md == nullptr) return nullptr;
  // Early returns free the half-built context; release() passes ownership to the caller only on
  // success.
  std::unique_ptr<DigestContext> ctx(new (std::nothrow) DigestContext);
  if (!ctx) return nullptr;
  ctx->number = number;
  ctx->md_ctx.reset(EVP_MD_CTX_new());
  if (!ctx->md_ctx || EVP_DigestInit_ex2(ctx->md_ctx.get(), md, nullptr) != 1) return nullptr;
  return ctx.release();
}

int digest_update(DigestContext *ctx, const void *data, uint32_t len) {
  if (ctx == nullptr || !ctx->md_ctx || ctx->finished) return -10;
  // Empty input succeeds without touching data, which may then be null.
  if (len == 0) return 0;
  return EVP_DigestUpdate(ctx->md_ctx.get(), data, len) == 1 ? 0 : -10;
}

int digest_final(DigestContext *ctx, uint8_t *out, uint32_t outsize) {
  if (ctx == nullptr || !ctx->md_ctx || ctx->finished || out == nullptr) return -10;
  // Tested before finished is set, so a call with too small a buffer leaves the hash intact for
  // another try.
  if (outsize < digest_bytes(ctx->number)) return -10;
  ctx->finished = true;
  return EVP_DigestFinal_ex(ctx->md_ctx.get(), out, nullptr) == 1 ? 0 : -10;
}

void digest_free(DigestContext *ctx) {
  // EVP_MD_CTX_free wipes the hash state before releasing it.
  delete ctx;
}

int digest_memory(int number, const void *data, uint32_t len, uint8_t *out, uint32_t outsize) {
  std::unique_ptr<DigestContext, DigestFree> ctx(digest_start(number));
  if (!ctx) return -10;
  if (digest_update(ctx.get(), data, len) != 0) return -10;
  return digest_final(ctx.get(), out, outsize);
}

int digest_buffer(int number, const Buffer &b, uint8_t *out, uint32_t outsize) {
  return digest_memory(number, buffer_ptr(b), buffer_len(b), out, outsize);
}
