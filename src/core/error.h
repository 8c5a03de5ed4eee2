// Errors as values: a message with context, an optional reachable cause, and
// named errors compared by identity anywhere in the cause chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace veltrano::core {

// A named error. Its identity is its address; declare each one once, e.g.
//   inline const core::NamedError ErrStoppedByUser{"stopped by user"};
struct NamedError {
  std::string_view text;
};

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(const NamedError& named) : message_(named.text), named_(&named) {}  // NOLINT: implicit on purpose

  // An error whose text was composed by the caller (usually containing the
  // cause's text in place) and whose cause stays reachable.
  static Error wrap(std::string message, Error cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const noexcept { return message_; }
  const Error* cause() const noexcept { return cause_.get(); }
  const NamedError* named() const noexcept { return named_; }

  // True when this error or any error in its cause chain is `target`.
  bool is(const NamedError& target) const noexcept {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->named_ == &target) return true;
    }
    return false;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  const NamedError* named_ = nullptr;
};

// A value or an error. [[nodiscard]]: dropping a result unread is a compile
// error under -Werror; write `(void)` where ignoring one is intended.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& b) : Base(b) {}       // NOLINT: implicit on purpose
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT: implicit on purpose
};

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// errorf("reading %s", ...) with fmt's "{}" placeholders; no cause.
template <class... A>
Error errorf(fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...));
}

// wrapf(cause, "opening store at {}: {}", path, cause): the cause's text is
// written where the format puts it and the cause stays reachable.
template <class... A>
Error wrapf(Error cause, fmt::format_string<A...> f, A&&... args) {
  std::string msg = fmt::format(f, std::forward<A>(args)...);
  return Error::wrap(std::move(msg), std::move(cause));
}

}  // namespace veltrano::core

template <>
struct fmt::formatter<veltrano::core::Error> : fmt::formatter<std::string_view> {
  auto format(const veltrano::core::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

// Propagates the error of an expression yielding Result<T>; evaluates to the
// value otherwise (GNU statement expression).
#define VEL_TRY(expr)                                                      \
  ({                                                                       \
    auto&& vel_try_result_ = (expr);                                       \
    if (!vel_try_result_) return ::std::unexpected(std::move(vel_try_result_).error()); \
    std::move(vel_try_result_).value();                                    \
  })
