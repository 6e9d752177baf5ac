// Comparing a test's output with a golden file kept beside the test. Running the test with
// VANTREL_UPDATE_GOLDEN=1 writes the files instead; review the diff before committing it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace vantrel::base {

inline bool UpdateGoldens() {
  const char* v = std::getenv("VANTREL_UPDATE_GOLDEN");
  return v != nullptr && std::string_view(v) == "1";
}

// Expects the file dir/name to hold exactly `got`.
inline void ExpectGoldenFile(const std::filesystem::path& dir, const std::string& name,
                             const std::string& got) {
  const std::filesystem::path file = dir / name;
  if (UpdateGoldens()) {
    std::ofstream(file, std::ios::binary) << got;
    return;
  }
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in.good()) << "no golden " << file << " (VANTREL_UPDATE_GOLDEN=1 makes it)";
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << "differs from " << file;
}

}  // namespace vantrel::base
