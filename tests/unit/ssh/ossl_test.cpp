#include "Ssh/ossl.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Ssh/buffer.h"
#include "Ssh/cipher.h"
#include "Ssh/mac.h"
#include "crypto_test_util.h"
#include "peers.h"

namespace {

// Set in the environment of a test that runs again in a child process.
constexpr char kChildMark[] = "BRISKLINK_OSSL_CHILD";

bool in_child() { return std::getenv(kChildMark) != nullptr; }

// Runs the current test again in a fresh process with |env| laid over the
// environment: OpenSSL reads the host's set-up once per process, at its
// first use. The child's part of the test is the branch under in_child().
void rerun_in_child(std::vector<std::string> env) {
  const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  peers::ProcessOptions options;
  options.env = std::move(env);
  options.env.push_back(std::string(kChildMark) + "=1");
  peers::Process child;
  ASSERT_TRUE(child.start(
      {self, std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
      options));
  std::optional<int> status = child.wait_exit(std::chrono::seconds(120));
  ASSERT_TRUE(status) << child.describe();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << child.describe();
  // A filter that matched nothing would exit with 0 as well.
  EXPECT_NE(child.stdout_text().find("[  PASSED  ] 1 test."), std::string::npos)
      << child.describe();
}

// Encrypts one block with a fresh context; empty when the set-up fails.
ByteVec encrypt_block(const char *name, const ByteVec &key, const ByteVec &iv, ByteVec block) {
  CipherContext cc;
  if (cipher_init(cc, cipher_by_name(name), key.data(), static_cast<uint32_t>(key.size()),
                  iv.data(), static_cast<uint32_t>(iv.size()), 1) != 0 ||
      cipher_encrypt(cc, block.data(), block.data(), static_cast<uint32_t>(block.size()), 0,
                     0) != 0) {
    return {};
  }
  return block;
}

constexpr char kAllCiphers[] =
    "aes256-cbc,aes192-cbc,aes128-cbc,rijndael-cbc@lysator.liu.se,3des-cbc,blowfish-cbc,"
    "cast128-cbc,arcfour,aes128-ctr,aes192-ctr,aes256-ctr";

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

// A host whose OpenSSL configuration activates only the "base" provider
// leaves its default context without a random generator or ciphers; the
// library's come from its own context and keep working.
TEST(OsslContext, HostConfigurationWithOnlyTheBaseProvider) {
  if (!in_child()) {
    peers::TempDir dir;
    const std::string conf = dir.write_file("base-only.cnf",
                                            "openssl_conf = init\n"
                                            "[init]\n"
                                            "providers = providers\n"
                                            "[providers]\n"
                                            "base = base\n"
                                            "[base]\n"
                                            "activate = 1\n");
    rerun_in_child({"OPENSSL_CONF=" + conf});
    return;
  }
  unsigned char host[16];
  ASSERT_NE(RAND_bytes(host, sizeof host), 1) << "the base-only configuration did not take hold";
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 0);
  ERR_clear_error();

  uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(random_bytes(a, sizeof a));
  ASSERT_TRUE(random_bytes(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);

  // NIST SP 800-38A F.2.1, first block; Blowfish shows the legacy provider.
  EXPECT_EQ(hex(encrypt_block("aes128-cbc", unhex("2b7e151628aed2a6abf7158809cf4f3c"),
                              unhex("000102030405060708090a0b0c0d0e0f"),
                              unhex("6bc1bee22e409f96e93d7e117393172a"))),
            "7649abac8119b246cee98e9b12e9197d");
  EXPECT_EQ(encrypt_block("blowfish-cbc", ByteVec(16, 1), ByteVec(8, 2), ByteVec(8, 3)).size(), 8u);
  EXPECT_EQ(cipher_proposal(), kAllCiphers);
}

// Without a loadable "legacy" provider the names it serves leave the
// proposals, the others keep their order, and setting one up fails
// cleanly. Once the provider can be loaded the next fetch finds it: the
// failure was not remembered.
TEST(OsslContext, LegacyProviderMissingThenFound) {
  if (!in_child()) {
    peers::TempDir empty_modules;
    rerun_in_child({"OPENSSL_MODULES=" + empty_modules.path()});
    return;
  }
  ASSERT_NE(ossl_libctx(), nullptr);
  ASSERT_EQ(OSSL_PROVIDER_available(ossl_libctx(), "legacy"), 0) << "the legacy provider loaded";
  EXPECT_EQ(cipher_proposal(),
            "aes256-cbc,aes192-cbc,aes128-cbc,rijndael-cbc@lysator.liu.se,3des-cbc,aes128-ctr,"
            "aes192-ctr,aes256-ctr");
  // Newer OpenSSL 3.0 releases serve RIPEMD-160 from "default" too; asking
  // that provider by name says whether its rows stay.
  ossl_ptr<EVP_MD> ripemd(EVP_MD_fetch(ossl_libctx(), "RIPEMD160", "provider=default"));
  const std::string all_macs =
      "hmac-sha1,hmac-sha1-96,hmac-sha2-256,hmac-sha2-512,hmac-md5,hmac-md5-96";
  EXPECT_EQ(mac_proposal(),
            ripemd ? all_macs + ",hmac-ripemd160,hmac-ripemd160@openssh.com" : all_macs);
  const ByteVec key(16, 1), iv(8, 2);
  EXPECT_TRUE(encrypt_block("blowfish-cbc", key, iv, ByteVec(8, 3)).empty());
  CipherContext cc;
  EXPECT_EQ(cipher_init(cc, cipher_by_name("arcfour"), key.data(), 16, iv.data(), 8, 1), -22);
  EXPECT_FALSE(cc.evp);

  // Without the variable OpenSSL looks in its own modules folder.
  ASSERT_EQ(unsetenv("OPENSSL_MODULES"), 0);
  EXPECT_EQ(encrypt_block("blowfish-cbc", key, iv, ByteVec(8, 3)).size(), 8u);
  EXPECT_EQ(OSSL_PROVIDER_available(ossl_libctx(), "legacy"), 1);
  EXPECT_EQ(cipher_proposal(), kAllCiphers);
}

}  // namespace
