/*
 * Checks SSH signature blobs against public keys with the help of OpenSSL. key_verify picks the
 * check from the key's type; that check takes the blob apart with a Reader, insists on exact
 * lengths or an exact end, and passes the raw value on. RSA, DSA and ECDSA first hash the data
 * into a stack array that WipeOnExit clears, while Ed25519 works on the data itself. RSA then ends
 * in rsa_pkcs1_verify, and DSA and ECDSA meet in verify_rs. Failures are negative numbers as well
 * as 0, so a caller must compare the result with 1 and not merely test it for non-zero.
 */
#include "Ssh/signature.h"

#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <cstring>
#include <new>

#include "Ssh/buffer.h"
#include "Ssh/compat.h"
#include "Ssh/mac.h"
#include "Ssh/secret.h"

namespace {

// The DER DigestInfo prefixes of EMSA-PKCS1-v1_5 (RFC 8017 section 9.2,
// note 1). Only these exact encodings are accepted: the parameters field is
// an explicit NULL, as every signer in use writes it.
constexpr uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                   0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr uint8_t kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr uint8_t kSha512Prefix[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

struct RsaSigName {
  std::string_view name;
  int digest;
};

// rsa_sig_digest searches this table, so a name that is not listed here makes ssh_rsa_verify
// return -1.
constexpr RsaSigName kRsaSigNames[] = {
    {"ssh-rsa", kDigestSha1},
    {"rsa-sha2-256", kDigestSha256},
    {"rsa-sha2-512", kDigestSha512},
};

// Wipes a digest area on every way out of the function that filled it.
struct WipeOnExit {
  // Borrowed, not owned: the array must be declared before its guard, so that the guard's
  // destructor runs while the array still exists.
  uint8_t *area;
  size_t len;
  // A plain memset just before the array dies could be optimised away; OPENSSL_cleanse is not.
  ~WipeOnExit() { OPENSSL_cleanse(area, len); }
};

// verify_rs checks the pair (r, s) over |digest| with |pkey|. DSA and ECDSA
// signatures share one DER form, SEQUENCE { INTEGER r, INTEGER s }, which
// is what EVP_PKEY_verify takes for both.
int verify_rs(EVP_PKEY *pkey, ossl_ptr<BIGNUM> r, ossl_ptr<BIGNUM> s, const uint8_t *digest,
              size_t digest_len) {
  ossl_ptr<DSA_SIG> sig(DSA_SIG_new());
  // DSA_SIG_set0 takes r and s over only when it succeeds. On any failure here the smart pointers
  // still own both numbers and free them.
  if (!r || !s || !sig || DSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return -1;
  r.release();  // now owned by |sig|
  s.release();
  // With a null |der|, i2d_DSA_SIG allocates the output itself, which is why it must be freed
  // below; no return may come between the length test and that call.
  unsigned char *der = nullptr;
  int der_len = i2d_DSA_SIG(sig.get(), &der);
  if (der_len <= 0) return -1;
  int result = -1;
  ossl_ptr<EVP_PKEY_CTX> ctx = ossl_pkey_ctx(pkey);
  if (ctx && EVP_PKEY_verify_init(ctx.get()) == 1) {
    int verdict = EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(der_len), digest, digest_len);
    // OpenSSL answers 1 for a match, 0 for a mismatch and a negative number for an error, which
    // must stay distinct from a bad signature.
    result = verdict == 1 ? 1 : verdict == 0 ? 0 : -1;
  }
  OPENSSL_clear_free(der, static_cast<size_t>(der_len));
  return result;
}

// read_named_value reads string |name|, string value and requires the end
// of the blob behind them.
bool read_named_value(const uint8_t *sig, uint32_t siglen, std::string_view name,
                      std::string_view &value) {
  if (sig == nullptr) return false;
  Reader in(sig, siglen);
  std::string_view got;
  return in.get_string(got) && got == name && in.get_string(value) && in.at_end();
}

}  // namespace

int rsa_sig_digest(std::string_view name) {
  for (const RsaSigName &entry : kRsaSigNames) {
    if (entry.name == name) return entry.digest;
  }
  return -1;
}

int rsa_pkcs1_verify(int digest, const uint8_t *hash, uint32_t hashlen, const uint8_t *sig,
                     uint32_t siglen, EVP_PKEY *pkey) {
  const uint8_t *prefix;
  size_t prefix_len;
  switch (digest) {
    case kDigestSha1:
      prefix = kSha1Prefix;
      prefix_len = sizeof kSha1Prefix;
      break;
    case kDigestSha256:
      prefix = kSha256Prefix;
      prefix_len = sizeof kSha256Prefix;
      break;
    case kDigestSha512:
      prefix = kSha512Prefix;
      prefix_len = sizeof kSha512Prefix;
      break;
    default:
      return 0;
  }
  // The prefix states the digest's length, so a hash of another length could not belong to it.
  if (hashlen != digest_bytes(digest) || hash == nullptr || pkey == nullptr) return 0;
  // For an RSA key this is the modulus length in bytes, 256 for a 2048-bit key. It bounds the
  // signature value and sizes the buffer for the recovered block.
  int modlen = EVP_PKEY_get_size(pkey);
  if (siglen == 0 || sig == nullptr || modlen <= 0 || siglen > static_cast<uint32_t>(modlen))
    return 0;

  ossl_ptr<EVP_PKEY_CTX> ctx = ossl_pkey_ctx(pkey);
  if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return 0;
  }
  // No signature digest is set, so the recovered block is the raw
  // DigestInfo; its encoding is checked here, byte for byte.
  Bytes block;
  try {
    block.resize(static_cast<size_t>(modlen));
  } catch (const std::bad_alloc &) {
    return 0;
  }
  // Goes in as the room in |block| and comes back as the number of bytes left once the padding is
  // stripped.
  size_t block_len = block.size();
  if (EVP_PKEY_verify_recover(ctx.get(), block.data(), &block_len, sig, siglen) != 1) return 0;
  // The exact length refuses extra bytes behind the hash and keeps both comparisons inside the
  // recovered data. For SHA-256 it is 19 + 32 = 51 bytes.
  if (block_len != prefix_len + hashlen) return 0;
  if (CRYPTO_memcmp(block.data(), prefix, prefix_len) != 0) return 0;
  if (CRYPTO_memcmp(block.data() + prefix_len, hash, hashlen) != 0) return 0;
  return 1;
}

