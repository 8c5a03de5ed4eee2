// SIGINT and SIGTERM reach the server as the end of a Context, never as work
// inside a signal handler: the signals are blocked in every thread and one
// watcher thread waits for them.
#pragma once

#include <atomic>
#include <thread>

#include "core/context.h"

namespace veltrano::server {

// Blocks SIGINT and SIGTERM in the calling thread and so in every thread it
// starts later. Call before any other thread exists.
void blockTerminationSignals();

class SignalWatcher {
 public:
  // Cancels ctx at the first SIGINT or SIGTERM. The signals must already be
  // blocked (blockTerminationSignals); one that arrived earlier is pending
  // and cancels at once.
  explicit SignalWatcher(core::Context ctx);
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
  ~SignalWatcher();

  // Stops watching; later signals stay blocked and pending.
  void release();

 private:
  std::atomic<bool> releasing_{false};
  std::thread thread_;
};

}  // namespace veltrano::server
