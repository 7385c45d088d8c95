#pragma once

// Golden files of the help tests: expected bytes in testdata/, compared exactly.
// VELMORA_UPDATE_GOLDEN=1 rewrites them from the output instead; review the diff.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace velmora::cmd::help::testing {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void expect_golden(const std::string& name, const std::string& got) {
  const std::string path = "testdata/" + name;
  const char* update = std::getenv("VELMORA_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  std::ifstream probe(path);
  ASSERT_TRUE(probe.good()) << "missing golden file " << path;
  EXPECT_EQ(got, read_file(path)) << "golden file " << path;
}

}  // namespace velmora::cmd::help::testing
