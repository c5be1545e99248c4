#include "Ssh/ossl.h"

#include <openssl/provider.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

OSSL_LIB_CTX *g_libctx = nullptr;
std::once_flag g_libctx_once;

void create_libctx() {
  OSSL_LIB_CTX *ctx = OSSL_LIB_CTX_new();
  if (ctx == nullptr) return;
  // The providers stay loaded for the life of the process, like the context
  // itself, so their handles are not kept.
  if (OSSL_PROVIDER_load(ctx, "default") == nullptr) {
    OSSL_LIB_CTX_free(ctx);
    return;
  }
  OSSL_PROVIDER_load(ctx, "legacy");
  g_libctx = ctx;
}

// Cache of fetched algorithms of one kind. Entries are never removed, so the
// pointers handed out stay valid; the list is short (one entry per algorithm
// name in use), so a linear search under the lock is enough.
template <class T, T *(*Fetch)(OSSL_LIB_CTX *, const char *, const char *)>
class FetchCache {
 public:
  const T *get(const char *name) {
    if (name == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &entry : entries_) {
      if (entry.first == name) return entry.second.get();
    }
    OSSL_LIB_CTX *ctx = ossl_libctx();
    if (ctx == nullptr) return nullptr;
    ossl_ptr<T> fetched(Fetch(ctx, name, nullptr));
    if (!fetched) return nullptr;
    const T *result = fetched.get();
    entries_.emplace_back(name, std::move(fetched));
    return result;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, ossl_ptr<T>>> entries_;
};

// Function-local statics: built on first use, never destroyed before a
// caller that runs during static destruction could need them.
template <class Cache>
Cache &cache() {
  static Cache *instance = new Cache;
  return *instance;
}

}  // namespace

OSSL_LIB_CTX *ossl_libctx() {
  std::call_once(g_libctx_once, create_libctx);
  return g_libctx;
}

ossl_ptr<EVP_CIPHER> ossl_fetch_cipher(const char *name) {
  OSSL_LIB_CTX *ctx = ossl_libctx();
  if (ctx == nullptr || name == nullptr) return nullptr;
  return ossl_ptr<EVP_CIPHER>(EVP_CIPHER_fetch(ctx, name, nullptr));
}

ossl_ptr<EVP_MD> ossl_fetch_md(const char *name) {
  OSSL_LIB_CTX *ctx = ossl_libctx();
  if (ctx == nullptr || name == nullptr) return nullptr;
  return ossl_ptr<EVP_MD>(EVP_MD_fetch(ctx, name, nullptr));
}

ossl_ptr<EVP_MAC> ossl_fetch_mac(const char *name) {
  OSSL_LIB_CTX *ctx = ossl_libctx();
  if (ctx == nullptr || name == nullptr) return nullptr;
  return ossl_ptr<EVP_MAC>(EVP_MAC_fetch(ctx, name, nullptr));
}

const EVP_CIPHER *ossl_cipher(const char *name) {
  return cache<FetchCache<EVP_CIPHER, EVP_CIPHER_fetch>>().get(name);
}

const EVP_MD *ossl_md(const char *name) {
  return cache<FetchCache<EVP_MD, EVP_MD_fetch>>().get(name);
}

const EVP_MAC *ossl_mac(const char *name) {
  return cache<FetchCache<EVP_MAC, EVP_MAC_fetch>>().get(name);
}

ossl_ptr<EVP_PKEY> ossl_pkey_from_params(const char *alg, int selection, const OSSL_PARAM *params) {
  OSSL_LIB_CTX *ctx = ossl_libctx();
  if (ctx == nullptr || alg == nullptr || params == nullptr) return nullptr;
  ossl_ptr<EVP_PKEY_CTX> pctx(EVP_PKEY_CTX_new_from_name(ctx, alg, nullptr));
  if (!pctx || EVP_PKEY_fromdata_init(pctx.get()) <= 0) return nullptr;
  EVP_PKEY *raw = nullptr;
  if (EVP_PKEY_fromdata(pctx.get(), &raw, selection, const_cast<OSSL_PARAM *>(params)) <= 0) {
    EVP_PKEY_free(raw);
    return nullptr;
  }
  return ossl_ptr<EVP_PKEY>(raw);
}

ossl_ptr<EVP_PKEY_CTX> ossl_pkey_ctx(EVP_PKEY *pkey) {
  OSSL_LIB_CTX *ctx = ossl_libctx();
  if (ctx == nullptr || pkey == nullptr) return nullptr;
  return ossl_ptr<EVP_PKEY_CTX>(EVP_PKEY_CTX_new_from_pkey(ctx, pkey, nullptr));
}
