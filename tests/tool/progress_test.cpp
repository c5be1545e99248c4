// The progress lines at the widths people's terminals have: each fits in
// fewer cells than the width (a line in the last column would wrap on some
// terminals and scroll), keeps what matters most as the room shrinks, and
// cuts a long name from its front without splitting a character.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "progress.h"

namespace {

using brisk::cells;
using brisk::format_progress;
using brisk::format_total;

constexpr int64_t kMiB = 1 << 20;

TEST(Progress, FileLinesFitEachWidth) {
  const std::string long_name(150, 'n');
  const std::string utf8_name = "données-" + std::string(60, 'x') + "-é.bin";
  struct Row {
    std::string name;
    int width;
    std::vector<std::string> has;      // parts the line shows
    std::vector<std::string> has_not;  // parts that had to go
  };
  const std::vector<Row> rows = {
      {"big.bin", 200, {"big.bin", "  50% [##########          ] 4.0 MiB / 8.0 MiB", "1.0 MiB/s", "0:04 left"}, {}},
      {"big.bin", 80, {"big.bin", "  50% [##########          ] 4.0 MiB / 8.0 MiB", "1.0 MiB/s", "0:04 left"}, {}},
      {"big.bin", 40, {"big.bin", "  50%", "4.0 MiB / 8.0 MiB"}, {"[", "left"}},
      {long_name, 200, {"...nnn", "  50% [", "0:04 left"}, {}},
      {long_name, 80, {"...nnn", "  50% [", "0:04 left"}, {}},
      {long_name, 40, {"...nnn", "  50%"}, {"left"}},
      {utf8_name, 80, {"-é.bin  50%"}, {}},
      {utf8_name, 40, {"-é.bin  50%"}, {}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name.substr(0, 20) + " at " + std::to_string(r.width));
    const std::string line = format_progress(r.name, 4 * kMiB, 8 * kMiB, 1.0 * kMiB, 4, false, r.width);
    EXPECT_LT(cells(line), r.width) << line;
    for (const auto &part : r.has) EXPECT_NE(line.find(part), std::string::npos) << line;
    for (const auto &part : r.has_not) EXPECT_EQ(line.find(part), std::string::npos) << line;
    // A cut never leaves half a character: every byte sequence is whole.
    for (size_t i = 0; i < line.size(); ++i) {
      if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) {
        ASSERT_GT(i, 0u);
        EXPECT_GE(static_cast<unsigned char>(line[i - 1]), 0x80) << line;
      }
    }
  }
  // The last line says how long it took instead of what is left.
  const std::string done = format_progress("big.bin", 8 * kMiB, 8 * kMiB, 2.0 * kMiB, 4, true, 80);
  EXPECT_NE(done.find("big.bin 100% [####################] 8.0 MiB / 8.0 MiB  2.0 MiB/s  in 0:04"), std::string::npos)
      << done;
  // Even a terminal narrower than any part gets a line that fits.
  for (int width : {1, 5, 12}) EXPECT_LT(cells(format_progress(long_name, 1, 2, 1, 1, false, width)), std::max(width, 2));
}

TEST(Progress, TotalLinesFitEachWidth) {
  struct Row {
    int width;
    std::vector<std::string> has;
    std::vector<std::string> has_not;
  };
  const std::vector<Row> rows = {
      {200, {"total 120/2000 files  480.0 KiB / 7.8 MiB  96.0 KiB/s  0:05"}, {}},
      {80, {"total 120/2000 files  480.0 KiB / 7.8 MiB  96.0 KiB/s  0:05"}, {}},
      {40, {"120/2000 files  480.0 KiB / 7.8 MiB"}, {"/s", "total"}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.width);
    const std::string line = format_total(120, 2000, 480 << 10, 2000 * 4096, 96 << 10, 5, r.width);
    EXPECT_LT(cells(line), r.width) << line;
    for (const auto &part : r.has) EXPECT_NE(line.find(part), std::string::npos) << line;
    for (const auto &part : r.has_not) EXPECT_EQ(line.find(part), std::string::npos) << line;
  }
}

}  // namespace
