// Stream health records (channel_health): one row per channel group.
#include "store/encoding.h"
#include "store/store.h"

namespace veltrano::store {

namespace {

// The order must match the indexes in readHealth; both SELECT statements share this list.
constexpr const char* kColumns =
    "base_content_id, active_stream_url, healthy, consecutive_failures, checked_at, since";

ChannelHealthStatus readHealth(const Statement& st) {
  ChannelHealthStatus h;
  h.BaseContentID = st.text(0);
  h.ActiveStreamURL = st.text(1);
  h.Healthy = st.boolean(2);
  h.ConsecutiveFailures = st.int64(3);
  h.CheckedAt = readStoredTime(st.textView(4));
  h.Since = readStoredTime(st.textView(5));
  return h;
}

// In SQLite the right-hand sides of the update see the old row, so since is compared with the
// previous URL and health even though both are replaced in the same statement. Healthy on one URL
// at 10:00 and again at 10:05 keeps since at 10:00 and moves checked_at to 10:05; unhealthy at
// 10:10 sets since to 10:10.
constexpr const char* kUpsert =
    "INSERT INTO channel_health (base_content_id, active_stream_url, healthy, consecutive_failures, checked_at, "
    "since) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(base_content_id) DO UPDATE SET "
    "since = CASE WHEN channel_health.active_stream_url = excluded.active_stream_url AND "
    "channel_health.healthy = excluded.healthy AND channel_health.since != '' THEN channel_health.since "
    "ELSE excluded.since END, "
    "active_stream_url = excluded.active_stream_url, healthy = excluded.healthy, "
    "consecutive_failures = excluded.consecutive_failures, checked_at = excluded.checked_at";

}  // namespace

// The check time is bound twice, as checked_at and as the candidate for since; kUpsert decides
// whether the candidate is used.
core::Result<void> Store::SetChannelHealth(std::string_view baseContentID, std::string_view activeStreamURL,
                                           bool healthy, std::int64_t consecutiveFailures, core::Time checkedAt) {
  std::string at = core::formatStorageTime(checkedAt);
  return withDb([&](Database& d) -> core::Result<void> {
    Statement st = VEL_TRY(d.prepare(kUpsert));
    VEL_TRY(st.bindAll(baseContentID, activeStreamURL, healthy, consecutiveFailures, at, at));
    return st.run();
  });
}

// Writes the batch in one transaction with one prepared statement. The Since field of the records
// is ignored, because kUpsert works it out from the stored row. An empty batch returns before the
// database is touched.
core::Result<void> Store::SetChannelHealthRecords(const std::vector<ChannelHealthStatus>& records) {
  if (records.empty()) return {};
  return withDb([&](Database& d) -> core::Result<void> {
    Transaction tx = VEL_TRY(Transaction::begin(d));
    {
      Statement st = VEL_TRY(d.prepare(kUpsert));
      for (const auto& r : records) {
        std::string at = core::formatStorageTime(r.CheckedAt);
        VEL_TRY(st.bindAll(r.BaseContentID, r.ActiveStreamURL, r.Healthy, r.ConsecutiveFailures, at, at));
        VEL_TRY(st.run());
        // SQLite needs a statement reset before new values can be bound for the next record.
        st.reset();
      }
    }
    return tx.commit();
  });
}

core::Result<std::unordered_map<std::string, ChannelHealthStatus>> Store::GetChannelHealth() {
  return withDb([&](Database& d) -> core::Result<std::unordered_map<std::string, ChannelHealthStatus>> {
    std::unordered_map<std::string, ChannelHealthStatus> out;
    Statement st = VEL_TRY(d.prepare(fmt::format("SELECT {} FROM channel_health", kColumns)));
    while (VEL_TRY(st.step())) {
      ChannelHealthStatus h = readHealth(st);
      // The key is copied out before h is moved into the map, since the two could otherwise
      // compete for the same string.
      std::string key = h.BaseContentID;
      out.insert_or_assign(std::move(key), std::move(h));
    }
    return out;
  });
}

// A group with no row gives an empty optional, not an error, so callers can tell "not checked yet"
// from a failed query.
core::Result<std::optional<ChannelHealthStatus>> Store::GetChannelHealthByID(std::string_view baseContentID) {
  return withDb([&](Database& d) -> core::Result<std::optional<ChannelHealthStatus>> {
    Statement st =
        VEL_TRY(d.prepare(fmt::format("SELECT {} FROM channel_health WHERE base_content_id = ?", kColumns)));
    VEL_TRY(st.bindAll(baseContentID));
    if (!VEL_TRY(st.step())) return std::nullopt;
    return readHealth(st);
  });
}

}  // namespace veltrano::store
