// crypto_test_util.h: helpers of the cipher, MAC and signature tests: hex
// conversion, a scratch directory and running the `openssl` command-line
// tool, which makes the independent reference values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char kLegacyProviders[] = "-provider default -provider legacy";

using ByteVec = std::vector<uint8_t>;

// unhex decodes a hex text (white space allowed between digit pairs).
ByteVec unhex(std::string_view text);
std::string hex(const uint8_t *data, size_t len);
inline std::string hex(const ByteVec &v) { return hex(v.data(), v.size()); }
inline ByteVec bytes_of(std::string_view text) { return ByteVec(text.begin(), text.end()); }

// ScratchDir is a fresh directory under the system's temp directory,
// removed with its contents by the destructor.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  std::string path(std::string_view name) const;

 private:
  std::filesystem::path dir_;
};

ByteVec read_file(const std::string &path);
void write_file(const std::string &path, const ByteVec &data);

// run_openssl runs `openssl ARGS` through the shell and returns true on
// exit status 0; the tool's stderr is dropped. Commands that need Blowfish,
// CAST5 or RC4 pass kLegacyProviders.
bool run_openssl(const std::string &args);
