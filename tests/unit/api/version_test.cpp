// SshLibraryVersion against the version the project declares, read from the
// top CMakeLists.txt the way the Python package's installer reads it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "brisklink.h"

namespace {

TEST(LibraryVersion, IsTheProjectVersion) {
  std::ifstream in(std::string(BRISKLINK_SOURCE_DIR) + "/CMakeLists.txt");
  ASSERT_TRUE(in) << "cannot read the top CMakeLists.txt";
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  // sscanf rather than std::regex: gcc 12 warns falsely inside <regex> in
  // the sanitizer builds.
  const size_t at = s.find("VERSION", s.find("project(brisklink"));
  ASSERT_NE(at, std::string::npos) << "no project(brisklink VERSION ...)";
  int major = 0, minor = 0, patch = 0;
  ASSERT_GE(std::sscanf(s.c_str() + at, "VERSION %d.%d.%d", &major, &minor, &patch), 2);
  EXPECT_EQ(SshLibraryVersion(), major * 10000 + minor * 100 + patch);
}

}  // namespace
