/*
 * Builds the server's route table in one pass and returns it as a Mux that owns both the router
 * and the handler objects kept for its routes. Routes that depend on neither store nor state are
 * registered unconditionally; the playlist and stream health areas need the state, and the other
 * areas need the store as well. Registration calls are not checked one by one: the router's error
 * is read once at the end, and a bad table yields that error instead of a Mux.
 */
#include "api/route_table.h"

#include "api/channels.h"
#include "api/embedded_files.h"
#include "api/epg_sources.h"
#include "api/favorites.h"
#include "api/health.h"
#include "api/logs.h"
#include "api/metadata.h"
#include "api/numbering.h"
#include "api/playlist.h"
#include "api/recording.h"
#include "api/static_files.h"

namespace veltrano::server {

namespace {

// Binds a member handler of a shared handler object.
template <class T>
Handler method(const std::shared_ptr<T>& obj, void (T::*fn)(const Request&, Response&)) {
  // The lambda copies the shared_ptr, so the object lives at least as long as the Handler made
  // from it.
  return [obj, fn](const Request& req, Response& res) { ((*obj).*fn)(req, res); };
}
// Needed for const handlers such as staticFiles::handle, whose member pointer type does not match
// the overload above.
template <class T>
Handler method(const std::shared_ptr<T>& obj, void (T::*fn)(const Request&, Response&) const) {
  return [obj, fn](const Request& req, Response& res) { ((*obj).*fn)(req, res); };
}

}  // namespace

core::Result<std::unique_ptr<Mux>> newMux(MuxDeps deps) {
  auto mux = std::unique_ptr<Mux>(new Mux());
  Router& r = mux->router_;
  // Stores the object type-erased, which still runs its own destructor, and hands back the typed
  // pointer for binding.
  auto keep = [&mux](auto obj) {
    mux->handlers_.push_back(obj);
    return obj;
  };

  // A null log is replaced by a new one, so the /api/logs handler can dereference it
  // unconditionally.
  auto logs = deps.logs ? deps.logs : std::make_shared<core::serverLogs>();
  auto system = keep(std::make_shared<systemAPI>(deps.checkFFmpeg));
  auto files = keep(std::make_shared<staticFiles>(embeddedFiles()));
  auto build = std::make_shared<const core::buildInfo>(deps.build);
  mux->handlers_.push_back(logs);

  // Only GET and HEAD are part of this route; other methods reach the
  // catch-all and get its 404.
  r.handleMethods("/api/config/features", {"GET", "HEAD"},
                  [features = deps.playlistFeatures](const Request&, Response& res) {
                    res.setHeader("Cache-Control", "no-store");
                    writeJson(res, nlohmann::ordered_json{{"playlistFeatures", features}});
                  });
  r.handle("/api/version", [build](const Request&, Response& res) { writeJson(res, build->toJson()); });
  r.handle("/api/logs", [logs](const Request& req, Response& res) { handleLogs(*logs, req, res); });
  // The store may still be null here, so it is passed as a pointer; the next block has checked it
  // and can pass references.
  if (deps.state != nullptr) {
    registerPlaylistRoutes(r, mux->handlers_, *deps.state, deps.store);
    registerStreamHealthRoutes(r, mux->handlers_, *deps.state, deps.streamHealth);
  }
  if (deps.state != nullptr && deps.store != nullptr) {
    const numbering::Catalogue* catalogue = deps.numbering;
    if (catalogue == nullptr) catalogue = VEL_TRY(numbering::Load());
    registerChannelsRoutes(r, mux->handlers_, *deps.store, *deps.state);
    registerNumberingRoutes(r, mux->handlers_, *deps.store, *deps.state, *catalogue);
    registerMetadataRoutes(r, mux->handlers_, *deps.store, *deps.state, deps.metadataLookup);
    registerFavoritesRoutes(r, mux->handlers_, *deps.store, *deps.state);
    registerEpgSourcesRoutes(r, mux->handlers_, *deps.store);
    registerRecordingRoutes(r, mux->handlers_,
                            RecordingRoutesDeps{deps.store, deps.state, deps.recordingWake, deps.recordingsDir,
                                                deps.revealRecording, deps.maxGuideBytes});
  }
  r.handle("/api/system/ffmpeg", method(system, &systemAPI::handleFFmpeg));
  r.handle("/healthz", [](const Request&, Response& res) {
    res.status = 200;
    res.setContent("ok", "text/plain; charset=utf-8");
  });
  r.setCatchAll(method(files, &staticFiles::handle));

  // Must stay after the last registration, or an error from a later route would go unnoticed.
  if (r.error()) return core::fail(core::wrapf(*r.error(), "building the route table: {}", *r.error()));
  return mux;
}

}  // namespace veltrano::server
