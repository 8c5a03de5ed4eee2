/*
 * Lists, adds and removes guide sources over HTTP. The handlers check the method and the input,
 * leave the work to the epgfill functions on the shared store, and turn the outcome into JSON, an
 * empty answer or an error. The API object holds nothing but a reference to the store, so each
 * request sees what is stored at that moment.
 */
#include "api/epg_sources.h"

#include <nlohmann/json.hpp>

#include "epgfill/sources.h"

namespace veltrano::server {

namespace {

// The ordered JSON type keeps the keys as inserted. Empty id, countryCode and description are left
// out, while name, url and active are present in every object.
nlohmann::ordered_json viewJson(const epgfill::epgSourceView& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!v.ID.empty()) j["id"] = v.ID;
  j["name"] = v.Name;
  if (!v.CountryCode.empty()) j["countryCode"] = v.CountryCode;
  j["url"] = v.URL;
  if (!v.Description.empty()) j["description"] = v.Description;
  j["active"] = v.Active;
  return j;
}

}  // namespace

void epgSourcesAPI::handleSources(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"GET", "POST"})) return;
  if (req.method() == "GET") return list(res);
  add(req, res);
}

void epgSourcesAPI::list(Response& res) const {
  auto views = epgfill::listSources(db_);
  if (!views) return writeInternalError(res, views.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& v : *views) out.push_back(viewJson(v));
  writeJson(res, out);
}

void epgSourcesAPI::add(const Request& req, Response& res) const {
  auto body = decodeJsonObject(req.body());
  if (!body) return writeBadBody(res, body.error());
  // Either field may be absent and is then passed on as empty text. addSource judges the
  // combination; only a value that cannot be read is refused here.
  auto id = readString(*body, "id");
  if (!id) return writeBadBody(res, id.error());
  auto url = readString(*body, "url");
  if (!url) return writeBadBody(res, url.error());
  auto added = epgfill::addSource(db_, id->value_or(""), url->value_or(""));
  if (!added) {
    // This error kind marks a request the caller can correct, so its text is sent back with status
    // 400. Any other failure is reported as internal.
    if (added.error().is(epgfill::ErrBadSourceRequest)) return writeError(res, 400, added.error().message());
    return writeInternalError(res, added.error());
  }
  writeNoContent(res);
}

void epgSourcesAPI::handleSourceByURL(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"DELETE"})) return;
  std::string url = req.query("url");
  // Sources are removed by address, not by id, so an empty address is refused before the store is
  // touched.
  if (url.empty()) return writeError(res, 400, "missing url query parameter");
  if (auto r = epgfill::removeSource(db_, url); !r) return writeInternalError(res, r.error());
  writeNoContent(res);
}

void registerEpgSourcesRoutes(Router& router, std::vector<std::shared_ptr<void>>& owners, store::Store& db) {
  auto api = std::make_shared<epgSourcesAPI>(db);
  // Both route handlers capture this pointer and share one object, which therefore outlives this
  // function.
  owners.push_back(api);
  router.handle("/api/epg/sources", [api](const Request& req, Response& res) { api->handleSources(req, res); });
  router.handle("/api/epg/sources/remove",
                [api](const Request& req, Response& res) { api->handleSourceByURL(req, res); });
}

}  // namespace veltrano::server
