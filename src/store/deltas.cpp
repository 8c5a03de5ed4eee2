// The per-entry edit overlay in playlist_deltas.
#include <array>

#include "core/quote.h"
#include "store/store.h"

namespace veltrano::store {

namespace {

enum class FieldKind { Text, Integer, Boolean };

struct FieldInfo {
  std::string_view name;
  FieldKind kind;
};

// The fields PatchDeltas accepts, with the value type each one takes. The names double as column
// names of playlist_deltas and are pasted into SQL by preparePatch, so an entry must name a real
// column. Logo and guide id have no entry here; they are written through UpsertDelta.
constexpr std::array<FieldInfo, 5> kPatchable{{
    {kDeltaFieldDisplayName, FieldKind::Text},
    {kDeltaFieldGroupTitle, FieldKind::Text},
    {kDeltaFieldChannelNumber, FieldKind::Integer},
    {kDeltaFieldHidden, FieldKind::Boolean},
    {kDeltaFieldFavorite, FieldKind::Boolean},
}};

// The result points into the constant table, so it stays valid for the whole run and can be kept
// in PatchStatements. Null means the field can't be patched.
const FieldInfo* findField(std::string_view name) noexcept {
  for (const auto& f : kPatchable) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string_view kindName(FieldKind k) {
  switch (k) {
    case FieldKind::Text:
      return "text";
    case FieldKind::Integer:
      return "an integer";
    case FieldKind::Boolean:
      return "a boolean";
  }
  return "";
}

// Null fits every kind, since it clears the override. Otherwise the held type must match exactly:
// the integer 1 is refused for a boolean field.
bool valueFits(FieldKind kind, const DeltaValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return true;
  switch (kind) {
    case FieldKind::Text:
      return std::holds_alternative<std::string>(v);
    case FieldKind::Integer:
      return std::holds_alternative<std::int64_t>(v);
    case FieldKind::Boolean:
      return std::holds_alternative<bool>(v);
  }
  return false;
}

// Binds whichever alternative the value holds, with monostate becoming SQL NULL. The kind isn't
// checked here; PatchDeltas has done that with valueFits before any statement is prepared.
core::Result<void> bindValue(Statement& st, int index, const DeltaValue& v) {
  return std::visit(
      [&](const auto& x) -> core::Result<void> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return st.bind(index, std::nullopt);
        } else {
          return st.bind(index, x);
        }
      },
      v);
}

// The inverse of bindValue: NULL becomes monostate, and other values take the alternative that
// valueFits expects for the kind. That lets a value read here be passed to PatchDeltas again.
DeltaValue readValue(const Statement& st, int col, FieldKind kind) {
  if (st.isNull(col)) return std::monostate{};
  switch (kind) {
    case FieldKind::Text:
      return st.text(col);
    case FieldKind::Integer:
      return st.int64(col);
    case FieldKind::Boolean:
      return st.boolean(col);
  }
  return std::monostate{};
}

// The statements for one set of patched fields, reused for every id that
// patches the same fields.
struct PatchStatements {
  // Takes the id as its one parameter; result column i belongs to fields[i].
  Statement select;
  Statement upsert;
  std::vector<const FieldInfo*> fields;  // in byte order of their names
};

// Builds the SQL for the fields of `patch`; the values themselves are not used. Patching favorite
// and hidden selects "favorite, hidden" and gives an upsert with four parameters: id, the two
// values, updated_at. The patch must be non-empty, or the column lists would be malformed, and its
// names must have passed findField, because they go into the SQL text unescaped and a null field
// pointer would be dereferenced later.
core::Result<PatchStatements> preparePatch(Database& db, const DeltaPatch& patch) {
  PatchStatements ps;
  std::string names;
  std::string placeholders;
  std::string updates;
  for (const auto& [name, value] : patch) {
    ps.fields.push_back(findField(name));
    if (!names.empty()) {
      names += ", ";
      placeholders += ", ";
      updates += ", ";
    }
    names += name;
    placeholders += "?";
    updates += name + " = excluded." + name;
  }
  ps.select = VEL_TRY(db.prepare("SELECT " + names + " FROM playlist_deltas WHERE content_id = ?"));
  ps.upsert = VEL_TRY(db.prepare("INSERT INTO playlist_deltas (content_id, " + names + ", updated_at) VALUES (?, " +
                                 placeholders + ", ?) ON CONFLICT(content_id) DO UPDATE SET " + updates +
                                 ", updated_at = excluded.updated_at"));
  return ps;
}

}  // namespace

