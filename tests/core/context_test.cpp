/*
 * Checks Context, a tree of cancellation scopes with deadlines, and Signal, a one-slot wake-up
 * that can be waited for together with a context. Ending a scope ends those below it, with the
 * same reason, and runs their callbacks. Several tests need a thread that is already blocked: they
 * take its id with currentThreadId() and let a second thread act only after waitUntilBlocked() has
 * seen it wait. That makes them independent of lucky timing.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/signal.h"
#include "support/wait.h"

namespace veltrano::core {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;
using testing::currentThreadId;
using testing::waitUntilBlocked;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::background();
  // Cancelling the background context has no effect, so code handed it cannot end unrelated work.
  bg.cancel();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err().has_value());
  EXPECT_TRUE(bg.check().has_value());
  EXPECT_FALSE(bg.waitFor(1ms));
  EXPECT_FALSE(bg.deadline().has_value());
}

TEST(ContextTest, CancelEndsTheTreeBelowOnly) {
  Context parent = Context::background().withCancel();
  Context child = parent.withCancel();
  Context grandchild = child.withTimeout(1h);
  Context sibling = parent.withCancel();
  Context copy = child;  // a handle, not a new scope

  copy.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());
  // The grandchild has an hour left on its own timeout, yet reports cancellation, because the
  // reason comes from the scope that ended first.
  ASSERT_TRUE(grandchild.err().has_value());
  EXPECT_TRUE(grandchild.err()->is(ErrCanceled));
  EXPECT_EQ(grandchild.err()->message(), "context canceled");

  parent.cancel();
  EXPECT_TRUE(sibling.done());
  // A child made after its parent ended starts ended.
  EXPECT_TRUE(parent.withCancel().done());
  EXPECT_TRUE(parent.withTimeout(1h).err()->is(ErrCanceled));
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  Context ctx = Context::background().withTimeout(30ms);
  Context child = ctx.withCancel();
  // The child has no timeout of its own; it wakes because its parent's 30 ms run out, and it
  // reports the parent's reason.
  EXPECT_TRUE(child.waitFor(testing::kGenerousDeadline));
  EXPECT_GE(Clock::now(), *ctx.deadline());  // not before its time
  ASSERT_TRUE(ctx.err().has_value());
  EXPECT_TRUE(ctx.err()->is(ErrDeadlineExceeded));
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
  EXPECT_TRUE(child.err()->is(ErrDeadlineExceeded));
  auto checked = child.check();
  ASSERT_FALSE(checked.has_value());
  EXPECT_TRUE(checked.error().is(ErrDeadlineExceeded));
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParent) {
  auto d = Clock::now() + 1h;
  Context parent = Context::background().withDeadline(d);
  // The earlier deadline wins: with one hour left on the parent, asking for ten hours still gives
  // the parent's deadline.
  EXPECT_EQ(parent.withTimeout(10h).deadline(), d);
  EXPECT_EQ(parent.withCancel().deadline(), d);
  auto sooner = Clock::now() + 1min;
  EXPECT_EQ(parent.withDeadline(sooner).deadline(), sooner);
  // A deadline already past ends the context at once.
  EXPECT_TRUE(Context::background().withDeadline(Clock::now() - 1s).err()->is(ErrDeadlineExceeded));
}

// The waiter is blocked before the cancel comes; a lost wake-up leaves it
// waiting for the hour, and the test's timeout reports it.
TEST(ContextTest, WaitWakesOnCancel) {
  Context ctx = Context::background().withCancel();
  // The id must be taken here, on the thread that will wait; inside the lambda it would be the id
  // of the cancelling thread.
  pid_t waiter = currentThreadId();
  std::thread t([ctx, waiter] {
    EXPECT_TRUE(waitUntilBlocked(waiter));
    ctx.cancel();
  });
  EXPECT_TRUE(ctx.waitFor(1h));
  t.join();
  // An ended context does not wait at all.
  EXPECT_TRUE(ctx.waitUntil(Clock::now() + 1h));
  // wait() has no time limit, so this line would hang if an ended context were not noticed.
  ctx.wait();
}

TEST(ContextTest, ForeverSizedTimeoutsDoNotOverflow) {
  // Adding the largest duration to the current time would overflow and could land in the past,
  // ending the context at once. waitFor() below has the same edge.
  Context ctx = Context::background().withTimeout(Clock::duration::max());
  EXPECT_FALSE(ctx.done());
  pid_t waiter = currentThreadId();
  std::thread t([ctx, waiter] {
    EXPECT_TRUE(waitUntilBlocked(waiter));
    ctx.cancel();
  });
  EXPECT_TRUE(ctx.waitFor(Clock::duration::max()));
  t.join();
  EXPECT_TRUE(ctx.err()->is(ErrCanceled));
}

TEST(ContextTest, WaitForTimesOutWhileRunning) {
  Context ctx = Context::background().withCancel();
  auto start = Clock::now();
  EXPECT_FALSE(ctx.waitFor(20ms));
  // Only the lower bound is checked, since a busy machine may wake the thread much later.
  EXPECT_GE(Clock::now() - start, 20ms);
}

TEST(ContextTest, CallbacksRunOnceAndCanBeWithdrawn) {
  Context ctx = Context::background().withCancel();
  int ran = 0, withdrawn = 0;
  auto reg = ctx.onCancel([&] { ++ran; });
  {
    // The registration is dropped at the end of this block, which withdraws the callback before
    // the cancel.
    auto gone = ctx.onCancel([&] { ++withdrawn; });
  }
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(withdrawn, 0);
  // Registered after the end: runs at once.
  auto late = ctx.onCancel([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

TEST(ContextTest, ParentCancelRunsChildCallbacks) {
  Context parent = Context::background().withCancel();
  Context child = parent.withCancel();
  std::atomic<int> ran{0};
  auto reg = child.onCancel([&] { ++ran; });
  parent.cancel();
  // The count is read with no further wait: cancel() on the parent has run the child's callbacks
  // by the time it returns.
  EXPECT_EQ(ran.load(), 1);
}

TEST(ContextTest, WithdrawingWaitsForARunningCallback) {
  Context ctx = Context::background().withCancel();
  std::atomic<bool> entered{false}, finished{false};
  pid_t withdrawer = currentThreadId();
  // The callback ends only once the withdrawing thread is blocked: a reset()
  // that does not wait sees it unfinished.
  auto reg = ctx.onCancel([&] {
    // Setting this first lets the test thread go on to reset() only while the callback is running;
    // an earlier reset() would withdraw it instead.
    entered = true;
    EXPECT_TRUE(waitUntilBlocked(withdrawer));
    finished = true;
  });
  std::thread t([ctx] { ctx.cancel(); });
  while (!entered) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished.load());
  t.join();
}

TEST(ContextTest, CallbackMayWithdrawItself) {
  Context ctx = Context::background().withCancel();
  CancelRegistration reg;
  // Withdrawing normally waits for a running callback, but here the callback would be waiting for
  // itself, so that case has to be let through.
  reg = ctx.onCancel([&] { reg.reset(); });
  ctx.cancel();  // must not deadlock
  SUCCEED();
}

TEST(ContextTest, ManyThreadsCancelAndWaitSafely) {
  for (int round = 0; round < 50; ++round) {
    Context root = Context::background().withCancel();
    std::atomic<int> woke{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&, i] {
        // Timeouts of 1 to 4 ms race with the cancel of the root. Whichever comes first, and even
        // if the root ended before this child was made, waitFor() must return true, giving four
        // wakes a round.
        Context c = root.withTimeout(std::chrono::milliseconds(1 + i));
        if (c.waitFor(1h)) ++woke;
      });
    }
    ts.emplace_back([root] { root.cancel(); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(woke.load(), 4);
  }
}

TEST(SignalTest, PostIsOneSlotAndNeverBlocks) {
  Signal s;
  EXPECT_FALSE(s.tryTake());
  s.post();
  s.post();  // dropped: one is pending
  EXPECT_TRUE(s.tryTake());
  EXPECT_FALSE(s.tryTake());
}

TEST(SignalTest, WaitTakesAPostOrEndsWithTheContext) {
  Signal s;
  Context ctx = Context::background().withCancel();
  s.post();
  EXPECT_TRUE(s.wait(ctx));
  // The wait has used up the post, so the slot is empty again.
  EXPECT_FALSE(s.tryTake());

  pid_t waiter = currentThreadId();
  std::thread poster([&] {
    EXPECT_TRUE(waitUntilBlocked(waiter));
    s.post();
  });
  EXPECT_TRUE(s.wait(ctx));
  poster.join();

  std::thread canceller([&] {
    EXPECT_TRUE(waitUntilBlocked(waiter));
    ctx.cancel();
  });
  // False tells the caller that the context ended and no post was taken.
  EXPECT_FALSE(s.wait(ctx));
  canceller.join();

  // An ended context wins over a pending post, which stays pending.
  s.post();
  EXPECT_FALSE(s.wait(ctx));
  EXPECT_TRUE(s.tryTake());
}

}  // namespace
}  // namespace veltrano::core
