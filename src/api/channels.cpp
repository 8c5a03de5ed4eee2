/*
 * Answers the editor's paged channel list and its filter choices, and connects the channel and
 * category routes to their handlers. Each read takes one snapshot of the line-up state and asks
 * indexOf for the index built from that snapshot's playlist and overlays; the bulk handlers share
 * this cached index. The list works on row positions in the index: it filters them, orders them by
 * number if a numbering preset is set, cuts out the page and only then writes JSON for the rows
 * left. The total is taken before the cut, so clients can page through the result.
 */
#include "api/channels.h"

#include <algorithm>
#include <array>
#include <map>

#include "core/json.h"
#include "core/text.h"
#include "lineup/playlist_json.h"

namespace veltrano::server {

using lineup::channelFilter;
using lineup::channelIndex;
using playlist::ContentType;
using playlist::Delta;
using playlist::Entry;

namespace {

// Used when the limit is missing, unreadable or below 1; a limit above the maximum is lowered to
// it.
constexpr std::int64_t kDefaultLimit = 200;
constexpr std::int64_t kMaxLimit = 2000;

// One choice in the editor's filter menu. The tags are alternative spellings counted together
// under that choice.
struct filterOption {
  std::string_view id;
  std::string_view name;
  std::vector<std::string> tags;
};

const std::array<filterOption, 12>& filterOptions() {
  static const std::array<filterOption, 12> options{{
      {"GB", "UK / GB", {"UK", "GB", "United Kingdom", "British"}},
      {"EN", "English / EN", {"EN", "ENG", "English"}},
      {"US", "United States", {"US", "USA", "United States"}},
      {"IE", "Ireland", {"IE", "IRL", "Ireland", "Irish"}},
      {"CA", "Canada", {"CA", "CAN", "Canada", "Canadian"}},
      {"AU", "Australia", {"AU", "AUS", "Australia", "Australian"}},
      {"FR", "French / France", {"FR", "FRA", "French", "France"}},
      {"DE", "German / Germany", {"DE", "DEU", "GER", "German", "Germany"}},
      {"ES", "Spanish / Spain", {"ES", "ESP", "Spanish", "Spain"}},
      {"IT", "Italian / Italy", {"IT", "ITA", "Italian", "Italy"}},
      {"PT", "Portuguese / Portugal", {"PT", "POR", "Portuguese", "Portugal"}},
      {"NL", "Dutch / Netherlands", {"NL", "NLD", "Dutch", "Netherlands"}},
  }};
  return options;
}

// Keeps empty pieces: "UK,GB" gives two tags and "UK," gives "UK" and "". Only an empty parameter
// gives no tags at all.
std::vector<std::string> splitTags(const std::string& tags) {
  std::vector<std::string> out;
  if (tags.empty()) return out;
  std::size_t start = 0;
  while (true) {
    auto comma = tags.find(',', start);
    // At the last piece comma is npos, and npos - start is still at least as long as what is left,
    // so substr takes the rest.
    out.push_back(tags.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// The list body is a bare array with no place for the load state, so it travels in headers. The
// filters document has its Ready member instead.
void setLoadHeaders(Response& res, lineup::LoadState load) {
  res.setHeader("X-Playlist-Loading", load.loading ? "true" : "false");
  res.setHeader("X-Playlist-Load-Failed", load.loadFailed ? "true" : "false");
}

// The number an entry is ordered by when a preset is selected: live entries
// by their effective number, everything else unnumbered.
std::int64_t orderNumber(const Entry& e, const Delta* d) {
  if (e.ContentType != ContentType::Live) return 0;
  // A number set by hand wins over the one from the playlist; 0 means unnumbered to the sort.
  return d != nullptr && d->ChannelNumber ? *d->ChannelNumber : e.ChannelNumber;
}

}  // namespace

// Reuses the index as long as it belongs to this playlist and these overlays. A new one is built
// under the lock, so concurrent requests for the same snapshot build it once while the others
// wait. The returned pointer keeps an older index alive for its user after the cache has moved on.
std::shared_ptr<const channelIndex> channelsAPI::indexOf(const lineup::ViewSnapshot& snap) const {
  return index_.withLock([&](std::shared_ptr<const channelIndex>& cached) {
    if (!cached || !cached->isFor(snap.playlist, snap.deltas)) {
      cached = std::make_shared<const channelIndex>(snap.playlist, snap.deltas);
    }
    return cached;
  });
}

void channelsAPI::handleList(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"GET"})) return;
  auto preset = db_.NumberingPreset();
  if (!preset) return writeInternalError(res, preset.error());

