/*
 * Answers with the stored artwork of an entry, or looks it up and stores it. The handler tries the
 * store, the current snapshot and the lookup in that order and returns at the first one that
 * settles the answer; only a found match gets as far as the write. Stored and fresh rows pass
 * through the same JSON function, so clients see one shape.
 */
#include "api/metadata.h"

#include "core/log.h"

namespace veltrano::server {

nlohmann::ordered_json artworkJson(const store::Artwork& a) {
  return nlohmann::ordered_json{{"ContentID", a.ContentID},   {"Title", a.Title},
                                {"Overview", a.Overview},     {"PosterURL", a.PosterURL},
                                {"ExternalID", a.ExternalID}, {"FetchedAt", core::formatRFC3339(a.FetchedAt)}};
}

void metadataAPI::handleChannelMetadata(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"GET"})) return;
  std::string contentID(req.pathValue("contentId"));

  auto cached = db_.GetArtwork(contentID);
  // Two layers: the outer one reports a failed read, the inner one is empty when no row is stored.
  if (!cached) return writeInternalError(res, cached.error());
  if (*cached) return writeJson(res, artworkJson(**cached));

  // Only the entry's own texts are needed; copy them out of the snapshot.
  std::string query;
  bool movie = false;
  {
    // The snapshot lives only in this block, so it is let go before the network call below; query
    // and movie are what outlives it.
    lineup::ViewSnapshot snap = state_.snapshot();
    const playlist::Entry* entry = nullptr;
    if (snap.playlist) {
      for (const auto& e : snap.playlist->Entries) {
        if (e.ContentID == contentID) {
          entry = &e;
          break;
        }
      }
    }
    // A snapshot without a playlist ends here as well.
    if (entry == nullptr) return writeError(res, 404, "channel not found");
    if (entry->ContentType == playlist::ContentType::Live) {
      return writeError(res, 400, "metadata caching applies to movies/series, not live channels");
    }
    // The source's own names: a title edited for the line-up is no search term.
    query = entry->TvgName.empty() ? entry->Name : entry->TvgName;
    movie = entry->ContentType == playlist::ContentType::Movie;
  }
  // Checked this late so that stored rows are served without a lookup object, and an unknown or
  // live channel gets its own error rather than 503.
  if (!lookup_) return writeError(res, 503, "metadata lookups disabled: no TMDB API key configured");

  auto found = lookup_->Search(req.ctx, query, movie);
  if (!found) {
    // The request address carries the API key; redaction removes it.
    return writeError(res, 502, "metadata lookup failed: " + core::redactLog(found.error().message()));
  }
  if (!*found) return writeError(res, 404, "no metadata match found for " + query);

  // Keyed by the id from the request, the same one GetArtwork is asked for next time.
  store::Artwork art{.ContentID = contentID,
                     .Title = (*found)->Title,
                     .Overview = (*found)->Overview,
                     .PosterURL = (*found)->PosterURL,
                     .ExternalID = (*found)->ExternalID,
                     .FetchedAt = now()};
  // A failed write answers with an error even though a match was found.
  if (auto r = db_.SetArtwork(art); !r) return writeInternalError(res, r.error());
  writeJson(res, artworkJson(art));
}

void registerMetadataRoutes(Router& router, std::vector<std::shared_ptr<void>>& owners, store::Store& db,
                            lineup::playlistState& state, std::shared_ptr<metadata::Lookup> lookup,
                            metadataAPI::Clock clock) {
  auto api = std::make_shared<metadataAPI>(db, state, std::move(lookup), std::move(clock));
  owners.push_back(api);
  router.handle("/api/channels/{contentId}/metadata",
                [api](const Request& req, Response& res) { api->handleChannelMetadata(req, res); });
}

}  // namespace veltrano::server
