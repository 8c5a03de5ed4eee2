// Captures the process's log lines, redacted as the server writes them, for
// the lifetime of the object.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace veltrano::testing {

class LogCapture {
 public:
  LogCapture() : history_(std::make_shared<core::serverLogs>()) {
    core::installLogWriter(std::make_shared<core::redactedLogWriter>(history_, devNull()));
  }
  ~LogCapture() { core::installLogWriter(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages without their date-time prefix, oldest first.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& e : history_->snapshot().entries) out.push_back(e.Message.substr(20));
    return out;
  }
  bool has(std::string_view needle) const { return count(needle) > 0; }
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (auto& l : lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  static int devNull() {
    static int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
  }
  std::shared_ptr<core::serverLogs> history_;
};

}  // namespace veltrano::testing
