/*
 * Lets a client read and change the channel numbering choice, list the presets with a suggestion,
 * and try a preset out. The three handlers share the store, the line-up state and the catalogue by
 * reference; only a PUT on the selection changes anything, and it goes through
 * lineup::saveNumbering once all its checks have passed. The listing and the preview work on a
 * snapshot and fill a response struct, which the to_json functions turn into JSON. An empty stored
 * preset appears to clients as "source".
 */
#include "api/numbering.h"

#include "core/text.h"
#include "lineup/edits.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace veltrano::server {

using playlist::ContentType;
using playlist::Entry;

namespace {

// Suggestions look at no more channel texts than this.
constexpr std::size_t kSuggestTexts = 3000;
// Upper limit on the samples in a preview answer; the matched and unmatched counts are not cut by
// it.
constexpr std::size_t kPreviewSamples = 50;

using core::trimAscii;

// Leaves the key out entirely, so clients must treat a missing key as an empty value.
void putIfNotEmpty(nlohmann::ordered_json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

// Returns a reference into the snapshot's playlist, or to one shared empty list when there is
// none. The caller has to keep the snapshot alive while using it, so don't pass a temporary.
const std::vector<Entry>& entriesOf(const lineup::ViewSnapshot& snap) {
  static const std::vector<Entry> none;
  return snap.playlist ? snap.playlist->Entries : none;
}

}  // namespace

Summary Summary::of(const numbering::Preset& p) {
  return Summary{.id = p.ID,
                 .label = p.Label,
                 .country = p.Country,
                 .region = p.Region,
                 .platform = p.Platform,
                 .detail = p.Detail,
                 .unmatchedStart = p.unmatchedStart(),
                 .localMarkets = p.LocalMarkets,
                 .ruleCount = static_cast<std::int64_t>(p.Rules.size()),
                 .asOf = p.AsOf};
}

// The JSON library finds these to_json overloads by argument type when a struct is assigned or
// pushed into a value. ordered_json keeps insertion order, so the order of the lines here is the
// order of the keys sent.
void to_json(nlohmann::ordered_json& j, const Summary& s) {
  j = nlohmann::ordered_json::object();
  j["id"] = s.id;
  j["label"] = s.label;
  putIfNotEmpty(j, "country", s.country);
  putIfNotEmpty(j, "region", s.region);
  putIfNotEmpty(j, "platform", s.platform);
  j["detail"] = s.detail;
  j["unmatchedStart"] = s.unmatchedStart;
  putIfNotEmpty(j, "localMarkets", s.localMarkets);
  j["ruleCount"] = s.ruleCount;
  putIfNotEmpty(j, "asOf", s.asOf);
}

void to_json(nlohmann::ordered_json& j, const numberingPresetsResponse& r) {
  j = nlohmann::ordered_json::object();
  j["ready"] = r.ready;
  // Set to an array first, so an empty list is sent as [] and not as null.
  j["presets"] = nlohmann::ordered_json::array();
  for (const auto& p : r.presets) j["presets"].push_back(p);
  j["selected"] = r.selected;
  if (r.suggested) j["suggested"] = *r.suggested;
  if (!r.markets.empty()) {
    auto& m = j["markets"] = nlohmann::ordered_json::object();
    for (const auto& [key, list] : r.markets) {
      auto& arr = m[key] = nlohmann::ordered_json::array();
      for (const auto& s : list) arr.push_back(s);
    }
  }
  putIfNotEmpty(j, "selectedMarket", r.selectedMarket);
}

// Unlike the preset listing, this answer carries each key even when its value is empty or zero.
void to_json(nlohmann::ordered_json& j, const numberingPreviewResponse& r) {
  j = nlohmann::ordered_json::object();
  j["presetId"] = r.presetId;
  j["matched"] = r.matched;
  j["unmatched"] = r.unmatched;
  j["manualKept"] = r.manualKept;
  j["unmatchedStart"] = r.unmatchedStart;
  auto& samples = j["samples"] = nlohmann::ordered_json::array();
  for (const auto& s : r.samples) samples.push_back(nlohmann::ordered_json{{"number", s.number}, {"name", s.name}});
  j["needsMarket"] = r.needsMarket;
  auto& duplicates = j["duplicates"] = nlohmann::ordered_json::array();
  for (const auto& d : r.duplicates) duplicates.push_back(nlohmann::ordered_json{{"number", d.number}, {"names", d.names}});
}

// Cuts the header at commas and each part at its semicolon: "de-DE, de;q=0.9, *;q=0.5" gives
// "de-DE" and "de". The quality values don't reorder anything. An empty header gives an empty
// list, because the loop stops at the first part without a comma.
std::vector<std::string> acceptLanguages(std::string_view header) {
  std::vector<std::string> out;
  while (true) {
    auto comma = header.find(',');
    std::string_view piece = header.substr(0, comma);
    piece = trimAscii(piece.substr(0, piece.find(';')));
    if (!piece.empty() && piece != "*") out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return out;
}

void writeNumberingJSON(Response& res, const nlohmann::ordered_json& value) { writeJson(res, value, 200); }

// The GET branch returns early; the rest handles PUT, with 400 for an unknown preset or market and
// 409 while the playlist isn't loaded.
void numberingAPI::handleSelection(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"GET", "PUT"})) return;
  if (req.method() == "GET") {
    auto preset = db_.NumberingPreset();
    if (!preset) return writeInternalError(res, preset.error());
    auto market = db_.NumberingMarket();
    if (!market) return writeInternalError(res, market.error());
    writeNumberingJSON(res, nlohmann::ordered_json{{"presetId", preset->empty() ? "source" : *preset},
                                                   {"marketId", *market}});
    return;
  }

  auto body = decodeJsonObject(req.body());
  if (!body) return writeBadBody(res, body.error());
  auto presetField = readString(*body, "presetId");
  if (!presetField) return writeBadBody(res, presetField.error());
  auto marketField = readString(*body, "marketId");
  if (!marketField) return writeBadBody(res, marketField.error());

  // Validate everything before the first write.
  std::string presetID = presetField->value_or("");
  // "source" and an absent or empty presetId all end up as the empty string, the stored form of
  // having no preset, and skip the catalogue check.
  if (presetID == "source") presetID.clear();
  if (!presetID.empty()) {
    const numbering::Preset* p = catalogue_.presetByID(presetID);
    if (p == nullptr) return writeError(res, 400, "unknown preset");
    // Store the catalogue's own spelling of the ID, not the text that was sent.
    presetID = p->ID;
  }
  // Stays optional on purpose of the call below: saveNumbering receives an absent marketId and an
  // empty one as different values. Neither is looked up in the catalogue.
  const std::optional<std::string>& marketID = *marketField;
  if (marketID.has_value() && !marketID->empty() && catalogue_.marketByID(*marketID) == nullptr) {
    return writeError(res, 400, "unknown market");
  }
  if (auto load = state_.initialLoadState(); load.loading || load.loadFailed) {
    return writeError(res, 409, "playlist is not ready");
  }

  if (auto r = lineup::saveNumbering(state_, presetID, marketID); !r) return writeInternalError(res, r.error());
  writeNoContent(res);
}

