/*
 * Runs the stream checks, passes their results to the playlist state and reports them.
 * StreamHealthChecks::run waits for a wake-up, takes a snapshot and hands it to the failover
 * check, whose callbacks write back into the state. The round's progress sits behind a lock in
 * status_, so streamHealthReport can read it during a round. The report joins those figures with
 * the stored records and the current line-up.
 */
#include "lineup/stream_health.h"

#include <string_view>
#include <unordered_map>

#include "core/log.h"
#include "lineup/playlist_state.h"
#include "lineup/sync_document.h"
#include "playlist/content_id.h"
#include "playlist/overlay.h"

namespace veltrano::lineup {

// Reduces the records to those that change what is served. With entries u1 and u2 under one base,
// an active address of u2 gives an override; u1 gives none, being first already, and u3 gives
// none, as no entry has it any more.
HealthMap servedOverrides(const std::vector<playlist::Entry>& entries, const HealthMap& records) {
  HealthMap out;
  if (records.empty()) return out;
  // Views into the records' keys, so the pass over the entries allocates
  // nothing per entry.
  std::unordered_map<std::string_view, const store::ChannelHealthStatus*> byBase;
  byBase.reserve(records.size());
  for (const auto& [base, record] : records) {
    if (!record.ActiveStreamURL.empty()) byBase.emplace(base, &record);
  }
  struct Seen {
    const std::string* first = nullptr;
    bool present = false;
  };
  std::unordered_map<std::string_view, Seen> groups;
  for (const auto& e : entries) {
    std::string_view base = playlist::baseContentID(e.ContentID);
    auto r = byBase.find(base);
    if (r == byBase.end()) continue;
    Seen& g = groups[base];
    // The first entry in line-up order sets the address served without an override.
    if (g.first == nullptr) g.first = &e.StreamURL;
    if (e.StreamURL == r->second->ActiveStreamURL) g.present = true;
  }
  for (const auto& [base, g] : groups) {
    // The lookup cannot fail: a group is created only for a base found in byBase.
    const store::ChannelHealthStatus& record = *byBase.at(base);
    if (!g.present || record.ActiveStreamURL == *g.first) continue;
    out.emplace(std::string(base), store::ChannelHealthStatus{.BaseContentID = std::string(base),
                                                              .ActiveStreamURL = record.ActiveStreamURL});
  }
  return out;
}

StreamHealthChecks::StreamHealthChecks(playlistState& state, store::Store& db, core::Signal& wake,
                                       health::FailoverOptions options)
    : state_(state), db_(db), wake_(wake), options_(std::move(options)) {
  // Both callbacks capture this, so the object must stay where it is for as long as they can be
  // called. They replace any that the caller set in the options.
  options_.servedChanged = [this](const std::string& base, const std::string& url) {
    if (auto r = state_.serveHealthRecord(base, url); !r) {
      core::logf("health: serving the new address of {}: {}", base, r.error());
    }
  };
  options_.firstRecordsStored = [this] {
    if (auto r = state_.bumpSyncVersion(); !r) core::logf("health: {}", r.error());
  };
}

void StreamHealthChecks::run(const core::Context& ctx) {
  while (wake_.wait(ctx)) {
    // The line-up as installed now; a refresh during the round installs a
    // new one, and its wake-up starts the next round.
    ViewSnapshot snap = state_.snapshot();
    status_.withLock([](HealthRoundStatus& s) { s.running = true; });
    health::RoundReport report =
        health::checkHealthAndFailover(ctx, db_, options_, snap.playlist->Entries, *snap.deltas);
    status_.withLock([&](HealthRoundStatus& s) {
      s.running = false;
      // A cancelled round is incomplete, so the previous result and its finishing time stay.
      if (report.cancelled) return;
      s.last = report;
      s.lastFinishedAt = core::Time::now();
    });
  }
}

core::Result<StreamHealthReport> streamHealthReport(const playlistState& state, const StreamHealthChecks* checks) {
  StreamHealthReport report;
  report.enabled = state.streamHealthChecks();
  if (checks != nullptr) report.round = checks->status();
  // Records say nothing about what is served while the checks are off.
  if (!report.enabled) return report;
  ViewSnapshot snap = state.snapshot();
  const auto groups = health::groupsToCheck(snap.playlist->Entries, *snap.deltas);
  report.groups = groups.size();
  HealthMap records;
  // Without a store the records stay empty: groups are still counted, but no rows are produced.
  if (store::Store* db = state.db(); db != nullptr) records = VEL_TRY(db->GetChannelHealth());
  std::vector<StreamHealthRow> down;
  for (const auto& g : groups) {
    if (g.hasBackups()) ++report.withBackups;
    auto r = records.find(g.baseContentID);
    if (r == records.end()) continue;
    const store::ChannelHealthStatus& rec = r->second;
    const playlist::Entry& first = *g.entries.front();
    StreamHealthRow row{.contentID = first.ContentID,
                        .name = playlist::overlaidName(deltaFor(*snap.deltas, first.ContentID), first),
                        .consecutiveFailures = rec.ConsecutiveFailures,
                        .since = rec.Since,
                        .checkedAt = rec.CheckedAt};
    if (!rec.Healthy) {
      // Held back so that channels running on a backup are listed before those that are down.
      down.push_back(std::move(row));
      continue;
    }
    // Index 0 is the main stream, so the index doubles as the backup number: with u1, u2, u3 and
    // u3 active, backup is 2. A backup that repeats the main address is skipped, and a healthy
    // channel on its main stream gets no row.
    for (std::size_t i = 1; i < g.entries.size(); ++i) {
      if (g.entries[i]->StreamURL != rec.ActiveStreamURL || g.entries[i]->StreamURL == first.StreamURL) continue;
      row.onBackup = true;
      row.backup = static_cast<int>(i);
      report.rows.push_back(std::move(row));
      break;
    }
  }
  for (auto& row : down) report.rows.push_back(std::move(row));
  return report;
}

}  // namespace veltrano::lineup
