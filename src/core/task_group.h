// TaskGroup: the one owner of a set of long-running background tasks. Each
// task runs on its own thread with a context that ends when the group stops;
// stop() cancels them all and joins them within a deadline, so no task
// outlives the objects it uses and no thread is ever detached.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"

namespace veltrano::core {

class TaskGroup {
 public:
  // Tasks get children of `parent`: they also end when it ends.
  explicit TaskGroup(const Context& parent = Context::background());
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Stops every task and waits for all of them, however long it takes.
  ~TaskGroup();

  // Runs fn(ctx) on a new thread. fn must return soon after ctx ends; child
  // processes it starts are bound to ctx, so they are interrupted and reaped
  // before it returns. After stop() a new task is not started.
  void start(std::string name, std::function<void(const Context&)> fn);

  // The context the tasks receive.
  const Context& context() const noexcept { return ctx_; }

  // Cancels every task, then waits until all have returned or `deadline` has
  // passed. Tasks that returned are joined; the names of those still running
  // are returned (empty when all stopped in time). A late task is joined by
  // a later stop() or by the destructor.
  std::vector<std::string> stop(std::chrono::steady_clock::duration deadline);

  // Names of the tasks still running.
  std::vector<std::string> running() const;

 private:
  struct Task {
    std::string name;
    std::thread thread;
    bool finished = false;  // guarded by mu_
  };
  Context ctx_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Task>> tasks_;  // guarded by mu_
  bool stopped_ = false;                      // guarded by mu_
};

}  // namespace veltrano::core