bool isDeltaField(std::string_view name) noexcept { return findField(name) != nullptr; }

// Replaces the whole overlay row: an argument without a value stores NULL and so drops an earlier
// override. To change some fields and keep the others, use PatchDeltas.
core::Result<void> Store::UpsertDelta(std::string_view contentID, std::optional<std::string> displayName,
                                      std::optional<std::string> groupTitle,
                                      std::optional<std::int64_t> channelNumber, std::optional<bool> hidden,
                                      std::optional<bool> favorite, std::optional<std::string> logoURL,
                                      std::optional<std::string> epgID) {
  std::string updatedAt = core::formatStorageTime(now());
  return withDb([&](Database& d) -> core::Result<void> {
    Statement st = VEL_TRY(d.prepare(
        "INSERT INTO playlist_deltas (content_id, display_name, group_title, channel_number, hidden, favorite, "
        "logo_url, epg_id, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(content_id) DO UPDATE SET "
        "display_name = excluded.display_name, group_title = excluded.group_title, "
        "channel_number = excluded.channel_number, hidden = excluded.hidden, favorite = excluded.favorite, "
        "logo_url = excluded.logo_url, epg_id = excluded.epg_id, updated_at = excluded.updated_at"));
    VEL_TRY(st.bindAll(contentID, displayName, groupTitle, channelNumber, hidden, favorite, logoURL, epgID,
                       updatedAt));
    return st.run();
  });
}

core::Result<void> Store::UpsertDelta(std::string_view contentID, const playlist::Delta& d) {
  return UpsertDelta(contentID, d.DisplayName, d.GroupTitle, d.ChannelNumber, d.Hidden, d.Favorite, d.LogoURL,
                     d.EpgID);
}

// Removes all overrides of the entry at once. An id without a row deletes nothing and still
// succeeds.
core::Result<void> Store::DeleteDelta(std::string_view contentID) {
  return withDb([&](Database& d) -> core::Result<void> {
    Statement st = VEL_TRY(d.prepare("DELETE FROM playlist_deltas WHERE content_id = ?"));
    VEL_TRY(st.bindAll(contentID));
    return st.run();
  });
}

// Touches only the hidden column, so other overrides of an existing row survive; an id without a
// row gets one with just this flag. All ids are written in one transaction with the same
// timestamp, and an error on any of them leaves none changed.
core::Result<void> Store::SetChannelVisibility(const std::vector<std::string>& contentIDs, bool hidden) {
  std::string updatedAt = core::formatStorageTime(now());
  return withDb([&](Database& d) -> core::Result<void> {
    Transaction tx = VEL_TRY(Transaction::begin(d));
    Statement st = VEL_TRY(d.prepare(
        "INSERT INTO playlist_deltas(content_id, hidden, updated_at) VALUES (?, ?, ?) "
        "ON CONFLICT(content_id) DO UPDATE SET hidden = excluded.hidden, updated_at = excluded.updated_at"));
    for (const auto& id : contentIDs) {
      VEL_TRY(st.bindAll(id, hidden, updatedAt));
      VEL_TRY(st.run());
      // The statement has to be reset before the next id can be bound to it.
      st.reset();
    }
    return tx.commit();
  });
}

