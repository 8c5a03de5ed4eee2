/*
 * Runs named functions on their own threads under one shared cancellable context and winds them
 * down together. A thread set up by start() marks its Task finished under mu_ and then wakes cv_.
 * stop() and the destructor cancel first, close the group to new tasks, and join with mu_
 * released, because an ending thread still needs that lock.
 */
#include "core/task_group.h"

#include <algorithm>

namespace veltrano::core {

TaskGroup::TaskGroup(const Context& parent) : ctx_(parent.withCancel()) {}

TaskGroup::~TaskGroup() {
  ctx_.cancel();
  std::vector<std::unique_ptr<Task>> tasks;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t->thread.joinable()) t->thread.join();
  }
}

void TaskGroup::start(std::string name, std::function<void(const Context&)> fn) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  auto task = std::make_unique<Task>();
  task->name = std::move(name);
  // The Task sits on the heap, so this pointer stays good when tasks_ grows or its entries are
  // moved to another vector.
  Task* raw = task.get();
  // The thread is created under the lock, so it cannot mark itself finished
  // before it is listed.
  raw->thread = std::thread([this, raw, fn = std::move(fn), ctx = ctx_] {
    fn(ctx);
    {
      std::lock_guard done(mu_);
      raw->finished = true;
    }
    cv_.notify_all();
  });
  tasks_.push_back(std::move(task));
}

std::vector<std::string> TaskGroup::stop(std::chrono::steady_clock::duration deadline) {
  ctx_.cancel();
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::vector<std::unique_ptr<Task>> finished;
  std::vector<std::string> late;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    cv_.wait_until(lock, until, [&] {
      return std::all_of(tasks_.begin(), tasks_.end(), [](const auto& t) { return t->finished; });
    });
    // Late tasks stay in front in start order: with A finished and B and C running, B and C remain
    // listed and are returned as late.
    auto split = std::stable_partition(tasks_.begin(), tasks_.end(), [](const auto& t) { return !t->finished; });
    for (auto it = split; it != tasks_.end(); ++it) finished.push_back(std::move(*it));
    tasks_.erase(split, tasks_.end());
    for (const auto& t : tasks_) late.push_back(t->name);
  }
  // Joined outside the lock: a finishing thread still takes it once.
  for (auto& t : finished) t->thread.join();
  return late;
}

std::vector<std::string> TaskGroup::running() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& t : tasks_) {
    if (!t->finished) names.push_back(t->name);
  }
  return names;
}

}  // namespace veltrano::core
