#include "Ssh/ossl.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace {

// The context is published once it carries the "default" provider; until
// then every call tries again, so a failure at start-up is not remembered.
// Readers take the lock-free path once it is published.
std::atomic<OSSL_LIB_CTX *> g_libctx{nullptr};
// Guards creating the context and loading its providers. A FetchCache takes
// it while holding its own lock, never the other way round.
std::mutex g_libctx_mutex;

OSSL_LIB_CTX *create_libctx() {
  // OpenSSL frees its global and per-thread state in an exit handler, while
  // a worker whose session was just closed may still be decrypting or
  // ending: a host that exits right after Close would have it freed under
  // the worker (a double free as the thread ends). The process's memory
  // goes at exit anyway. This takes effect when it is the first call into
  // OpenSSL, as it is for a host that uses OpenSSL only through us.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  OSSL_LIB_CTX *ctx = OSSL_LIB_CTX_new();
  if (ctx == nullptr) return nullptr;
  // The providers stay loaded for the life of the process, like the context
  // itself, so their handles are not kept.
  if (OSSL_PROVIDER_load(ctx, "default") == nullptr) {
    OSSL_LIB_CTX_free(ctx);
    return nullptr;
  }
  OSSL_PROVIDER_load(ctx, "legacy");
  return ctx;
}

// A "legacy" provider that could not be loaded with the context is tried
// again whenever a fetch fails, so the legacy algorithms come back once it
// can be loaded. True when it was loaded now.
bool load_missing_legacy(OSSL_LIB_CTX *ctx) {
  std::lock_guard<std::mutex> lock(g_libctx_mutex);
  if (OSSL_PROVIDER_available(ctx, "legacy") == 1) return false;
  return OSSL_PROVIDER_load(ctx, "legacy") != nullptr;
}

template <class T, T *(*Fetch)(OSSL_LIB_CTX *, const char *, const char *)>
ossl_ptr<T> fetch(const char *name) {
  OSSL_LIB_CTX *ctx = ossl_libctx();
  if (ctx == nullptr || name == nullptr) return nullptr;
  ossl_ptr<T> fetched(Fetch(ctx, name, nullptr));
  if (!fetched && load_missing_legacy(ctx)) fetched.reset(Fetch(ctx, name, nullptr));
  return fetched;
}

// Cache of fetched algorithms of one kind: a list that only grows at its
// head, so a hit is a lock-free walk over entries that never change once
// published and the pointers handed out stay valid. Misses fetch under the
// lock; a failed fetch adds nothing, so the next call fetches again.
template <class T, T *(*Fetch)(OSSL_LIB_CTX *, const char *, const char *)>
class FetchCache {
 public:
  const T *get(const char *name) {
    if (name == nullptr) return nullptr;
    if (const T *hit = find(head_.load(std::memory_order_acquire), name)) return hit;
    std::lock_guard<std::mutex> lock(mutex_);
    Entry *head = head_.load(std::memory_order_relaxed);
    if (const T *hit = find(head, name)) return hit;
    ossl_ptr<T> fetched = fetch<T, Fetch>(name);
    if (!fetched) return nullptr;
    // Without memory for an entry the object cannot be kept, and a pointer
    // to it would not stay valid: report it as unavailable.
    const size_t len = std::strlen(name);
    std::unique_ptr<char[]> copy(new (std::nothrow) char[len + 1]);
    if (!copy) return nullptr;
    std::memcpy(copy.get(), name, len + 1);
    Entry *entry = new (std::nothrow) Entry{std::move(copy), std::move(fetched), head};
    if (entry == nullptr) return nullptr;
    head_.store(entry, std::memory_order_release);
    return entry->object.get();
  }

 private:
  struct Entry {
    std::unique_ptr<char[]> name;
    ossl_ptr<T> object;
    Entry *next;
  };

  static const T *find(const Entry *entry, const char *name) {
    for (; entry != nullptr; entry = entry->next) {
      if (std::strcmp(entry->name.get(), name) == 0) return entry->object.get();
    }
    return nullptr;
  }

  std::atomic<Entry *> head_{nullptr};
  std::mutex mutex_;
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
  if (OSSL_LIB_CTX *ctx = g_libctx.load(std::memory_order_acquire)) return ctx;
  std::lock_guard<std::mutex> lock(g_libctx_mutex);
  OSSL_LIB_CTX *ctx = g_libctx.load(std::memory_order_relaxed);
  if (ctx == nullptr) {
    ctx = create_libctx();
    g_libctx.store(ctx, std::memory_order_release);
  }
  return ctx;
}

ossl_ptr<EVP_CIPHER> ossl_fetch_cipher(const char *name) {
  return fetch<EVP_CIPHER, EVP_CIPHER_fetch>(name);
}

ossl_ptr<EVP_MD> ossl_fetch_md(const char *name) { return fetch<EVP_MD, EVP_MD_fetch>(name); }

ossl_ptr<EVP_MAC> ossl_fetch_mac(const char *name) { return fetch<EVP_MAC, EVP_MAC_fetch>(name); }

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
