// The managed server: one child process at a time, started on request and
// stopped in order (SIGTERM, then SIGKILL after a grace period).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace veltrano::tray {

// What the menu logic needs of the server.
class ServerControl {
 public:
  virtual ~ServerControl() = default;
  // Starts the server unless one runs ("already running").
  virtual core::Result<void> start() = 0;
  // Stops the running server and returns once it has ended; an error when
  // none runs.
  virtual core::Result<void> stop() = 0;
  virtual bool isRunning() const = 0;
};

class serverProcess final : public ServerControl {
 public:
  struct Config {
    std::string binaryPath;
    std::vector<std::string> args;
    // A program that runs the server for us when not empty (see child_shim.h).
    std::string shimPath;
    std::chrono::nanoseconds stopGrace = std::chrono::seconds(5);
  };

  explicit serverProcess(Config config);
  // Stops a running server as stop() does and joins the waiting thread.
  ~serverProcess() override;
  serverProcess(const serverProcess&) = delete;
  serverProcess& operator=(const serverProcess&) = delete;

  // The child shares our standard output, standard error, environment and
  // working folder, in a process group of its own. A missing or
  // non-executable program is an error here, not a quick exit later.
  core::Result<void> start() override;
  // SIGTERM to the server's group; SIGKILL when it has not ended after the
  // grace period. Logs which of the two ended it.
  core::Result<void> stop() override;
  bool isRunning() const override;

  // Process id of the current or last server; -1 before the first start.
  int pid() const;

 private:
  struct Run;
  Config config_;
  mutable std::mutex mu_;
  std::condition_variable exited_;
  std::shared_ptr<Run> current_;  // guarded by mu_
};

}  // namespace veltrano::tray
