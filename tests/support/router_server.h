// Serves a route table on a free loopback port for the lifetime of the object.
#pragma once

#include <httplib.h>

#include <chrono>
#include <thread>

#include "core/context.h"
#include "support/wait.h"
#include "server/http_server.h"
#include "server/router.h"

namespace veltrano::testing {

class RouterServer {
 public:
  explicit RouterServer(const server::Router& router) : ctx_(core::Context::background().withCancel()) {
    server::configureHttpServer(server_, router, ctx_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Listening starts on the thread above; wait for it with a deadline.
    testing::waitUntil([this] { return server_.is_running(); });
  }
  ~RouterServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
    ctx_.cancel();
  }
  RouterServer(const RouterServer&) = delete;
  RouterServer& operator=(const RouterServer&) = delete;

  int port() const { return port_; }
  httplib::Client client() const { return httplib::Client("127.0.0.1", port_); }

 private:
  core::Context ctx_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace veltrano::testing
