// Shared data that can only be reached with its lock held: the value lives
// inside, and the only way in is a function run under the lock.
//   Guarded<std::map<K, V>> table;
//   table.withLock([&](auto& m) { m[k] = v; });
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace veltrano::core {

template <class T>
class Guarded {
 public:
  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs f(T&) under the lock and returns what f returns. Keep f short and
  // never let a reference to the value escape it.
  template <class F>
  decltype(auto) withLock(F&& f) {
    std::lock_guard lk(mu_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) withLock(F&& f) const {
    std::lock_guard lk(mu_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }

  // A copy taken under the lock.
  T copy() const {
    std::lock_guard lk(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_;  // guarded by mu_
};

// The same with a reader/writer lock: many readers or one writer.
template <class T>
class RWGuarded {
 public:
  template <class... A>
  explicit RWGuarded(A&&... args) : value_(std::forward<A>(args)...) {}
  RWGuarded(const RWGuarded&) = delete;
  RWGuarded& operator=(const RWGuarded&) = delete;

  template <class F>
  decltype(auto) withRead(F&& f) const {
    std::shared_lock lk(mu_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }
  template <class F>
  decltype(auto) withWrite(F&& f) {
    std::unique_lock lk(mu_);
    return std::forward<F>(f)(value_);
  }
  T copy() const {
    std::shared_lock lk(mu_);
    return value_;
  }

 private:
  mutable std::shared_mutex mu_;
  T value_;  // guarded by mu_
};

}  // namespace veltrano::core
