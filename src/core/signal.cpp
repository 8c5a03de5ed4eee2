/*
 * Coordinates threads through one mutex-guarded flag, which post() sets and a successful tryTake()
 * or wait() clears.
 */
#include "core/signal.h"

namespace veltrano::core {

void Signal::post() noexcept {
  {
    std::lock_guard lk(mu_);
    if (pending_) return;
    pending_ = true;
  }
  cv_.notify_one();
}

bool Signal::tryTake() noexcept {
  std::lock_guard lk(mu_);
  return std::exchange(pending_, false);
}

bool Signal::wait(const Context& ctx) {
  // The callback only wakes us; the predicate below decides.
  auto reg = ctx.onCancel([this] {
    // Taking the mutex keeps this notification from falling between a waiter's predicate check and
    // its sleep.
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return pending_ || ctx.done(); });
  if (ctx.done()) return false;
  pending_ = false;
  return true;
}

}  // namespace veltrano::core
