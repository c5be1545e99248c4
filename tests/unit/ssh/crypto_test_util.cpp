/*
 * Converts bytes to and from hex text, moves whole files through memory and runs openssl; a file
 * that cannot be opened reads as empty.
 */
#include "crypto_test_util.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

ByteVec unhex(std::string_view text) {
  ByteVec out;
  // Holds the first digit of a pair, or -1; skipped characters leave it alone, so "2 b" gives 2 <<
  // 4 | 11 = 0x2b.
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // An unpaired last digit is dropped: "abc" gives only 0xab.
  return out;
}

std::string hex(const uint8_t *data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

ByteVec read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return ByteVec(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const ByteVec &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The stream's destructor flushes and closes the file, so openssl can read it once this returns.
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

bool run_openssl(const std::string &args) {
  // The shell splits args at spaces, which lets kLegacyProviders carry several options.
  std::string command = "openssl " + args + " 2>/dev/null";
  return std::system(command.c_str()) == 0;
}
