// keyfile.cpp: reading private keys and signing with them (see keyfile.h).
//
// Every format ends in finish(): the EVP_PKEY's type, curve and size are
// checked, its public blob derived, and a signature over a fixed text made
// and verified under that blob.
#include "Ssh/keyfile.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "Ssh/bcrypt_pbkdf.h"
#include "Ssh/buffer.h"
#include "Ssh/mac.h"
#include "Ssh/signature.h"

namespace {

using R = KeyfileResult;

// ---------------------------------------------------------------- blobs

// Blob collects SSH wire fields; a refused append sticks in |b.refused|.
struct Blob {
  // The buffer holds the fields in the order they were added.
  Buffer b;
  // Starts false if the buffer could not be set up, which turns every later append into a no-op.
  bool ok = buffer_init(b);
  // Adds a length-prefixed string. Once one append has failed, the && skips the rest, so callers
  // can add all their fields unchecked and look only at the result of take().
  void string(std::string_view s) {
    ok = ok && buffer_put_string(b, s.data(), static_cast<uint32_t>(s.size()));
  }
  // Accepts null as a failed append, so a number that could not be fetched ends as an empty result
  // of take() and not as a crash.
  void mpint(const BIGNUM *n) { ok = ok && n != nullptr && buffer_put_bignum2(b, n); }
  // Returns a copy of the collected bytes, or an empty value if an append failed or memory is
  // short. Callers treat empty as failure, which works because a blob with at least one string
  // field has at least its 4 length bytes.
  Bytes take() {
    Bytes out;
    if (!ok || b.refused) return out;
    try {
      out.assign(buffer_ptr(b), buffer_ptr(b) + buffer_len(b));
    } catch (const std::bad_alloc &) {
      out.clear();
    }
    return out;
  }
};

// The view borrows the bytes of |b|: it must not outlive |b| or be used after |b| is resized.
std::string_view view(const Bytes &b) {
  return {reinterpret_cast<const char *>(b.data()), b.size()};
}

// OpenSSL allocates the number because |n| goes in as null; the returned pointer owns it. Null
// means the key has no such parameter or the fetch failed.
ossl_ptr<BIGNUM> get_bn(const EVP_PKEY *pkey, const char *param) {
  BIGNUM *n = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, param, &n) != 1) return nullptr;
  return ossl_ptr<BIGNUM>(n);
}

// -------------------------------------------------------------- signing

const char *md_name(int digest) {
  switch (digest) {
    case kDigestSha1: return "SHA1";
    case kDigestSha256: return "SHA256";
    case kDigestSha384: return "SHA384";
    case kDigestSha512: return "SHA512";
    default: return nullptr;
  }
}

// The raw signature EVP_DigestSign gives for |pkey| over |data|.
Bytes evp_sign(EVP_PKEY *pkey, const char *md, const uint8_t *data, size_t len) {
  // An empty result means failure throughout; no signature made here has zero length.
  Bytes sig;
  ossl_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  size_t siglen = 0;
  // The first EVP_DigestSign call passes no output buffer and only asks for the largest possible
  // size. |md| is null for Ed25519, which takes no separate digest; the one-shot EVP_DigestSign is
  // used because OpenSSL offers Ed25519 in no other form.
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, md, ossl_libctx(), nullptr, pkey, nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &siglen, data, len) != 1) {
    return sig;
  }
  try {
    sig.resize(siglen);
  } catch (const std::bad_alloc &) {
    return Bytes();
  }
  if (EVP_DigestSign(ctx.get(), sig.data(), &siglen, data, len) != 1) return Bytes();
  // The size asked for first is an upper bound. A DER signature for P-256 can need 72 bytes but
  // often comes out at 70 or 71, and unused bytes at the end must not stay in the result.
  sig.resize(siglen);
  return sig;
}

