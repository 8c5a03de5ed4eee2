// The recorder's time source. The scheduler waits for job starts and the
// capture watchdog measures silence through it, so tests can move time by
// hand instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/context.h"
#include "core/time_text.h"

namespace veltrano::recording {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (job windows, ledger times).
  virtual core::Time now() const = 0;
  // Monotonic time (elapsed durations).
  virtual std::chrono::steady_clock::time_point steady() const = 0;
  // Waits on cv, with lk held by the caller, until it is notified or `d` has
  // passed on this clock. May return early; callers re-check their state.
  virtual void waitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                       std::chrono::nanoseconds d) const = 0;

  // Sleeps for `d` on this clock; true when ctx ended first.
  bool sleepFor(const core::Context& ctx, std::chrono::nanoseconds d) const;
};

// The machine's clocks.
const Clock& systemClock();

}  // namespace veltrano::recording
