/*
 * Runs serverProcess against real child processes. script() writes a shell script that records its
 * arguments and then acts as the test needs: it ends on SIGTERM, ignores it or exits by itself.
 * Script and test run side by side, so files the script writes tell the test how far it has got,
 * and a file the test writes can release the script. Log lines are polled for, while state that
 * must hold once a call returns is checked directly.
 */
#include "tray/server_process.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace veltrano::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A missing file reads as empty, so a poll may start before the script has created it.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A stand-in server: a shell script that records its arguments and then
// runs `body`.
fs::path script(const testing::TempDir& dir, const std::string& body) {
  // The name is fixed, so a directory holds one script; a second call would overwrite the first.
  auto p = dir.path() / "server.sh";
  std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                   << (dir.path() / "args").string() << "'\n"
                   << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Signal 0 checks that the process exists without disturbing it. A zombie still counts as alive,
// so false means that the child has been reaped as well.
bool alive(int pid) { return ::kill(pid, 0) == 0; }

TEST(ServerProcessTest, StopsWithSigtermAndRestarts) {
  testing::LogCapture logs;
  testing::TempDir dir;
  // Ends in order on SIGTERM, as the server does.
  serverProcess server({.binaryPath = script(dir, "trap 'exit 0' TERM; while :; do sleep 0.05; done").string(),
                        .args = {"-addr", ":9090", "two words"},
                        .stopGrace = 30s});
  EXPECT_FALSE(server.isRunning());
  auto stopped = server.stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "not running: never started");

  ASSERT_TRUE(server.start());
  EXPECT_TRUE(server.isRunning());
  auto again = server.start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "already running");
  // Compares the whole file because the shell creates it empty and then fills it. "two words" on
  // one line shows that it stayed a single argument.
  ASSERT_TRUE(testing::waitUntil([&] { return readFile(dir.path() / "args") == "-addr\n:9090\ntwo words\n"; }));

  int first = server.pid();
  ASSERT_TRUE(server.stop());
  EXPECT_FALSE(server.isRunning());
  // Not polled: stop() must not return before the child has ended and been reaped.
  EXPECT_FALSE(alive(first));
  EXPECT_TRUE(testing::waitUntil([&] { return logs.has("tray: server stopped by SIGTERM (exit status 0)"); }));
  EXPECT_FALSE(server.stop());

  // The same object must be able to start again after a stop.
  ASSERT_TRUE(server.start());
  EXPECT_NE(server.pid(), first);
  EXPECT_TRUE(server.isRunning());
}

TEST(ServerProcessTest, IgnoredSigtermEndsWithSigkillAfterTheGrace) {
  testing::LogCapture logs;
  testing::TempDir dir;
  // The script ignores SIGTERM and creates "up" after setting the trap. A SIGTERM sent earlier
  // would end the shell at once and the grace period would not be tested.
  serverProcess server({.binaryPath = script(dir, "trap '' TERM; echo up > '" + (dir.path() / "up").string() +
                                                       "'; while :; do sleep 0.05; done")
                                          .string(),
                        .stopGrace = 300ms});
  ASSERT_TRUE(server.start());
  // Past the trap, so the SIGTERM really is ignored.
  ASSERT_TRUE(testing::waitUntil([&] { return fs::exists(dir.path() / "up"); }));
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.stop());
  // Checks a lower bound alone; an upper one would depend on how busy the machine is.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
  EXPECT_FALSE(server.isRunning());
  EXPECT_TRUE(testing::waitUntil(
      [&] { return logs.has("tray: server did not end within 300ms of SIGTERM; stopped it with SIGKILL"); }));
}

TEST(ServerProcessTest, ExitOnItsOwnIsNoticed) {
  testing::LogCapture logs;
  testing::TempDir dir;
  auto gate = dir.path() / "gate";
  // The script waits for the gate file, so the test can see it running before it lets it exit with
  // status 3.
  serverProcess server(
      {.binaryPath = script(dir, "while [ ! -e '" + gate.string() + "' ]; do sleep 0.02; done; exit 3").string()});
  ASSERT_TRUE(server.start());
  EXPECT_TRUE(server.isRunning());
  // Opening the stream creates the file, which is all the script looks for.
  std::ofstream(gate) << "";
  EXPECT_TRUE(testing::waitUntil([&] { return !server.isRunning(); }));
  EXPECT_TRUE(testing::waitUntil([&] { return logs.has("tray: server exited (exit status 3)"); }));
  auto stopped = server.stop();
  ASSERT_FALSE(stopped);
  // The message differs from "never started": stop() tells a server that has ended from one that
  // never ran.
  EXPECT_EQ(stopped.error().message(), "not running: the server has already exited");
}

TEST(ServerProcessTest, UnstartableProgramsAreErrors) {
  testing::TempDir dir;
  auto plain = dir.path() / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  // Without the execute bit the file exists but cannot be run, which gives "Permission denied".
  // The directory case fails the same way.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string binary;
    std::string want;
  };
  const Case cases[] = {
      {(dir.path() / "missing").string(), "starting " + (dir.path() / "missing").string() + ": No such file or directory"},
      {plain.string(), "starting " + plain.string() + ": Permission denied"},
      {dir.path().string(), "starting " + dir.path().string() + ": Permission denied"},
      {"veltrano-no-such-program", "starting veltrano-no-such-program: executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    // The last case has no slash in its name, so it is looked up on PATH and fails with a message
    // of its own.
    serverProcess server({.binaryPath = c.binary});
    auto r = server.start();
    ASSERT_FALSE(r) << c.binary;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_FALSE(server.isRunning());
    EXPECT_EQ(server.pid(), -1);
  }
}

TEST(ServerProcessTest, DestructorStopsTheServer) {
  testing::TempDir dir;
  int pid;
  {
    serverProcess server({.binaryPath = script(dir, "trap 'exit 0' TERM; while :; do sleep 0.05; done").string()});
    ASSERT_TRUE(server.start());
    // Kept outside the block because the object is gone when the pid is checked.
    pid = server.pid();
  }
  // Checked without polling: the destructor has to wait until the child is reaped.
  EXPECT_FALSE(alive(pid));
}

}  // namespace
}  // namespace veltrano::tray