// DSA and ECDSA signatures come from OpenSSL as DER SEQUENCE { r, s }.
ossl_ptr<DSA_SIG> der_rs(const Bytes &der) {
  // d2i_DSA_SIG moves the pointer it is given past what it parsed, so it gets a copy. ECDSA
  // signatures can go through the DSA parser because both have the same two-integer structure.
  const unsigned char *p = der.data();
  ossl_ptr<DSA_SIG> sig(d2i_DSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  return sig;
}

// ------------------------------------------------------------- finishing

// describe checks the type, curve and size of the key OpenSSL holds (public
// or private) and fills |out|'s type, blob and name from it; |expected|,
// when given, is the blob the file carries, which must be the same.
R describe(EVP_PKEY *k, PrivateKey &out, const Bytes *expected) {
  // Each branch rebuilds the blob from the numbers OpenSSL holds, never from the file's bytes.
  // That gives one canonical encoding, which the comparison with |expected| below relies on.
  Blob blob;
  if (EVP_PKEY_is_a(k, "ED25519")) {
    uint8_t pub[kEd25519KeyLen];
    size_t publen = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(k, pub, &publen) != 1 || publen != sizeof pub) {
      return R::bad_format;
    }
    out.type = KEY_ED25519;
    blob.string("ssh-ed25519");
    blob.string({reinterpret_cast<const char *>(pub), publen});
  } else if (EVP_PKEY_is_a(k, "EC")) {
    char group[64] = {};
    // OpenSSL names the curves by their SEC 2 names ("prime256v1").
    const char *nist =
        EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr)
            ? EC_curve_nid2nist(OBJ_sn2nid(group))
            : nullptr;
    // EC_curve_nid2nist turns "prime256v1" into "P-256", the form ec_curve_by_group looks up. A
    // curve without a NIST name, or one that is not in the table, is unsupported and not
    // malformed.
    const EcCurve *curve = nist != nullptr ? ec_curve_by_group(nist) : nullptr;
    if (curve == nullptr) return R::unsupported;
    // Room for the largest point, that of P-521: the byte 0x04 and two coordinates of 66 bytes,
    // 133 in all.
    uint8_t point[1 + 2 * 66];
    size_t pointlen = 0;
    // The format is set on the key before the point is fetched, since a key loaded from a file may
    // be set to give a compressed point, which the SSH blob does not allow.
    if (EVP_PKEY_set_utf8_string_param(k, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                       "uncompressed") != 1 ||
        EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                        sizeof point, &pointlen) != 1) {
      return R::bad_format;
    }
    out.type = curve->key_type;
    blob.string(curve->key_name);
    blob.string(curve->id);
    blob.string({reinterpret_cast<const char *>(point), pointlen});
  } else if (EVP_PKEY_is_a(k, "RSA")) {
    ossl_ptr<BIGNUM> n = get_bn(k, OSSL_PKEY_PARAM_RSA_N), e = get_bn(k, OSSL_PKEY_PARAM_RSA_E);
    if (!n || !e) return R::bad_format;
    // Both limits are applied here, so they hold for keys from every format. read_rsa_private
    // checks only the upper one, before it does arithmetic on the numbers.
    const int bits = BN_num_bits(n.get());
    if (bits < kKeyfileMinRsaBits || bits > kKeyfileMaxRsaBits) return R::unsupported;
    out.type = KEY_RSA;
    blob.string("ssh-rsa");
    // The public blob has e before n, while the private section of an OpenSSH file has n before e.
    blob.mpint(e.get());
    blob.mpint(n.get());
  } else if (EVP_PKEY_is_a(k, "DSA")) {
    ossl_ptr<BIGNUM> p = get_bn(k, OSSL_PKEY_PARAM_FFC_P), q = get_bn(k, OSSL_PKEY_PARAM_FFC_Q),
                     g = get_bn(k, OSSL_PKEY_PARAM_FFC_G), y = get_bn(k, OSSL_PKEY_PARAM_PUB_KEY);
    if (!p || !q || !g || !y) return R::bad_format;
    // An ssh-dss signature has two halves of fixed size, so q must have exactly as many bits as
    // one half holds.
    if (BN_num_bits(q.get()) != 8 * kDsaSigHalf || BN_num_bits(p.get()) > kKeyfileMaxRsaBits) {
      return R::unsupported;
    }
    out.type = KEY_DSA;
    blob.string("ssh-dss");
    for (const BIGNUM *n : {p.get(), q.get(), g.get(), y.get()}) blob.mpint(n);
  } else {
    return R::unsupported;
  }
  out.blob = blob.take();
  if (out.blob.empty()) return R::failed;
  // Catches a file whose public half differs from its key, and also one whose blob has bytes after
  // the last field: key_from_blob ignores those for RSA and DSA, but the rebuilt blob does not
  // contain them.
  if (expected != nullptr && out.blob != *expected) return R::bad_format;
  try {
    // The name is the blob's first string, read back so that the two cannot disagree. The result
    // of get_string needs no check because the blob was built just above.
    Reader in(out.blob.data(), out.blob.size());
    std::string_view name;
    in.get_string(name);
    out.name.assign(name);
  } catch (const std::bad_alloc &) {
    return R::failed;
  }
  return R::ok;
}

// finish describes a private key and proves it is its blob's.
R finish(ossl_ptr<EVP_PKEY> pkey, PrivateKey &out, const Bytes *expected = nullptr) {
  // Takes ownership of |pkey|. On success |out| holds the private key together with its type, name
  // and blob.
  if (!pkey) return R::failed;
  const R r = describe(pkey.get(), out, expected);
  if (r != R::ok) return r;
  KeyPtr pub = key_from_blob(out.blob.data(), static_cast<uint32_t>(out.blob.size()));
  if (!pub || !pub->pkey) return R::bad_format;
  // The key must be in |out| before the test below, because keyfile_sign signs with out.pkey. If
  // the test fails it is taken out again, so that |out| never keeps a private key that did not
  // match its blob.
  out.pkey = std::move(pkey);
  // The private half must be the public half's: sign and verify.
  static constexpr uint8_t kProbe[] = "brisklink key self-test";
  // An RSA key's name, "ssh-rsa", is also the name of the SHA-1 signature, so the test names a
  // SHA-256 one. For the other types the key name is the signature name.
  const Bytes sig =
      keyfile_sign(out, out.type == KEY_RSA ? "rsa-sha2-256" : out.name, kProbe, sizeof kProbe);
  if (sig.empty() || key_verify(nullptr, pub.get(), sig.data(), static_cast<uint32_t>(sig.size()),
                                kProbe, sizeof kProbe) != 1) {
    out.pkey.reset();
    return R::bad_format;
  }
  return R::ok;
}

