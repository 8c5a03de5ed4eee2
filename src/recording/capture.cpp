/*
 * Records a stream for a limited time by running ffmpeg and judging the outcome. Record builds a
 * list of attempts and works through it until one succeeds, leaves data behind or cannot write, or
 * until the time is up. Each attempt runs ffmpeg while a watchdog thread polls the size of the
 * output file and cancels the run when data stops arriving. ffmpeg's standard output tells how
 * much was captured and its error output why it failed; a zero exit status alone does not count as
 * success.
 */
#include "core/text.h"
#include "recording/capture.h"

#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/duration.h"
#include "core/subprocess.h"
#include "recording/ffmpeg_tools.h"
#include "recording/finish.h"
#include "recording/probe.h"
#include "recording/stream_url.h"

namespace veltrano::recording {

namespace {

std::string trimmedText(std::string_view s) { return std::string(core::trimAscii(s)); }

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Limits both the diagnostics kept and an unfinished progress line.
constexpr std::size_t kTailBytes = 4096;


// Durations in messages: whole seconds, "1h0m0s" style.
std::string wholeSeconds(std::chrono::nanoseconds d) {
  return core::formatDuration(std::chrono::round<std::chrono::seconds>(d));
}

std::optional<std::int64_t> fileSize(const std::string& path, std::error_code& ec) {
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

// A missing or unreadable file counts as empty, which lets Record go on to the next attempt.
std::int64_t sizeOrZero(const std::string& path) {
  std::error_code ec;
  return fileSize(path, ec).value_or(0);
}

}  // namespace

// Input may be cut anywhere: complete lines are parsed and the unfinished rest waits in pending_
// for the next call. Malformed lines are skipped, and the full byte count is returned regardless.
std::size_t captureProgress::Write(std::string_view bytes) {
  pending_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    auto nl = pending_.find('\n', start);
    if (nl == std::string::npos) break;
    std::string line = trimmedText(std::string_view(pending_).substr(start, nl - start));
    start = nl + 1;
    constexpr std::string_view key = "out_time_us=";
    if (line.size() < 12 || !line.starts_with(key)) continue;
    std::string_view value = std::string_view(line).substr(key.size());
    // from_chars does not accept a leading plus sign.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || p != value.data() + value.size() || value.empty()) continue;
    // The upper bound is the largest count of microseconds that still fits in 64-bit nanoseconds
    // after multiplying by 1000.
    if (v < 1 || v > 9223372036854775) continue;
    // Taking the maximum means the reported progress never goes backwards.
    duration_ = std::max(duration_, std::chrono::nanoseconds(std::chrono::microseconds(v)));
  }
  pending_.erase(0, start);
  if (pending_.size() > kTailBytes) pending_.clear();
  return bytes.size();
}

std::size_t captureDiagnostic::Write(std::string_view bytes) {
  tail_.append(bytes);
  if (tail_.size() > kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
  return bytes.size();
}

std::string failureReason(std::string_view diagnostics) {
  // What the operating system says of a write the household can fix: a
  // full disk, a folder it may not write to.
  static constexpr std::string_view kReasons[] = {"No space left on device", "Disk quota exceeded",
                                                  "Read-only file system", "Permission denied",
                                                  "File too large"};
  // The last lines hold the error that ended the run; scan from the end.
  std::size_t end = diagnostics.size();
  // Looks at eight lines at most, and the newest match wins. Empty lines count too: in text ending
  // with a newline, the first pass sees the empty piece after it.
  for (int lines = 0; lines < 8 && end > 0; ++lines) {
    std::size_t start = diagnostics.rfind('\n', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = diagnostics.substr(start, end - start);
    for (auto reason : kReasons) {
      if (line.find(reason) != std::string_view::npos) return std::string(reason);
    }
    end = start > 0 ? start - 1 : 0;
  }
  return {};
}

// Allows a shortfall of 5 percent, but no more than 2 seconds: 20 s wanted is complete at 19 s,
// and one hour at 59 min 58 s. No progress at all is never complete.
bool captureComplete(std::chrono::nanoseconds progress, std::chrono::nanoseconds wanted) {
  std::chrono::nanoseconds slack = std::min<std::chrono::nanoseconds>(wanted / 20, 2s);
  return progress > 0ns && progress + slack >= wanted;
}

// Builds the arguments without the program name, which attempt puts in front. Order matters to
// ffmpeg: options before -i apply to the input, those after it to the output. -y lets a run
// overwrite an existing file, and -progress pipe:1 sends the lines captureProgress reads.
std::vector<std::string> captureArgs(const Job& job, const captureAttempt& a) {
  std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "warning", "-nostats", "-progress", "pipe:1"};
  if (job.StreamURL.starts_with("http://") || job.StreamURL.starts_with("https://")) {
    args.insert(args.end(), {"-rw_timeout", "15000000", "-reconnect", "1", "-reconnect_streamed", "1",
                             "-reconnect_on_network_error", "1", "-reconnect_on_http_error", "5xx",
                             "-reconnect_delay_max", "5"});
  }
  // Placed before -i, this forces the input format instead of letting ffmpeg detect it.
  if (a.mode == kModeMpegts) args.insert(args.end(), {"-f", "mpegts"});
  // Only stream protocols: the address must not make ffmpeg read local
  // files or anything else.
  args.insert(args.end(), {"-protocol_whitelist", std::string(kProtocolWhitelist)});
  args.insert(args.end(), {"-i", job.StreamURL});
  args.insert(args.end(), a.maps.begin(), a.maps.end());
  double seconds = std::chrono::duration<double>(job.Duration).count();
  args.insert(args.end(), {"-c", "copy", "-t", fmt::format("{:.3f}", seconds), job.OutPath});
  return args;
}

// Returns success when the sleep reports an early end, and an error when data is missing for too
// long. Until the first byte only the startup timeout applies; after that only the stall timeout
// does, counted from the last growth seen.
core::Result<void> watchCapture(const core::Context& ctx, const std::string& path,
                                std::chrono::nanoseconds startupTimeout, std::chrono::nanoseconds stallTimeout,
                                const Clock& clock) {
  // Polling at a fifth of the shorter timeout, and at least once a second, keeps detection close
  // to the limit: a 2 s timeout is checked every 400 ms.
  std::chrono::nanoseconds tick = std::min({startupTimeout / 5, std::chrono::nanoseconds(1s), stallTimeout / 5});
  // Timeouts below 5 ns divide to zero, which would make the loop spin.
  if (tick <= 0ns) tick = 1ms;
  auto begin = clock.steady();
  auto lastGrowth = begin;
  std::int64_t size = 0;
  for (;;) {
    if (clock.sleepFor(ctx, tick)) return {};
    auto t = clock.steady();
    std::error_code ec;
    // A file that does not exist yet or cannot be read is treated as not having grown.
    if (auto now = fileSize(path, ec); now && *now > size) {
      size = *now;
      lastGrowth = t;
    }
    if (size == 0 && t - begin >= startupTimeout) {
      return core::fail(core::errorf("no stream data received within {}", core::formatDuration(startupTimeout)));
    }
    if (size > 0 && t - lastGrowth >= stallTimeout) {
      return core::fail(core::errorf("recording stalled: no new stream data for {}; partial file retained",
                                     core::formatDuration(stallTimeout)));
    }
  }
}

// Runs ffmpeg once and succeeds only if the file has data and the progress reached the wanted
// duration. The checks at the end go from the most specific cause to the most general, so
// reordering them changes which error is reported.
core::Result<void> attempt(const core::Context& ctx, const Job& job, const captureAttempt& a) {
  // Wall-clock limit for the whole run: connecting and closing the file take time beyond the
  // recorded media, so a 60 s job may run for 85 s.
  auto runCtx = ctx.withTimeout(job.Duration + 25s);
  // Ends the run's deadline timer however the attempt ends.
  struct CancelOnExit {
    core::Context c;
    ~CancelOnExit() { c.cancel(); }
  } cancelRun{runCtx};

  std::string bin = VEL_TRY(resolveBinary("ffmpeg"));
  // The output callback holds a reference to this, so it is declared before the child and outlives
  // it.
  captureProgress progress;
  core::Command cmd;
  cmd.argv = captureArgs(job, a);
  cmd.argv.insert(cmd.argv.begin(), bin);
  cmd.stdoutMode = core::StdoutMode::Lines;
  cmd.onLine = [&progress](std::string_view line) {
    progress.Write(line);
    // Lines arrive here one by one, and Write parses only up to a newline, so one is added back.
    progress.Write("\n");
  };
  cmd.stderrMode = core::StderrMode::Capture;
  cmd.captureLimit = kTailBytes;
  cmd.keepTail = true;
  cmd.stopMode = core::StopMode::Interrupt;
  cmd.grace = 5s;
  auto child = core::Child::start(runCtx, std::move(cmd));
  if (!child) return core::fail(child.error());
  // Called once the process has started, before any data is known to arrive, and again for each
  // further attempt.
  if (job.OnStarted) job.OnStarted(a.mode, core::Time::now());

  auto startup = job.startupTimeout > 0ns ? job.startupTimeout : std::chrono::nanoseconds(kStartupTimeout);
  auto stall = job.stallTimeout > 0ns ? job.stallTimeout : std::chrono::nanoseconds(kStallTimeout);
  // A context of its own lets the watchdog be stopped without cancelling the run.
  auto watchCtx = runCtx.withCancel();
  std::optional<core::Error> watchErr;  // written by the watchdog, read after join
  std::thread watchdog([&] {
    auto r = watchCapture(watchCtx, job.OutPath, startup, stall, job.clock != nullptr ? *job.clock : systemClock());
    if (!r) {
      watchErr = r.error();
      runCtx.cancel();  // interrupts ffmpeg
    }
  });
  auto waited = child->wait();
  // The watchdog must be told to stop before the join. Otherwise it would keep watching a file
  // that no longer grows and report a stall after ffmpeg had already ended.
  watchCtx.cancel();
  watchdog.join();

  captureDiagnostic diagnostic;
  if (waited) diagnostic.Write(waited->err);
  if (job.OnDiagnostic) {
    std::string tail = trimmedText(diagnostic.tail());
    if (!tail.empty()) job.OnDiagnostic(tail);
  }

  // Checked first because the watchdog's cancel is what ended ffmpeg; the wait result would only
  // show the interruption.
  if (watchErr) return core::fail(*watchErr);
  if (!waited) {
    return core::fail(core::wrapf(waited.error(), "capture stopped after {} of {}: {}",
                                  wholeSeconds(progress.duration()), wholeSeconds(job.Duration), waited.error()));
  }
  // ffmpeg may end with status 0 after failing to write ("Error writing
  // trailer ...: No space left on device"): its words decide.
  if (std::string reason = failureReason(diagnostic.tail()); !reason.empty()) {
    // The error wraps ErrCannotWrite, which Record tests for to give up on further attempts.
    return core::fail(core::wrapf(core::Error(ErrCannotWrite), "capture stopped after {} of {}: {}",
                                  wholeSeconds(progress.duration()), wholeSeconds(job.Duration), reason));
  }
  if (!waited->status.success()) {
    return core::fail(core::errorf("capture stopped after {} of {}: {}", wholeSeconds(progress.duration()),
                                   wholeSeconds(job.Duration), waited->status.text()));
  }
  std::error_code ec;
  auto size = fileSize(job.OutPath, ec);
  if (!size) return core::fail(core::errorf("{}: {}", job.OutPath, ec.message()));
  if (*size > 0) {
    // ffmpeg can exit cleanly when the stream ends early, so progress is compared too: a 60 s job
    // needs at least 58 s.
    if (captureComplete(progress.duration(), job.Duration)) return {};
    return core::fail(core::errorf("incomplete recording: captured {} of {}; stream ended before the requested duration",
                                   wholeSeconds(progress.duration()), wholeSeconds(job.Duration)));
  }
  return core::fail(core::Error("ffmpeg exited cleanly but wrote an empty file"));
}

// Makes up to three attempts within one time window. Failures are returned in the result's Err
// field, together with the times and the last mode tried.
CaptureResult Record(const core::Context& ctx, const Job& job) {
  CaptureResult result;
  result.OutPath = job.OutPath;
  result.StartedAt = core::Time::now();
  auto finish = [&](core::Error err) {
    result.FinishedAt = core::Time::now();
    result.Err = std::move(err);
    return result;
  };
  if (auto bin = resolveBinary("ffmpeg"); !bin) return finish(bin.error());
  if (job.Duration <= 0ns) return finish(core::Error("recording duration must be positive"));
  if (auto ok = ValidateStreamURL(job.StreamURL); !ok) return finish(ok.error());
  // Fixed before the stream is probed, so probing and failed attempts use up the window instead of
  // moving its end.
  auto deadline = SteadyClock::now() + job.Duration;

  // Goes from selected stream maps to ffmpeg's default choice and then to forced MPEG-TS input.
  // When no maps are found, the first step is left out and two attempts remain.
  std::vector<captureAttempt> plan;
  auto maps = selectMaps(ctx, job.StreamURL, job.Options);
  if (!maps.empty()) plan.push_back({std::string(kModeAuto), std::move(maps)});
  plan.push_back({std::string(kModeAuto), {}});
  plan.push_back({std::string(kModeMpegts), {}});

  // Converting the file needs no provider connection: say so before it.
  bool endedSaid = false;
  auto captureEnded = [&] {
    // The exchange makes the callback run at most once, however many paths reach it.
    if (!std::exchange(endedSaid, true) && job.OnCaptureEnded) job.OnCaptureEnded();
  };
  // Covers the returns that do not call captureEnded themselves. It is declared after the lambda
  // and the flag, so it is destroyed while both still exist.
  struct SayEnded {
    decltype(captureEnded)& f;
    ~SayEnded() { f(); }
  } sayEnded{captureEnded};

  std::optional<core::Error> lastErr;
  for (const auto& a : plan) {
    auto remaining = deadline - SteadyClock::now();
    if (remaining <= 0ns || ctx.done()) break;
    // Only this copy gets the shortened duration; finishRecording below receives the original job.
    Job run = job;
    run.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining);
    result.Mode = a.mode;
    auto r = attempt(ctx, run, a);
    if (r) {
      captureEnded();
      return finishRecording(ctx, job, result.StartedAt, a.mode);
    }
    // Any captured data ends the attempts, because another run would overwrite the file with -y.
    if (sizeOrZero(job.OutPath) > 0) {
      captureEnded();
      // Keep what was captured and measure it, even when the job's context
      // has ended (a stopped capture is still measured).
      result.FinishedAt = core::Time::now();
      result.Err = r.error();
      if (auto d = FileDuration(core::Context::background(), job.OutPath)) {
        result.DurationSeconds = static_cast<double>(d->count()) / 1e9;
      }
      return result;
    }
    std::error_code ec;
    // The error is ignored, since the failed attempt may not have created a file.
    std::filesystem::remove(job.OutPath, ec);
    lastErr = r.error();
    // Another mode would write to the same place and meet the same obstacle.
    if (lastErr->is(ErrCannotWrite)) break;
  }
  // A cancelled or expired job reports that first, ahead of the error it caused in the last
  // attempt.
  if (auto err = ctx.err()) return finish(*err);
  if (lastErr) return finish(*lastErr);
  // Reached when the window closed before the first attempt could start, for example during a long
  // probe.
  return finish(core::Error("scheduled recording window has ended"));
}

}  // namespace veltrano::recording
