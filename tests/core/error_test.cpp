/*
 * Checks that an error keeps its identity while text is added around it. A NamedError passes
 * through VEL_TRY and two wrapf() calls, and is() must still find it.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace veltrano::core {
namespace {

const NamedError ErrTest{"test failure"};
const NamedError ErrOther{"test failure"};  // same text, different identity

Result<int> failing() { return fail(ErrTest); }

Result<int> wrapping() {
  // On failure VEL_TRY returns the error from this function at once, so the addition is not
  // reached.
  int v = VEL_TRY(failing());
  return v + 1;
}

TEST(ErrorTest, WrappedNamedErrorStaysReachableThroughTheChain) {
  auto r = wrapping();
  ASSERT_FALSE(r.has_value());
  // The error is passed twice: first as the cause to keep, then as text for the second
  // placeholder.
  Error outer = wrapf(r.error(), "opening store at {}: {}", "/tmp/x.db", r.error());
  Error outer2 = wrapf(outer, "start: {}", outer);
  EXPECT_EQ(outer2.message(), "start: opening store at /tmp/x.db: test failure");
  EXPECT_TRUE(outer2.is(ErrTest));
  EXPECT_FALSE(outer2.is(ErrOther));  // identity, not text
  ASSERT_NE(outer2.cause(), nullptr);
  EXPECT_EQ(outer2.cause()->message(), "opening store at /tmp/x.db: test failure");
}

TEST(ErrorTest, PlainErrorIsNoNamedError) {
  Error e = errorf("bad value {}", 3);
  EXPECT_EQ(e.message(), "bad value 3");
  EXPECT_FALSE(e.is(ErrTest));
  EXPECT_EQ(fmt::format("{}", e), "bad value 3");
}

}  // namespace
}  // namespace veltrano::core
