// The favourites area of the HTTP API: the household's list of favourite
// channels (/api/favorites, stored whole) and the programmes starting soon on
// them (/api/reminders, computed on every request).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time_text.h"
#include "reminders/reminders.h"
#include "http/http.h"
#include "lineup/playlist_state.h"
#include "http/router.h"
#include "store/store.h"

namespace veltrano::server {

nlohmann::ordered_json reminderJson(const reminders::Reminder& r);

class favoritesAPI {
 public:
  using Clock = std::function<core::Time()>;

  // The store and state must outlive the object. `clock` empty: the wall clock.
  favoritesAPI(store::Store& db, lineup::playlistState& state, Clock clock = {})
      : db_(db), state_(state), clock_(std::move(clock)) {}

  // GET: the stored ids as a JSON array. PUT/POST {"contentIds": [...]}:
  // replaces the list (204); the view and the sync version stay as they are.
  void handleFavorites(const Request& req, Response& res) const;
  // GET: the reminders of the next 24 hours, soonest first.
  void handleReminders(const Request& req, Response& res) const;

 private:
  core::Time now() const { return clock_ ? clock_() : core::Time::now(); }

  store::Store& db_;
  lineup::playlistState& state_;
  Clock clock_;
};

// Registers /api/favorites and /api/reminders; the object is kept alive by
// `owners`.
void registerFavoritesRoutes(Router& router, std::vector<std::shared_ptr<void>>& owners, store::Store& db,
                             lineup::playlistState& state, favoritesAPI::Clock clock = {});

}  // namespace veltrano::server
