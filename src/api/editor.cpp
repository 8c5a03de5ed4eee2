// Categories: the editor's per-type category view and its switches, and the
// configuration routes for hidden and available categories.
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <unordered_map>

#include "core/json.h"
#include "core/quote.h"
#include "api/channels.h"
#include "lineup/edits.h"

namespace veltrano::server {

using playlist::ContentType;
using playlist::Delta;
using playlist::Entry;

namespace {

// Serves the category lists and turns category edits into line-up edits. The views that count
// channels walk the entries of one snapshot, so all numbers in an answer come from the same state,
// while the hidden lists are read from the store. The writing handlers decode and check the body
// first and then hand the names to a lineup function in a single call. The visibility switch
// answers the list it replaced, which the replace handler takes back as an undo. Positions in
// kTypes also index the three-slot arrays further down, so its order and length matter there.
constexpr auto& kTypes = lineup::kCategoryTypes;

// The type named by a request: empty means live; anything unknown is none.
std::optional<ContentType> requestType(std::string_view name) {
  if (name.empty()) return ContentType::Live;
  return playlist::parseContentType(name);
}

void writeBadType(Response& res) { writeError(res, 400, "type must be live, movie or series"); }

// The result refers into the snapshot's playlist, or to a static empty list when there is none
// yet. Callers keep their snapshot in a local variable for as long as they use the entries.
const std::vector<Entry>& entriesOf(const lineup::ViewSnapshot& snap) {
  static const std::vector<Entry> none;
  return snap.playlist ? snap.playlist->Entries : none;
}

// Writes a bare array, so the caller has to write the key first. No names give [], not null.
void writeNames(core::JsonWriter& w, const std::vector<std::string>& names) {
  w.beginArray();
  for (const auto& n : names) w.value(n);
  w.endArray();
}

// A name given twice in one list would make the store refuse the write;
// caught here so the answer says which.
std::optional<std::string> repeatedNameError(std::string_view type, const std::vector<std::string>& names) {
  // The views point into `names`, which stays unchanged during the loop. Comparison is exact:
  // "News", "Sport", "News" stops at the third name, while "News" and "news" pass as two names.
  std::set<std::string_view> seen;
  for (const auto& n : names) {
    if (!seen.insert(n).second) return fmt::format("{} is listed twice under {}", core::quote(n), type);
  }
  return std::nullopt;
}

// Running totals of one group while the entries are walked. The name is a view of the group text
// in the snapshot and is valid only as long as that snapshot is held.
struct editorCategory {
  std::string_view name;
  std::int64_t count = 0;
  std::int64_t visible = 0;
  // Becomes true as soon as one channel of the group is marked CategoryHidden. It is separate from
  // `visible`, which counts the channels that are not hidden for any reason Hidden() covers.
  bool hidden = false;
  std::int64_t firstNumber = 0;  // 0: none
  std::size_t firstIndex = 0;
};

}  // namespace

// Builds the view in one pass over the entries: filter by type, find or open the group, fold the
// channel into its totals. Nothing is cached, so each request counts afresh.
void channelsAPI::handleEditorCategories(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"GET"})) return;
  auto type = requestType(req.query("type"));
  if (!type) return writeBadType(res);
  // Only whether the preset is empty matters here; it decides the order of the live categories
  // below.
  auto preset = db_.NumberingPreset();
  if (!preset) return writeInternalError(res, preset.error());

  auto snap = state_.snapshot();
  // Sent along with the counts, so a client can tell an empty line-up from one whose first load is
  // still running.
  const bool loading = state_.initialLoadState().loading;
  static const playlist::DeltaMap kNoDeltas;
  static const lineup::VisibilityMap kNoVisibility;
  const auto& deltas = snap.deltas ? *snap.deltas : kNoDeltas;
  const auto& visibility = snap.visibility ? *snap.visibility : kNoVisibility;

  std::vector<editorCategory> categories;
  std::unordered_map<std::string_view, std::size_t> byName;  // exact group text -> position
  std::int64_t total = 0, visible = 0;
  const auto& entries = entriesOf(snap);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.ContentType != *type) continue;
    // The position offered is the one the next push_back will fill, so map and vector stay in step
    // only if a fresh name is appended at once. Sorting the vector later breaks that link, so
    // byName must not be used after it.
    auto [it, fresh] = byName.try_emplace(e.Group, categories.size());
    if (fresh) categories.push_back(editorCategory{.name = e.Group, .firstIndex = i});
    editorCategory& c = categories[it->second];

    // A number set by hand takes the place of the playlist's: with 12 in the playlist and 5 in the
    // delta, the channel counts as 5.
    std::int64_t number = e.ChannelNumber;
    if (auto d = deltas.find(e.ContentID); d != deltas.end() && d->second.ChannelNumber) {
      number = *d->second.ChannelNumber;
    }
    // Zero marks a category without a number, so only positive numbers may get in. Channels
    // numbered 0, 40 and 12 leave firstNumber at 0, then 40, then 12.
    if (number > 0 && (c.firstNumber == 0 || number < c.firstNumber)) c.firstNumber = number;

    // A channel without a visibility record keeps the default-constructed value.
    lineup::channelVisibility vis;
    if (auto v = visibility.find(e.ContentID); v != visibility.end()) vis = v->second;
    ++c.count;
    ++total;
    if (vis.CategoryHidden) c.hidden = true;
    if (!vis.Hidden()) {
      ++c.visible;
      ++visible;
    }
  }
  // Categories are already in order of first appearance; a selected preset
  // orders the live ones by their lowest number.
  if (!preset->empty() && *type == ContentType::Live) {
    // Categories with a number come first, in ascending order, and those without one follow. Two
    // without a number compare as equal, and the stable sort then keeps their order of appearance:
    // first numbers 0, 30, 10 come out as 10, 30, 0.
    std::stable_sort(categories.begin(), categories.end(), [](const editorCategory& a, const editorCategory& b) {
      if ((a.firstNumber != 0) != (b.firstNumber != 0)) return a.firstNumber != 0;
      return a.firstNumber != 0 && a.firstNumber < b.firstNumber;
    });
  }

  std::int64_t hiddenCategories = 0;
  for (const auto& c : categories) hiddenCategories += c.hidden ? 1 : 0;

  std::string out;
  core::JsonWriter w(out);
  w.beginObject()
      .field("type", playlist::contentTypeName(*type))
      .field("total", total)
      .field("visible", visible)
      .field("hiddenCategories", hiddenCategories)
      .field("loading", loading)
      .key("categories")
      .beginArray();
  for (const auto& c : categories) {
    w.beginObject().field("name", c.name).field("count", c.count).field("visible", c.visible).field("hidden", c.hidden);
    // The key is left out when no channel of the category has a positive number, so readers must
    // not expect it.
    if (c.firstNumber != 0) w.field("firstNumber", c.firstNumber);
    w.endObject();
  }
  w.endArray().endObject();
  writeJsonText(res, std::move(out));
}

