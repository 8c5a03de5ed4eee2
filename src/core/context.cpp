#include "core/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace veltrano::core {
namespace detail {

struct ContextNode : std::enable_shared_from_this<ContextNode> {
  using Clock = Context::Clock;

  explicit ContextNode(std::shared_ptr<ContextNode> p, bool cancellable)
      : parent(std::move(p)), cancellable(cancellable) {}
  ~ContextNode();

  void end(const NamedError& why);
  void addChild(const std::shared_ptr<ContextNode>& child);

  const std::shared_ptr<ContextNode> parent;
  const bool cancellable;
  std::optional<Clock::time_point> deadline;  // set before the node is shared

  std::atomic<bool> isDone{false};
  std::mutex mu;
  std::condition_variable cv;
  const NamedError* why = nullptr;                                     // guarded by mu
  std::unordered_map<const ContextNode*, std::weak_ptr<ContextNode>> children;  // guarded by mu
  std::map<std::uint64_t, std::function<void()>> callbacks;            // guarded by mu
  std::uint64_t nextCallback = 0;                                      // guarded by mu
  std::uint64_t running = 0;                                           // guarded by mu
  std::thread::id runningOn;                                           // guarded by mu
  std::uint64_t timerId = 0;                                           // guarded by mu; 0 = none
};

namespace {

// One timer thread ends every context whose deadline passes. It holds only
// weak references, so a forgotten context is not kept alive by its deadline.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    // The queue outlives every static (contexts may end during static
    // destruction); the thread does not: the stopper below, built on first
    // use, stops and joins it at exit.
    static DeadlineTimer* t = new DeadlineTimer();
    static Stopper stopper{t};
    return *t;
  }

  std::uint64_t add(Context::Clock::time_point when, std::weak_ptr<ContextNode> node) {
    std::lock_guard lk(mu_);
    auto id = ++nextId_;
    queue_.emplace(Key{when, id}, std::move(node));
    // After the stop at exit, deadlines no longer fire: nothing is left to
    // wait for them.
    if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { loop(); });
    cv_.notify_one();
    return id;
  }

  // Drops the entry of a context that ended some other way, so long
  // deadlines of cancelled contexts do not pile up.
  void remove(Context::Clock::time_point when, std::uint64_t id) {
    std::lock_guard lk(mu_);
    queue_.erase(Key{when, id});
  }

 private:
  using Key = std::pair<Context::Clock::time_point, std::uint64_t>;

  struct Stopper {
    DeadlineTimer* timer;
    ~Stopper() { timer->stop(); }
  };

  void stop() {
    std::thread t;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      t = std::move(thread_);
    }
    cv_.notify_all();
    if (t.joinable()) t.join();
  }

  void loop() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin();
      // A copy: the entry may be erased while we wait.
      const auto when = first->first.first;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      auto node = first->second.lock();
      queue_.erase(first);
      if (!node) continue;
      lk.unlock();
      node->end(ErrDeadlineExceeded);
      node.reset();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<ContextNode>> queue_;  // guarded by mu_
  std::uint64_t nextId_ = 0;                         // guarded by mu_
  bool stopping_ = false;                            // guarded by mu_
  std::thread thread_;                               // guarded by mu_
};

const std::shared_ptr<ContextNode>& rootNode() {
  static const std::shared_ptr<ContextNode> root = std::make_shared<ContextNode>(nullptr, false);
  return root;
}

}  // namespace

ContextNode::~ContextNode() {
  if (parent && parent->cancellable) {
    std::lock_guard lk(parent->mu);
    parent->children.erase(this);
  }
}

void ContextNode::addChild(const std::shared_ptr<ContextNode>& child) {
  const NamedError* ended = nullptr;
  if (cancellable) {
    std::lock_guard lk(mu);
    if (why != nullptr) {
      ended = why;
    } else {
      children.emplace(child.get(), child);
    }
  }
  if (ended != nullptr) child->end(*ended);
}

