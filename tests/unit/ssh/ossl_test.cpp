#include "Ssh/ossl.h"

#include <gtest/gtest.h>
#include <openssl/provider.h>

#include <thread>
#include <vector>

namespace {

// The legacy algorithms come from the library's own context; the process's
// default context (the host's) is left as its configuration made it.
TEST(OsslContext, PrivateContextCarriesLegacyWithoutTouchingTheDefault) {
  const bool host_had_legacy = OSSL_PROVIDER_available(nullptr, "legacy") == 1;
  OSSL_LIB_CTX *ctx = ossl_libctx();
  ASSERT_NE(ctx, nullptr);
  EXPECT_NE(ctx, OSSL_LIB_CTX_get0_global_default());
  EXPECT_EQ(OSSL_PROVIDER_available(ctx, "legacy"), 1);
  EXPECT_EQ(OSSL_PROVIDER_available(ctx, "default"), 1);
  for (const char *name : {"BF-CBC", "CAST5-CBC", "RC4"}) {
    EXPECT_TRUE(ossl_fetch_cipher(name)) << name;
  }
  EXPECT_TRUE(ossl_fetch_md("RIPEMD160"));
  EXPECT_TRUE(ossl_fetch_mac("HMAC"));
  EXPECT_FALSE(ossl_fetch_cipher("NO-SUCH-CIPHER"));
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy") == 1, host_had_legacy);
}

// First use from several threads at once yields one context and one cached
// object per name, and the cache hands out the same pointer every time.
TEST(OsslContext, ConcurrentFirstUseAgrees) {
  constexpr int kThreads = 8;
  std::vector<OSSL_LIB_CTX *> contexts(kThreads);
  std::vector<const EVP_MD *> digests(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      contexts[i] = ossl_libctx();
      digests[i] = ossl_md("SHA384");
    });
  }
  for (std::thread &t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(contexts[i], contexts[0]);
    EXPECT_EQ(digests[i], digests[0]);
  }
  ASSERT_NE(digests[0], nullptr);
  EXPECT_EQ(ossl_md("SHA384"), digests[0]);
  EXPECT_EQ(ossl_cipher("NO-SUCH-CIPHER"), nullptr);
  EXPECT_EQ(ossl_cipher(nullptr), nullptr);
}

}  // namespace