// ------------------------------------------------------------ OpenSSH's own

constexpr char kOpensshMagic[] = "openssh-key-v1";  // with its NUL
// The tag stands after the encrypted string in the file, outside its length field.
constexpr size_t kGcmTagLen = 16;

// One cipher an OpenSSH key file may name. |ossl| is null only for "none", and this is how the
// code below recognises an unencrypted file. The encrypted section must be a whole number of
// |block| bytes, and its padding must be shorter than one |block|.
struct FileCipher {
  std::string_view name;
  const char *ossl;  // OpenSSL's name
  size_t key_len, iv_len, block;
  bool gcm;
};

constexpr FileCipher kFileCiphers[] = {
    {"none", nullptr, 0, 0, 8, false},
    {"aes128-ctr", "AES-128-CTR", 16, 16, 16, false},
    {"aes192-ctr", "AES-192-CTR", 24, 16, 16, false},
    {"aes256-ctr", "AES-256-CTR", 32, 16, 16, false},
    {"aes128-cbc", "AES-128-CBC", 16, 16, 16, false},
    {"aes192-cbc", "AES-192-CBC", 24, 16, 16, false},
    {"aes256-cbc", "AES-256-CBC", 32, 16, 16, false},
    {"aes128-gcm@openssh.com", "AES-128-GCM", 16, 12, 16, true},
    {"aes256-gcm@openssh.com", "AES-256-GCM", 32, 12, 16, true},
};

const FileCipher *file_cipher(std::string_view name) {
  for (const FileCipher &c : kFileCiphers) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The outer layer of an OpenSSH key, checked before any work is done.
struct OpensshFile {
  // Set by read_openssh_outer; not null once that has returned R::ok.
  const FileCipher *cipher = nullptr;
  // The views own no bytes, so the decoded file must outlive this struct. |salt| and |rounds| stay
  // empty and zero for an unencrypted file.
  std::string_view salt;
  uint32_t rounds = 0;
  std::string_view pub, priv, tag;
};

// Splits the file into its fields and checks everything that needs no passphrase. The magic is
// compared with its NUL, 15 bytes in all, and exactly one key is accepted.
R read_openssh_outer(const Bytes &bin, OpensshFile &f) {
  if (bin.size() < sizeof kOpensshMagic ||
      std::memcmp(bin.data(), kOpensshMagic, sizeof kOpensshMagic) != 0) {
    return R::bad_format;
  }
  Reader in(bin.data() + sizeof kOpensshMagic, bin.size() - sizeof kOpensshMagic);
  std::string_view cipher, kdf, kdfopts;
  uint32_t nkeys = 0;
  if (!in.get_string(cipher) || !in.get_string(kdf) || !in.get_string(kdfopts) ||
      !in.get_u32(nkeys) || nkeys != 1 || !in.get_string(f.pub) || !in.get_string(f.priv)) {
    return R::bad_format;
  }
  f.cipher = file_cipher(cipher);
  if (f.cipher == nullptr) return R::unsupported;
  // With GCM exactly the 16 tag bytes must remain; with any other cipher nothing may.
  if (f.cipher->gcm) {
    if (in.left != kGcmTagLen) return R::bad_format;
    f.tag = {reinterpret_cast<const char *>(in.p), kGcmTagLen};
  } else if (!in.at_end()) {
    return R::bad_format;
  }
  // A length that is not a whole number of blocks could not be decrypted with padding switched
  // off.
  if (f.priv.empty() || f.priv.size() % f.cipher->block != 0) return R::bad_format;
  if (f.cipher->ossl == nullptr) {
    // An unencrypted file must not name a key derivation or carry options for one.
    return kdf == "none" && kdfopts.empty() ? R::ok : R::bad_format;
  }
  // A real cipher with the derivation "none" contradicts itself and is malformed; an unknown
  // derivation may be valid but cannot be handled here.
  if (kdf != "bcrypt") return kdf == "none" ? R::bad_format : R::unsupported;
  // The options are a string, the salt, and a round count. The work of bcrypt_pbkdf grows with the
  // rounds, so the upper limit keeps a file from demanding an unbounded amount of it.
  Reader opts(kdfopts.data(), kdfopts.size());
  if (!opts.get_string(f.salt) || !opts.get_u32(f.rounds) || !opts.at_end() ||
      f.salt.empty() || f.salt.size() > kKeyfileMaxSalt || f.rounds < 1 ||
      f.rounds > kKeyfileMaxRounds) {
    return R::bad_format;
  }
  return R::ok;
}

// The public half: a key type, curve and size we sign with, in the blob
// we would write for it (so that a locked key is held to the same limits).
R read_openssh_public(const OpensshFile &f, PrivateKey &out) {
  // Runs before any passphrase is needed and fills in type, name and blob, so a locked key already
  // shows which public key it belongs to.
  KeyPtr pub = key_from_blob(reinterpret_cast<const uint8_t *>(f.pub.data()),
                             static_cast<uint32_t>(f.pub.size()));
  if (!pub) return R::bad_format;
  if (pub->type == KEY_UNSPEC) return R::unsupported;
  if (!pub->pkey) return R::bad_format;
  Bytes file_blob;
  try {
    file_blob.assign(f.pub.begin(), f.pub.end());
  } catch (const std::bad_alloc &) {
    return R::failed;
  }
  return describe(pub->pkey.get(), out, &file_blob);
}

// Derives key and IV from the passphrase and decrypts f.priv into |plain|. |passphrase| must not
// be null; parse_openssh returns R::locked before it gets here. With CTR and CBC a wrong
// passphrase still gives R::ok and unreadable bytes, which the check-ints reveal later.
R decrypt_openssh(const OpensshFile &f, const char *passphrase, Bytes &plain) {
  const FileCipher &c = *f.cipher;
  const EVP_CIPHER *cipher = ossl_cipher(c.ossl);
  if (cipher == nullptr) return R::unsupported;
  Bytes keyiv;
  try {
    // One derivation yields both: the first |key_len| bytes are the key, the next |iv_len| the IV.
    keyiv.resize(c.key_len + c.iv_len);
    plain.resize(f.priv.size());
  } catch (const std::bad_alloc &) {
    return R::failed;
  }
  if (!bcrypt_pbkdf(reinterpret_cast<const uint8_t *>(passphrase), std::strlen(passphrase),
                    reinterpret_cast<const uint8_t *>(f.salt.data()), f.salt.size(), keyiv.data(),
                    keyiv.size(), f.rounds)) {
    return R::failed;
  }
  ossl_ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  // OpenSSL's padding is switched off because the format has its own, checked in
  // read_openssh_private. Left on, CBC would hold back the last block, and |len| would fall short
  // of the input.
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher, keyiv.data(), keyiv.data() + c.key_len,
                                  nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len,
                        reinterpret_cast<const uint8_t *>(f.priv.data()),
                        static_cast<int>(f.priv.size())) != 1 ||
      static_cast<size_t>(len) != f.priv.size()) {
    return R::failed;
  }
  if (c.gcm && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kGcmTagLen,
                                   const_cast<char *>(f.tag.data())) != 1) {
    return R::failed;
  }
  // GCM's tag is the only check that tells a wrong passphrase there.
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &fin) != 1 || fin != 0) {
    return c.gcm ? R::bad_passphrase : R::failed;
  }
  return R::ok;
}