void ContextNode::end(const NamedError& reason) {
  if (!cancellable) return;
  std::vector<std::shared_ptr<ContextNode>> kids;
  std::uint64_t timer = 0;
  {
    std::lock_guard lk(mu);
    if (why != nullptr) return;
    timer = std::exchange(timerId, 0);
    why = &reason;
    isDone.store(true, std::memory_order_release);
    for (auto& [_, w] : children) {
      if (auto c = w.lock()) kids.push_back(std::move(c));
    }
    children.clear();
  }
  cv.notify_all();
  if (timer != 0) DeadlineTimer::instance().remove(*deadline, timer);
  for (auto& c : kids) c->end(reason);

  // Callbacks run one at a time outside the lock; `running` lets an
  // unregistering thread wait for the one in flight.
  std::unique_lock lk(mu);
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    auto fn = std::move(it->second);
    running = it->first;
    runningOn = std::this_thread::get_id();
    callbacks.erase(it);
    lk.unlock();
    fn();
    lk.lock();
    running = 0;
    cv.notify_all();
  }
}

}  // namespace detail

using detail::ContextNode;

namespace {

// now + d without overflowing for "forever"-sized durations.
Context::Clock::time_point after(Context::Clock::duration d) {
  auto now = Context::Clock::now();
  if (d > Context::Clock::time_point::max() - now) return Context::Clock::time_point::max();
  return now + d;
}

}  // namespace

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : node_(std::move(o.node_)), id_(std::exchange(o.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    node_ = std::move(o.node_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() noexcept {
  if (!node_) return;
  {
    std::unique_lock lk(node_->mu);
    if (node_->callbacks.erase(id_) == 0) {
      node_->cv.wait(lk, [&] {
        return node_->running != id_ || node_->runningOn == std::this_thread::get_id();
      });
    }
  }
  node_.reset();
  id_ = 0;
}

Context::Context() : node_(detail::rootNode()) {}

Context Context::background() { return Context(); }

Context Context::withCancel() const {
  auto child = std::make_shared<ContextNode>(node_, true);
  child->deadline = node_->deadline;
  node_->addChild(child);
  return Context(std::move(child));
}

Context Context::withDeadline(Clock::time_point d) const {
  if (node_->deadline && *node_->deadline <= d) return withCancel();
  auto child = std::make_shared<ContextNode>(node_, true);
  child->deadline = d;
  node_->addChild(child);
  if (Clock::now() >= d) {
    child->end(ErrDeadlineExceeded);
  } else if (d != Clock::time_point::max()) {  // "never" needs no timer
    auto id = detail::DeadlineTimer::instance().add(d, child);
    std::lock_guard lk(child->mu);
    // Ended meanwhile (parent cancelled): its entry just waits out the time.
    if (child->why == nullptr) child->timerId = id;
  }
  return Context(std::move(child));
}

Context Context::withTimeout(Clock::duration timeout) const {
  return withDeadline(after(timeout));
}

void Context::cancel() const { node_->end(ErrCanceled); }

bool Context::done() const noexcept { return node_->isDone.load(std::memory_order_acquire); }

std::optional<Error> Context::err() const {
  if (!done()) return std::nullopt;
  std::lock_guard lk(node_->mu);
  return Error(*node_->why);
}

Result<void> Context::check() const {
  if (auto e = err()) return fail(std::move(*e));
  return {};
}

std::optional<Context::Clock::time_point> Context::deadline() const { return node_->deadline; }

void Context::wait() const {
  std::unique_lock lk(node_->mu);
  node_->cv.wait(lk, [&] { return node_->why != nullptr; });
}

bool Context::waitFor(Clock::duration d) const { return waitUntil(after(d)); }

bool Context::waitUntil(Clock::time_point t) const {
  std::unique_lock lk(node_->mu);
  if (t == Clock::time_point::max()) {
    node_->cv.wait(lk, [&] { return node_->why != nullptr; });
    return true;
  }
  return node_->cv.wait_until(lk, t, [&] { return node_->why != nullptr; });
}

CancelRegistration Context::onCancel(std::function<void()> fn) const {
  {
    std::lock_guard lk(node_->mu);
    if (node_->why == nullptr) {
      if (!node_->cancellable) return {};  // background never ends
      auto id = ++node_->nextCallback;
      node_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(node_, id);
    }
  }
  fn();
  return {};
}

}  // namespace veltrano::core
