/*
 * Checks that opening a store leaves the database and its -wal and -shm files readable and
 * writable by the owner only, both for new files and for ones that were 0644. Store::Open runs
 * against a real path, a second connection in WAL mode keeps the side files on disk, and stat
 * reads the modes.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace veltrano::store {
namespace {

using testing::TempDir;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A second connection in WAL mode, held open so the -wal and -shm files stay.
Database openWal(const std::string& path) {
  auto db = Database::open(path);
  EXPECT_TRUE(db) << db.error().message();
  EXPECT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS probe (x); INSERT INTO probe VALUES (1)"));
  return std::move(*db);
}

TEST(StoreFileModesTest, NewDatabaseAndItsSideFilesAreOwnerOnly) {
  TempDir dir;
  const std::string path = dir.file("veltrano.db");
  auto s = Store::Open(path, {.credentials = std::make_shared<platform::CredentialStore>(dir.file("keys"))});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(modeOf(path), 0600u);
  // The store comes first so that it creates the database; SQLite then gives new side files the
  // database file's mode.
  Database wal = openWal(path);
  EXPECT_EQ(modeOf(path + "-wal"), 0600u);
  EXPECT_EQ(modeOf(path + "-shm"), 0600u);
}

TEST(StoreFileModesTest, ExistingReadableFilesAreTightenedOnOpen) {
  TempDir dir;
  const std::string path = dir.file("veltrano.db");
  // Reversed here: the files exist and are loosened to 0644 before the store opens them.
  Database wal = openWal(path);
  for (const char* suffix : {"", "-wal", "-shm"}) ASSERT_EQ(::chmod((path + suffix).c_str(), 0644), 0);

  auto s = Store::Open(path, {.credentials = std::make_shared<platform::CredentialStore>(dir.file("keys"))});
  ASSERT_TRUE(s) << s.error().message();
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(modeOf(path + suffix), 0600u) << suffix;
  // Tightening must not cost data: the probe row is still there.
  EXPECT_EQ(testing::query(path, "SELECT x FROM probe"), (std::vector<std::vector<std::string>>{{"1"}}));
}

}  // namespace
}  // namespace veltrano::store
