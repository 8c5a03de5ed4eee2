// Recording rules (recording_rules).
#include "core/log.h"
#include "platform/credential_store.h"
#include "store/encoding.h"
#include "store/store.h"

namespace veltrano::store {

namespace {

// The order fixes the column numbers scanRule reads: id is 0, source_id is 16, scheduled_end_at is
// 18. A column added or moved here means renumbering scanRule, and the INSERT in CreateRule spells
// out its own list, which has to change along with it.
constexpr const char* kRuleColumns =
    "id, name, type, enabled, series_key, channel_id, stream_url, local_time_minutes, timezone_id, record_mode, "
    "keep_latest_n, pre_padding_minutes, post_padding_minutes, last_expanded_at, created_at, updated_at, source_id, "
    "scheduled_start_at, scheduled_end_at";

// Optional instants keep their fraction; absent ones are NULL.
std::optional<std::string> nullableTime(const std::optional<core::Time>& t) {
  if (!t) return std::nullopt;
  return core::formatStorageTimeNano(*t);
}

// Empty text is written as NULL. Statement::text turns NULL back into an empty string, so scanRule
// returns what CreateRule was given.
std::optional<std::string> nullableText(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Zero is written as NULL, and SQLite reads a NULL column as integer 0. A daily rule at midnight
// (LocalTimeMinutes 0) and a rule without a keep limit (KeepLatestN 0) therefore survive the round
// trip.
std::optional<std::int64_t> nullableCount(int n) {
  if (n == 0) return std::nullopt;
  return n;
}

// NULL means the rule has no such window bound. Text that does not parse is an error naming the
// column, and it fails the read of the whole rule.
core::Result<std::optional<core::Time>> readWindowTime(const Statement& st, int col, std::string_view column) {
  if (st.isNull(col)) return std::nullopt;
  auto t = core::parseRFC3339(st.textView(col));
  if (!t) return core::fail(core::wrapf(t.error(), "reading recording_rules.{}: {}", column, t.error()));
  return *t;
}

// Reads one row selected with kRuleColumns.
core::Result<Rule> scanRule(const Statement& st) {
  Rule r;
  r.ID = st.text(0);
  r.Name = st.text(1);
  r.Type = st.text(2);
  r.Enabled = st.boolean(3);
  r.SeriesKey = st.text(4);
  r.ChannelID = st.text(5);
  r.StreamURL = st.text(6);
  r.LocalTimeMinutes = static_cast<int>(st.int64(7));
  r.TimezoneID = st.text(8);
  r.RecordMode = st.text(9);
  r.KeepLatestN = static_cast<int>(st.int64(10));
  r.PrePaddingMinutes = static_cast<int>(st.int64(11));
  r.PostPaddingMinutes = static_cast<int>(st.int64(12));
  // Unlike the window bounds, a value that does not parse is dropped here: LastExpandedAt stays
  // absent, just as for NULL.
  if (!st.isNull(13)) {
    if (auto t = core::parseRFC3339(st.textView(13))) r.LastExpandedAt = *t;
  }
  r.CreatedAt = readStoredTime(st.textView(14));
  r.UpdatedAt = readStoredTime(st.textView(15));
  r.SourceID = st.text(16);
  r.StartAt = VEL_TRY(readWindowTime(st, 17, "scheduled_start_at"));
  r.EndAt = VEL_TRY(readWindowTime(st, 18, "scheduled_end_at"));
  return r;
}

// A stream address carries the provider's credentials, so it is stored
// sealed like the source addresses; empty stays empty (NULL).
core::Result<std::string> sealStreamURL(platform::CredentialStore& cs, const std::string& clear) {
  if (clear.empty()) return std::string();
  return cs.Seal(clear);
}

}  // namespace

// Opens the stream addresses of rules just read (scanRule leaves them as
// stored). Rows older builds wrote in the clear are sealed in place; a
// failed migration is logged and retried at the next read.
core::Result<void> Store::openRuleStreamURLs(std::vector<Rule>& rules) {
  platform::CredentialStore& cs = *options_.credentials;
  for (Rule& r : rules) {
    if (r.StreamURL.empty()) continue;
    if (platform::CredentialStore::IsSealed(r.StreamURL)) {
      // An address that cannot be opened ends the call with an error naming the rule, so ListRules
      // then returns that error instead of a list.
      auto clear = cs.Unseal(r.StreamURL);
      if (!clear) {
        return core::fail(core::wrapf(clear.error(), "reading recording_rules.stream_url of rule {}: {}", r.ID,
                                      clear.error()));
      }
      r.StreamURL = std::move(*clear);
      continue;
    }
    // r.StreamURL keeps the clear text on this path, so the caller gets a usable address whether
    // or not the sealing and the write below succeed.
    auto sealed = cs.Seal(r.StreamURL);
    if (!sealed) {
      core::logf("recording rule {}: could not seal its stream address: {}", r.ID, sealed.error());
      continue;
    }
    auto wrote = withDb([&](Database& d) -> core::Result<void> {
      // Only the row as read: a rule rewritten meanwhile keeps its new value.
      Statement st = VEL_TRY(d.prepare("UPDATE recording_rules SET stream_url = ? WHERE id = ? AND stream_url = ?"));
      // The last parameter is the clear text as it was read. If the row holds something else by
      // now, the UPDATE matches nothing and still counts as success.
      VEL_TRY(st.bindAll(*sealed, r.ID, r.StreamURL));
      return st.run();
    });
    if (!wrote) core::logf("recording rule {}: could not seal its stream address: {}", r.ID, wrote.error());
  }
  return {};
}

// Completes the caller's rule as well as storing it: both timestamps and the default SourceID are
// set on the object before anything can fail. Its StreamURL stays clear; only the stored copy is
// sealed.
core::Result<void> Store::CreateRule(Rule& rule) {
  core::Time at = now().utc();
  rule.CreatedAt = at;
  rule.UpdatedAt = at;
  // Has to be filled in before the insert, because the guard there looks the provider up by this
  // value.
  if (rule.SourceID.empty()) rule.SourceID = "default";
  std::string stamp = core::formatStorageTime(at);
  // Sealing happens before taking the connection: it may touch the key file.
  std::string storedURL = VEL_TRY(sealStreamURL(*options_.credentials, rule.StreamURL));
  // The SELECT yields a row only when the provider exists and suits the rule. With an empty
  // epg_url on provider "p2", a SERIES rule selects nothing and ends as
  // ErrRecordingProviderMissing, while a ONCE rule is stored. The provider "default" accepts each
  // rule type without a guide address.
  bool inserted = VEL_TRY(withDb([&](Database& d) -> core::Result<bool> {
    // The provider guard and the insert are one statement, so a provider
    // removed meanwhile cannot slip a rule in.
    Statement st = VEL_TRY(d.prepare(
        "INSERT INTO recording_rules (id, name, type, enabled, series_key, channel_id, stream_url, "
        "local_time_minutes, timezone_id, record_mode, keep_latest_n, pre_padding_minutes, post_padding_minutes, "
        "last_expanded_at, created_at, updated_at, source_id, scheduled_start_at, scheduled_end_at) "
        "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19 "
        "FROM recording_providers p WHERE p.id = ?17 AND (p.id = 'default' OR ?3 = 'ONCE' OR p.epg_url <> '')"));
    // Values are bound by position and must follow ?1 to ?19. Type is ?3 and SourceID is ?17; the
    // WHERE clause reads both again, so a shift here would also break the provider guard.
    VEL_TRY(st.bindAll(rule.ID, rule.Name, rule.Type, rule.Enabled, nullableText(rule.SeriesKey),
                       nullableText(rule.ChannelID), nullableText(storedURL),
                       nullableCount(rule.LocalTimeMinutes), rule.TimezoneID, rule.RecordMode,
                       nullableCount(rule.KeepLatestN), rule.PrePaddingMinutes, rule.PostPaddingMinutes,
                       nullableTime(rule.LastExpandedAt), stamp, stamp, rule.SourceID, nullableTime(rule.StartAt),
                       nullableTime(rule.EndAt)));
    VEL_TRY(st.run());
    // Read while the connection is still held, since the count belongs to the last write on it.
    return d.changes() > 0;
  }));
  if (!inserted) return core::fail(core::Error(ErrRecordingProviderMissing));
  return {};
}

// The query has no ORDER BY, so callers must not rely on the order of the rules.
core::Result<std::vector<Rule>> Store::ListRules(bool enabledOnly) {
  std::string sql = fmt::format("SELECT {} FROM recording_rules{}", kRuleColumns, enabledOnly ? " WHERE enabled = 1" : "");
  std::vector<Rule> out = VEL_TRY(withDb([&](Database& d) -> core::Result<std::vector<Rule>> {
    Statement st = VEL_TRY(d.prepare(sql));
    std::vector<Rule> rows;
    while (VEL_TRY(st.step())) rows.push_back(VEL_TRY(scanRule(st)));
    return rows;
  }));
  // Runs after withDb has returned, because openRuleStreamURLs calls withDb itself to write sealed
  // addresses back.
  VEL_TRY(openRuleStreamURLs(out));
  return out;
}

// Selects ids alone, so no stream address is unsealed and one that cannot be opened does not fail
// this listing.
core::Result<std::vector<std::string>> Store::ListRuleIDs(bool enabledOnly) {
  std::string sql = fmt::format("SELECT id FROM recording_rules{}", enabledOnly ? " WHERE enabled = 1" : "");
  return withDb([&](Database& d) -> core::Result<std::vector<std::string>> {
    Statement st = VEL_TRY(d.prepare(sql));
    std::vector<std::string> out;
    while (VEL_TRY(st.step())) out.push_back(st.text(0));
    return out;
  });
}

core::Result<Rule> Store::GetRule(std::string_view id) {
  std::string sql = fmt::format("SELECT {} FROM recording_rules WHERE id = ?", kRuleColumns);
  // A list of one, so that the address can go through openRuleStreamURLs like those of ListRules.
  std::vector<Rule> one;
  one.push_back(VEL_TRY(withDb([&](Database& d) -> core::Result<Rule> {
    Statement st = VEL_TRY(d.prepare(sql));
    VEL_TRY(st.bindAll(id));
    if (!VEL_TRY(st.step())) return core::fail(core::Error(ErrNoRows));
    return scanRule(st);
  })));
  VEL_TRY(openRuleStreamURLs(one));
  return std::move(one.front());
}

// Reads the rule, lays the given fields over it and writes all six editable columns back. An
// unknown id ends in GetRule with ErrNoRows.
core::Result<Rule> Store::UpdateRule(std::string_view id, const RuleUpdate& update) {
  Rule rule = VEL_TRY(GetRule(id));
  if (update.Name) rule.Name = *update.Name;
  if (update.Enabled) rule.Enabled = *update.Enabled;
  if (update.RecordMode) rule.RecordMode = *update.RecordMode;
  if (update.KeepLatestN) rule.KeepLatestN = *update.KeepLatestN;
  if (update.PrePaddingMinutes) rule.PrePaddingMinutes = *update.PrePaddingMinutes;
  if (update.PostPaddingMinutes) rule.PostPaddingMinutes = *update.PostPaddingMinutes;
  rule.UpdatedAt = now().utc();
  std::string stamp = core::formatStorageTime(rule.UpdatedAt);
  VEL_TRY(withDb([&](Database& d) -> core::Result<void> {
    // stream_url is left out on purpose of the column list: rule holds the clear address at this
    // point, and the row must keep the sealed one.
    Statement st = VEL_TRY(d.prepare(
        "UPDATE recording_rules SET name = ?, enabled = ?, record_mode = ?, keep_latest_n = ?, "
        "pre_padding_minutes = ?, post_padding_minutes = ?, updated_at = ? WHERE id = ?"));
    // Setting KeepLatestN to 0 stores NULL, which removes the limit.
    VEL_TRY(st.bindAll(rule.Name, rule.Enabled, rule.RecordMode, nullableCount(rule.KeepLatestN),
                       rule.PrePaddingMinutes, rule.PostPaddingMinutes, stamp, id));
    return st.run();
  }));
  return rule;
}

core::Result<void> Store::DeleteRule(std::string_view id) {
  return withDb([&](Database& d) -> core::Result<void> {
    Statement st = VEL_TRY(d.prepare("DELETE FROM recording_rules WHERE id = ?"));
    VEL_TRY(st.bindAll(id));
    VEL_TRY(st.run());
    // A DELETE that matches nothing succeeds in SQLite, so the row count is what tells an unknown
    // id apart.
    if (d.changes() == 0) return core::fail(core::Error(ErrNoRows));
    return {};
  });
}

// Records the caller's expansion time and moves updated_at to the current time. An unknown id
// changes no row and is not reported as an error.
core::Result<void> Store::MarkExpanded(std::string_view id, core::Time at) {
  std::string expanded = core::formatStorageTime(at);
  std::string stamp = core::formatStorageTime(now());
  return withDb([&](Database& d) -> core::Result<void> {
    Statement st = VEL_TRY(d.prepare("UPDATE recording_rules SET last_expanded_at = ?, updated_at = ? WHERE id = ?"));
    VEL_TRY(st.bindAll(expanded, stamp, id));
    return st.run();
  });
}

}  // namespace veltrano::store
