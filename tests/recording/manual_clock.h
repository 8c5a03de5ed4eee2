// A clock that moves only when the test says so. advance() wakes every
// thread waiting on the clock under that thread's own lock, so no wake-up
// is lost between a waiter's check and its wait.
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "recording/clock.h"

namespace veltrano::testing {

class ManualClock final : public recording::Clock {
 public:
  explicit ManualClock(core::Time start) : wall_(start) {}

  core::Time now() const override {
    std::lock_guard g(mu_);
    return wall_.add(elapsed_);
  }
  std::chrono::steady_clock::time_point steady() const override {
    std::lock_guard g(mu_);
    return std::chrono::steady_clock::time_point{} + elapsed_;
  }
  void waitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
               std::chrono::nanoseconds) const override {
    std::uint64_t id;
    {
      std::lock_guard g(mu_);
      id = nextID_++;
      waiters_.push_back({id, lk.mutex(), &cv});
    }
    cv.wait(lk);
    // Leaves the registry without holding the caller's lock, so advance()
    // (which takes the registry lock first) never waits on it in reverse.
    lk.unlock();
    {
      std::lock_guard g(mu_);
      std::erase_if(waiters_, [&](const Waiter& w) { return w.id == id; });
    }
    lk.lock();
  }

  // Moves time forward and wakes every thread waiting on the clock.
  void advance(std::chrono::nanoseconds d) {
    std::set<std::uint64_t> pending;
    {
      std::lock_guard g(mu_);
      elapsed_ += d;
      for (const auto& w : waiters_) pending.insert(w.id);
    }
    while (!pending.empty()) {
      {
        std::lock_guard g(mu_);
        for (auto it = pending.begin(); it != pending.end();) {
          auto w = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& x) { return x.id == *it; });
          if (w == waiters_.end()) {
            it = pending.erase(it);  // already woke
          } else if (w->mu->try_lock()) {
            w->cv->notify_all();
            w->mu->unlock();
            it = pending.erase(it);
          } else {
            ++it;  // between its check and its wait; retry
          }
        }
      }
      if (!pending.empty()) std::this_thread::yield();
    }
  }

  // Threads waiting on the clock now.
  std::size_t waiting() const {
    std::lock_guard g(mu_);
    return waiters_.size();
  }

 private:
  struct Waiter {
    std::uint64_t id;
    std::mutex* mu;
    std::condition_variable* cv;
  };
  mutable std::mutex mu_;
  core::Time wall_;
  std::chrono::nanoseconds elapsed_{0};       // guarded by mu_
  mutable std::uint64_t nextID_ = 0;          // guarded by mu_
  mutable std::vector<Waiter> waiters_;       // guarded by mu_
};

}  // namespace veltrano::testing
