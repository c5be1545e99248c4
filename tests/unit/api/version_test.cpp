// SshLibraryVersion against the version the project declares, read from the
// top CMakeLists.txt the way the Python package's installer reads it.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "brisklink.h"

namespace {

TEST(LibraryVersion, IsTheProjectVersion) {
  std::ifstream in(std::string(BRISKLINK_SOURCE_DIR) + "/CMakeLists.txt");
  ASSERT_TRUE(in) << "cannot read the top CMakeLists.txt";
  std::stringstream text;
  text << in.rdbuf();
  std::smatch m;
  const std::string s = text.str();
  ASSERT_TRUE(std::regex_search(s, m, std::regex(R"(project\(\s*brisklink\s+VERSION\s+(\d+)\.(\d+)(?:\.(\d+))?)")));
  const int major = std::stoi(m[1].str());
  const int minor = std::stoi(m[2].str());
  const int patch = m[3].matched ? std::stoi(m[3].str()) : 0;
  EXPECT_EQ(SshLibraryVersion(), major * 10000 + minor * 100 + patch);
}

}  // namespace