int ssh_rsa_verify(const SshConn *, const Key *key, const uint8_t *sig, uint32_t siglen,
                   const uint8_t *data, uint32_t datalen) {
  if (key == nullptr || key->type != KEY_RSA || !key->n || !key->e || siglen == 0 ||
      sig == nullptr) {
    return -10;
  }
  // Counts significant bits, so a modulus of 767 bits is refused and one of 768 passes.
  if (BN_num_bits(key->n.get()) < kRsaMinModulusBits) return -56;

  Reader in(sig, siglen);
  std::string_view name;
  if (!in.get_string(name)) return -1;
  int digest = rsa_sig_digest(name);
  if (digest < 0) return -1;
  std::string_view value;
  if (!in.get_string(value) || !in.at_end()) return -1;

  const size_t modlen = static_cast<size_t>(BN_num_bytes(key->n.get()));
  // Also keeps the subtraction modlen - value.size() below from wrapping.
  if (value.size() > modlen) return -1;
  // A value with its leading zero bytes dropped is restored to full length.
  Bytes padded;
  try {
    padded.assign(modlen, 0);
  } catch (const std::bad_alloc &) {
    return -2;
  }
  // The value is right-aligned behind the zeros: 255 bytes under a 256-byte modulus start at
  // offset 1. An empty value skips the copy, as its pointer may be null.
  if (!value.empty())
    std::memcpy(padded.data() + (modlen - value.size()), value.data(), value.size());

  uint8_t hash[kDigestMaxLen];
  WipeOnExit wipe{hash, sizeof hash};
  uint32_t hash_len = digest_bytes(digest);
  if (digest_memory(digest, data, datalen, hash, sizeof hash) != 0) return -1;
  return rsa_pkcs1_verify(digest, hash, hash_len, padded.data(),
                          static_cast<uint32_t>(padded.size()), key->pkey.get());
}

