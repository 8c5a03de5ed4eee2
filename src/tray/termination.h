// SIGINT and SIGTERM reach the launcher's menu logic as a readable
// descriptor, never as work inside a signal handler.
#pragma once

#include <string>

namespace veltrano::tray {

// Where the menu logic learns that the launcher must end.
class TerminationSource {
 public:
  virtual ~TerminationSource() = default;
  // Readable once a request is pending.
  virtual int fd() const = 0;
  // Takes the pending request and names it ("SIGTERM").
  virtual std::string take() = 0;
};

// Blocks SIGINT and SIGTERM in the calling thread and so in every thread it
// starts later. Call in main before any other thread exists.
void blockTerminationSignals();

// SIGINT and SIGTERM through a signalfd; they must already be blocked.
class TerminationSignals final : public TerminationSource {
 public:
  TerminationSignals();
  ~TerminationSignals() override;
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  int fd() const override { return fd_; }
  std::string take() override;

 private:
  int fd_ = -1;
};

}  // namespace veltrano::tray