  auto snap = state_.snapshot();
  // The list is answered even while the line-up is loading or after that failed; the headers let
  // the client tell an empty line-up from one not there yet.
  setLoadHeaders(res, state_.initialLoadState());
  auto index = indexOf(snap);

  channelFilter f;
  f.Query = req.query("q");
  f.Tags = splitTags(req.query("tags"));
  f.Category = req.query("category");
  f.Group = req.query("group");
  f.Type = req.query("type");
  f.Visibility = req.query("visibility");

  std::vector<std::uint32_t> rows;
  // Without a filter every position is taken in line-up order, with no call to select.
  if (f.empty()) {
    rows.resize(index->size());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint32_t>(i);
  } else {
    rows = index->select(f);
  }
  const auto total = static_cast<std::int64_t>(rows.size());

  std::int64_t limit = core::parseDecimal<std::int64_t>(req.query("limit")).value_or(kDefaultLimit);
  // The lower test runs first: 0 and -5 become 200, and 5000 is then cut to 2000.
  if (limit < 1) limit = kDefaultLimit;
  limit = std::min(limit, kMaxLimit);
  std::int64_t offset = core::parseDecimal<std::int64_t>(req.query("offset")).value_or(0);
  offset = std::clamp<std::int64_t>(offset, 0, total);

  if (!preset->empty()) {
    // Sized for the whole index, not for the selection, because the comparison looks keys up by
    // index position. Only the selected positions are filled in.
    std::vector<std::int64_t> keys(index->size(), 0);
    for (std::uint32_t i : rows) keys[i] = orderNumber(index->entry(i), index->delta(i));
    std::stable_sort(rows.begin(), rows.end(), [&](std::uint32_t a, std::uint32_t b) {
      std::int64_t ka = keys[a], kb = keys[b];
      // Numbered rows come first in ascending order, and unnumbered ones follow: keys 0, 5, 0, 2
      // end up as 2, 5, 0, 0. Two zeros compare as equal, so the stable sort leaves those rows in
      // their previous order, as it does rows sharing a number.
      if ((ka != 0) != (kb != 0)) return ka != 0;
      return ka != 0 && ka < kb;
    });
  }

  // Stand in for maps the snapshot does not have, so the row loop can look things up without null
  // checks.
  static const lineup::NumberSources kNoSources;
  static const lineup::VisibilityMap kNoVisibility;
  const auto& sources = snap.numberSources ? *snap.numberSources : kNoSources;
  const auto& visibility = snap.visibility ? *snap.visibility : kNoVisibility;

  // With 350 rows, offset 300 and limit 200 give end 350 and a page of 50. An offset of 900 was
  // clamped to 350, so the page is empty and end - offset cannot go negative in the reserve below.
  const std::int64_t end = std::min(total, offset + limit);
  std::string out;
  out.reserve(static_cast<std::size_t>(end - offset) * 600 + 2);
  core::JsonWriter w(out);
  w.beginArray();
  for (std::int64_t k = offset; k < end; ++k) {
    const std::uint32_t i = rows[static_cast<std::size_t>(k)];
    const Entry& e = index->entry(i);
    const Delta* d = index->delta(i);
    w.beginObject();
    lineup::writeEntryMembers(w, e);
    if (d != nullptr) {
      w.key("delta");
      lineup::writeDeltaJson(w, *d);
    }
    // An entry absent from the sources map has its number from the playlist itself.
    std::string_view numberSource = "playlist";
    if (auto it = sources.find(e.ContentID); it != sources.end()) numberSource = it->second;
    lineup::channelVisibility vis;
    if (auto it = visibility.find(e.ContentID); it != visibility.end()) vis = it->second;
    // The shown number is the overlay's or else the playlist's for any content type, whereas
    // orderNumber counts only live entries.
    w.field("numberSource", numberSource)
        .field("number", d != nullptr && d->ChannelNumber ? *d->ChannelNumber : e.ChannelNumber)
        .field("hidden", vis.Hidden())
        .field("hiddenSource", vis.Source())
        .field("categoryHidden", vis.CategoryHidden)
        .field("favorite", d != nullptr && d->Favorite.value_or(false));
    w.endObject();
  }
  w.endArray();
  res.setHeader("X-Total-Count", std::to_string(total));
  writeJsonText(res, std::move(out));
}

void channelsAPI::handleFilters(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"GET"})) return;
  auto snap = state_.snapshot();
  auto load = state_.initialLoadState();
  auto index = indexOf(snap);

  // The keys are views of group names reached through the index, so index must stay in scope until
  // the categories are written.
  std::map<std::string_view, std::int64_t> categories;  // byte order
  for (std::size_t i = 0; i < index->size(); ++i) {
    if (auto g = index->effectiveGroup(i); !g.empty()) ++categories[g];
  }

  std::string out;
  core::JsonWriter w(out);
  std::vector<std::vector<std::string>> tagSets;
  // The sets are added in the order of the options, so counts[k] belongs to filterOptions()[k] in
  // the loop below.
  for (const auto& option : filterOptions()) tagSets.push_back(option.tags);
  const auto counts = index->countTagSets(tagSets);
  w.beginObject().key("Options").beginArray();
  for (std::size_t k = 0; k < filterOptions().size(); ++k) {
    const auto& option = filterOptions()[k];
    w.beginObject().field("ID", option.id).field("Name", option.name).key("Tags").beginArray();
    for (const auto& t : option.tags) w.value(t);
    w.endArray().field("Count", static_cast<std::int64_t>(counts[k])).endObject();
  }
  w.endArray().key("Categories").beginArray();
  for (const auto& [name, count] : categories) w.beginObject().field("name", name).field("count", count).endObject();
  // The document is sent even when Ready is false; its counts then describe whatever line-up the
  // snapshot held.
  w.endArray().field("Ready", !load.loading && !load.loadFailed).endObject();
  writeJsonText(res, std::move(out));
}

