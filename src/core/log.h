// The process-wide logger and the diagnostic history. Every log line of every
// library goes through logLine/logf: it gets the local date-time prefix, is
// redacted (web addresses, user information in addresses, bearer
// credentials, named secrets, compact web tokens), kept in the bounded
// history and echoed to standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/time_text.h"

namespace veltrano::core {

// Redacts web addresses, the user information of any other address (with or
// without a scheme), bearer credentials, named secrets and compact web
// tokens, in that order, over the whole text. Text that was already redacted
// comes out unchanged.
std::string redactLog(std::string_view text);

struct logEntry {
  std::uint64_t ID = 0;  // 1 for the first line of the process, then consecutive
  core::Time Time;       // when the line entered the history, local offset
  std::string Message;
};

// The bounded in-memory history of log lines (the newest 1000). Thread-safe.
class serverLogs {
 public:
  static constexpr std::size_t kCapacity = 1000;
  static constexpr std::size_t kMaxMessageBytes = 4096;

  explicit serverLogs(core::Time started = core::Time::now().local());

  // Trims white space around the whole text, splits it at "\n" and adds every
  // non-empty line. Returns the input length.
  std::size_t Write(std::string_view bytes);

  // Redacts again, cuts to 4096 bytes (back to a character boundary) plus
  // "…" when longer, then appends with the next id and the current time.
  void add(std::string_view text);

  struct Snapshot {
    std::vector<logEntry> entries;  // oldest first
    core::Time started;
  };
  // A copy taken under the lock, for encoding without it.
  Snapshot snapshot() const;
  core::Time started() const noexcept { return started_; }

 private:
  friend class redactedLogWriter;
  // Write/add for text the caller has just redacted (redaction is
  // idempotent, so doing it again would only cost time).
  void writeRedacted(std::string_view bytes);
  void addRedacted(std::string msg);

  const core::Time started_;
  mutable std::mutex mu_;
  std::deque<logEntry> entries_;  // guarded by mu_
  std::uint64_t next_ = 0;        // guarded by mu_; the last id given
};

// Something the process-wide logger hands each finished line to (prefix,
// message and "\n"). Write must be thread-safe.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  // Returns the length of its input, or the error of the console write.
  virtual Result<std::size_t> Write(std::string_view bytes) = 0;
};

// Redacts, gives the text to the history, writes it to the console with one
// write call.
class redactedLogWriter final : public LogWriter {
 public:
  // consoleFd is not owned (standard error by default). history may be null
  // (console only).
  explicit redactedLogWriter(std::shared_ptr<serverLogs> history, int consoleFd = 2);
  Result<std::size_t> Write(std::string_view bytes) override;
  const std::shared_ptr<serverLogs>& history() const noexcept { return history_; }

 private:
  std::shared_ptr<serverLogs> history_;
  int console_;
};

// Points the process-wide logger at w (done first thing at start-up). Before
// any is installed, or after installing nullptr, lines go redacted to
// standard error. Installed writers are kept alive until the process ends.
void installLogWriter(std::shared_ptr<LogWriter> w);

// Logs one message: the local date-time prefix ("2026/12/15 11:25:51 "), the
// message and "\n", handed to the installed writer.
void logLine(std::string_view message);

template <class... A>
void logf(fmt::format_string<A...> f, A&&... args) {
  logLine(fmt::format(f, std::forward<A>(args)...));
}

}  // namespace veltrano::core