// A secret number of at most |max_bits| bits.
bool get_secret_bn(Reader &in, ossl_ptr<BIGNUM> &n, int max_bits) {
  // Allocated from OpenSSL's secure heap where one is set up. Zero is refused because no private
  // number of a valid key is zero.
  n.reset(BN_secure_new());
  return n && in.get_mpint(n.get()) && !BN_is_zero(n.get()) && BN_num_bits(n.get()) <= max_bits;
}

// The builder refers to the numbers pushed into it without copying them, so callers must keep them
// alive until this has returned.
ossl_ptr<EVP_PKEY> pkey_from(const char *alg, OSSL_PARAM_BLD *bld) {
  ossl_ptr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return nullptr;
  return ossl_pkey_from_params(alg, EVP_PKEY_KEYPAIR, params.get());
}

// The private fields of one key type; R::ok with |pkey| set, or the refusal.
R read_ed25519_private(Reader &in, ossl_ptr<EVP_PKEY> &pkey) {
  std::string_view pub, priv;
  // The private string has 64 bytes: the 32-byte seed, then the public key again. Both copies must
  // agree. Only the seed goes to OpenSSL, which derives the public key from it, and finish()
  // compares that with the file's blob.
  if (!in.get_string(pub) || !in.get_string(priv) || pub.size() != kEd25519KeyLen ||
      priv.size() != 2 * kEd25519KeyLen || priv.substr(kEd25519KeyLen) != pub) {
    return R::bad_format;
  }
  pkey.reset(EVP_PKEY_new_raw_private_key_ex(ossl_libctx(), "ED25519", nullptr,
                                             reinterpret_cast<const uint8_t *>(priv.data()),
                                             kEd25519KeyLen));
  return pkey ? R::ok : R::bad_format;
}

R read_ecdsa_private(Reader &in, int32_t type, ossl_ptr<EVP_PKEY> &pkey) {
  const EcCurve *curve = ec_curve_of_type(type);
  std::string_view id, point;
  ossl_ptr<BIGNUM> d;
  // The bound is a coarse one in whole bytes, 528 bits for P-521.
  if (curve == nullptr || !in.get_string(id) || id != curve->id || !in.get_string(point) ||
      !get_secret_bn(in, d, static_cast<int>(8 * curve->field_bytes))) {
    return R::bad_format;
  }
  ossl_ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve->group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get())) {
    return R::failed;
  }
  pkey = pkey_from("EC", bld.get());
  return pkey ? R::ok : R::bad_format;
}

