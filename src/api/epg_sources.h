// /api/epg/sources: the secondary guides the household reads besides the
// playlist's own (the built-in catalogue and guides added by address).
#pragma once

#include <memory>
#include <vector>

#include "http/http.h"
#include "http/router.h"
#include "store/store.h"

namespace veltrano::server {

class epgSourcesAPI {
 public:
  // The store must outlive the object.
  explicit epgSourcesAPI(store::Store& db) : db_(db) {}

  // GET: the list; POST {"id"} or {"url"}: adds (204).
  void handleSources(const Request& req, Response& res) const;
  // DELETE ?url=: removes (204).
  void handleSourceByURL(const Request& req, Response& res) const;

 private:
  void list(Response& res) const;
  void add(const Request& req, Response& res) const;

  store::Store& db_;
};

// Registers both routes; the object is kept alive by `owners`.
void registerEpgSourcesRoutes(Router& router, std::vector<std::shared_ptr<void>>& owners, store::Store& db);

}  // namespace veltrano::server
