/*
 * Checks the build record in its two written forms, a line of text and JSON, and then the record
 * stamped into this very build. makeBuildInfo() shortens the commit and takes the date; toolchain
 * and platform are set as fields afterwards.
 */
#include "core/build_info.h"

#include <gtest/gtest.h>

namespace veltrano::core {
namespace {

TEST(BuildInfoTest, TextAndJsonLeaveOutEmptyParts) {
  auto full = makeBuildInfo("0.1.0-rc2", "1a2b3c4d5e6f", "2026-10-29");
  full.Toolchain = "gcc 12.2.0";
  full.Platform = "linux/amd64";
  // The commit is cut to its first seven characters: 1a2b3c4d5e6f becomes 1a2b3c4.
  EXPECT_EQ(full.String(), "Veltrano Server 0.1.0-rc2 (1a2b3c4) built 2026-10-29, gcc 12.2.0, linux/amd64");
  EXPECT_EQ(full.toJson().dump(),
            R"({"version":"0.1.0-rc2","commit":"1a2b3c4","buildDate":"2026-10-29","toolchain":"gcc 12.2.0","platform":"linux/amd64"})");

  auto bare = makeBuildInfo("0.1.0-rc2", "1a2b3c", "");  // a revision under seven characters is dropped
  bare.Toolchain = "gcc 12.2.0";
  bare.Platform = "linux/amd64";
  // Missing parts take their surroundings with them: no empty parentheses for the commit and no
  // "built" without a date.
  EXPECT_EQ(bare.String(), "Veltrano Server 0.1.0-rc2, gcc 12.2.0, linux/amd64");
  EXPECT_EQ(bare.toJson().dump(), R"({"version":"0.1.0-rc2","toolchain":"gcc 12.2.0","platform":"linux/amd64"})");
}

TEST(BuildInfoTest, ThisBuildIsStamped) {
  const auto& b = currentBuildInfo();
  EXPECT_EQ(b.Version, "0.1.0-rc2");
  EXPECT_EQ(b.BuildDate, "2026-10-29");
  // A build may have no commit, but one that is present has the same seven characters as above.
  EXPECT_TRUE(b.Commit.empty() || b.Commit.size() == 7) << b.Commit;
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(b.Platform, "linux/amd64");
#endif
  EXPECT_EQ(b.Toolchain.rfind("gcc ", 0) == 0 || b.Toolchain.rfind("clang ", 0) == 0, true) << b.Toolchain;
}

}  // namespace
}  // namespace veltrano::core
