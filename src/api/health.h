// /api/stream-health: what the stream health checks found, for the admin
// page: which channels play from a backup, which are down, since when.
#pragma once

#include <memory>
#include <vector>

#include "http/http.h"
#include "http/router.h"
#include "lineup/playlist_state.h"
#include "lineup/stream_health.h"

namespace veltrano::server {

class streamHealthAPI {
 public:
  // `checks` is null while the checks are off.
  streamHealthAPI(const lineup::playlistState& state, const lineup::StreamHealthChecks* checks)
      : state_(state), checks_(checks) {}
  // GET only. {"enabled","running","lastRound":{"groups","onBackup","down",
  // "finishedAt","seconds"}|null,"groups","withBackups","channels":[{"contentId",
  // "name","state":"backup"|"down","backup","consecutiveFailures","since",
  // "checkedAt"}]}; "since" is null when unknown.
  void handleStatus(const Request& req, Response& res) const;

 private:
  const lineup::playlistState& state_;
  const lineup::StreamHealthChecks* checks_;
};

void registerStreamHealthRoutes(Router& router, std::vector<std::shared_ptr<void>>& owners,
                                const lineup::playlistState& state, const lineup::StreamHealthChecks* checks);

}  // namespace veltrano::server