// n, e, d, iqmp, p, q; the CRT exponents OpenSSL wants are derived.
R read_rsa_private(Reader &in, ossl_ptr<EVP_PKEY> &pkey) {
  ossl_ptr<BIGNUM> n(BN_new()), e(BN_new()), d, iqmp, p, q;
  if (!n || !e || !in.get_mpint(n.get()) || !in.get_mpint(e.get())) return R::bad_format;
  const int bits = BN_num_bits(n.get());
  if (bits > kKeyfileMaxRsaBits) return R::unsupported;
  // p and q must not be 1, since p - 1 or q - 1 would then be a zero divisor in BN_mod below. The
  // limits in bits keep every number no longer than the modulus.
  if (BN_is_zero(e.get()) || BN_num_bits(e.get()) > bits || !get_secret_bn(in, d, bits) ||
      !get_secret_bn(in, iqmp, bits) || !get_secret_bn(in, p, bits) ||
      !get_secret_bn(in, q, bits) || BN_is_one(p.get()) || BN_is_one(q.get())) {
    return R::bad_format;
  }
  ossl_ptr<BN_CTX> bn_ctx(BN_CTX_secure_new());
  ossl_ptr<BIGNUM> p1(BN_secure_new()), q1(BN_secure_new()), dmp1(BN_secure_new()),
      dmq1(BN_secure_new());
  // The file leaves out d mod (p - 1) and d mod (q - 1). With p = 11, q = 5, e = 3 and d = 27 they
  // are 27 mod 10 = 7 and 27 mod 4 = 3.
  if (!bn_ctx || !p1 || !q1 || !dmp1 || !dmq1 || !BN_sub(p1.get(), p.get(), BN_value_one()) ||
      !BN_sub(q1.get(), q.get(), BN_value_one()) ||
      !BN_mod(dmp1.get(), d.get(), p1.get(), bn_ctx.get()) ||
      !BN_mod(dmq1.get(), d.get(), q1.get(), bn_ctx.get())) {
    return R::failed;
  }
  ossl_ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld) return R::failed;
  const std::pair<const char *, const BIGNUM *> numbers[] = {
      {OSSL_PKEY_PARAM_RSA_N, n.get()},           {OSSL_PKEY_PARAM_RSA_E, e.get()},
      {OSSL_PKEY_PARAM_RSA_D, d.get()},           {OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()},     {OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()},
  };
  for (const auto &[param, value] : numbers) {
    if (!OSSL_PARAM_BLD_push_BN(bld.get(), param, value)) return R::failed;
  }
  pkey = pkey_from("RSA", bld.get());
  return pkey ? R::ok : R::bad_format;
}

// p, q, g, y, x.
R read_dsa_private(Reader &in, ossl_ptr<EVP_PKEY> &pkey) {
  ossl_ptr<BIGNUM> p(BN_new()), q(BN_new()), g(BN_new()), y(BN_new()), x;
  // These four are public, so ordinary memory will do; only x is read with get_secret_bn.
  for (BIGNUM *n : {p.get(), q.get(), g.get(), y.get()}) {
    if (n == nullptr || !in.get_mpint(n) || BN_is_zero(n)) return R::bad_format;
  }
  if (BN_num_bits(p.get()) > kKeyfileMaxRsaBits || BN_num_bits(q.get()) != 8 * kDsaSigHalf) {
    return R::unsupported;
  }
  if (!get_secret_bn(in, x, BN_num_bits(q.get()))) return R::bad_format;
  ossl_ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld) return R::failed;
  const std::pair<const char *, const BIGNUM *> numbers[] = {
      {OSSL_PKEY_PARAM_FFC_P, p.get()},   {OSSL_PKEY_PARAM_FFC_Q, q.get()},
      {OSSL_PKEY_PARAM_FFC_G, g.get()},   {OSSL_PKEY_PARAM_PUB_KEY, y.get()},
      {OSSL_PKEY_PARAM_PRIV_KEY, x.get()},
  };
  for (const auto &[param, value] : numbers) {
    if (!OSSL_PARAM_BLD_push_BN(bld.get(), param, value)) return R::failed;
  }
  pkey = pkey_from("DSA", bld.get());
  return pkey ? R::ok : R::bad_format;
}