void registerChannelsRoutes(Router& router, std::vector<std::shared_ptr<void>>& owners, store::Store& db,
                            lineup::playlistState& state) {
  auto api = std::make_shared<channelsAPI>(db, state);
  auto hidden = std::make_shared<hiddenCategoriesAPI>(db, state);
  owners.push_back(api);
  owners.push_back(hidden);
  // Turns a handler method into a route function. The closure holds a shared pointer, so the API
  // object lives as long as the route does.
  auto bind = [api](void (channelsAPI::*fn)(const Request&, Response&) const) {
    return [api, fn](const Request& q, Response& r) { ((*api).*fn)(q, r); };
  };
  // Each route has its own body limit, and refuses a larger body from the
  // request head with the 400 its handler gives a body it cannot use.
  auto bodies = [](std::size_t limit, std::string_view text) {
    return RouteOptions{.bodyLimit = limit, .oversizedStatus = 400, .oversizedMessage = std::string(text)};
  };

  router.handle("/api/config/hidden-categories",
                [hidden](const Request& q, Response& r) { hidden->handleHiddenCategories(q, r); });
  router.handle("/api/config/available-categories",
                [hidden](const Request& q, Response& r) { hidden->handleAvailableCategories(q, r); });
  router.handle("/api/channels", bind(&channelsAPI::handleList));
  router.handle("/api/channels/bulk-visibility", bind(&channelsAPI::handleBulkVisibility),
                bodies(kBulkVisibilityBodyLimit, "filter and hidden are required"));
  router.handle("/api/channels/filters", bind(&channelsAPI::handleFilters));
  router.handle("/api/channels/reset-numbers", bind(&channelsAPI::handleResetNumbers),
                bodies(kResetNumbersBodyLimit, "contentIds are required"));
  router.handle("/api/channels/bulk", bind(&channelsAPI::handleBulkChannels),
                bodies(kBulkBodyLimit, "invalid request body"));
  router.handle("/api/channels/patch", bind(&channelsAPI::handlePatchChannels),
                bodies(kPatchBodyLimit, "changes are required"));
  router.handle(
      "/api/editor/categories",
      [api](const Request& q, Response& r) {
        // Only POST changes visibility; other methods go to handleEditorCategories. The body limit
        // belongs to the route and so covers both handlers.
        if (q.method() == "POST") {
          api->handleEditorCategoryVisibility(q, r);
        } else {
          api->handleEditorCategories(q, r);
        }
      },
      bodies(kCategoryVisibilityBodyLimit, "type, names and hidden are required"));
  router.handle("/api/editor/categories/{type}", bind(&channelsAPI::handleEditorCategoriesReplace),
                bodies(kCategoriesReplaceBodyLimit, "hidden is required"));
  router.handle("/api/channels/{contentId}", bind(&channelsAPI::handleChannelDelta));
}

}  // namespace veltrano::server
