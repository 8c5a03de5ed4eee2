// Checker: whether a stream address answers. One HEAD request, then a GET
// when the HEAD is refused, both within one deadline; the body of the
// answer is never read, so a live stream costs one connection for as long
// as its headers take.
#pragma once

#include <chrono>
#include <string_view>

#include "core/context.h"

namespace veltrano::health {

// How long one stream may take to answer, HEAD and GET together.
inline constexpr std::chrono::seconds kCheckTimeout{5};

class Checker {
 public:
  Checker() = default;
  explicit Checker(std::chrono::steady_clock::duration timeout) : Timeout(timeout) {}

  // True when the final answer (after redirects) to a HEAD request, or else
  // to a GET request, has a status of 200-399 before `Timeout` has passed
  // from the call (or `ctx` has ended). Transport errors, a deadline and a
  // malformed address all count as unhealthy. Thread-safe.
  bool Check(const core::Context& ctx, std::string_view url) const;

  std::chrono::steady_clock::duration Timeout = kCheckTimeout;
};

}  // namespace veltrano::health
