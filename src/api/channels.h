// The channel editor's area of the HTTP API: the paged and filtered channel
// list, the filter shortcuts, the edits of one channel or many (with what the
// admin page needs to undo them), and the category views and switches
// (/api/editor/categories, /api/config/hidden-categories,
// /api/config/available-categories).
//
// Every change goes through the line-up's edit operations (lineup/edits.h),
// which store it and rebuild the view with a new sync version; a failed
// write leaves the view and the version as they were.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/guarded.h"
#include "lineup/channel_query.h"
#include "lineup/playlist_state.h"
#include "http/http.h"
#include "http/router.h"
#include "store/store.h"

namespace veltrano::server {

// Body limits of the editor's routes. A larger body is refused like any
// unreadable one of that route.
inline constexpr std::size_t kPatchBodyLimit = std::size_t{64} << 20;
inline constexpr std::size_t kBulkBodyLimit = std::size_t{4} << 20;
inline constexpr std::size_t kBulkVisibilityBodyLimit = std::size_t{64} << 10;
inline constexpr std::size_t kResetNumbersBodyLimit = std::size_t{1} << 20;
inline constexpr std::size_t kCategoryVisibilityBodyLimit = std::size_t{1} << 20;
inline constexpr std::size_t kCategoriesReplaceBodyLimit = std::size_t{4} << 20;

// One channel's patch: JSON key -> its raw JSON value.
using editorPatch = std::map<std::string, nlohmann::json>;

// The editor's patch of one channel in the store's terms. Errors: "unknown
// field %q", "channelNumber must be positive", "<key>: <reader's text>".
core::Result<store::DeltaPatch> toStore(const editorPatch& patch);

// The undo document of applied patches: {"updated": n, "undo": {id: {key:
// previous value}}}, keys as the editor names them.
std::string undoDocument(std::size_t updated, const std::unordered_map<std::string, store::DeltaPatch>& previous);

class channelsAPI {
 public:
  // The store and state must outlive the object.
  channelsAPI(store::Store& db, lineup::playlistState& state) : db_(db), state_(state) {}

  // GET /api/channels: the filtered, paged list with its count and the
  // loading headers.
  void handleList(const Request& req, Response& res) const;
  // GET /api/channels/filters: language and region shortcuts with counts,
  // the effective categories, and whether the line-up is ready.
  void handleFilters(const Request& req, Response& res) const;

  // PUT/PATCH replaces one channel's whole overlay; DELETE removes it.
  void handleChannelDelta(const Request& req, Response& res) const;
  // POST {"changes": {id: {key: value}}}: partial edits with their undo.
  void handlePatchChannels(const Request& req, Response& res) const;
  // POST: one action over listed ids or over what a filter matches.
  void handleBulkChannels(const Request& req, Response& res) const;
  // POST: hides or shows what a filter matches (or everything else).
  void handleBulkVisibility(const Request& req, Response& res) const;
  // POST {"contentIds": [...]}: drops hand-set numbers.
  void handleResetNumbers(const Request& req, Response& res) const;

  // GET ?type=: one content type's categories with their counts.
  void handleEditorCategories(const Request& req, Response& res) const;
  // POST {"type", "names", "hidden"}: hides or shows categories; answers the
  // list it replaced.
  void handleEditorCategoryVisibility(const Request& req, Response& res) const;
  // PUT {"hidden": [...]}: replaces the type's hidden list as given.
  void handleEditorCategoriesReplace(const Request& req, Response& res) const;

  // The index of the view in `snap`; built on first use per view and shared
  // by concurrent requests. Hold `snap` while using it.
  std::shared_ptr<const lineup::channelIndex> indexOf(const lineup::ViewSnapshot& snap) const;

 private:
  // Stores the patches, rebuilds the view and answers the undo document.
  void applyPatches(Response& res, const std::unordered_map<std::string, store::DeltaPatch>& patches) const;

  store::Store& db_;
  lineup::playlistState& state_;
  // Only a cache: the index of the most recently listed view. Held while a
  // new one is built, so concurrent first requests build it once.
  mutable core::Guarded<std::shared_ptr<const lineup::channelIndex>> index_;
};

class hiddenCategoriesAPI {
 public:
  hiddenCategoriesAPI(store::Store& db, lineup::playlistState& state) : db_(db), state_(state) {}

  // GET: every type's hidden names. PUT/POST: replaces all three lists.
  void handleHiddenCategories(const Request& req, Response& res) const;
  // GET: every type's playlist groups with their counts.
  void handleAvailableCategories(const Request& req, Response& res) const;

 private:
  store::Store& db_;
  lineup::playlistState& state_;
};

// Registers the channel list, edit and category routes; the objects are kept
// alive by `owners`.
void registerChannelsRoutes(Router& router, std::vector<std::shared_ptr<void>>& owners, store::Store& db,
                            lineup::playlistState& state);

}  // namespace veltrano::server
