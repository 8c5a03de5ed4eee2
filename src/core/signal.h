// A one-slot wake-up signal: senders never block, and at most one wake-up is
// pending at a time (a post while one is pending is dropped). Thread-safe;
// share it by reference or shared_ptr, it is neither copyable nor movable.
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/context.h"

namespace veltrano::core {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Makes a wake-up pending unless one already is. Never blocks for longer
  // than a tiny critical section.
  void post() noexcept;

  // Takes the pending wake-up, if any, without waiting.
  bool tryTake() noexcept;

  // Waits for a wake-up and takes it (true), or returns false once the
  // context has ended (an ended context wins over a pending wake-up).
  bool wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // guarded by mu_
};

}  // namespace veltrano::core
