#include "core/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace veltrano::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Command sh(std::string script) {
  Command c;
  c.argv = {"/bin/sh", "-c", std::move(script)};
  return c;
}

// A zombie counts as gone: orphans may wait for a reaper that never comes in
// a container.
bool processAlive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

TEST(SubprocessTest, CapturesStreamsAndExitStatus) {
  auto r = run(Context::background(), sh("printf 'out\\n'; printf 'err\\n' >&2; exit 3"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_TRUE(r->status.exited());
  EXPECT_FALSE(r->status.success());
  EXPECT_EQ(r->status.text(), "exit status 3");
  EXPECT_FALSE(r->stopped);
}

TEST(SubprocessTest, ArgumentsAreNeverInterpretedByAShell) {
  Command c;
  c.argv = {"/bin/echo", "a b", "$HOME", "; rm -rf /", "`x`"};
  auto r = run(Context::background(), c);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, "a b $HOME ; rm -rf / `x`\n");
}

TEST(SubprocessTest, CombinedAndDiscardedStreams) {
  Command c = sh("echo one; echo two >&2; echo three");
  c.stderrMode = StderrMode::Combined;
  auto r = run(Context::background(), c);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "one\ntwo\nthree\n");
  EXPECT_EQ(r->err, "");

  c.stdoutMode = StdoutMode::Discard;
  c.stderrMode = StderrMode::Discard;
  r = run(Context::background(), c);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "");
  EXPECT_TRUE(r->status.success());
}

TEST(SubprocessTest, InheritedStreamsReachOurOwnDescriptors) {
  auto path = std::filesystem::temp_directory_path() / ("veltrano-inherit-" + std::to_string(::getpid()));
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  int savedOut = ::dup(1), savedErr = ::dup(2);
  ::dup2(file, 1);
  ::dup2(file, 2);
  Command c = sh("echo to-out; echo to-err >&2");
  c.stdoutMode = StdoutMode::Inherit;
  c.stderrMode = StderrMode::Inherit;
  auto r = run(Context::background(), c);
  ::dup2(savedOut, 1);
  ::dup2(savedErr, 2);
  ::close(savedOut);
  ::close(savedErr);
  ::close(file);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "");
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  EXPECT_EQ(all, "to-out\nto-err\n");
}

TEST(SubprocessTest, StreamsLines) {
  std::vector<std::string> lines;
  Command c = sh("printf 'a\\r\\nbb\\n\\nlast'");
  c.stdoutMode = StdoutMode::Lines;
  c.onLine = [&](std::string_view l) { lines.emplace_back(l); };
  auto r = run(Context::background(), c);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "bb", "", "last"}));
}

TEST(SubprocessTest, CaptureLimitKeepsHeadOrTail) {
  // 200 000 bytes: more than a pipe buffer, so the child blocks unless we keep reading.
  Command c = sh("i=0; while [ $i -lt 2000 ]; do printf '%099d\\n' $i; i=$((i+1)); done; echo END");
  c.captureLimit = 1000;
  auto head = run(Context::background(), c);
  ASSERT_TRUE(head.has_value());
  EXPECT_TRUE(head->status.success());
  EXPECT_TRUE(head->truncated);
  EXPECT_EQ(head->out.size(), 1000u);
  EXPECT_EQ(head->out.substr(0, 3), "000");

  c.keepTail = true;
  auto tail = run(Context::background(), c);
  ASSERT_TRUE(tail.has_value());
  EXPECT_TRUE(tail->truncated);
  EXPECT_EQ(tail->out.size(), 1000u);
  EXPECT_EQ(tail->out.substr(tail->out.size() - 4), "END\n");
}

TEST(SubprocessTest, WorkingDirectoryAndEnvironment) {
  auto dir = std::filesystem::temp_directory_path();
  Command c = sh("pwd; echo \"$VELTRANO_X|$HOME_MISSING\"");
  c.workDir = dir.string();
  c.env = {"VELTRANO_X=from test", "HOME_MISSING="};
  ::setenv("VELTRANO_X", "inherited", 1);
  auto r = run(Context::background(), c);
  ::unsetenv("VELTRANO_X");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, std::filesystem::canonical(dir).string() + "\nfrom test|\n");
}

