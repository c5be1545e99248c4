// The server's first bytes: the scan for its identification line, the
// parse of that line and the compatibility table. Seeds
// (fuzz/corpus/fuzz_version): identification lines of real servers, with
// banners before them and binary bytes after them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Ssh/compat.h"
#include "Ssh/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  IdentScan scan = ident_scan(data, size);
  if (scan.status != IdentStatus::found) return 0;
  if (scan.consumed > size || scan.consumed > kMaxIdentLine * (kMaxIdentSkippedLines + 1) ||
      scan.line.size() >= kMaxIdentLine || scan.line.substr(0, 4) != "SSH-") {
    abort();
  }
  VersionLine v = parse_version_line(scan.line);
  if (v.software.size() > scan.line.size()) abort();
  (void)version_refusal(v, 5);
  (void)compat_flags(v.software);
  return 0;
}
