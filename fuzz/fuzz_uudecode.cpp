// Base64 decoding of hostile text: never writes past the area it is given,
// and whatever it accepts survives an encode and decode unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Ssh/buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the area size, so short areas are tried too.
  const uint32_t area_size = data[0];
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  std::vector<uint8_t> area(area_size);
  int32_t n = uudecode(text.c_str(), area.data(), area_size);
  if (n < -1 || n > static_cast<int32_t>(area_size)) std::abort();
  if (n <= 0) return 0;

  std::vector<char> encoded(static_cast<size_t>(n) / 3 * 4 + 8);
  int32_t len = uuencode(area.data(), static_cast<uint32_t>(n), encoded.data(),
                         static_cast<uint32_t>(encoded.size()));
  if (len < 0) std::abort();
  std::vector<uint8_t> again(static_cast<size_t>(n));
  if (uudecode(encoded.data(), again.data(), static_cast<uint32_t>(n)) != n) std::abort();
  if (std::memcmp(again.data(), area.data(), static_cast<size_t>(n)) != 0) std::abort();
  return 0;
}
