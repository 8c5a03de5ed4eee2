/*
 * Checks how the ffmpeg and ffprobe programs are found and how the result is reported, with small
 * shell scripts standing in for the tools. ToolDir builds the scripts in a temporary folder, and
 * EnvVar changes the environment for one scope. The lookup is tested first with explicit places,
 * then through the process settings, and last through CheckFFmpeg. The configured path is shared
 * by the whole process, so the tests that set it clear it at their end.
 */
#include "recording/ffmpeg_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace veltrano::recording {
namespace {

namespace fs = std::filesystem;

// A temporary folder of fake tools, removed at the end of the test.
class ToolDir {
 public:
  ToolDir() {
    std::string tmpl = (fs::temp_directory_path() / "veltrano-tools-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of a named
    // string.
    root_ = ::mkdtemp(tmpl.data());
  }
  ~ToolDir() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Writes an executable shell script at root/rel.
  std::string script(const std::string& rel, const std::string& body) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The unnamed stream is closed at the end of this statement. Linux refuses to run a file that
    // is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  std::string dir(const std::string& rel) {
    fs::create_directories(root_ / rel);
    return (root_ / rel).string();
  }
  std::string path(const std::string& rel) const { return (root_ / rel).string(); }

 private:
  fs::path root_;
};

// Sets an environment variable for the length of a scope.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, because setenv and unsetenv may invalidate the
    // pointer from getenv. An unset variable leaves old_ empty, so the destructor unsets it again
    // and does not set it to "".
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Just the pointer is kept, so the name must outlive the guard, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

const std::string kNotFoundTail =
    " is not bundled with this install, not on PATH, and VELTRANO_FFMPEG is unset (install ffmpeg, e.g. `apt "
    "install ffmpeg`)";

TEST(ResolveBinaryTest, LooksInTheDocumentedOrder) {
  ToolDir t;
  std::string conf = t.script("conf/ffmpeg", "exit 0");
  std::string confProbe = t.script("conf/ffprobe", "exit 0");
  std::string env = t.script("env/ffmpeg", "exit 0");
  std::string exeFF = t.script("exe/ffmpeg", "exit 0");
  std::string exeProbe = t.script("exe/ffprobe", "exit 0");
  std::string pathFF = t.script("path2/ffmpeg", "exit 0");
  std::string pathProbe = t.script("path2/ffprobe", "exit 0");
  t.dir("onlydir/ffmpeg");  // a folder named like the tool
  t.script("noexec/ffmpeg", "exit 0");
  ::chmod(t.path("noexec/ffmpeg").c_str(), 0644);
  // A missing folder, one whose ffmpeg lacks the execute bit and a relative entry come first, so a
  // result from path2 proves that all three were passed over.
  std::string pathVar = t.path("empty") + ":" + t.path("noexec") + ":relative:" + t.path("path2");

  struct Case {
    std::string what;
    std::string name;
    LookupPlaces places;
    std::string want;  // the path, or the error text
    bool ok;
  };
  // The order is configured path, environment, the executable's folder, then PATH. The first two
  // name a file and are used alone: if that file is missing, the search fails and does not go on.
  // For ffprobe a configured ffmpeg stands for its folder, and the environment path is ignored.
  const std::vector<Case> cases = {
      {"configured wins", "ffmpeg", {conf, env, t.path("exe"), pathVar}, conf, true},
      {"environment next", "ffmpeg", {"", env, t.path("exe"), pathVar}, env, true},
      {"beside the executable", "ffmpeg", {"", "", t.path("exe"), pathVar}, exeFF, true},
      {"PATH, skipping non-executables and relative entries", "ffmpeg", {"", "", t.path("none"), pathVar}, pathFF,
       true},
      {"configured is used alone", "ffmpeg", {t.path("missing/ffmpeg"), env, t.path("exe"), pathVar},
       "ffmpeg not found: " + t.path("missing/ffmpeg"), false},
      {"a folder is rejected", "ffmpeg", {t.path("onlydir/ffmpeg"), "", t.path("exe"), pathVar},
       "ffmpeg not found: " + t.path("onlydir/ffmpeg"), false},
      {"environment is used alone", "ffmpeg", {"", t.path("missing/ffmpeg"), t.path("exe"), pathVar},
       "ffmpeg not found: " + t.path("missing/ffmpeg"), false},
      {"ffprobe beside the configured ffmpeg", "ffprobe", {conf, "", t.path("exe"), pathVar}, confProbe, true},
      {"ffprobe only beside the configured ffmpeg", "ffprobe", {env, "", t.path("exe"), pathVar},
       "ffmpeg not found: " + t.path("env/ffprobe"), false},
      {"ffprobe ignores the environment", "ffprobe", {"", env, t.path("exe"), pathVar}, exeProbe, true},
      {"ffprobe on PATH", "ffprobe", {"", "", "", pathVar}, pathProbe, true},
      {"nothing anywhere", "ffmpeg", {"", "", t.path("none"), t.path("empty")}, "ffmpeg not found: ffmpeg" + kNotFoundTail,
       false},
      {"nothing anywhere (ffprobe)", "ffprobe", {"", "", "", ""}, "ffmpeg not found: ffprobe" + kNotFoundTail, false},
  };
  for (const auto& c : cases) {
    auto got = resolveBinaryIn(c.name, c.places);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what << ": " << *got;
      // In this branch want holds the whole error text, not a path.
      EXPECT_EQ(got.error().message(), c.want) << c.what;
      EXPECT_TRUE(got.error().is(ErrFFmpegNotFound)) << c.what;
    }
  }
}