void channelsAPI::handleEditorCategoryVisibility(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"POST"})) return;
  auto required = [&res] { writeError(res, 400, "type, names and hidden are required"); };
  auto body = decodeJsonObject(req.body());
  if (!body) return required();
  auto typeName = readString(*body, "type");
  auto names = readStrings(*body, "names");
  auto hidden = readBool(*body, "hidden");
  // Each result is tested for an error before its optional is looked into. `hidden` is tested for
  // presence, not for its value, so false is accepted and shows the categories; an empty list of
  // names is refused.
  if (!typeName || !names || !hidden || !hidden->has_value() || !names->has_value() || (*names)->empty()) {
    return required();
  }
  auto type = requestType(typeName->value_or(""));
  if (!type) return writeBadType(res);
  const std::string_view typeText = playlist::contentTypeName(*type);

  // The edit hands back the type's hidden list from before the switch, so the undo needs no
  // separate read that another edit could slip in front of.
  auto before = lineup::switchHiddenCategories(state_, typeText, **names, **hidden);
  if (!before) return writeInternalError(res, before.error());

  std::string out;
  core::JsonWriter w(out);
  // The undo carries the whole former list, not just the switched names: {"undo": {"type":
  // "movie", "hidden": [...]}}. Its type goes into the path of the replace route and its list into
  // the body.
  w.beginObject().key("undo").beginObject().field("type", typeText).key("hidden");
  writeNames(w, *before);
  w.endObject().endObject();
  writeJsonText(res, std::move(out));
}