TEST(SubprocessTest, StartErrorsNameTheCall) {
  Command c;
  c.argv = {"/nonexistent/veltrano-tool"};
  auto r = run(Context::background(), c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "starting /nonexistent/veltrano-tool: posix_spawnp: No such file or directory");

  c.argv.clear();
  EXPECT_FALSE(run(Context::background(), c).has_value());

  Context ended = Context::background().withCancel();
  ended.cancel();
  auto r2 = run(ended, sh("true"));
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().is(ErrCanceled));
}

TEST(SubprocessTest, StdinIsDevNullAndDescriptorsAreNotInherited) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  auto r = run(Context::background(),
               sh("cat; if [ -e /proc/self/fd/" + std::to_string(leaked) + " ]; then echo leaked; fi"));
  ::close(leaked);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "");
}

TEST(SubprocessTest, CancelInterruptsTheWholeGroup) {
  // The child traps SIGINT to report it; its grandchild must die too.
  // A background job of a non-interactive shell ignores SIGINT, so the kill
  // escalation has to reach it after the grace period.
  // The grandchild outlives any test timeout unless the kill reaches it.
  Command c = sh("trap 'echo got-int; exit 7' INT; sleep 3600 & echo $!; wait");
  c.grace = 300ms;
  Context ctx = Context::background().withCancel();
  std::string grandchild;
  c.stdoutMode = StdoutMode::Lines;
  c.onLine = [&](std::string_view l) {
    if (grandchild.empty()) {
      grandchild = std::string(l);
      ctx.cancel();
    } else {
      EXPECT_EQ(l, "got-int");
    }
  };
  auto r = run(ctx, c);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->stopped);
  EXPECT_EQ(r->status.code, 7);
  // Killed, and reaped by whoever reaps orphans here: wait for that.
  pid_t gc = std::stoi(grandchild);
  EXPECT_TRUE(testing::waitUntil([gc] { return !processAlive(gc); })) << "grandchild " << gc << " still alive";
}

TEST(SubprocessTest, IgnoredInterruptEscalatesToKillAfterGrace) {
  Command c = sh("trap '' INT; echo ready; while :; do sleep 0.05; done");
  c.grace = 200ms;
  Context ctx = Context::background().withCancel();
  c.stdoutMode = StdoutMode::Lines;
  c.onLine = [&](std::string_view) { ctx.cancel(); };
  auto start = Clock::now();
  auto r = run(ctx, c);
  ASSERT_TRUE(r.has_value());
  EXPECT_GE(Clock::now() - start, 200ms);  // the grace came first
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_EQ(r->status.text(), "signal: killed");
  EXPECT_TRUE(r->stopped);
}

TEST(SubprocessTest, TerminateModeSendsTermThenKill) {
  struct Case {
    const char* script;
    int code;    // expected exit code, or -1
    int signal;  // expected terminating signal, or 0
  };
  // A child that exits on SIGTERM ends with its own status (no SIGINT, no
  // kill); one that ignores SIGTERM is killed after the grace period.
  const Case cases[] = {
      {"trap 'exit 5' TERM; trap 'exit 6' INT; echo ready; while :; do sleep 0.05; done", 5, 0},
      {"trap '' TERM; echo ready; while :; do sleep 0.05; done", -1, SIGKILL},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.script);
    Command c = sh(tc.script);
    c.stopMode = StopMode::Terminate;
    c.grace = 200ms;
    Context ctx = Context::background().withCancel();
    c.stdoutMode = StdoutMode::Lines;
    c.onLine = [&](std::string_view) { ctx.cancel(); };
    auto r = run(ctx, c);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status.code, tc.code);
    EXPECT_EQ(r->status.signal, tc.signal);
    EXPECT_TRUE(r->stopped);
  }
}

TEST(SubprocessTest, KillModeAndDeadline) {
  // A clean exit would mean the deadline sent an interrupt, or none at all.
  Command c = sh("trap 'exit 0' INT; sleep 3600");
  c.stopMode = StopMode::Kill;
  auto r = run(Context::background().withTimeout(100ms), c);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_TRUE(r->stopped);
}

