/*
 * Checks that MakePrivateDir creates missing folders with owner-only access, changes the mode of
 * an existing one only on request, and reports a path it cannot create.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/data_dirs.h"
#include "support/temp_dir.h"

namespace veltrano::platform {
namespace {

unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(MakePrivateDirTest, CreatesOwnerOnlyFoldersAndTightensOnlyWhenAsked) {
  testing::TempDir t("veltrano-private");
  auto deep = t.path() / "a" / "b";
  // Neither level exists, so the parent made on the way must be private too.
  ASSERT_TRUE(MakePrivateDir(deep.string(), false).has_value());
  EXPECT_EQ(modeOf(t.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);

  // A folder the user pointed us at keeps its mode; our data folder does not.
  ASSERT_EQ(::chmod(deep.c_str(), 0755), 0);
  ASSERT_TRUE(MakePrivateDir(deep.string(), false).has_value());
  EXPECT_EQ(modeOf(deep), 0755u);
  // The same call with true takes the folder from 0755 back to 0700.
  ASSERT_TRUE(MakePrivateDir(deep.string(), true).has_value());
  EXPECT_EQ(modeOf(deep), 0700u);

  std::ofstream(t.path() / "file") << "x";
  // A plain file stands in the middle of this path, so no folder can be made below it.
  auto blocked = MakePrivateDir((t.path() / "file" / "sub").string(), true);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().message().find("not a directory"), std::string::npos) << blocked.error().message();
}

}  // namespace
}  // namespace veltrano::platform
