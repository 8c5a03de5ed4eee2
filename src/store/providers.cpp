// Recording providers and their saved guides, the recorder's two settings
// rows, and the in-memory coordination of running captures: per-provider
// slot counts, stop requests and the one background stream.
#include <future>

#include "core/quote.h"
#include "store/encoding.h"
#include "store/store.h"

namespace veltrano::store {

namespace {

// Reads by position, so the indexes must follow the order of kProviderColumns.
RecordingProvider scanProvider(const Statement& st) {
  RecordingProvider p;
  p.ID = st.text(0);
  p.Name = st.text(1);
  p.EPGURL = st.text(2);
  p.MaxConcurrentRecordings = static_cast<int>(st.int64(3));
  p.GuideError = st.text(4);
  return p;
}

constexpr const char* kProviderColumns = "id, name, epg_url, max_concurrent_recordings, guide_error";

}  // namespace

// A missing provider is the error ErrNoRows here, which AcquireRecordingProviderSlot relies on to
// refuse an unknown id.
core::Result<RecordingProvider> Store::GetRecordingProvider(std::string_view id) {
  std::string sql = fmt::format("SELECT {} FROM recording_providers WHERE id = ?", kProviderColumns);
  return withDb([&](Database& d) -> core::Result<RecordingProvider> {
    Statement st = VEL_TRY(d.prepare(sql));
    VEL_TRY(st.bindAll(id));
    if (!VEL_TRY(st.step())) return core::fail(core::Error(ErrNoRows));
    return scanProvider(st);
  });
}

core::Result<std::vector<RecordingProvider>> Store::ListRecordingProviders() {
  std::string sql = fmt::format("SELECT {} FROM recording_providers ORDER BY name, id", kProviderColumns);
  return withDb([&](Database& d) -> core::Result<std::vector<RecordingProvider>> {
    Statement st = VEL_TRY(d.prepare(sql));
    std::vector<RecordingProvider> out;
    while (VEL_TRY(st.step())) out.push_back(scanProvider(st));
    return out;
  });
}

// Creates or updates a provider inside one transaction: it reads the stored URL and limit, settles
// the new values, writes them, drops a guide that no longer belongs to the URL and returns the row
// as stored.
core::Result<RecordingProvider> Store::SaveRecordingProvider(const ProviderSave& save) {
  return withDb([&](Database& d) -> core::Result<RecordingProvider> {
    Transaction tx = VEL_TRY(Transaction::begin(d));
    std::optional<std::string> storedURL;
    std::optional<int> storedMax;
    {
      Statement st =
          VEL_TRY(d.prepare("SELECT epg_url, max_concurrent_recordings FROM recording_providers WHERE id = ?"));
      VEL_TRY(st.bindAll(save.ID));
      if (VEL_TRY(st.step())) {
        storedURL = st.text(0);
        storedMax = static_cast<int>(st.int64(1));
      }
    }
    // Keeping the URL of a provider that does not exist yet gives an empty one.
    std::string url = save.KeepGuideURL ? storedURL.value_or("") : save.EPGURL;
    // A provider other than "default" may not be left without a guide URL while it has rules of a
    // type other than ONCE. The check runs before any write, so a refusal changes nothing.
    if (save.ID != "default" && url.empty()) {
      Statement st = VEL_TRY(d.prepare("SELECT COUNT(*) FROM recording_rules WHERE source_id = ? AND type <> 'ONCE'"));
      VEL_TRY(st.bindAll(save.ID));
      VEL_TRY(st.step());
      if (st.int64(0) > 0) return core::fail(core::Error(ErrProviderHasRecurringRules));
    }
    // Max wins over the stored limit, and the stored limit over InitialMax. With 2 stored and
    // InitialMax 4 the limit stays 2; a new provider gets 4; Max 1 gives 1 in both cases. With
    // none of them it is 0, which AcquireRecordingProviderSlot treats as no limit.
    int limit = storedMax ? *storedMax : save.InitialMax.value_or(0);
    if (save.Max) limit = *save.Max;
    {
      // The guide error belongs to the URL it was reported for: it survives a change of name or
      // limit and is cleared when the URL changes.
      Statement st = VEL_TRY(d.prepare(
          "INSERT INTO recording_providers (id, name, epg_url, max_concurrent_recordings) VALUES (?1, ?2, ?3, ?4) "
          "ON CONFLICT(id) DO UPDATE SET name = excluded.name, epg_url = excluded.epg_url, "
          "max_concurrent_recordings = excluded.max_concurrent_recordings, "
          "guide_error = CASE WHEN recording_providers.epg_url = excluded.epg_url "
          "THEN recording_providers.guide_error ELSE '' END"));
      VEL_TRY(st.bindAll(save.ID, save.Name, url, limit));
      VEL_TRY(st.run());
    }
    // The saved guide came from the old URL, so it is dropped with it. The next GetRecordingGuide
    // then fails with ErrNoRows until a new guide is saved.
    if (url != storedURL.value_or("")) {
      Statement st = VEL_TRY(d.prepare("DELETE FROM recording_provider_guides WHERE provider_id = ?"));
      VEL_TRY(st.bindAll(save.ID));
      VEL_TRY(st.run());
    }
    RecordingProvider out;
    {
      Statement st = VEL_TRY(d.prepare(fmt::format("SELECT {} FROM recording_providers WHERE id = ?", kProviderColumns)));
      VEL_TRY(st.bindAll(save.ID));
      if (!VEL_TRY(st.step())) return core::fail(core::Error(ErrNoRows));
      out = scanProvider(st);
    }
    VEL_TRY(tx.commit());
    return out;
  });
}

// Refuses while any rule, of whatever type, still uses the provider. The count and both deletes
// share one transaction, and the guide goes together with its provider.
core::Result<void> Store::DeleteRecordingProvider(std::string_view id) {
  return withDb([&](Database& d) -> core::Result<void> {
    Transaction tx = VEL_TRY(Transaction::begin(d));
    {
      Statement st = VEL_TRY(d.prepare("SELECT COUNT(*) FROM recording_rules WHERE source_id = ?"));
      VEL_TRY(st.bindAll(id));
      VEL_TRY(st.step());
      if (st.int64(0) > 0) return core::fail(core::Error(ErrProviderHasRules));
    }
    {
      Statement st = VEL_TRY(d.prepare("DELETE FROM recording_provider_guides WHERE provider_id = ?"));
      VEL_TRY(st.bindAll(id));
      VEL_TRY(st.run());
    }
    Statement st = VEL_TRY(d.prepare("DELETE FROM recording_providers WHERE id = ?"));
    VEL_TRY(st.bindAll(id));
    VEL_TRY(st.run());
    // An unknown id fails here, before the commit. The count belongs to the provider delete just
    // above, not to the guide delete.
    if (d.changes() == 0) return core::fail(core::Error(ErrNoRows));
    return tx.commit();
  });
}

// Unlike readStoredTime, an unreadable fetched_at is an error here and not the zero time.
core::Result<RecordingGuide> Store::GetRecordingGuide(std::string_view providerID) {
  return withDb([&](Database& d) -> core::Result<RecordingGuide> {
    Statement st =
        VEL_TRY(d.prepare("SELECT guide_url, xmltv, fetched_at FROM recording_provider_guides WHERE provider_id = ?"));
    VEL_TRY(st.bindAll(providerID));
    if (!VEL_TRY(st.step())) return core::fail(core::Error(ErrNoRows));
    RecordingGuide g;
    g.URL = st.text(0);
    g.XMLTV = st.text(1);
    g.FetchedAt = VEL_TRY(core::parseRFC3339(st.textView(2)));
    return g;
  });
}

// The same lookup without loading the XMLTV text, whose field stays empty in the result.
core::Result<RecordingGuide> Store::GetRecordingGuideInfo(std::string_view providerID) {
  return withDb([&](Database& d) -> core::Result<RecordingGuide> {
    Statement st =
        VEL_TRY(d.prepare("SELECT guide_url, fetched_at FROM recording_provider_guides WHERE provider_id = ?"));
    VEL_TRY(st.bindAll(providerID));
    if (!VEL_TRY(st.step())) return core::fail(core::Error(ErrNoRows));
    RecordingGuide g;
    g.URL = st.text(0);
    g.FetchedAt = VEL_TRY(core::parseRFC3339(st.textView(1)));
    return g;
  });
}

core::Result<void> Store::SaveRecordingGuide(std::string_view providerID, std::string_view url, std::string_view xmltv,
                                             core::Time fetchedAt) {
  std::string at = core::formatStorageTime(fetchedAt);
  return withDb([&](Database& d) -> core::Result<void> {
    Statement st = VEL_TRY(d.prepare(
        "INSERT INTO recording_provider_guides (provider_id, guide_url, xmltv, fetched_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(provider_id) DO UPDATE SET guide_url = excluded.guide_url, xmltv = excluded.xmltv, "
        "fetched_at = excluded.fetched_at"));
    // The guide text is bound as a blob, so the parameters are set one by one here instead of
    // through bindAll.
    VEL_TRY(st.bind(1, providerID));
    VEL_TRY(st.bind(2, url));
    VEL_TRY(st.bindBlob(3, xmltv));
    VEL_TRY(st.bind(4, at));
    return st.run();
  });
}

// Empty text clears the error. An unknown provider matches no row and is not reported.
core::Result<void> Store::SetRecordingGuideError(std::string_view providerID, std::string_view text) {
  return withDb([&](Database& d) -> core::Result<void> {
    Statement st = VEL_TRY(d.prepare("UPDATE recording_providers SET guide_error = ? WHERE id = ?"));
    VEL_TRY(st.bindAll(text, providerID));
    return st.run();
  });
}

// The settings live in a single row with id 1. Until it has been written, the defaults of
// RecordingConfig are returned.
core::Result<RecordingConfig> Store::GetRecordingConfig() {
  return withDb([&](Database& d) -> core::Result<RecordingConfig> {
    Statement st = VEL_TRY(d.prepare("SELECT container, max_height, audio_language FROM recording_config WHERE id = 1"));
    RecordingConfig c;
    if (!VEL_TRY(st.step())) return c;
    c.Container = st.text(0);
    c.MaxHeight = static_cast<int>(st.int64(1));
    c.AudioLanguage = st.text(2);
    return c;
  });
}

core::Result<void> Store::SetRecordingConfig(std::string_view container, int maxHeight,
                                             std::string_view audioLanguage) {
  std::string at = core::formatStorageTime(now());
  return withDb([&](Database& d) -> core::Result<void> {
    Statement st = VEL_TRY(d.prepare(
        "INSERT INTO recording_config (id, container, max_height, audio_language, updated_at) VALUES (1, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET container = excluded.container, max_height = excluded.max_height, "
        "audio_language = excluded.audio_language, updated_at = excluded.updated_at"));
    VEL_TRY(st.bindAll(container, maxHeight, audioLanguage, at));
    return st.run();
  });
}

// An empty optional means no quota was ever saved, which stays distinct from a saved quota of 0.
core::Result<std::optional<RetentionConfig>> Store::GetRetentionConfig() {
  return withDb([&](Database& d) -> core::Result<std::optional<RetentionConfig>> {
    Statement st = VEL_TRY(d.prepare("SELECT storage_quota_bytes FROM retention_config WHERE id = 1"));
    if (!VEL_TRY(st.step())) return std::optional<RetentionConfig>{};
    return std::optional<RetentionConfig>{RetentionConfig{st.int64(0)}};
  });
}

core::Result<void> Store::SetRetentionConfig(std::int64_t quotaBytes) {
  std::string at = core::formatStorageTime(now());
  return withDb([&](Database& d) -> core::Result<void> {
    Statement st = VEL_TRY(d.prepare(
        "INSERT INTO retention_config (id, storage_quota_bytes, updated_at) VALUES (1, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET storage_quota_bytes = excluded.storage_quota_bytes, "
        "updated_at = excluded.updated_at"));
    VEL_TRY(st.bindAll(quotaBytes, at));
    return st.run();
  });
}

// Counts a new capture against its provider and makes the background stream give way. It blocks
// until that stream has been released. Each success must be paired with one
// ReleaseRecordingProviderSlot; a failure takes no slot.
core::Result<void> Store::AcquireRecordingProviderSlot(std::string_view providerID) {
  std::shared_future<void> wait;
  {
    // Held from reading the limit to raising the count, so two captures cannot both take the last
    // slot. The database is entered while this lock is held, so code running inside withDb must
    // not take recordingMu.
    std::lock_guard lock(recordingMu);
    auto p = GetRecordingProvider(providerID);
    if (!p) return core::fail(core::wrapf(p.error(), "recording provider unavailable: {}", p.error()));
    auto it = recordingActive.find(std::string(providerID));
    int count = it == recordingActive.end() ? 0 : it->second;
    // With a limit of 2 and one capture running, count is 1 and this one gets in; the next sees 2
    // and is refused. A limit of 0 or less never refuses.
    if (p->MaxConcurrentRecordings > 0 && count >= p->MaxConcurrentRecordings) {
      return core::fail(core::errorf("skipped: provider {} concurrent recording limit ({}) reached",
                                     core::quote(p->Name), p->MaxConcurrentRecordings));
    }
    // The count is raised before the wait below, so BeginBackgroundStream already refuses a new
    // stream while this caller is waiting for the old one to end.
    recordingActive[std::string(providerID)] = count + 1;
    // The cancel function stays set until the holder releases, so a second capture arriving
    // meanwhile waits on the same shared future.
    if (backgroundStreamCancel) {
      backgroundStreamCancel();
      wait = backgroundStreamDone;
    }
  }
  // Outside the lock: the holder's release takes it.
  if (wait.valid()) wait.wait();
  return {};
}

void Store::ReleaseRecordingProviderSlot(std::string_view providerID) {
  std::lock_guard lock(recordingMu);
  auto it = recordingActive.find(std::string(providerID));
  if (it == recordingActive.end()) return;
  // The entry is removed at zero because HasActiveRecordings and BeginBackgroundStream test
  // whether the map is empty, not the counts in it.
  if (--it->second <= 0) recordingActive.erase(it);
}

bool Store::HasActiveRecordings() {
  std::lock_guard lock(recordingMu);
  return !recordingActive.empty();
}

// Stores the request first, then cancels the running job if one is registered. The stored flag
// covers a job that registers later and, through RecoverInterruptedEpisodes, a restart in between.
// An absent or finished episode gives ErrNoRows.
core::Result<void> Store::RequestRecordingStop(std::string_view ruleID, std::string_view episodeKey) {
  VEL_TRY(withDb([&](Database& d) -> core::Result<void> {
    Statement st = VEL_TRY(d.prepare(
        "UPDATE recorded_episodes SET stop_requested = 1 WHERE rule_id = ? AND episode_key = ? AND finished_at IS NULL"));
    VEL_TRY(st.bindAll(ruleID, episodeKey));
    VEL_TRY(st.run());
    if (d.changes() == 0) return core::fail(core::Error(ErrNoRows));
    return {};
  }));
  // Copied under the lock but called after it is let go, because a cancel that leads to
  // unregistering the job would need the same mutex.
  std::function<void()> cancel;
  {
    std::lock_guard lock(recordingJobsMu);
    auto it = recordingJobCancels.find(recordingJobKey{std::string(ruleID), std::string(episodeKey)});
    if (it != recordingJobCancels.end()) cancel = it->second;
  }
  if (cancel) cancel();
  return {};
}

// A missing row and a database error both read as not requested.
bool Store::RecordingStopRequested(std::string_view ruleID, std::string_view episodeKey) {
  auto r = withDb([&](Database& d) -> core::Result<bool> {
    Statement st =
        VEL_TRY(d.prepare("SELECT stop_requested FROM recorded_episodes WHERE rule_id = ? AND episode_key = ?"));
    VEL_TRY(st.bindAll(ruleID, episodeKey));
    if (!VEL_TRY(st.step())) return false;
    return st.boolean(0);
  });
  return r && *r;
}

// Makes a running job reachable for RequestRecordingStop. If a stop was already stored, cancel is
// called before this returns, so the caller must be ready for that. The caller has to run the
// returned function when the job ends, while the Store still exists.
std::function<void()> Store::RegisterRecordingCancellation(std::string_view ruleID, std::string_view episodeKey,
                                                           std::function<void()> cancel) {
  recordingJobKey key{std::string(ruleID), std::string(episodeKey)};
  bool stopNow = false;
  {
    // The flag is read under the same lock the stop request takes to find
    // the function, so a request landing in between is seen by one side.
    std::lock_guard lock(recordingJobsMu);
    recordingJobCancels[key] = cancel;
    stopNow = RecordingStopRequested(ruleID, episodeKey);
  }
  if (stopNow && cancel) cancel();
  return [this, key] {
    std::lock_guard lock(recordingJobsMu);
    recordingJobCancels.erase(key);
  };
}

// Grants the single background stream, or nothing if the context is done, any recording is active
// or another stream holds the place. The holder must call release once it has stopped; until then
// AcquireRecordingProviderSlot blocks.
std::optional<Store::BackgroundStream> Store::BeginBackgroundStream(const core::Context& ctx) {
  std::lock_guard lock(recordingMu);
  if (ctx.done() || !recordingActive.empty() || backgroundStreamCancel) return std::nullopt;
  core::Context child = ctx.withCancel();
  auto done = std::make_shared<std::promise<void>>();
  backgroundStreamCancel = [child] { child.cancel(); };
  backgroundStreamDone = done->get_future().share();
  // Shared by all copies of release, so calling it again does nothing. Without it a second call
  // could clear the fields of a later stream and would set the promise twice, which throws.
  auto once = std::make_shared<std::once_flag>();
  auto release = [this, child, done, once] {
    std::call_once(*once, [&] {
      child.cancel();
      {
        std::lock_guard lk(recordingMu);
        backgroundStreamCancel = nullptr;
        backgroundStreamDone = {};
      }
      // Set last, after the fields are cleared and the lock is free, so a waiting recorder wakes
      // only when the place is empty.
      done->set_value();
    });
  };
  return BackgroundStream{child, release};
}

}  // namespace veltrano::store
