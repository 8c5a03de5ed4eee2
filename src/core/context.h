// Cancellation contexts: a cheap, copyable handle to a node in a tree of
// cancellable scopes. A child ends when it is cancelled, when its deadline
// passes, or when its parent ends; it never outlives the reason it exists.
// Every operation is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace veltrano::core {

inline const NamedError ErrCanceled{"context canceled"};
inline const NamedError ErrDeadlineExceeded{"context deadline exceeded"};

namespace detail {
struct ContextNode;
}

class Context;

// Keeps a cancel callback registered. Destroying (or reset()) unregisters it;
// if the callback is running on another thread at that moment, waits for it
// to finish, so the callback may safely use objects that outlive the handle.
class [[nodiscard]] CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  void reset() noexcept;

 private:
  friend class Context;
  CancelRegistration(std::shared_ptr<detail::ContextNode> node, std::uint64_t id)
      : node_(std::move(node)), id_(id) {}
  std::shared_ptr<detail::ContextNode> node_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The same as background().
  Context();

  // The root: never ends, has no deadline; cancel() on it does nothing.
  static Context background();

  // Children. Each ends when cancel() is called on it (or on any copy of its
  // handle), when its parent ends (with the parent's error), or when its
  // deadline passes (ErrDeadlineExceeded). A child's deadline is never later
  // than its parent's.
  Context withCancel() const;
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const;

  // Ends this context and its descendants with ErrCanceled; no effect when
  // it has already ended. Runs the registered callbacks on this thread.
  void cancel() const;

  bool done() const noexcept;
  // Empty while running; ErrCanceled or ErrDeadlineExceeded once ended.
  std::optional<Error> err() const;
  // The same as err(), as a Result for VEL_TRY.
  Result<void> check() const;
  std::optional<Clock::time_point> deadline() const;

  // Block until the context ends, or until the time has passed. They return
  // true when the context has ended (so `if (ctx.waitFor(tick)) return;`).
  void wait() const;
  bool waitFor(Clock::duration d) const;
  bool waitUntil(Clock::time_point t) const;

  // Runs fn once when the context ends, on the thread that ends it (for a
  // deadline, an internal timer thread). When the context has already ended,
  // fn runs at once on the calling thread. fn must not throw.
  CancelRegistration onCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::ContextNode> node_;
};

}  // namespace veltrano::core
