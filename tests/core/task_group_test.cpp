#include "core/task_group.h"

#include <signal.h>

#include <atomic>
#include <latch>

#include <gtest/gtest.h>

#include "core/subprocess.h"

namespace veltrano::core {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, StopCancelsAndJoinsEveryTask) {
  std::atomic<int> ended{0};
  {
    TaskGroup group;
    for (int i = 0; i < 4; ++i) {
      group.start("waiter", [&](const Context& ctx) {
        ctx.wait();
        ++ended;
      });
    }
    EXPECT_EQ(group.running().size(), 4u);
    EXPECT_TRUE(group.stop(30s).empty());
    EXPECT_EQ(ended.load(), 4);
    EXPECT_TRUE(group.running().empty());
    // A task offered after the stop never runs.
    group.start("late", [&](const Context&) { ended += 100; });
  }
  EXPECT_EQ(ended.load(), 4);
}

TEST(TaskGroup, ParentEndRunsTasksToTheirEnd) {
  Context parent = Context::background().withCancel();
  TaskGroup group(parent);
  std::latch started(1);
  group.start("child", [&](const Context& ctx) {
    started.count_down();
    ctx.wait();
  });
  started.wait();
  parent.cancel();
  EXPECT_TRUE(group.context().done());
  EXPECT_TRUE(group.stop(30s).empty());
}

TEST(TaskGroup, ReportsATaskThatOverrunsTheDeadlineAndJoinsItLater) {
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  {
    TaskGroup group;
    group.start("quick", [](const Context& ctx) { ctx.wait(); });
    group.start("stubborn", [&](const Context&) {
      while (!release.load()) std::this_thread::yield();
      finished = true;
    });
    auto late = group.stop(20ms);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0], "stubborn");
    release = true;
  }  // the destructor joins the late task
  EXPECT_TRUE(finished.load());
}

TEST(TaskGroup, ChildProcessOfATaskIsStoppedAndReaped) {
  std::atomic<pid_t> pid{0};
  std::latch started(1);
  TaskGroup group;
  group.start("child process", [&](const Context& ctx) {
    Command cmd;
    cmd.argv = {"sleep", "600"};
    cmd.grace = 100ms;
    auto child = Child::start(ctx, cmd);
    if (!child) {
      started.count_down();
      return;
    }
    pid = child->pid();
    started.count_down();
    (void)child->wait();
  });
  started.wait();
  ASSERT_GT(pid.load(), 0);
  EXPECT_TRUE(group.stop(30s).empty());
  // Reaped: the pid no longer names a process of ours.
  EXPECT_EQ(::kill(pid.load(), 0), -1);
}

}  // namespace
}  // namespace veltrano::core