void channelsAPI::handleEditorCategoriesReplace(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"PUT"})) return;
  auto type = requestType(req.pathValue("type"));
  if (!type) return writeBadType(res);
  auto required = [&res] { writeError(res, 400, "hidden is required"); };
  auto body = decodeJsonObject(req.body());
  if (!body) return required();
  auto names = readStrings(*body, "hidden");
  if (!names) return required();
  const std::vector<std::string> list = names->value_or(std::vector<std::string>{});
  if (auto e = repeatedNameError(playlist::contentTypeName(*type), list)) return writeError(res, 400, *e);
  // Stored as sent, so an undo list comes back exactly as it was.
  auto r = lineup::saveHiddenCategories(state_, playlist::contentTypeName(*type), list);
  if (!r) return writeInternalError(res, r.error());
  writeNoContent(res);
}

void hiddenCategoriesAPI::handleHiddenCategories(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"GET", "PUT", "POST"})) return;
  if (req.method() == "GET") {
    auto lists = db_.GetHiddenCategories();
    if (!lists) return writeInternalError(res, lists.error());
    std::string out;
    core::JsonWriter w(out);
    w.beginObject();
    // Every type gets a key, with an empty array when the store has no list for it, so clients
    // need not handle absent keys.
    for (std::string_view type : kTypes) {
      w.key(type);
      auto it = lists->find(std::string(type));
      writeNames(w, it != lists->end() ? it->second : std::vector<std::string>{});
    }
    w.endObject();
    return writeJsonText(res, std::move(out));
  }

  auto body = decodeJsonObject(req.body());
  if (!body) return writeBadBody(res, body.error());
  // Slot i belongs to kTypes[i], and saveAllHiddenCategories receives the lists in that same
  // order.
  std::array<std::vector<std::string>, 3> lists;
  for (std::size_t i = 0; i < kTypes.size(); ++i) {
    auto names = readStrings(*body, kTypes[i]);
    if (!names) return writeBadBody(res, names.error());
    // A type for which no list was read is saved as empty. As all three are replaced together, a
    // body with only the movie list clears the other two.
    lists[i] = names->value_or(std::vector<std::string>{});
  }
  // Checked for every list before anything is written.
  for (std::size_t i = 0; i < kTypes.size(); ++i) {
    if (auto e = repeatedNameError(kTypes[i], lists[i])) return writeError(res, 400, *e);
  }
  // One call for all three lists, so there is a single result to check and a single answer.
  if (auto r = lineup::saveAllHiddenCategories(state_, lists); !r) return writeInternalError(res, r.error());
  writeNoContent(res);
}

// Counts what the playlist holds, regardless of hidden channels or hand-made edits. Entries
// without a group are skipped here, whereas the editor's view lists them under an empty name.
void hiddenCategoriesAPI::handleAvailableCategories(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"GET"})) return;
  auto snap = state_.snapshot();
  // The body keeps its shape during the first load; only this header says that the counts may
  // still change.
  if (state_.initialLoadState().loading) res.setHeader("X-Playlist-Loading", "true");
  std::array<std::map<std::string_view, std::int64_t>, 3> counts;  // by type, names in byte order
  for (const auto& e : entriesOf(snap)) {
    if (e.Group.empty()) continue;
    switch (e.ContentType) {
      // The slot numbers must match the order of kTypes, because the loop below labels counts[i]
      // with kTypes[i].
      case ContentType::Live: ++counts[0][e.Group]; break;
      case ContentType::Movie: ++counts[1][e.Group]; break;
      case ContentType::Series: ++counts[2][e.Group]; break;
    }
  }
  std::string out;
  core::JsonWriter w(out);
  w.beginObject();
  for (std::size_t i = 0; i < kTypes.size(); ++i) {
    w.key(kTypes[i]).beginArray();
    for (const auto& [name, count] : counts[i]) w.beginObject().field("name", name).field("count", count).endObject();
    w.endArray();
  }
  w.endObject();
  writeJsonText(res, std::move(out));
}

}  // namespace veltrano::server
