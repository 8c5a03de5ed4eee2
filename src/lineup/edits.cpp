/*
 * Turns each line-up edit into store calls run inside playlistState::storeEdit, whose result goes
 * back to the caller. Simple edits forward to one store method; category and numbering edits chain
 * calls, and the first failure returns before the later ones run. Category edits end by setting
 * the visibility override.
 */
#include "lineup/edits.h"

#include <set>

namespace veltrano::lineup {

using store::Store;

core::Result<void> saveChannelDelta(playlistState& state, std::string_view contentID, const playlist::Delta& delta) {
  return state.storeEdit([&](Store& db) { return db.UpsertDelta(contentID, delta); });
}

core::Result<void> removeChannelDelta(playlistState& state, std::string_view contentID) {
  return state.storeEdit([&](Store& db) { return db.DeleteDelta(contentID); });
}

core::Result<std::unordered_map<std::string, store::DeltaPatch>> patchChannels(
    playlistState& state, const std::unordered_map<std::string, store::DeltaPatch>& patches) {
  return state.storeEdit([&](Store& db) { return db.PatchDeltas(patches); });
}

core::Result<void> setChannelsHidden(playlistState& state, const std::vector<std::string>& contentIDs, bool hidden) {
  return state.storeEdit([&](Store& db) { return db.SetChannelVisibility(contentIDs, hidden); });
}

core::Result<void> clearChannelNumbers(playlistState& state, const std::vector<std::string>& contentIDs) {
  return state.storeEdit([&](Store& db) { return db.ClearChannelNumbers(contentIDs); });
}

namespace {

core::Result<void> storeHiddenCategories(Store& db, std::string_view contentType,
                                         const std::vector<std::string>& names) {
  // The list goes first, so a rejected list returns before the override is touched.
  VEL_TRY(db.SetHiddenCategories(contentType, names));
  return db.SetCategoryVisibilityOverride(true);
}

}  // namespace

core::Result<void> saveHiddenCategories(playlistState& state, std::string_view contentType,
                                        const std::vector<std::string>& names) {
  return state.storeEdit([&](Store& db) { return storeHiddenCategories(db, contentType, names); });
}

core::Result<std::vector<std::string>> switchHiddenCategories(playlistState& state, std::string_view contentType,
                                                              const std::vector<std::string>& names, bool hidden) {
  return state.storeEdit([&](Store& db) -> core::Result<std::vector<std::string>> {
    auto stored = VEL_TRY(db.GetHiddenCategories());
    std::vector<std::string> before;
    // A content type with nothing stored leaves `before` empty, and the caller gets an empty list
    // back.
    if (auto it = stored.find(std::string(contentType)); it != stored.end()) before = std::move(it->second);
    // Names are switched exactly as written; the hiding itself compares keys.
    std::set<std::string> after(before.begin(), before.end());
    for (const auto& name : names) {
      if (name.empty()) continue;
      if (hidden) {
        after.insert(name);
      } else {
        after.erase(name);
      }
    }
    // The set stores the names sorted and without repeats: hiding "News" and "Art" over "News",
    // "Kids" stores "Art", "Kids", "News", while the returned list keeps its old order.
    VEL_TRY(storeHiddenCategories(db, contentType, {after.begin(), after.end()}));
    return before;
  });
}

core::Result<void> saveAllHiddenCategories(playlistState& state,
                                           const std::array<std::vector<std::string>, 3>& namesByType) {
  store::HiddenCategories byType;
  // Lists pair with kCategoryTypes by position, so namesByType[1] holds the movie categories; an
  // empty list still gets its key.
  for (std::size_t i = 0; i < kCategoryTypes.size(); ++i) byType[std::string(kCategoryTypes[i])] = namesByType[i];
  return state.storeEdit([&](Store& db) -> core::Result<void> {
    // One call carries all three types, since separate calls could store some lists before another
    // fails.
    VEL_TRY(db.SetHiddenCategories(byType));
    return db.SetCategoryVisibilityOverride(true);
  });
}

core::Result<void> saveNumbering(playlistState& state, std::string_view presetID,
                                 const std::optional<std::string>& marketID) {
  return state.storeEdit([&](Store& db) -> core::Result<void> {
    VEL_TRY(db.SetNumberingPreset(presetID));
    // Without a market this call is skipped and only the preset is written; an empty string still
    // counts as given and is passed on.
    if (marketID.has_value()) VEL_TRY(db.SetNumberingMarket(*marketID));
    return {};
  });
}

}  // namespace veltrano::lineup