TEST(SubprocessTest, DestructorStopsAndReaps) {
  pid_t pid;
  {
    auto child = Child::start(Context::background(), sh("sleep 100"));
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    EXPECT_TRUE(processAlive(pid));
    Child moved = std::move(*child);
    EXPECT_EQ(moved.pid(), pid);
  }
  // Reaped: not even a zombie remains.
  EXPECT_FALSE(processAlive(pid));
}

TEST(SubprocessTest, KillAndRunningForALongLivedChild) {
  auto child = Child::start(Context::background(), sh("sleep 100"));
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(child->running());
  EXPECT_TRUE(child->kill().has_value());
  auto r = child->wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_FALSE(child->running());
  auto again = child->kill();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "killing /bin/sh: process already finished");
}

TEST(SubprocessTest, ExplicitStopWhileWaiting) {
  // Not through sh: a shell running -c catches SIGINT, and one caught before
  // it starts its command is forgotten, so the command sleeps on.
  Command sleeper;
  sleeper.argv = {"sleep", "100"};
  auto child = Child::start(Context::background(), sleeper);
  ASSERT_TRUE(child.has_value());
  pid_t waiter = testing::currentThreadId();
  std::thread stopper([&] {
    EXPECT_TRUE(testing::waitUntilBlocked(waiter));
    child->stop();
  });
  auto r = child->wait();
  stopper.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status.signal, SIGINT);
  EXPECT_EQ(r->status.text(), "signal: interrupt");
  EXPECT_FALSE(r->stopped);  // we stopped it, not the context
  EXPECT_FALSE(child->wait().has_value());
}

TEST(SubprocessTest, ExitWhileABackgroundProcessHoldsThePipe) {
  // The leader exits at once; the leftover keeps stdout open. wait() must not
  // hang for the leftover's lifetime (an hour; the test's timeout is less).
  testing::TempDir t;
  std::filesystem::path pidFile = t.path() / "leftover.pid";
  Command c = sh("echo hi; sleep 3600 & echo $! > '" + pidFile.string() + "'");
  c.grace = 200ms;
  auto r = run(Context::background(), c);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "hi\n");
  EXPECT_TRUE(r->status.success());
  std::ifstream in(pidFile);
  pid_t leftover = 0;
  ASSERT_TRUE(in >> leftover);
  ::kill(leftover, SIGKILL);
}

TEST(SubprocessTest, KillRemainingChildrenEndsEveryUnreapedGroup) {
  // Interrupts are ignored and nobody cancels: only the last-resort kill
  // ends these.
  std::vector<Child> children;
  for (int i = 0; i < 2; ++i) {
    Command c = sh("trap '' INT; sleep 3600 & wait");
    c.stdoutMode = StdoutMode::Discard;
    c.stderrMode = StderrMode::Discard;
    auto child = Child::start(Context::background(), std::move(c));
    ASSERT_TRUE(child.has_value()) << child.error().message();
    children.push_back(std::move(*child));
  }
  EXPECT_GE(killRemainingChildren(), 2u);
  for (auto& child : children) {
    EXPECT_TRUE(testing::waitUntil([&] { return !child.running(); })) << "child " << child.pid();
  }
  // Reaped children are not counted again.
  for (auto& child : children) {
    auto r = child.wait();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status.signal, SIGKILL);
  }
  EXPECT_EQ(killRemainingChildren(), 0u);
}

TEST(SubprocessTest, ChildrenCarryAParentDeathSignal) {
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  // The signal survives exec, so the child's own program sees it; a program
  // found in PATH still runs under its name's resolution.
  Command c;
  c.argv = {"setpriv", "-d"};
  auto r = run(Context::background(), c);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_NE(r->out.find("Parent death signal: KILL"), std::string::npos) << r->out;

  Command missing;
  missing.argv = {"veltrano-no-such-tool"};
  auto m = run(Context::background(), missing);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "starting veltrano-no-such-tool: posix_spawnp: No such file or directory");
}

}  // namespace
}  // namespace veltrano::core
