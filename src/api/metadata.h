// Channel metadata over HTTP: a title, overview and poster for a movie or
// series entry, looked up once in the movie database and then served from
// the artwork cache.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time_text.h"
#include "metadata/metadata.h"
#include "http/http.h"
#include "lineup/playlist_state.h"
#include "http/router.h"
#include "store/store.h"

namespace veltrano::server {

nlohmann::ordered_json artworkJson(const store::Artwork& a);

class metadataAPI {
 public:
  using Clock = std::function<core::Time()>;

  // The store and state must outlive the object. `lookup` null: the feature
  // is off (no key), and only cached rows are served. `clock` empty: the
  // wall clock.
  metadataAPI(store::Store& db, lineup::playlistState& state, std::shared_ptr<metadata::Lookup> lookup, Clock clock = {})
      : db_(db), state_(state), lookup_(std::move(lookup)), clock_(std::move(clock)) {}

  // GET /api/channels/{contentId}/metadata: the cached row, else one lookup
  // stored on success. Failed and empty lookups store nothing.
  void handleChannelMetadata(const Request& req, Response& res) const;

 private:
  core::Time now() const { return clock_ ? clock_() : core::Time::now().local(); }

  store::Store& db_;
  lineup::playlistState& state_;
  std::shared_ptr<metadata::Lookup> lookup_;
  Clock clock_;
};

// Registers /api/channels/{contentId}/metadata; the object is kept alive by
// `owners`.
void registerMetadataRoutes(Router& router, std::vector<std::shared_ptr<void>>& owners, store::Store& db,
                            lineup::playlistState& state, std::shared_ptr<metadata::Lookup> lookup,
                            metadataAPI::Clock clock = {});

}  // namespace veltrano::server
