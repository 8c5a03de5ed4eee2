// The capture engine: records one live stream into one file for a bounded
// time with ffmpeg in stream-copy mode. A plan of up to three attempts
// (selected tracks, then ffmpeg's own choice, then a forced transport
// stream), a watchdog for streams that never start or stop delivering,
// progress parsing to judge completeness, and a tail of ffmpeg's warnings.
//
// Every ffmpeg runs in its own process group, bound to the caller's
// context: when it ends ffmpeg is interrupted (so it closes the file), then
// killed after 5 s, and always reaped before Record returns.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "recording/clock.h"
#include "recording/job.h"

namespace veltrano::recording {

// A capture that failed writing its file (full disk, no permission): no
// other way of reading the stream would fare better.
inline const core::NamedError ErrCannotWrite{"cannot write the recording"};

struct captureAttempt {
  InputMode mode;
  std::vector<std::string> maps;
};

// Receives ffmpeg's standard output ("-progress pipe:1").
class captureProgress {
 public:
  // Always takes every byte.
  std::size_t Write(std::string_view bytes);
  // The largest media time reported so far.
  std::chrono::nanoseconds duration() const noexcept { return duration_; }

 private:
  std::string pending_;
  std::chrono::nanoseconds duration_{0};
};

// Keeps the last 4096 bytes of ffmpeg's standard error.
class captureDiagnostic {
 public:
  std::size_t Write(std::string_view bytes);
  const std::string& tail() const noexcept { return tail_; }

 private:
  std::string tail_;
};

// Records the job. Never fails in any other way than through Err; a result
// may carry both an error and a kept partial file. Cancelling ctx stops the
// capture (a user's stop, or shutdown).
CaptureResult Record(const core::Context& ctx, const Job& job);

// The ffmpeg arguments (without the program) of one attempt.
std::vector<std::string> captureArgs(const Job& job, const captureAttempt& a);

// One ffmpeg run with its watchdog, judged.
core::Result<void> attempt(const core::Context& ctx, const Job& job, const captureAttempt& a);

// The watchdog's limits when a job gives none.
inline constexpr std::chrono::seconds kStartupTimeout{30};
inline constexpr std::chrono::seconds kStallTimeout{45};

// Returns an error when the file at path receives no byte within
// startupTimeout, or stops growing for stallTimeout once it has data;
// nothing when ctx ends first. Time is read from `clock`.
core::Result<void> watchCapture(const core::Context& ctx, const std::string& path,
                                std::chrono::nanoseconds startupTimeout, std::chrono::nanoseconds stallTimeout,
                                const Clock& clock = systemClock());

// The cause ffmpeg gives for a failed write in the last lines of its
// diagnostics ("No space left on device", "Permission denied", ...), or ""
// when it names none the household could act on.
std::string failureReason(std::string_view diagnostics);

// True when the progress reaches the wanted length within min(length / 20,
// 2 s).
bool captureComplete(std::chrono::nanoseconds progress, std::chrono::nanoseconds wanted);

}  // namespace veltrano::recording