TEST(ResolveBinaryTest, ReadsTheProcessSettingsEachTime) {
  ToolDir t;
  std::string viaPath = t.script("bin/ffmpeg", "exit 0");
  std::string viaEnv = t.script("env/ffmpeg", "exit 0");
  std::string conf = t.script("conf/ffmpeg", "exit 0");
  // PATH is replaced and not extended, so an ffmpeg installed on the machine can't be picked up.
  EnvVar path("PATH", t.path("bin"));
  EnvVar env("VELTRANO_FFMPEG", std::nullopt);
  SetFFmpegPath("");
  EXPECT_EQ(resolveBinary("ffmpeg").value(), viaPath);
  {
    EnvVar set("VELTRANO_FFMPEG", viaEnv);
    EXPECT_EQ(resolveBinary("ffmpeg").value(), viaEnv);
    // This guard saves viaEnv and is destroyed first, so it puts viaEnv back before the outer one
    // unsets the variable.
    EnvVar empty("VELTRANO_FFMPEG", "");
    EXPECT_EQ(resolveBinary("ffmpeg").value(), viaPath);  // an empty variable counts as unset
  }
  SetFFmpegPath(conf);
  EXPECT_EQ(resolveBinary("ffmpeg").value(), conf);
  SetFFmpegPath("");
}

TEST(CheckFFmpegTest, ReportsVersionOrTheFailure) {
  ToolDir t;
  // The script exits with 9 unless its first argument is -version, so success also proves how it
  // was called. The version is its first output line, trimmed.
  std::string good = t.script("good/ffmpeg",
                              "[ \"$1\" = -version ] || exit 9\n"
                              "echo '  ffmpeg version 9.9-test Copyright (c) the testers  '\necho 'built with cc'");
  std::string bad = t.script("bad/ffmpeg", "echo broken >&2\nexit 3");
  // exec turns the shell into sleep, so stopping the process leaves no child running behind it.
  std::string slow = t.script("slow/ffmpeg", "exec sleep 30");

  SetFFmpegPath(good);
  auto st = CheckFFmpeg(core::Context::background());
  EXPECT_TRUE(st.Available);
  EXPECT_EQ(st.Path, good);
  EXPECT_EQ(st.Version, "ffmpeg version 9.9-test Copyright (c) the testers");
  EXPECT_EQ(st.Error, "");
  // The empty error has no key in the JSON; further down, an empty path and version are left out
  // the same way.
  EXPECT_EQ(st.toJson().dump(),
            "{\"available\":true,\"path\":\"" + good + "\",\"version\":\"ffmpeg version 9.9-test Copyright (c) the testers\"}");

  SetFFmpegPath(bad);
  st = CheckFFmpeg(core::Context::background());
  EXPECT_FALSE(st.Available);
  // The tool was found and then failed, so its path is still reported, unlike for a missing tool.
  EXPECT_EQ(st.Path, bad);
  EXPECT_EQ(st.Error, "ffmpeg found at " + bad + " but failed to run: exit status 3");

  // A cancelled request ends the check instead of waiting for the tool.
  SetFFmpegPath(slow);
  auto ctx = core::Context::background().withTimeout(std::chrono::milliseconds(200));
  auto started = std::chrono::steady_clock::now();
  st = CheckFFmpeg(ctx);
  EXPECT_FALSE(st.Available);
  // Far above the 200ms limit, to allow for a slow machine, yet far below the 30s of the script.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Searching backwards from position 0 can match just the start, so this compares the prefix and
  // leaves the ending open.
  EXPECT_EQ(st.Error.rfind("ffmpeg found at " + slow + " but failed to run: ", 0), 0u) << st.Error;

  SetFFmpegPath(t.path("absent/ffmpeg"));
  st = CheckFFmpeg(core::Context::background());
  EXPECT_FALSE(st.Available);
  EXPECT_EQ(st.Path, "");
  EXPECT_EQ(st.Error, "ffmpeg not found: " + t.path("absent/ffmpeg"));
  EXPECT_EQ(st.toJson().dump(), "{\"available\":false,\"error\":\"ffmpeg not found: " + t.path("absent/ffmpeg") + "\"}");
  SetFFmpegPath("");
}

}  // namespace
}  // namespace veltrano::recording