// Writes only the fields named in each patch and returns what those fields held before, under the
// same ids. Passing the result back in restores the old values, though a row created by the first
// call remains, with NULL in those fields. Ids with an empty patch are skipped and don't appear in
// the result.
core::Result<std::unordered_map<std::string, DeltaPatch>> Store::PatchDeltas(
    const std::unordered_map<std::string, DeltaPatch>& patches) {
  // Check every patch before the first write, so a bad field fails the call
  // as a whole (the transaction below would roll back anyway).
  for (const auto& [id, patch] : patches) {
    // The outer map is unordered, so with several bad fields in different patches it isn't fixed
    // which one the error names.
    for (const auto& [name, value] : patch) {
      const FieldInfo* f = findField(name);
      if (f == nullptr) return core::fail(core::errorf("unknown delta field {}", core::quote(name)));
      if (!valueFits(f->kind, value)) {
        return core::fail(core::errorf("delta field {}: value must be {} or null", core::quote(name), kindName(f->kind)));
      }
    }
  }

  std::string updatedAt = core::formatStorageTime(now());
  return withDb([&](Database& d) -> core::Result<std::unordered_map<std::string, DeltaPatch>> {
    std::unordered_map<std::string, DeltaPatch> previous;
    previous.reserve(patches.size());
    Transaction tx = VEL_TRY(Transaction::begin(d));
    std::map<std::string, PatchStatements> cache;  // by the joined field names
    for (const auto& [id, patch] : patches) {
      if (patch.empty()) continue;
      // The patch iterates in name order, so equal field sets give equal keys, such as
      // "favorite,hidden,". A large batch that sets the same fields therefore prepares its two
      // statements once.
      std::string shape;
      for (const auto& [name, value] : patch) shape += name + ",";
      auto it = cache.find(shape);
      if (it == cache.end()) it = cache.emplace(shape, VEL_TRY(preparePatch(d, patch))).first;
      PatchStatements& ps = it->second;

      // The old values must be read before the upsert overwrites them. Without a row, every
      // patched field is recorded as null.
      DeltaPatch old;
      VEL_TRY(ps.select.bindAll(id));
      bool found = VEL_TRY(ps.select.step());
      for (std::size_t i = 0; i < ps.fields.size(); ++i) {
        const FieldInfo* f = ps.fields[i];
        old.emplace(std::string(f->name), found ? readValue(ps.select, static_cast<int>(i), f->kind) : DeltaValue{});
      }
      // Ends the read on this row before the same row is written.
      ps.select.reset();

      VEL_TRY(ps.upsert.bind(1, id));
      // Parameter 1 is the id, the values follow from 2 in the order preparePatch listed them, and
      // updated_at comes last. With two fields they take 2 and 3, leaving index at 4 for the
      // timestamp.
      int index = 2;
      for (const auto& [name, value] : patch) VEL_TRY(bindValue(ps.upsert, index++, value));
      VEL_TRY(ps.upsert.bind(index, updatedAt));
      VEL_TRY(ps.upsert.run());
      ps.upsert.reset();

      previous.emplace(id, std::move(old));
    }
    cache.clear();  // finalise before COMMIT
    VEL_TRY(tx.commit());
    return previous;
  });
}

// A plain UPDATE, unlike SetChannelVisibility: an id without a row is passed over and no row is
// created. Rows that exist get a new updated_at even if their number was already NULL.
core::Result<void> Store::ClearChannelNumbers(const std::vector<std::string>& contentIDs) {
  std::string updatedAt = core::formatStorageTime(now());
  return withDb([&](Database& d) -> core::Result<void> {
    Transaction tx = VEL_TRY(Transaction::begin(d));
    Statement st = VEL_TRY(d.prepare("UPDATE playlist_deltas SET channel_number=NULL, updated_at=? WHERE content_id=?"));
    for (const auto& id : contentIDs) {
      VEL_TRY(st.bindAll(updatedAt, id));
      VEL_TRY(st.run());
      st.reset();
    }
    return tx.commit();
  });
}

// Loads the whole overlay into a map by content id. NULL columns become empty optionals, so "no
// override" stays distinct from a stored false or empty string.
core::Result<playlist::DeltaMap> Store::GetDeltas() {
  return withDb([&](Database& d) -> core::Result<playlist::DeltaMap> {
    playlist::DeltaMap out;
    {
      // Sizing the map up front avoids rehashing a 100 000-entry overlay.
      Statement count = VEL_TRY(d.prepare("SELECT COUNT(*) FROM playlist_deltas"));
      // The count only sizes the map; the rows come from the second query. The enclosing block
      // ends the count statement before that query is prepared.
      if (VEL_TRY(count.step())) out.reserve(static_cast<std::size_t>(count.int64(0)));
    }
    Statement st = VEL_TRY(d.prepare(
        "SELECT content_id, display_name, group_title, channel_number, hidden, favorite, logo_url, epg_id FROM "
        "playlist_deltas"));
    while (VEL_TRY(st.step())) {
      playlist::Delta delta;
      delta.DisplayName = st.optText(1);
      delta.GroupTitle = st.optText(2);
      delta.ChannelNumber = st.optInt64(3);
      delta.Hidden = st.optBool(4);
      delta.Favorite = st.optBool(5);
      delta.LogoURL = st.optText(6);
      delta.EpgID = st.optText(7);
      out.insert_or_assign(st.text(0), std::move(delta));
    }
    return out;
  });
}

}  // namespace veltrano::store
