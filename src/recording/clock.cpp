/*
 * Implements the recorder's clock on the machine's own time, and a cancellable sleep that works on
 * whichever Clock it is called on.
 */
#include "recording/clock.h"

namespace veltrano::recording {

namespace {

class SystemClock final : public Clock {
 public:
  core::Time now() const override { return core::Time::now(); }
  std::chrono::steady_clock::time_point steady() const override { return std::chrono::steady_clock::now(); }
  void waitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
               std::chrono::nanoseconds d) const override {
    cv.wait_for(lk, d);
  }
};

}  // namespace

// The callback takes mu, so it is registered before the lock below, and a notification cannot fall
// between the loop's check and its wait. The loop recomputes the time left because waitFor may
// return early.
bool Clock::sleepFor(const core::Context& ctx, std::chrono::nanoseconds d) const {
  std::mutex mu;
  std::condition_variable cv;
  auto wake = ctx.onCancel([&] {
    std::lock_guard lk(mu);
    cv.notify_all();
  });
  const auto until = steady() + d;
  std::unique_lock lk(mu);
  while (!ctx.done()) {
    auto left = until - steady();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    waitFor(lk, cv, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
  }
  return true;
}

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace veltrano::recording
