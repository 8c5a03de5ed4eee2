// Server preferences, hidden categories and the favourites list.
#include "core/quote.h"
#include "playlist/model.h"
#include "store/store.h"

namespace veltrano::store {

// Insert or replace by key, so callers need not know whether the preference was set before.
core::Result<void> Store::setPreference(std::string_view key, std::string_view value) {
  return withDb([&](Database& d) -> core::Result<void> {
    Statement st = VEL_TRY(d.prepare(
        "INSERT INTO server_preferences (key, value) VALUES (?, ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
    VEL_TRY(st.bindAll(key, value));
    return st.run();
  });
}

core::Result<void> Store::deletePreference(std::string_view key) {
  return withDb([&](Database& d) -> core::Result<void> {
    Statement st = VEL_TRY(d.prepare("DELETE FROM server_preferences WHERE key = ?"));
    VEL_TRY(st.bindAll(key));
    return st.run();
  });
}

// An empty id removes the row instead of storing empty text, so clearing a preset leaves the table
// as if it had never been set.
core::Result<void> Store::SetNumberingPreset(std::string_view presetID) {
  if (presetID.empty()) return deletePreference(kPrefNumberingPreset);
  return setPreference(kPrefNumberingPreset, presetID);
}

core::Result<void> Store::SetNumberingMarket(std::string_view marketID) {
  if (marketID.empty()) return deletePreference(kPrefNumberingMarket);
  return setPreference(kPrefNumberingMarket, marketID);
}

// A preference without a row reads as an empty string; only a database failure is an error.
core::Result<std::string> Store::stringPreference(std::string_view key) {
  return withDb([&](Database& d) -> core::Result<std::string> {
    Statement st = VEL_TRY(d.prepare("SELECT value FROM server_preferences WHERE key=?"));
    VEL_TRY(st.bindAll(key));
    if (!VEL_TRY(st.step())) return std::string();
    return st.text(0);
  });
}

core::Result<void> Store::SetCategoryVisibilityOverride(bool on) {
  return setPreference(kPrefCategoryVisibilityOverride, on ? "1" : "0");
}

// Only the exact text "1" counts as on, so a preference that was never set reads as off.
core::Result<bool> Store::CategoryVisibilityOverride() {
  auto v = stringPreference(kPrefCategoryVisibilityOverride);
  if (!v) return core::fail(v.error());
  return *v == "1";
}

// Wraps the single type in a map so that it gets the same validation and transaction as the full
// form. The hidden names of other types are not affected.
core::Result<void> Store::SetHiddenCategories(std::string_view contentType, const std::vector<std::string>& names) {
  return SetHiddenCategories(HiddenCategories{{std::string(contentType), names}});
}

core::Result<void> Store::SetHiddenCategories(const HiddenCategories& byType) {
  // Rows under any other type would never be read back by a known type.
  for (const auto& [type, names] : byType) {
    // All types are checked before the transaction begins, so one unknown type rejects the whole
    // request with nothing written.
    if (!playlist::parseContentType(type)) return core::fail(core::errorf("unknown content type {}", core::quote(type)));
  }
  std::string updatedAt = core::formatStorageTime(now());
  return withDb([&](Database& d) -> core::Result<void> {
    Transaction tx = VEL_TRY(Transaction::begin(d));
    {
      // Each type in the map has its list replaced: the old names are deleted, then the new ones
      // inserted. A type with an empty list ends up with nothing hidden, while a type absent from
      // the map keeps its rows.
      Statement del = VEL_TRY(d.prepare("DELETE FROM hidden_categories WHERE content_type = ?"));
      Statement ins =
          VEL_TRY(d.prepare("INSERT INTO hidden_categories (content_type, name, updated_at) VALUES (?, ?, ?)"));
      for (const auto& [type, names] : byType) {
        VEL_TRY(del.bindAll(type));
        VEL_TRY(del.run());
        // Both statements are reused across the loops, and SQLite needs each one reset before it
        // is bound again.
        del.reset();
        for (const auto& name : names) {
          VEL_TRY(ins.bindAll(type, name, updatedAt));
          VEL_TRY(ins.run());
          ins.reset();
        }
      }
    }
    // The inner block has already destroyed both statements here. An error inside it returns early
    // and never reaches the commit.
    return tx.commit();
  });
}

// A type with nothing hidden has no key in the result, rather than a key with an empty list.
core::Result<HiddenCategories> Store::GetHiddenCategories() {
  return withDb([&](Database& d) -> core::Result<HiddenCategories> {
    HiddenCategories out;
    Statement st = VEL_TRY(d.prepare("SELECT content_type, name FROM hidden_categories"));
    while (VEL_TRY(st.step())) out[st.text(0)].push_back(st.text(1));
    return out;
  });
}

// Replaces the complete list; an empty vector clears it. Every row gets the same added_at, so that
// column records when the list was saved, not when an individual favourite was first chosen.
core::Result<void> Store::SetFavorites(const std::vector<std::string>& contentIDs) {
  std::string addedAt = core::formatStorageTime(now());
  return withDb([&](Database& d) -> core::Result<void> {
    // The delete and the inserts share one transaction, so the old list is not committed away
    // before the new one is in place.
    Transaction tx = VEL_TRY(Transaction::begin(d));
    {
      VEL_TRY(d.exec("DELETE FROM favorites"));
      Statement ins = VEL_TRY(d.prepare("INSERT INTO favorites (content_id, added_at) VALUES (?, ?)"));
      for (const auto& id : contentIDs) {
        VEL_TRY(ins.bindAll(id, addedAt));
        VEL_TRY(ins.run());
        ins.reset();
      }
    }
    return tx.commit();
  });
}

core::Result<std::vector<std::string>> Store::GetFavorites() {
  return withDb([&](Database& d) -> core::Result<std::vector<std::string>> {
    std::vector<std::string> out;
    Statement st = VEL_TRY(d.prepare("SELECT content_id FROM favorites"));
    while (VEL_TRY(st.step())) out.push_back(st.text(0));
    return out;
  });
}

}  // namespace veltrano::store