void numberingAPI::handlePresets(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"GET"})) return;
  auto stored = db_.NumberingPreset();
  if (!stored) return writeInternalError(res, stored.error());
  std::string selected = *stored;
  // A stored ID that the catalogue doesn't know is reported as it stands.
  if (const auto* p = catalogue_.presetByID(selected); p != nullptr) selected = p->ID;
  if (selected.empty()) selected = "source";

  auto snap = state_.snapshot();
  const auto& entries = entriesOf(snap);
  std::vector<std::string> texts;
  texts.reserve(std::min(entries.size(), kSuggestTexts));
  for (const auto& e : entries) {
    // The limit counts the live channels collected, not the entries passed over, so films ahead of
    // them in the list don't use it up.
    if (texts.size() >= kSuggestTexts) break;
    if (e.ContentType != ContentType::Live) continue;
    // Points at the source name or at the edited one, whichever applies, to avoid copying it. Both
    // belong to the snapshot, which outlives the loop.
    const std::string* name = &e.Name;
    if (snap.deltas) {
      if (auto it = snap.deltas->find(e.ContentID); it != snap.deltas->end() && it->second.DisplayName) {
        name = &*it->second.DisplayName;
      }
    }
    std::string text;
    // The extra 2 is for the two separating spaces.
    text.reserve(name->size() + e.TvgName.size() + e.TvgID.size() + 2);
    text.append(*name).append(" ").append(e.TvgName).append(" ").append(e.TvgID);
    texts.push_back(std::move(text));
  }

  auto market = db_.NumberingMarket();
  if (!market) return writeInternalError(res, market.error());

  numberingPresetsResponse out;
  auto load = state_.initialLoadState();
  out.ready = !load.loading && !load.loadFailed;
  out.presets.reserve(catalogue_.presets().size());
  for (const auto& p : catalogue_.presets()) {
    out.presets.push_back(Summary::of(p));
    // Several presets can name the same market list; it is fetched for the first of them only.
    if (!p.LocalMarkets.empty() && !out.markets.contains(p.LocalMarkets)) {
      out.markets.emplace(p.LocalMarkets, catalogue_.Markets(p.LocalMarkets));
    }
  }
  out.selected = std::move(selected);
  // The suggestion rests on the browser's languages and the channel texts gathered above; the key
  // is left out of the answer when there is none.
  out.suggested = catalogue_.Suggest(acceptLanguages(req.http.header("Accept-Language")), texts);
  out.selectedMarket = std::move(*market);
  writeNumberingJSON(res, out);
}

