/*
 * Reads and replaces the list of favourite channels and works out the reminders that follow from
 * it. The list lives in the store; reminders are stored nowhere but computed per request from the
 * favourites, the current view snapshot and the clock. A changed list therefore shows in the next
 * reminders request without any further step.
 */
#include "api/favorites.h"

#include <span>

namespace veltrano::server {

nlohmann::ordered_json reminderJson(const reminders::Reminder& r) {
  // A braced list made up only of pairs that start with a string becomes a JSON object, here with
  // its keys in the order written. The start time goes out as RFC 3339 text.
  return nlohmann::ordered_json{{"ContentID", r.ContentID},
                                {"ChannelName", r.ChannelName},
                                {"ProgrammeTitle", r.ProgrammeTitle},
                                {"ProgrammeSubtitle", r.ProgrammeSubtitle},
                                {"StartsAt", core::formatRFC3339(r.StartsAt)},
                                {"Estimated", r.Estimated}};
}

void favoritesAPI::handleFavorites(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"GET", "PUT", "POST"})) return;
  if (req.method() == "GET") {
    auto ids = db_.GetFavorites();
    if (!ids) return writeInternalError(res, ids.error());
    // The parentheses convert the vector itself into an array, so no favourites give [].
    writeJson(res, nlohmann::ordered_json(*ids));
    return;
  }

  auto body = decodeJsonObject(req.body());
  if (!body) return writeBadBody(res, body.error());
  // When no list is read from the body, an empty one is stored in place of the old favourites.
  auto ids = readStrings(*body, "contentIds");
  if (!ids) return writeBadBody(res, ids.error());
  // The list only feeds reminders; the view and the sync document do not
  // carry it, so nothing is recomputed.
  if (auto r = db_.SetFavorites(ids->value_or(std::vector<std::string>{})); !r) {
    return writeInternalError(res, r.error());
  }
  writeNoContent(res);
}

void favoritesAPI::handleReminders(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"GET"})) return;
  auto favorites = db_.GetFavorites();
  if (!favorites) return writeInternalError(res, favorites.error());

  // Entries, deltas and programmes below are references into this snapshot, so it has to stay in
  // scope until Compute has returned.
  lineup::ViewSnapshot snap = state_.snapshot();
  // Named statics let the conditionals below yield references; a temporary in their place would
  // force a copy of the whole list.
  static const std::vector<playlist::Entry> noEntries;
  static const playlist::DeltaMap noDeltas;
  const auto& entries = snap.playlist ? snap.playlist->Entries : noEntries;
  const auto& deltas = snap.deltas ? *snap.deltas : noDeltas;
  // Stays an empty span while the view has no guide, so Compute needs no special case for it.
  std::span<const epg::Programme> programmes;
  if (snap.programmes) programmes = snap.programmes->items();

  // The time is taken once and passed in, so all reminders of an answer are measured from the same
  // moment.
  auto list = reminders::Compute(entries, deltas, programmes, *favorites, now(), reminders::kWindow);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : list) out.push_back(reminderJson(r));
  writeJson(res, out);
}

void registerFavoritesRoutes(Router& router, std::vector<std::shared_ptr<void>>& owners, store::Store& db,
                             lineup::playlistState& state, favoritesAPI::Clock clock) {
  // An empty clock is passed on as it is and makes now() fall back to the wall clock. Both routes
  // share this one object.
  auto api = std::make_shared<favoritesAPI>(db, state, std::move(clock));
  owners.push_back(api);
  router.handle("/api/favorites", [api](const Request& req, Response& res) { api->handleFavorites(req, res); });
  router.handle("/api/reminders", [api](const Request& req, Response& res) { api->handleReminders(req, res); });
}

}  // namespace veltrano::server
