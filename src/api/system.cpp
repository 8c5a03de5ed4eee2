/*
 * Answers the ffmpeg status query from a cached check result, refreshed under the mutex once it is
 * stale.
 */
#include "api/system.h"

namespace veltrano::server {

recording::FFmpegStatus systemAPI::ffmpegStatus(const core::Context& ctx) {
  std::lock_guard lock(mu_);
  auto now = now_();
  if (cached_ && now - checkedAt_ < kCacheFor) return *cached_;
  cached_ = check_(ctx);
  // Read again after the check, so a slow check does not shorten its own cache time.
  checkedAt_ = now_();
  return *cached_;
}

void systemAPI::handleFFmpeg(const Request& req, Response& res) {
  if (!allowMethods(req, res, {"GET"})) return;
  writeJson(res, ffmpegStatus(req.ctx).toJson());
}

}  // namespace veltrano::server