void numberingAPI::handlePreview(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"GET"})) return;
  const numbering::Preset* preset = catalogue_.presetByID(req.query("preset"));
  if (preset == nullptr) return writeError(res, 400, "unknown preset");
  std::string marketID = req.query("market");
  // An unknown market ID gives null here and is treated like no market, where the selection route
  // would answer 400.
  const numbering::Market* market = marketID.empty() ? nullptr : catalogue_.marketByID(marketID);

  // The stored overlay, not the effective view: the effective one already
  // carries the numbers of whichever preset is selected now.
  auto stored = db_.GetDeltas();
  if (!stored) return writeInternalError(res, stored.error());
  std::unordered_map<std::string, std::string> names;
  std::unordered_set<std::string> manual;
  // Splits the overlay into the two things Assign needs: edited names, and the IDs whose number
  // was set by hand. The names can be moved out because stored is not read again.
  for (auto& [id, d] : *stored) {
    if (d.DisplayName) names.emplace(id, std::move(*d.DisplayName));
    if (d.ChannelNumber) manual.insert(id);
  }

  auto snap = state_.snapshot();
  const auto& entries = entriesOf(snap);
  numberingPreviewResponse out;
  out.presetId = preset->ID;
  // Tells the client that this preset has local markets to choose from and none was resolved.
  out.needsMarket = market == nullptr && !preset->LocalMarkets.empty();
  for (const auto& e : entries) {
    // Counts live entries in the current line-up, so a manual number left over for a channel that
    // is gone doesn't add to it.
    if (e.ContentType == ContentType::Live && manual.contains(e.ContentID)) ++out.manualKept;
  }

  // With "source" nothing is assigned, so the counts stay 0 and the sample and duplicate lists
  // stay empty.
  if (preset->ID != "source") {
    auto assigned = preset->Assign(entries, names, manual, market);
    out.matched = assigned.matched;
    out.unmatched = assigned.unmatched;
    out.unmatchedStart = preset->unmatchedStart();
    std::unordered_set<std::int64_t> sampled;
    for (const auto& e : entries) {
      auto it = assigned.numbers.find(e.ContentID);
      // Numbers from unmatchedStart upwards are left out of the samples: with a start of 1000, a
      // channel at 999 can be shown and one at 1000 can't.
      if (it == assigned.numbers.end() || it->second >= out.unmatchedStart) continue;
      // One sample per number: if two channels both get 5, the first in line-up order supplies the
      // name.
      if (!sampled.insert(it->second).second) continue;
      auto name = names.find(e.ContentID);
      out.samples.push_back({it->second, name != names.end() ? name->second : e.Name});
    }
    // Sort before cutting, so the lowest 50 numbers are kept rather than the first 50 found. The
    // numbers are unique by now, which makes the order fixed.
    std::sort(out.samples.begin(), out.samples.end(),
                     [](const auto& a, const auto& b) { return a.number < b.number; });
    if (out.samples.size() > kPreviewSamples) out.samples.resize(kPreviewSamples);
    out.duplicates = numbering::sharedNumbers(assigned, entries, names, out.unmatchedStart);
  }
  writeNumberingJSON(res, out);
}

// The API object keeps references to the store, state and catalogue, so all three must outlive the
// routes.
void registerNumberingRoutes(Router& router, std::vector<std::shared_ptr<void>>& owners, store::Store& db,
                             lineup::playlistState& state, const numbering::Catalogue& catalogue) {
  auto api = std::make_shared<numberingAPI>(db, state, catalogue);
  owners.push_back(api);
  // Only this route takes a body, hence the limit here and not on the two below.
  router.handle("/api/numbering", [api](const Request& q, Response& r) { api->handleSelection(q, r); },
                RouteOptions{.bodyLimit = kNumberingSelectionBodyLimit});
  router.handle("/api/numbering/presets", [api](const Request& q, Response& r) { api->handlePresets(q, r); });
  router.handle("/api/numbering/preview", [api](const Request& q, Response& r) { api->handlePreview(q, r); });
}

}  // namespace veltrano::server
