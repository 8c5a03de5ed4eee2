#include "platform/data_dirs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace veltrano::platform {
namespace {

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1); else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataDirsTest, FollowsXdgThenHome) {
  ScopedEnv home("HOME", "/home/alice");
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(DefaultDataDir(), "/srv/data/veltrano");
    EXPECT_EQ(AddrFilePath(), "/srv/data/veltrano/server-addr.txt");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv cfg("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(DefaultDataDir(), "/home/alice/.local/share/veltrano");
    EXPECT_EQ(DefaultConfigDir(), "/home/alice/.config/veltrano");
  }
  {
    // A relative XDG value is invalid by the base-directory rules and ignored.
    ScopedEnv xdg("XDG_DATA_HOME", "relative");
    EXPECT_EQ(DefaultDataDir(), "/home/alice/.local/share/veltrano");
  }
}

}  // namespace
}  // namespace veltrano::platform
