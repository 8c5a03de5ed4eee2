// Source configuration, sync version, secondary guides and guide fills.
#include "platform/credential_store.h"
#include "store/encoding.h"
#include "store/store.h"

namespace veltrano::store {

namespace {

// An empty address carries no secret; keeping it empty means an unset source
// never depends on the key file.
core::Result<std::string> protect(platform::CredentialStore& cs, std::string_view clear) {
  if (clear.empty()) return std::string();
  return cs.Seal(clear);
}

// The column name serves only to label the error; a failed unseal reports the column and the
// cause.
core::Result<std::string> unprotect(platform::CredentialStore& cs, std::string stored, std::string_view column) {
  // Older builds wrote addresses in the clear; they stay usable until the
  // next write protects them.
  if (!platform::CredentialStore::IsSealed(stored)) return stored;
  auto clear = cs.Unseal(stored);
  if (!clear) return core::fail(core::wrapf(clear.error(), "reading source_config.{}: {}", column, clear.error()));
  return std::move(*clear);
}

}  // namespace

// Both addresses are sealed before anything is written, so a failure on either one leaves the
// stored row as it was. The row id is fixed at 1: the first call inserts it and later calls
// overwrite that same row, including an address that is now empty.
core::Result<void> Store::SetSourceConfig(std::string_view m3uURL, std::string_view xmltvURL, core::Time updatedAt) {
  // Sealing happens before taking the connection: it may touch the key file.
  std::string m3u = VEL_TRY(protect(*options_.credentials, m3uURL));
  std::string xmltv = VEL_TRY(protect(*options_.credentials, xmltvURL));
  std::string at = core::formatStorageTime(updatedAt);
  return withDb([&](Database& d) -> core::Result<void> {
    Statement st = VEL_TRY(d.prepare(
        "INSERT INTO source_config (id, m3u_url, xmltv_url, updated_at) VALUES (1, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET m3u_url = excluded.m3u_url, xmltv_url = excluded.xmltv_url, "
        "updated_at = excluded.updated_at"));
    VEL_TRY(st.bindAll(m3u, xmltv, at));
    return st.run();
  });
}

// Copies the stored texts out under the connection and opens the addresses after withDb has
// returned, as unsealing needs the credential store but not the database.
core::Result<std::optional<SourceConfig>> Store::GetSourceConfig() {
  std::string m3u, xmltv, at;
  bool found = VEL_TRY(withDb([&](Database& d) -> core::Result<bool> {
    Statement st = VEL_TRY(d.prepare("SELECT m3u_url, xmltv_url, updated_at FROM source_config WHERE id = 1"));
    if (!VEL_TRY(st.step())) return false;
    m3u = st.text(0);
    xmltv = st.text(1);
    at = st.text(2);
    return true;
  }));
  // No row means the configuration was never saved. That is a normal answer and not an error.
  if (!found) return std::nullopt;
  SourceConfig cfg;
  cfg.M3UURL = VEL_TRY(unprotect(*options_.credentials, std::move(m3u), "m3u_url"));
  cfg.XMLTVURL = VEL_TRY(unprotect(*options_.credentials, std::move(xmltv), "xmltv_url"));
  cfg.UpdatedAt = readStoredTime(at);
  return cfg;
}

// Keeps one row with id 1, so a new version replaces the previous one. Nothing here requires
// versions to rise.
core::Result<void> Store::SetSyncVersion(std::int64_t version) {
  std::string at = core::formatStorageTime(now());
  return withDb([&](Database& d) -> core::Result<void> {
    Statement st = VEL_TRY(d.prepare(
        "INSERT INTO sync_state (id, version, updated_at) VALUES (1, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET version = excluded.version, updated_at = excluded.updated_at"));
    VEL_TRY(st.bindAll(version, at));
    return st.run();
  });
}

// Absent until the first SetSyncVersion; GetSyncContentHash then reports no hash.
core::Result<std::optional<std::int64_t>> Store::GetSyncVersion() {
  return withDb([&](Database& d) -> core::Result<std::optional<std::int64_t>> {
    Statement st = VEL_TRY(d.prepare("SELECT version FROM sync_state WHERE id = 1"));
    if (!VEL_TRY(st.step())) return std::nullopt;
    return st.int64(0);
  });
}

// The version goes in front of the hash so a reader can tell which sync it belongs to: version 42
// with hash "ab12" is stored as "42 ab12".
core::Result<void> Store::SetSyncContentHash(std::int64_t version, std::string_view hash) {
  return setPreference(kPrefSyncContentHash, fmt::format("{} {}", version, hash));
}

core::Result<std::string> Store::GetSyncContentHash() {
  std::string stored = VEL_TRY(stringPreference(kPrefSyncContentHash));
  auto version = VEL_TRY(GetSyncVersion());
  auto space = stored.find(' ');
  // The hash counts only for the current version. With "42 ab12" stored, version 42 gives "ab12";
  // after SetSyncVersion(43) the prefix "42" no longer matches and the result is empty. The cut is
  // at the first space, so a missing space also means no hash.
  if (!version || space == std::string::npos || stored.substr(0, space) != std::to_string(*version)) return std::string();
  return stored.substr(space + 1);
}

// The url is the key. Adding a known url again changes its name and keeps the original added_at.
core::Result<void> Store::AddSecondaryEpgSource(std::string_view url, std::string_view name) {
  std::string at = core::formatStorageTime(now());
  return withDb([&](Database& d) -> core::Result<void> {
    Statement st = VEL_TRY(d.prepare(
        "INSERT INTO secondary_epg_sources (url, name, added_at) VALUES (?, ?, ?) "
        "ON CONFLICT(url) DO UPDATE SET name = excluded.name"));
    VEL_TRY(st.bindAll(url, name, at));
    return st.run();
  });
}

// Removing a url that is not listed deletes nothing and still succeeds.
core::Result<void> Store::RemoveSecondaryEpgSource(std::string_view url) {
  return withDb([&](Database& d) -> core::Result<void> {
    Statement st = VEL_TRY(d.prepare("DELETE FROM secondary_epg_sources WHERE url = ?"));
    VEL_TRY(st.bindAll(url));
    return st.run();
  });
}

core::Result<std::vector<SecondaryEpgSource>> Store::ListSecondaryEpgSources() {
  return withDb([&](Database& d) -> core::Result<std::vector<SecondaryEpgSource>> {
    std::vector<SecondaryEpgSource> out;
    Statement st = VEL_TRY(d.prepare("SELECT url, name, added_at FROM secondary_epg_sources"));
    while (VEL_TRY(st.step())) {
      // `name` may be NULL in rows written by hand or older builds.
      out.push_back(SecondaryEpgSource{st.text(0), st.text(1), readStoredTime(st.textView(2))});
    }
    return out;
  });
}

// Replaces the whole set in one transaction. A failure on the way out of the lambda destroys tx
// without a commit, which rolls back, so the previous overrides stay in place. An empty list
// simply clears the table.
core::Result<void> Store::SetEpgFillOverrides(const std::vector<EpgFillOverride>& overrides) {
  return withDb([&](Database& d) -> core::Result<void> {
    Transaction tx = VEL_TRY(Transaction::begin(d));
    {
      // The inner block ends the life of the prepared insert before the commit below.
      VEL_TRY(d.exec("DELETE FROM epg_fill_overrides"));
      Statement ins = VEL_TRY(d.prepare(
          "INSERT INTO epg_fill_overrides (content_id, epg_id, source_url, score, filled_at) VALUES (?, ?, ?, ?, ?)"));
      for (const auto& o : overrides) {
        VEL_TRY(ins.bindAll(o.ContentID, o.EpgID, o.SourceURL, o.Score, core::formatStorageTime(o.FilledAt)));
        VEL_TRY(ins.run());
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // next round depends on this.
        ins.reset();
      }
    }
    return tx.commit();
  });
}

// Returns the overrides keyed by content id; should an id come up twice, the row read later wins.
core::Result<std::unordered_map<std::string, EpgFillOverride>> Store::GetEpgFillOverrides() {
  return withDb([&](Database& d) -> core::Result<std::unordered_map<std::string, EpgFillOverride>> {
    std::unordered_map<std::string, EpgFillOverride> out;
    Statement st =
        VEL_TRY(d.prepare("SELECT content_id, epg_id, source_url, score, filled_at FROM epg_fill_overrides"));
    while (VEL_TRY(st.step())) {
      EpgFillOverride o{st.text(0), st.text(1), st.text(2), st.real(3), readStoredTime(st.textView(4))};
      // The key is a copy because the value, ContentID included, is moved into the map by the same
      // call.
      std::string key = o.ContentID;
      out.insert_or_assign(std::move(key), std::move(o));
    }
    return out;
  });
}

}  // namespace veltrano::store
