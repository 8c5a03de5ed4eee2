// The real playlist and guide samples kept beside the repository. A test
// that needs one skips when the folder is absent and fails when the folder
// is there but the sample is not (a renamed sample must not pass silently).
// The including target defines VELTRANO_REALDATA_DIR.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace veltrano::testing {

inline std::optional<std::string> readRealSample(const std::string& dir, const std::string& name) {
  std::ifstream in(dir + "/" + name, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::move(ss).str();
}

}  // namespace veltrano::testing

#define READ_SAMPLE(var, name)                                                          \
  auto var = ::veltrano::testing::readRealSample(VELTRANO_REALDATA_DIR, name);           \
  if (!var) {                                                                           \
    ASSERT_FALSE(std::filesystem::exists(VELTRANO_REALDATA_DIR)) << name;               \
    GTEST_SKIP() << "no real samples at " << VELTRANO_REALDATA_DIR;                     \
  }
