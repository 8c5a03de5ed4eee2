// Puts a Router behind a cpp-httplib server: every method and path goes to
// the router, with the server's timeouts and enough workers for every
// open connection.
#pragma once

#include <chrono>
#include <cstddef>

#include <httplib.h>

#include "core/context.h"
#include "server/router.h"

namespace veltrano::server {

inline constexpr std::size_t kHttpWorkers = 32;

struct ServerTimeouts {
  std::chrono::seconds read{10};
  std::chrono::seconds write{120};
};

// `router` must outlive the server. `ctx` is handed to every handler; it
// ends when the server shuts down.
void configureHttpServer(httplib::Server& server, const Router& router, const core::Context& ctx,
                         ServerTimeouts timeouts = {});

// Closes the server at once: the listener, and every accepted connection on
// `port` (idle keep-alive ones included), so shutdown does not wait for
// clients. Only stops a server that is running; returns false otherwise.
bool closeHttpServer(httplib::Server& server, int port);

}  // namespace veltrano::server