// The decrypted list: check-ints, the one key, its comment, the padding.
R read_openssh_private(const OpensshFile &f, std::string_view plain, bool encrypted,
                       PrivateKey &out) {
  // Needs |out| as read_openssh_public left it: type and name choose and check the private fields,
  // and the blob is what the finished key must reproduce.
  Reader in(plain.data(), plain.size());
  uint32_t check1 = 0, check2 = 0;
  if (!in.get_u32(check1) || !in.get_u32(check2)) return R::bad_format;
  // The writer stores the same number twice. Decryption with a wrong key makes the two differ
  // except by a chance of about 1 in 2^32; in an unencrypted file a difference can only mean
  // damage.
  if (check1 != check2) return encrypted ? R::bad_passphrase : R::bad_format;
  std::string_view name, comment;
  if (!in.get_string(name) || name != out.name) return R::bad_format;
  ossl_ptr<EVP_PKEY> pkey;
  R r = out.type == KEY_ED25519 ? read_ed25519_private(in, pkey)
        : out.type == KEY_RSA   ? read_rsa_private(in, pkey)
        : out.type == KEY_DSA   ? read_dsa_private(in, pkey)
                                : read_ecdsa_private(in, out.type, pkey);
  if (r != R::ok) return r;
  // What is left after the comment is padding, which is shorter than one block.
  if (!in.get_string(comment) || in.left >= f.cipher->block) return R::bad_format;
  // Padding bytes count up from 1: three bytes left must be 1, 2, 3.
  for (size_t i = 0; i < in.left; ++i) {
    if (in.p[i] != i + 1) return R::bad_format;
  }
  // The public half in the clear must be the private half's.
  const Bytes file_blob = std::move(out.blob);
  return finish(std::move(pkey), out, &file_blob);
}

R parse_openssh(const Bytes &bin, const char *passphrase, PrivateKey &out) {
  OpensshFile f;
  R r = read_openssh_outer(bin, f);
  if (r == R::ok) r = read_openssh_public(f, out);
  if (r != R::ok) return r;
  // A passphrase given for an unencrypted key is ignored.
  if (f.cipher->ossl == nullptr) return read_openssh_private(f, f.priv, false, out);
  if (passphrase == nullptr) return R::locked;
  Bytes plain;
  if ((r = decrypt_openssh(f, passphrase, plain)) != R::ok) return r;
  return read_openssh_private(f, view(plain), true, out);
}

// ------------------------------------------------------------------ PEM

std::string_view text_of(const void *data, size_t len) {
  return {static_cast<const char *>(data), len};
}

// One PEM block: its label and the whole block from "-----BEGIN" to the
// end of its "-----END label-----" line.
struct PemBlock {
  std::string_view label, block, body;
};

// Finds the first BEGIN line, skipping any text before it, and requires the next END line to carry
// the same label. The views in |pem| point into |text|.
R find_pem(std::string_view text, PemBlock &pem) {
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  const size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return R::bad_format;
  const size_t label_at = begin + kBegin.size();
  const size_t label_end = text.find(kDashes, label_at);
  if (label_end == std::string_view::npos) return R::bad_format;
  pem.label = text.substr(label_at, label_end - label_at);
  // A newline here means the BEGIN line lacks its closing dashes and the search ran on into a
  // later line.
  if (pem.label.find('\n') != std::string_view::npos) return R::bad_format;
  const size_t body_at = label_end + kDashes.size();
  const size_t end = text.find(kEnd, body_at);
  if (end == std::string_view::npos) return R::bad_format;  // truncated
  const size_t end_label = end + kEnd.size();
  // The second comparison is reached only if the label matched in full, so its start position is
  // within the text.
  if (text.compare(end_label, pem.label.size(), pem.label) != 0 ||
      text.compare(end_label + pem.label.size(), kDashes.size(), kDashes) != 0) {
    return R::bad_format;
  }
  const size_t block_end = end_label + pem.label.size() + kDashes.size();
  pem.block = text.substr(begin, block_end - begin);
  pem.body = text.substr(body_at, end - body_at);
  // Exactly one key per file.
  if (text.find(kBegin, block_end) != std::string_view::npos) return R::bad_format;
  return R::ok;
}

// The base64 body of an OpenSSH block, decoded.
R decode_base64(std::string_view body, Bytes &bin) {
  Bytes text;
  try {
    // Room for every character and the final NUL, so no push_back has to reallocate.
    text.reserve(body.size() + 1);
    for (char c : body) {
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') text.push_back(static_cast<uint8_t>(c));
    }
    text.push_back('\0');
    // Four characters give three bytes; the extra 3 cover the remainder that the division drops.
    // Eight characters and the NUL give 9 / 4 * 3 + 3 = 9, enough for the 6 decoded bytes.
    bin.resize(text.size() / 4 * 3 + 3);
  } catch (const std::bad_alloc &) {
    return R::failed;
  }
  const int32_t n = uudecode(reinterpret_cast<const char *>(text.data()), bin.data(),
                             static_cast<uint32_t>(bin.size()));
  if (n <= 0) return R::bad_format;
  bin.resize(static_cast<size_t>(n));
  return R::ok;
}

// The passphrase goes to OpenSSL's decoders only through this callback, so
// that they never fall back on prompting at a terminal.
int give_passphrase(char *pass, size_t size, size_t *len, const OSSL_PARAM *, void *arg) {
  // |arg| is the passphrase handed to parse_pem, or null. Returning 0 makes the decoder fail. A
  // passphrase longer than the decoder's buffer is refused, since a shortened one would be a
  // different passphrase.
  const char *passphrase = static_cast<const char *>(arg);
  if (passphrase == nullptr) return 0;
  const size_t n = std::strlen(passphrase);
  if (n > size) return 0;
  std::memcpy(pass, passphrase, n);
  *len = n;
  return 1;
}

