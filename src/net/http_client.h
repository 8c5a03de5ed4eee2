// HTTP client calls over libcurl: one request, whole body in memory, an
// overall time limit, redirects followed, TLS verified.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace veltrano::net {

// Wrapped by the error of a response whose body exceeds maxBodyBytes.
inline const core::NamedError ErrBodyTooLarge{"response body too large"};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Overall limit for the whole exchange, body included; zero = none.
  std::chrono::milliseconds timeout{60'000};
  bool followRedirects = true;
  // Polled while the transfer runs; returning true aborts it.
  std::function<bool()> cancelled;
  // Most body bytes the response may carry; a longer one (announced or
  // received) ends the transfer with ErrBodyTooLarge. Zero = no limit.
  std::uint64_t maxBodyBytes = 0;
};

struct Response {
  int status = 0;
  std::string body;
  // Header lines of the final response, names as received.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of the named header (case-insensitive), or "".
  std::string header(std::string_view name) const;
};

// Performs the request. Transport failures (resolution, connection, TLS,
// timeout, cancellation) are errors; any HTTP status is a response.
core::Result<Response> perform(const Request& request);

// The standard reason phrase of an HTTP status ("Not Found"), or "" for
// codes without one.
std::string_view reasonPhrase(int status) noexcept;

}  // namespace veltrano::net
