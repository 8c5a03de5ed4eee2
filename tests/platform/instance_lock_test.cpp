#include "platform/instance_lock.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace veltrano::platform {
namespace {

TEST(InstanceLockTest, SecondHolderIsRefusedWithTheFirstsProcessId) {
  testing::TempDir dir;
  const std::string db = (dir.path() / "veltrano.db").string();
  auto first = InstanceLock::acquire(db);
  ASSERT_TRUE(first.has_value()) << first.error().message();

  // flock locks belong to the open file, so a second open in this process
  // conflicts just as another process would.
  auto second = InstanceLock::acquire(db);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            "another veltrano-server is using " + db + " (process " + std::to_string(::getpid()) + ")");

  // Released with its owner; the next holder takes over.
  { InstanceLock gone = std::move(*first); }
  auto third = InstanceLock::acquire(db);
  EXPECT_TRUE(third.has_value()) << third.error().message();
}

TEST(InstanceLockTest, UnwritableFolderIsAnError) {
  auto r = InstanceLock::acquire("/nonexistent-veltrano/veltrano.db");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "opening /nonexistent-veltrano/veltrano.db.lock: No such file or directory");
}

}  // namespace
}  // namespace veltrano::platform