// The cipher a legacy "DEK-Info: NAME,IV" header names must be one OpenSSL
// has, or the key is unsupported rather than its passphrase wrong.
bool legacy_cipher_known(std::string_view body) {
  constexpr std::string_view kDek = "DEK-Info:";
  // For "DEK-Info: AES-128-CBC,..." |at| ends on the "A" and |comma| lies 11 further on. A search
  // that starts at npos finds nothing, so |at| can be checked after the comma has been looked for.
  size_t at = body.find(kDek);
  if (at == std::string_view::npos) return false;
  at = body.find_first_not_of(" \t", at + kDek.size());
  const size_t comma = body.find(',', at);
  if (at == std::string_view::npos || comma == std::string_view::npos || comma - at > 40) {
    return false;
  }
  const std::string name(body.substr(at, comma - at));
  return ossl_fetch_cipher(name.c_str()) != nullptr;
}

R parse_pem(const PemBlock &pem, const char *passphrase, PrivateKey &out) {
  const bool pkcs8 = pem.label == "PRIVATE KEY", encrypted_pkcs8 = pem.label == "ENCRYPTED PRIVATE KEY";
  if (!pkcs8 && !encrypted_pkcs8 && pem.label != "RSA PRIVATE KEY" &&
      pem.label != "EC PRIVATE KEY" && pem.label != "DSA PRIVATE KEY") {
    // Public keys, certificates, parameters and the like.
    return R::bad_format;
  }
  const bool legacy_encrypted = pem.body.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
  if (legacy_encrypted && !legacy_cipher_known(pem.body)) return R::unsupported;
  const bool encrypted = encrypted_pkcs8 || legacy_encrypted;
  // Unlike an OpenSSH file, an encrypted PEM key shows no public half, so there is nothing to
  // describe and R::locked is not possible.
  if (encrypted && passphrase == nullptr) return R::bad_passphrase;
  // The decoder context keeps the address of |decoded| and writes the key there, so the variable
  // must stay in place until decoding is done.
  EVP_PKEY *decoded = nullptr;
  ossl_ptr<OSSL_DECODER_CTX> dctx(OSSL_DECODER_CTX_new_for_pkey(
      &decoded, "PEM", nullptr, nullptr, EVP_PKEY_KEYPAIR, ossl_libctx(), nullptr));
  if (!dctx || OSSL_DECODER_CTX_set_passphrase_cb(dctx.get(), give_passphrase,
                                                  const_cast<char *>(passphrase)) != 1) {
    return R::failed;
  }
  const unsigned char *p = reinterpret_cast<const unsigned char *>(pem.block.data());
  size_t left = pem.block.size();
  // The decoders that did not fit leave errors behind; the verdict is ours.
  ERR_set_mark();
  const int decoded_ok = OSSL_DECODER_from_data(dctx.get(), &p, &left);
  ERR_pop_to_mark();
  // Takes ownership before the result is looked at, so a key left by a failed run is freed as
  // well.
  ossl_ptr<EVP_PKEY> pkey(decoded);
  // For an encrypted block a wrong passphrase and damaged contents cannot be told apart here; both
  // are reported as a bad passphrase.
  if (decoded_ok != 1 || !pkey) return encrypted ? R::bad_passphrase : R::bad_format;
  return finish(std::move(pkey), out);
}

R parse(const void *data, size_t len, const char *passphrase, PrivateKey &out) {
  if (data == nullptr || len == 0 || len > kKeyfileMaxBytes) return R::bad_format;
  PemBlock pem;
  R r = find_pem(text_of(data, len), pem);
  if (r != R::ok) return r;
  if (pem.label != "OPENSSH PRIVATE KEY") return parse_pem(pem, passphrase, out);
  Bytes bin;
  if ((r = decode_base64(pem.body, bin)) != R::ok) return r;
  r = parse_openssh(bin, passphrase, out);
  if (r == R::locked) {
    try {
      // Keeps the whole file text, not the decoded bytes, because keyfile_unlock sends it through
      // the same parser again.
      out.sealed.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + len);
    } catch (const std::bad_alloc &) {
      return R::failed;
    }
  }
  return r;
}

}  // namespace

// The size in the text for R::unreadable is written out and must be kept in step with
// kKeyfileMaxBytes.
const char *keyfile_result_text(KeyfileResult result) {
  switch (result) {
    case R::ok: return "the key is usable";
    case R::locked: return "the key is encrypted and needs its passphrase";
    case R::unreadable: return "the key file cannot be read (or is not a regular file of at most 64 KiB)";
    case R::bad_format: return "not a private key in a format that can be read";
    case R::bad_passphrase: return "wrong or missing passphrase for the key";
    case R::unsupported: return "unsupported key type, key size or cipher";
    case R::failed: return "out of memory or a cryptographic failure while reading the key";
  }
  return "unknown key file result";
}

