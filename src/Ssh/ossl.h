// ossl.h: ownership of OpenSSL objects and the library's private OpenSSL
// library context.
//
// ossl_ptr<T> owns one OpenSSL object and releases it with the matching
// free function (the "clear" variant where the object may hold secrets).
// Every OpenSSL object the SSH layers create lives in an ossl_ptr; there are
// no hand-written release paths.
//
// All algorithms are fetched from one private OSSL_LIB_CTX that carries the
// "default" and "legacy" providers (Blowfish, CAST5, RC4 and RIPEMD-160
// live in "legacy"). The host process's default context and its OpenSSL
// configuration are never loaded, changed or consulted.
#pragma once

#include <openssl/bn.h>
#include <openssl/core.h>
#include <openssl/decoder.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

// OsslDeleter<T> releases a T with OpenSSL's free function for T. Only the
// specialisations below exist, so an ossl_ptr of any other type fails to
// compile rather than leak.
template <class T>
struct OsslDeleter;

#define BRISKLINK_OSSL_DELETER(type, release)                         \
  template <>                                                         \
  struct OsslDeleter<type> {                                          \
    void operator()(type *object) const noexcept { release(object); } \
  }

BRISKLINK_OSSL_DELETER(EVP_CIPHER, EVP_CIPHER_free);
BRISKLINK_OSSL_DELETER(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free);
BRISKLINK_OSSL_DELETER(EVP_MD, EVP_MD_free);
BRISKLINK_OSSL_DELETER(EVP_MD_CTX, EVP_MD_CTX_free);
BRISKLINK_OSSL_DELETER(EVP_MAC, EVP_MAC_free);
BRISKLINK_OSSL_DELETER(EVP_MAC_CTX, EVP_MAC_CTX_free);
BRISKLINK_OSSL_DELETER(EVP_PKEY, EVP_PKEY_free);
BRISKLINK_OSSL_DELETER(EVP_PKEY_CTX, EVP_PKEY_CTX_free);
// Numbers may be private exponents or shared secrets: always wiped.
BRISKLINK_OSSL_DELETER(BIGNUM, BN_clear_free);
BRISKLINK_OSSL_DELETER(BN_CTX, BN_CTX_free);
BRISKLINK_OSSL_DELETER(OSSL_PARAM_BLD, OSSL_PARAM_BLD_free);
BRISKLINK_OSSL_DELETER(OSSL_PARAM, OSSL_PARAM_free);
BRISKLINK_OSSL_DELETER(DSA_SIG, DSA_SIG_free);
BRISKLINK_OSSL_DELETER(OSSL_DECODER_CTX, OSSL_DECODER_CTX_free);

#undef BRISKLINK_OSSL_DELETER

template <class T>
using ossl_ptr = std::unique_ptr<T, OsslDeleter<T>>;

// ossl_libctx returns the process's private library context with the
// "default" and "legacy" providers loaded. It is created once (also when
// several threads call at the same time) and lives until the process ends.
// It returns nullptr when the context could not be created or the "default"
// provider could not be loaded; the next call tries again. A missing
// "legacy" provider only makes the legacy algorithms unavailable: every
// fetch that fails tries to load it again.
OSSL_LIB_CTX *ossl_libctx();

// ossl_fetch_cipher, ossl_fetch_md and ossl_fetch_mac fetch an algorithm by
// its OpenSSL name from the private context and hand over ownership; nullptr
// when it is not available. Use them for algorithms picked at run time.
ossl_ptr<EVP_CIPHER> ossl_fetch_cipher(const char *name);
ossl_ptr<EVP_MD> ossl_fetch_md(const char *name);
ossl_ptr<EVP_MAC> ossl_fetch_mac(const char *name);

// ossl_cipher, ossl_md and ossl_mac return the algorithm of that name from a
// process-wide cache that fetches it on first use and keeps it until the
// process ends; nullptr when it is not available (a failed fetch is retried
// on the next call). The pointers stay valid for the life of the process, so
// records may keep them without owning them. Thread-safe.
const EVP_CIPHER *ossl_cipher(const char *name);
const EVP_MD *ossl_md(const char *name);
const EVP_MAC *ossl_mac(const char *name);

// ossl_pkey_from_params builds an EVP_PKEY of the algorithm |alg| ("RSA",
// "DSA", "DH", ...) in the private context from |params| (as made by
// OSSL_PARAM_BLD_to_param); |selection| is EVP_PKEY_PUBLIC_KEY,
// EVP_PKEY_KEYPAIR, EVP_PKEY_KEY_PARAMETERS, ... as for EVP_PKEY_fromdata.
// nullptr when OpenSSL refuses the data.
ossl_ptr<EVP_PKEY> ossl_pkey_from_params(const char *alg, int selection, const OSSL_PARAM *params);

// ossl_pkey_ctx returns an operation context for |pkey| in the private
// context, or nullptr.
ossl_ptr<EVP_PKEY_CTX> ossl_pkey_ctx(EVP_PKEY *pkey);
