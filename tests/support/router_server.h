// Serves a route table on a free loopback port for the lifetime of the object.
#pragma once

#include <httplib.h>

#include <chrono>
#include <thread>

#include "core/context.h"
#include "support/wait.h"
#include "http/http_server.h"
#include "http/router.h"

namespace veltrano::testing {

class RouterServer {
 public:
  explicit RouterServer(const server::Router& router)
      : ctx_(core::Context::background().withCancel()), server_(router, ctx_) {
    port_ = server_.bind("127.0.0.1", 0).value_or(0);
    thread_ = std::thread([this] { (void)server_.serve(); });
    // Serving starts on the thread above; wait for it with a deadline.
    testing::waitUntil([this] { return server_.running(); });
  }
  ~RouterServer() {
    server_.shutdown();
    if (thread_.joinable()) thread_.join();
    ctx_.cancel();
  }
  RouterServer(const RouterServer&) = delete;
  RouterServer& operator=(const RouterServer&) = delete;

  int port() const { return port_; }
  httplib::Client client() const { return httplib::Client("127.0.0.1", port_); }

 private:
  core::Context ctx_;
  server::HttpServer server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace veltrano::testing
