/*
 * Checks the helpers for starting a server: writing the address file, creating folders, and
 * defining, validating and reporting on command-line options. The file tests work in a temporary
 * folder and read content and permission bits back from disk. The option tests fill a
 * ServerOptions through a FlagSet, then inspect the struct or the notices derived from the flags.
 */
#include "server/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace veltrano::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::TempDir;

// A file that cannot be opened yields an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Drops the file type but keeps the setuid, setgid and sticky bits beside the permissions. If stat
// fails, the zeroed struct gives 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The file starts with longer content and mode 0600, so leftover bytes or a kept mode would show.
// Under umask 077 a plain create with 0644 would give 0600, so the mode has to be set regardless
// of the mask.
TEST(AddrFileTest, WritesExactlyTheAddressWithMode0644) {
  TempDir t;
  fs::path file = t.path() / "server-addr.txt";
  std::ofstream(file) << "[::1]:9999 and more\n";
  ::chmod(file.c_str(), 0600);
  // The umask belongs to the whole process, so it is put back before the first ASSERT can leave
  // the test.
  mode_t old = ::umask(077);
  auto written = writeAddrFile(file.string(), ":8081");
  ::umask(old);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(slurp(file), ":8081");
  EXPECT_EQ(modeOf(file), 0644u);
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1);  // no temp file left

  auto missing = writeAddrFile((t.path() / "nope" / "server-addr.txt").string(), ":8080");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find((t.path() / "nope").string()), std::string::npos);
}

TEST(MakeDirsTest, CreatesParentsAndRefusesFilesInTheWay) {
  TempDir t;
  fs::path deep = t.path() / "a" / "b" / "c";
  ASSERT_TRUE(makeDirs(deep.string()).has_value());
  EXPECT_TRUE(fs::is_directory(deep));
  // Owner bits only, since the umask decides what group and others get.
  EXPECT_EQ(modeOf(t.path() / "a") & 0700, 0700u);
  EXPECT_TRUE(makeDirs(deep.string()).has_value());  // existing folders are fine

  std::ofstream(t.path() / "file") << "x";
  auto blocked = makeDirs((t.path() / "file" / "sub").string());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().message().find("file"), std::string::npos) << blocked.error().message();
}

TEST(ServerOptionsTest, DefaultsAndTickValidation) {
  ServerOptions o;
  core::FlagSet flags("veltrano-server");
  flags.setOutput([](std::string_view) {});
  defineServerOptions(flags, o, "/data/veltrano");
  // Here a returned value means failure; an empty result is success.
  ASSERT_FALSE(flags.parse(std::vector<std::string>{}).has_value());
  EXPECT_EQ(o.addr, ":8080");
  EXPECT_EQ(o.db, "/data/veltrano/veltrano.db");
  EXPECT_EQ(o.recordingsDir, "/data/veltrano/recordings");
  EXPECT_EQ(o.recordingTick, 60s);
  EXPECT_EQ(o.playlistTick, 24h);
  EXPECT_EQ(o.infoChannelTick, 20min);
  EXPECT_EQ(o.mdnsName, "Veltrano Server");
  EXPECT_EQ(o.ocrBinary, "veltrano-ocr");
  EXPECT_FALSE(o.noMdns);
  EXPECT_TRUE(validateServerOptions(o).has_value());

  o.playlistTick = -1s;
  auto bad = validateServerOptions(o);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid value \"-1s\" for flag -playlist-tick: must be positive");
}

// Options that are parsed but change nothing yet say so instead of being
// taken silently; other options, and none, print nothing.
TEST(ServerOptionsTest, OptionsNotAvailableYetAreNamed) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  // A notice spells the flag with one dash even when it was typed with two, and
  // -stream-health-checks gives none, whether bare or set to false.
  const Case cases[] = {
      {{}, {}},
      {{"-playlist-tick", "1h", "-no-mdns"}, {}},
      {{"-ocr-binary", "/opt/veltrano/veltrano-ocr"}, {"-ocr-binary: not available yet; ignored\n"}},
      {{"--info-channel-tick=5m"}, {"-info-channel-tick: not available yet; ignored\n"}},
      {{"-stream-health-checks=false", "-ocr-binary=x", "-info-channel-tick", "1m"},
       {"-ocr-binary: not available yet; ignored\n", "-info-channel-tick: not available yet; ignored\n"}},
      {{"-stream-health-checks"}, {}},
  };
  for (const auto& c : cases) {
    ServerOptions o;
    core::FlagSet flags("veltrano-server");
    flags.setOutput([](std::string_view) {});
    defineServerOptions(flags, o, "/data/veltrano");
    ASSERT_FALSE(flags.parse(c.args).has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(unavailableOptionNotices(flags), c.want) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace veltrano::server
