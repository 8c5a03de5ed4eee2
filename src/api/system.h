// /api/system/ffmpeg: whether the media tool is usable, checked at most
// once per 30 seconds however many pages ask.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "core/context.h"
#include "recording/ffmpeg_tools.h"
#include "http/http.h"

namespace veltrano::server {

class systemAPI {
 public:
  using Checker = std::function<recording::FFmpegStatus(const core::Context&)>;
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kCacheFor = std::chrono::seconds(30);

  explicit systemAPI(Checker check = recording::CheckFFmpeg,
                     std::function<Clock::time_point()> now = [] { return Clock::now(); })
      : check_(std::move(check)), now_(std::move(now)) {}

  // The cached status while younger than 30 s, else a fresh check. The
  // mutex is held during the check, so concurrent callers share one check.
  recording::FFmpegStatus ffmpegStatus(const core::Context& ctx);

  void handleFFmpeg(const Request& req, Response& res);

 private:
  Checker check_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::optional<recording::FFmpegStatus> cached_;  // guarded by mu_
  Clock::time_point checkedAt_{};                  // guarded by mu_
};

}  // namespace veltrano::server
