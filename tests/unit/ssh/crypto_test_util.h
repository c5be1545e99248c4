// crypto_test_util.h: helpers of the cipher, MAC and signature tests: hex
// conversion, files, and running the `openssl` command-line tool, which
// makes the independent reference values (scratch folders: peers::TempDir).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Ssh/buffer.h"

inline constexpr const char kLegacyProviders[] = "-provider default -provider legacy";

using ByteVec = std::vector<uint8_t>;

// unhex decodes a hex text (white space allowed between digit pairs).
ByteVec unhex(std::string_view text);
std::string hex(const uint8_t *data, size_t len);
inline std::string hex(const ByteVec &v) { return hex(v.data(), v.size()); }
inline ByteVec bytes_of(std::string_view text) { return ByteVec(text.begin(), text.end()); }

// unread copies the unread bytes of |b|.
inline ByteVec unread(const Buffer &b) {
  return ByteVec(buffer_ptr(b), buffer_ptr(b) + buffer_len(b));
}

ByteVec read_file(const std::string &path);
void write_file(const std::string &path, const ByteVec &data);

// run_openssl runs `openssl ARGS` through the shell and returns true on
// exit status 0; the tool's stderr is dropped. Commands that need Blowfish,
// CAST5 or RC4 pass kLegacyProviders.
bool run_openssl(const std::string &args);
