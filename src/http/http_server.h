// The HTTP transport in front of a Router. One event loop holds every
// connection (idle, slow or downloading) without a thread each: it reads a
// whole request head and body under one deadline, enforces the body-length
// rules and the per-address connection limit, hands complete requests to a
// small worker pool that runs the router, and writes the answers, large
// cached bodies included, without blocking a worker for the transfer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "http/host_check.h"
#include "http/router.h"

namespace veltrano::server {

struct TransportLimits {
  // A request's head and body must arrive within this time of its first
  // byte: a client dribbling bytes cannot keep a request open.
  std::chrono::milliseconds requestDeadline{std::chrono::seconds(10)};
  // A kept-alive connection may wait this long for its next request.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
  // An answer whose transfer makes no progress for this long is dropped.
  std::chrono::milliseconds writeStall{std::chrono::seconds(120)};
  std::size_t connectionsPerAddress = 256;
  std::size_t maxConnections = 8192;
  std::size_t maxHeadBytes = 64 * 1024;
  // Request bodies buffered at once, over every connection: a request whose
  // body would pass it is answered 503 from its head.
  std::size_t bodyBudget = std::size_t{256} << 20;
  // Handlers may wait on the store, a document being built or outside
  // services, so many more than the cores; transfers never hold one.
  std::size_t workers = 32;
};

class HttpServer {
 public:
  // `router` must outlive the server. Handlers get a context that ends with
  // `ctx` or when the server shuts down. Without `hosts` the Host header is
  // not checked.
  HttpServer(const Router& router, const core::Context& ctx, TransportLimits limits = {},
             std::optional<HostPolicy> hosts = std::nullopt);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on host:port ("" is not accepted; "::" takes IPv4 as
  // well). Returns the bound port, the system's choice for port 0.
  core::Result<int> bind(const std::string& host, int port);

  // Serves until shutdown(); every thread it started is joined before it
  // returns. Returns at once when shutdown() came first.
  core::Result<void> serve();

  // From any thread: closes the listener and every connection, idle or
  // not, without a grace period. Safe before, during and after serve().
  void shutdown();

  // True while serve() runs.
  bool running() const { return running_.load(); }

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
  std::atomic<bool> running_{false};
};

}  // namespace veltrano::server
