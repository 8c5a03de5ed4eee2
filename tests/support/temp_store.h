// A store in a temporary folder, with its credential key beside it so tests
// never touch the user's own key.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/credential_store.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace veltrano::testing {

class TempStore {
 public:
  TempStore() : dir_("veltrano-store") {
    store::StoreOptions opts;
    opts.credentials = std::make_shared<platform::CredentialStore>((dir_.path() / "keys").string());
    auto s = store::Store::Open((dir_.path() / "test.db").string(), opts);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    if (s) db = std::move(*s);
  }
  ~TempStore() { db.reset(); }  // closed before its folder goes

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;  // declared first: outlives db

 public:
  std::unique_ptr<store::Store> db;
};

}  // namespace veltrano::testing
