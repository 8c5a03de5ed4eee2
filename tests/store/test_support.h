// Shared helpers for the store tests: a private temporary folder, a store
// opened in it with its own credential key folder, and raw SQL access to the
// same file for arranging and checking rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/credential_store.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace veltrano::store::testing {

// Owns a uniquely named folder and deletes it with its contents on destruction. Copying is off,
// since two owners would delete the same folder.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "veltrano-store-XXXXXX").string();
    // mkdtemp replaces the six X in the buffer itself, so it needs writable memory and path_ is
    // taken afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }

 private:
  std::string path_;
};

// Rows as text; NULL reads as "NULL".
inline std::vector<std::vector<std::string>> query(const std::string& dbPath, const std::string& sql) {
  auto db = Database::open(dbPath);
  EXPECT_TRUE(db) << db.error().message();
  auto st = db->prepare(sql);
  EXPECT_TRUE(st) << sql << ": " << st.error().message();
  std::vector<std::vector<std::string>> rows;
  for (;;) {
    auto more = st->step();
    EXPECT_TRUE(more) << sql << ": " << more.error().message();
    // A failed step is reported and ends the loop, so the rows read so far are returned.
    if (!more || !*more) break;
    std::vector<std::string> row;
    for (int i = 0; i < st->columnCount(); ++i) row.push_back(st->isNull(i) ? "NULL" : st->text(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

// A fatal check here leaves only this helper; the calling test is marked as failed but goes on.
inline void exec(const std::string& dbPath, const std::string& sql) {
  auto db = Database::open(dbPath);
  ASSERT_TRUE(db) << db.error().message();
  auto r = db->exec(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().message();
}

inline std::vector<std::string> columnNames(const std::string& dbPath, const std::string& table) {
  std::vector<std::string> names;
  for (auto& row : query(dbPath, "PRAGMA table_info(" + table + ")")) names.push_back(row[1]);
  return names;
}

// A store in a temporary folder with a fixed clock and a private key folder.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    // The old store is closed before the same file is opened again. Credentials are taken from the
    // member at this point, so a test can swap them and call reopen().
    store_.reset();
    StoreOptions opts;
    opts.credentials = credentials_;
    // Captures this, so later changes to clock_ reach the open store.
    opts.clock = [this] { return clock_; };
    auto s = Store::Open(dbPath_, std::move(opts));
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }

  Store& store() { return *store_; }

  // Order matters: the path and the credentials are built from dir_, and store_ comes last so that
  // it closes before the folder goes.
  TempDir dir_;
  std::string dbPath_ = dir_.file("veltrano.db");
  std::shared_ptr<platform::CredentialStore> credentials_ =
      std::make_shared<platform::CredentialStore>(dir_.file("config"));
  core::Time clock_ = core::Time::fromUnix(1'797'274'533);  // 2026-12-14T18:55:33Z
  std::unique_ptr<Store> store_;
};

// Evaluates the expression once. ASSERT_TRUE returns from the calling function, so this fits only
// functions returning void.
#define ASSERT_OK(expr)                                          \
  do {                                                           \
    auto vel_ok_ = (expr);                                       \
    ASSERT_TRUE(vel_ok_) << #expr << ": " << vel_ok_.error().message(); \
  } while (0)

}  // namespace veltrano::store::testing