int ssh_dss_verify(const SshConn *conn, const Key *key, const uint8_t *sig, uint32_t siglen,
                   const uint8_t *data, uint32_t datalen) {
  if (key == nullptr || key->type != KEY_DSA || !key->p || !key->q || !key->g || !key->pub_key) {
    return -1;
  }
  if (sig == nullptr && siglen > 0) return -1;
  const uint32_t compat = conn != nullptr ? conn->compat : 0;
  std::string_view rs;
  if (compat & SSH_BUG_DSSRAWSIG) {
    // In this form no name or length word surrounds the numbers, so the size test below is the
    // only check on the blob's shape.
    rs = std::string_view(reinterpret_cast<const char *>(sig), siglen);
  } else {
    Reader in(sig, siglen);
    std::string_view name;
    if (!in.get_string(name) || name != "ssh-dss") return -1;
    if (!in.get_string(rs) || !in.at_end()) return -1;
  }
  // Both halves are read at fixed offsets below, so anything but exactly 40 bytes has to stop
  // here.
  if (rs.size() != kDsaSigLen) return -1;

  uint8_t hash[kDigestMaxLen];
  WipeOnExit wipe{hash, sizeof hash};
  if (digest_memory(kDigestSha1, data, datalen, hash, sizeof hash) != 0) return -1;
  if (!key->pkey) return -1;
  const auto *half = reinterpret_cast<const uint8_t *>(rs.data());
  // r is bytes 0 to 19 and s bytes 20 to 39, both unsigned. A failed allocation gives a null
  // number, which verify_rs turns into -1.
  return verify_rs(key->pkey.get(), ossl_ptr<BIGNUM>(BN_bin2bn(half, kDsaSigHalf, nullptr)),
                   ossl_ptr<BIGNUM>(BN_bin2bn(half + kDsaSigHalf, kDsaSigHalf, nullptr)), hash,
                   digest_bytes(kDigestSha1));
}

int ssh_ed25519_verify(const Key *key, const uint8_t *sig, uint32_t siglen, const uint8_t *data,
                       uint32_t datalen) {
  if (key == nullptr || key->type != KEY_ED25519 || !key->pkey) return -10;
  std::string_view value;
  if (!read_named_value(sig, siglen, "ssh-ed25519", value) || value.size() != kEd25519SigLen)
    return -1;
  OSSL_LIB_CTX *libctx = ossl_libctx();
  ossl_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // Ed25519 hashes the message itself: no digest is named.
  if (libctx == nullptr || !ctx ||
      EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, libctx, nullptr, key->pkey.get(),
                              nullptr) != 1) {
    return -1;
  }
  const uint8_t empty = 0;
  int verdict = EVP_DigestVerify(ctx.get(), reinterpret_cast<const uint8_t *>(value.data()),
                                 value.size(), data != nullptr ? data : &empty, datalen);
  // Unlike in verify_rs, an OpenSSL error counts as a bad signature here; -1 is kept for a
  // malformed blob or a failed set-up.
  return verdict == 1 ? 1 : 0;
}

int ssh_ecdsa_verify(const Key *key, const uint8_t *sig, uint32_t siglen, const uint8_t *data,
                     uint32_t datalen) {
  // One lookup covers two cases: a null key and a key type without a curve both leave |curve| null
  // and give -10.
  const EcCurve *curve = key != nullptr ? ec_curve_of_type(key->type) : nullptr;
  if (curve == nullptr || !key->pkey) return -10;
  std::string_view value;
  if (!read_named_value(sig, siglen, curve->key_name, value)) return -1;
  // The value is itself a blob with two mpints. read_named_value checked the end of the outer
  // blob, so the inner one needs its own at_end test.
  Reader in(value.data(), value.size());
  ossl_ptr<BIGNUM> r(BN_new()), s(BN_new());
  if (!r || !s) return -1;
  if (!in.get_mpint(r.get()) || !in.get_mpint(s.get()) || !in.at_end()) return -1;

  uint8_t hash[kDigestMaxLen];
  WipeOnExit wipe{hash, sizeof hash};
  if (digest_memory(curve->digest, data, datalen, hash, sizeof hash) != 0) return -1;
  // Zero or a value not below the group order fails inside the
  // verification as a bad signature.
  return verify_rs(key->pkey.get(), std::move(r), std::move(s), hash,
                   digest_bytes(curve->digest));
}

int key_verify(const SshConn *conn, const Key *key, const uint8_t *sig, uint32_t siglen,
               const uint8_t *data, uint32_t datalen) {
  // An empty signature gives -1 for every key type here; the -10 that ssh_rsa_verify has for it is
  // seen only by direct callers.
  if (siglen == 0 || key == nullptr) return -1;
  switch (key->type) {
    case KEY_RSA:
      return ssh_rsa_verify(conn, key, sig, siglen, data, datalen);
    case KEY_DSA:
      return ssh_dss_verify(conn, key, sig, siglen, data, datalen);
    case KEY_ED25519:
      return ssh_ed25519_verify(key, sig, siglen, data, datalen);
    // The three curves share one function, which finds the curve again from the key's type.
    case KEY_ECDSA_P256:
    case KEY_ECDSA_P384:
    case KEY_ECDSA_P521:
      return ssh_ecdsa_verify(key, sig, siglen, data, datalen);
    default:
      return -1;
  }
}