KeyfileResult keyfile_parse(const void *data, size_t len, const char *passphrase, PrivateKey &out) {
  // |out| is cleared before |data| is read, so |data| must not point into |out|. That is why
  // keyfile_unlock parses key.sealed into a separate object.
  out = PrivateKey();
  const R r = parse(data, len, passphrase, out);
  // After a refusal nothing half-filled remains. A locked key keeps its type, name, blob and
  // sealed text.
  if (r != R::ok && r != R::locked) out = PrivateKey();
  if (r == R::locked) out.pkey.reset();
  return r;
}

KeyfileResult keyfile_read(const char *path, const char *passphrase, PrivateKey &out) {
  out = PrivateKey();
  if (path == nullptr) return R::unreadable;
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, and O_NOCTTY keeps
  // a terminal from becoming the controlling one. The fstat on the descriptor then refuses both,
  // judging the very file that is read.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return R::unreadable;
  struct stat st {};
  Bytes contents;
  bool readable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  st.st_size <= static_cast<off_t>(kKeyfileMaxBytes);
  if (readable) {
    try {
      // One byte more than allowed, to see a file that grew since fstat.
      contents.resize(kKeyfileMaxBytes + 1);
    } catch (const std::bad_alloc &) {
      ::close(fd);
      return R::failed;
    }
    size_t got = 0;
    // A read may return less than asked for or be interrupted by a signal, so it is repeated until
    // end of file, an error, or a full buffer. A full buffer means the file is over the limit.
    while (readable && got < contents.size()) {
      const ssize_t n = ::read(fd, contents.data() + got, contents.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) readable = false;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    readable = readable && got <= kKeyfileMaxBytes;
    contents.resize(got);
  }
  ::close(fd);
  if (!readable) return R::unreadable;
  return keyfile_parse(contents.data(), contents.size(), passphrase, out);
}

KeyfileResult keyfile_unlock(PrivateKey &key, const char *passphrase) {
  // An open key needs no passphrase, so whatever was passed is not checked.
  if (key.pkey) return R::ok;
  if (key.sealed.empty()) return R::bad_format;
  if (passphrase == nullptr) return R::bad_passphrase;
  PrivateKey fresh;
  const R r = keyfile_parse(key.sealed.data(), key.sealed.size(), passphrase, fresh);
  // |key| is untouched after a wrong passphrase, so the caller can try again with another.
  if (r == R::bad_passphrase) return r;
  if (r == R::ok && fresh.blob != key.blob) return R::bad_format;
  key = std::move(fresh);
  return r;
}

Bytes keyfile_sign(const PrivateKey &key, std::string_view algorithm, const uint8_t *data,
                   size_t len) {
  if (!key.pkey || (data == nullptr && len != 0)) return Bytes();
  const int rsa_digest = rsa_sig_digest(algorithm);
  // An RSA key can sign under several algorithm names, and the name picks the digest; any other
  // key signs only under its own name.
  if (key.type == KEY_RSA ? rsa_digest < 0 : algorithm != key.name) return Bytes();
  const EcCurve *curve = ec_curve_of_type(key.type);
  const char *md = key.type == KEY_RSA   ? md_name(rsa_digest)
                   : key.type == KEY_DSA ? md_name(kDigestSha1)
                   : curve != nullptr    ? md_name(curve->digest)
                                         : nullptr;
  // Empty data may come with a null pointer; OpenSSL is given a valid address in its place, with
  // length 0.
  static constexpr uint8_t kEmpty[1] = {};
  const Bytes raw = evp_sign(key.pkey.get(), md, data != nullptr ? data : kEmpty, len);
  if (raw.empty()) return Bytes();
  Blob sig;
  sig.string(algorithm);
  // These signatures go into the wire format as they are. DSA and ECDSA ones must first be taken
  // out of their DER form.
  if (key.type == KEY_RSA || key.type == KEY_ED25519) {
    sig.string(view(raw));
    return sig.take();
  }
  ossl_ptr<DSA_SIG> rs = der_rs(raw);
  if (!rs) return Bytes();
  const BIGNUM *r = nullptr, *s = nullptr;
  // r and s still belong to |rs| and must not be freed here.
  DSA_SIG_get0(rs.get(), &r, &s);
  if (key.type == KEY_DSA) {
    uint8_t value[kDsaSigLen];
    // Each half is padded with leading zeros to its fixed width, because the receiver splits the
    // value by position. BN_bn2binpad fails if a number does not fit.
    if (BN_bn2binpad(r, value, kDsaSigHalf) < 0 || BN_bn2binpad(s, value + kDsaSigHalf, kDsaSigHalf) < 0) {
      return Bytes();
    }
    sig.string({reinterpret_cast<const char *>(value), sizeof value});
    return sig.take();
  }
  // ECDSA puts two mpints inside one string. For P-256 a number with its top bit set takes 33
  // bytes and a 4-byte length, so the inner value is at most 2 * 37 = 74 bytes.
  Blob inner;
  inner.mpint(r);
  inner.mpint(s);
  const Bytes value = inner.take();
  if (value.empty()) return Bytes();
  sig.string(view(value));
  return sig.take();
}
