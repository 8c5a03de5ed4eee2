/*
 * Checks how addresses and files are handed to xdg-open, using a shell script in its place. A test
 * creates the fake, calls OpenURL or RevealFile, then compares the recorded arguments or the
 * returned error. The fake changes PATH for the whole process and names its folder after the
 * process id, so only one may exist at a time.
 */
#include "platform/open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace veltrano::platform {
namespace {

namespace fs = std::filesystem;

// Puts a fake xdg-open first on PATH that records its arguments (one per
// line) and exits with the given status.
class FakeXdgOpen {
 public:
  // stderrText is placed between single quotes in the script and so must not contain any.
  explicit FakeXdgOpen(int status, std::string stderrText = "") {
    dir_ = fs::temp_directory_path() / ("veltrano-open-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    log_ = dir_ / "args";
    // The script appends to the log, so an old one would mix with the new arguments.
    fs::remove(log_);
    auto script = dir_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log_.string()
                          << "'; done\nprintf '%s' '" << stderrText << "' >&2\nexit " << status << "\n";
    fs::permissions(script, fs::perms::owner_all);
    if (const char* p = std::getenv("PATH")) oldPath_ = p;
    ::setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
  }
  ~FakeXdgOpen() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // Without a log file this gives an empty string, which is how tests see that the script was not
  // given anything.
  std::string args() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_, log_;
  std::string oldPath_;
};

TEST(OpenTest, OpenURLPassesTheAddressAsOneArgument) {
  FakeXdgOpen fake(0);
  // With a shell in between, "&" and "$(x)" would be interpreted; splitting at the blank would
  // record two lines instead of one.
  auto r = OpenURL("http://127.0.0.1:8080/?a=1&b=$(x) y");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(fake.args(), "http://127.0.0.1:8080/?a=1&b=$(x) y\n");
}

TEST(OpenTest, OpenURLRefusesTextWithoutScheme) {
  FakeXdgOpen fake(0);
  // These include an option, a path, a scheme starting with a digit and an empty scheme.
  for (const char* bad : {"--help", "", "/etc/passwd", "1http://x", ":x"}) {
    auto r = OpenURL(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().message().find("not an absolute address"), std::string::npos) << bad;
  }
  EXPECT_EQ(fake.args(), "");
}

TEST(OpenTest, FailureCarriesStatusAndMessage) {
  FakeXdgOpen fake(4, "no method available for opening\n");
  auto r = OpenURL("http://x/");
  ASSERT_FALSE(r.has_value());
  // The newline ending the script's message is dropped.
  EXPECT_EQ(r.error().message(),
            "opening \"http://x/\": xdg-open: exit status 4: no method available for opening");
}

TEST(OpenTest, RevealOpensTheContainingFolder) {
  FakeXdgOpen fake(0);
  auto file = fake.dir() / "Show (1).ts";
  std::ofstream(file) << "x";
  auto r = RevealFile(file.string());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The folder is passed, not the file.
  EXPECT_EQ(fake.args(), fake.dir().string() + "\n");

  auto missing = RevealFile((fake.dir() / "gone.ts").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("no such file"), std::string::npos);
}

}  // namespace
}  // namespace veltrano::platform
