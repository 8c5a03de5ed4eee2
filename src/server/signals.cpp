#include "server/signals.h"

#include <pthread.h>
#include <signal.h>

namespace veltrano::server {

namespace {

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void blockTerminationSignals() {
  sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(core::Context ctx) {
  thread_ = std::thread([this, ctx] {
    sigset_t set = terminationSet();
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (releasing_.load()) return;
      ctx.cancel();
      // Stay subscribed until released, so later signals do not end the
      // process before the store is closed.
    }
  });
}

SignalWatcher::~SignalWatcher() { release(); }

void SignalWatcher::release() {
  if (!thread_.joinable()) return;
  releasing_.store(true);
  // A signal aimed at the watcher thread alone wakes its sigwait.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

}  // namespace veltrano::server
