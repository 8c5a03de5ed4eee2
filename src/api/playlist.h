// The serving endpoints of the effective view: the playlist as JSON and as
// M3U, the coverage report, the versioned sync document, and the source
// configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "http/http.h"
#include "lineup/playlist_state.h"
#include "lineup/served_playlist.h"
#include "http/router.h"
#include "lineup/sync_document.h"
#include "store/store.h"

namespace veltrano::server {

// /api/playlist, /api/playlist.m3u, /api/epg/coverage.
class playlistServer {
 public:
  explicit playlistServer(lineup::playlistState& state) : state_(state) {}
  void handlePlaylist(const Request& req, Response& res) const;
  void handlePlaylistM3U(const Request& req, Response& res) const;
  void handleCoverage(const Request& req, Response& res) const;

 private:
  lineup::playlistState& state_;
  // Built once per view; players poll the M3U.
  mutable lineup::ServedM3UCache m3u_;
};

// /api/sync/playlist. The compressed document is cached per installed view
// and health state, so polling apps cost one comparison until it changes.
class syncAPI {
 public:
  explicit syncAPI(lineup::playlistState& state) : state_(state) {}
  void handleSyncPlaylist(const Request& req, Response& res);

 private:
  lineup::playlistState& state_;
  lineup::SyncDocumentCache cache_;
};

// /api/config/source.
class sourceConfigAPI {
 public:
  // onStored runs after a successful store (the push to the linked account).
  sourceConfigAPI(store::Store* db, lineup::playlistState& state, std::function<void(const std::string&, const std::string&)> onStored = {})
      : db_(db), state_(state), onStored_(std::move(onStored)) {}
  void handleSourceConfig(const Request& req, Response& res);

 private:
  store::Store* db_;
  lineup::playlistState& state_;
  std::function<void(const std::string&, const std::string&)> onStored_;
};

// Registers the routes of the three objects above.
void registerPlaylistRoutes(Router& router, std::vector<std::shared_ptr<void>>& owners, lineup::playlistState& state,
                            store::Store* db);

}  // namespace veltrano::server
