// The episode ledger (recorded_episodes): claims, starts, finished rows,
// listings and the start-up recovery. Every timestamp is whole-second UTC
// text, so the statements compare and sort times as text.
#include <cmath>

#include "store/encoding.h"
#include "store/store.h"

namespace veltrano::store {

namespace {

// NULL and text that does not parse both read as no value, so a caller that must tell them apart
// has to test the column itself, as queryRecordings does for finished_at.
std::optional<core::Time> optionalTime(const Statement& st, int col) {
  if (st.isNull(col)) return std::nullopt;
  auto t = core::parseRFC3339(st.textView(col));
  if (!t) return std::nullopt;
  return *t;
}

// The source_id of a new row: its rule's provider, "default" when the rule is
// gone.
constexpr const char* kRuleSource = "COALESCE((SELECT source_id FROM recording_rules WHERE id = ?1), 'default')";

}  // namespace

// The insert is itself the claim: when the rule already has a row for this episode, INSERT OR
// IGNORE changes nothing, so of two competing callers one gets true and the other false.
// finished_at is left unset, and that is how the other statements recognise an unfinished row.
core::Result<bool> Store::ClaimEpisode(std::string_view ruleID, const EpisodeRef& ref, core::Time startAt,
                                       core::Time endsAt) {
  std::string start = core::formatStorageTime(startAt);
  std::string ends = core::formatStorageTime(endsAt);
  // The parameters are numbered because kRuleSource uses ?1, the rule id, a second time inside its
  // subquery.
  std::string sql = fmt::format(
      "INSERT OR IGNORE INTO recorded_episodes (rule_id, series_key, episode_key, started_at, ends_at, mode, "
      "source_id) VALUES (?1, ?2, ?3, ?4, ?5, 'pending', {})",
      kRuleSource);
  return withDb([&](Database& d) -> core::Result<bool> {
    Statement st = VEL_TRY(d.prepare(sql));
    VEL_TRY(st.bindAll(ruleID, ref.SeriesKey, ref.EpisodeKey, start, ends));
    VEL_TRY(st.run());
    // Read under the same lock as the insert: no other statement of this
    // connection ran in between.
    return d.changes() > 0;
  });
}

// Replaces the planned start from the claim with the real one and fills out_path, which together
// with a NULL finished_at makes queryRecordings report IsRecording. A finished or absent row
// matches nothing, and the call still succeeds.
core::Result<void> Store::MarkRecordingStarted(std::string_view ruleID, std::string_view episodeKey,
                                               std::string_view outPath, core::Time at) {
  std::string started = core::formatStorageTime(at);
  return withDb([&](Database& d) -> core::Result<void> {
    Statement st = VEL_TRY(d.prepare(
        "UPDATE recorded_episodes SET out_path = ?, started_at = ? "
        "WHERE rule_id = ? AND episode_key = ? AND finished_at IS NULL"));
    VEL_TRY(st.bindAll(outPath, started, ruleID, episodeKey));
    return st.run();
  });
}

// The row is deleted rather than marked, since a row left behind would make the next ClaimEpisode
// return false. The finished_at test protects finished episodes, but a row that has already
// started recording is removed as well.
core::Result<void> Store::ReleaseEpisodeClaim(std::string_view ruleID, std::string_view episodeKey) {
  return withDb([&](Database& d) -> core::Result<void> {
    Statement st = VEL_TRY(
        d.prepare("DELETE FROM recorded_episodes WHERE rule_id = ? AND episode_key = ? AND finished_at IS NULL"));
    VEL_TRY(st.bindAll(ruleID, episodeKey));
    return st.run();
  });
}

// Pending, failed and complete rows are all returned, because each of them blocks a new claim. The
// last two fields of every EpisodeRef stay empty.
core::Result<std::vector<EpisodeRef>> Store::ExistingEpisodesForRule(std::string_view ruleID) {
  return withDb([&](Database& d) -> core::Result<std::vector<EpisodeRef>> {
    Statement st = VEL_TRY(d.prepare("SELECT series_key, episode_key FROM recorded_episodes WHERE rule_id = ?"));
    VEL_TRY(st.bindAll(ruleID));
    std::vector<EpisodeRef> out;
    while (VEL_TRY(st.step())) out.push_back(EpisodeRef{st.text(0), st.text(1), {}, {}});
    return out;
  });
}

// Finishes the claimed row, or inserts a finished one when there was no claim. On conflict
// source_id, ends_at, parts and stop_requested are not in the update list, so a claimed episode
// keeps the provider it was claimed under even if its rule has since been changed or deleted.
core::Result<void> Store::RecordEpisode(std::string_view ruleID, const EpisodeRef& ref, const EpisodeResult& result) {
  std::string started = core::formatStorageTime(result.StartedAt);
  std::string finished = core::formatStorageTime(result.FinishedAt);
  // An unusable duration is stored as 0: NaN, infinity and -3 all become 0, while 12.5 stays 12.5.
  double seconds = std::isfinite(result.DurationSeconds) && result.DurationSeconds > 0 ? result.DurationSeconds : 0;
  std::string sql = fmt::format(
      "INSERT INTO recorded_episodes (rule_id, series_key, episode_key, out_path, started_at, finished_at, mode, "
      "error, duration_seconds, source_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, {}) "
      "ON CONFLICT(rule_id, episode_key) DO UPDATE SET series_key = excluded.series_key, "
      "out_path = excluded.out_path, started_at = excluded.started_at, finished_at = excluded.finished_at, "
      "mode = excluded.mode, error = excluded.error, duration_seconds = excluded.duration_seconds",
      kRuleSource);
  return withDb([&](Database& d) -> core::Result<void> {
    Statement st = VEL_TRY(d.prepare(sql));
    VEL_TRY(st.bindAll(ruleID, ref.SeriesKey, ref.EpisodeKey, result.OutPath, started, finished, result.Mode,
                       result.Error, seconds));
    return st.run();
  });
}

// The shared reader behind GetRecording and ListRecordingsForRule. The condition is pasted into
// the SQL as it stands, so it must be fixed text using the aliases e and r, with every variable
// value passed through args in the order of the ? marks.
core::Result<std::vector<Recording>> Store::queryRecordings(std::string_view condition,
                                                            const std::vector<std::string>& args) {
  // The LEFT JOIN keeps episodes whose rule has been deleted; their rule name reads as an empty
  // string. The column order here must match the numeric indexes used in the loop below.
  std::string sql =
      "SELECT e.stop_requested, e.duration_seconds, e.ends_at, e.source_id, e.rule_id, COALESCE(r.name, ''), "
      "e.series_key, e.episode_key, e.out_path, e.started_at, e.finished_at, e.mode, e.error, e.parts "
      "FROM recorded_episodes e LEFT JOIN recording_rules r ON r.id = e.rule_id";
  if (!condition.empty()) {
    sql += " WHERE ";
    sql += condition;
  }
  sql += " ORDER BY e.started_at DESC";
  return withDb([&](Database& d) -> core::Result<std::vector<Recording>> {
    Statement st = VEL_TRY(d.prepare(sql));
    // SQLite numbers parameters from 1, so args[0] goes to parameter 1.
    for (std::size_t i = 0; i < args.size(); ++i) VEL_TRY(st.bind(static_cast<int>(i + 1), args[i]));
    std::vector<Recording> out;
    while (VEL_TRY(st.step())) {
      Recording r;
      r.StopRequested = st.boolean(0);
      r.DurationSeconds = st.real(1);
      r.EndsAt = optionalTime(st, 2);
      r.SourceID = st.text(3);
      r.RuleID = st.text(4);
      r.RuleName = st.text(5);
      r.SeriesKey = st.text(6);
      r.EpisodeKey = st.text(7);
      r.OutPath = st.text(8);
      r.StartedAt = readStoredTime(st.textView(9));
      r.FinishedAt = optionalTime(st, 10);
      r.Mode = st.text(11);
      r.Error = st.text(12);
      // Undoes the newline joining of AddRecordingPart and SetRecordingParts. For "a.ts\nb.ts" the
      // first pass stores a.ts and leaves b.ts; the second finds no newline, takes the rest and
      // ends the loop. An empty column gives no parts, and a trailing newline adds no empty one.
      for (std::string_view parts = st.textView(13); !parts.empty();) {
        auto nl = parts.find('\n');
        r.Parts.emplace_back(parts.substr(0, nl));
        parts = nl == std::string_view::npos ? std::string_view() : parts.substr(nl + 1);
      }
      // Status follows the column's NULL-ness, not whether its text parsed.
      bool unfinished = st.isNull(10);
      // The unfinished test comes first, so a row without finished_at is pending even if it
      // carries an error text. Among finished rows, a non-empty error means failed.
      if (unfinished) {
        r.Status = std::string(kStatusPending);
      } else if (!r.Error.empty()) {
        r.Status = std::string(kStatusFailed);
      } else {
        r.Status = std::string(kStatusComplete);
      }
      // A claim alone is pending but not recording; the output path set by MarkRecordingStarted
      // makes the difference.
      r.IsRecording = unfinished && !r.OutPath.empty();
      out.push_back(std::move(r));
    }
    return out;
  });
}

// The rule id and episode key together are unique, as the conflict target in RecordEpisode
// requires, so there is at most one row to take.
core::Result<std::optional<Recording>> Store::GetRecording(std::string_view ruleID, std::string_view episodeKey) {
  auto rows = VEL_TRY(queryRecordings("e.rule_id = ? AND e.episode_key = ?",
                                      {std::string(ruleID), std::string(episodeKey)}));
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// Pending and failed episodes are left out. The query's order, newest start first, carries over to
// the result.
core::Result<std::vector<Recording>> Store::ListRecordingsForRule(std::string_view ruleID) {
  auto rows = VEL_TRY(queryRecordings(""));
  std::vector<Recording> out;
  for (auto& r : rows) {
    if (r.RuleID == ruleID && r.Status == kStatusComplete) out.push_back(std::move(r));
  }
  return out;
}

// Unlike ReleaseEpisodeClaim this removes the row in any state, after which the same episode can
// be claimed again.
core::Result<void> Store::DeleteRecording(std::string_view ruleID, std::string_view episodeKey) {
  return withDb([&](Database& d) -> core::Result<void> {
    Statement st = VEL_TRY(d.prepare("DELETE FROM recorded_episodes WHERE rule_id = ? AND episode_key = ?"));
    VEL_TRY(st.bindAll(ruleID, episodeKey));
    return st.run();
  });
}

// Appends inside a single UPDATE, so no separate read of the old list is needed. With parts empty,
// adding a.ts gives a.ts; adding b.ts then gives the two separated by char(10), a newline. A path
// must therefore not contain a newline itself. Finished rows are left unchanged.
core::Result<void> Store::AddRecordingPart(std::string_view ruleID, std::string_view episodeKey,
                                           std::string_view path) {
  return withDb([&](Database& d) -> core::Result<void> {
    Statement st = VEL_TRY(d.prepare(
        "UPDATE recorded_episodes SET parts = CASE WHEN parts = '' THEN ?1 ELSE parts || char(10) || ?1 END "
        "WHERE rule_id = ?2 AND episode_key = ?3 AND finished_at IS NULL"));
    VEL_TRY(st.bindAll(path, ruleID, episodeKey));
    return st.run();
  });
}

// Replaces the whole list, and unlike AddRecordingPart also on finished rows. An empty vector
// clears the column.
core::Result<void> Store::SetRecordingParts(std::string_view ruleID, std::string_view episodeKey,
                                            const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) {
    if (!joined.empty()) joined += '\n';
    joined += p;
  }
  return withDb([&](Database& d) -> core::Result<void> {
    Statement st = VEL_TRY(d.prepare("UPDATE recorded_episodes SET parts = ? WHERE rule_id = ? AND episode_key = ?"));
    VEL_TRY(st.bindAll(joined, ruleID, episodeKey));
    return st.run();
  });
}

// Only a finished row without an error is changed, so the first recorded failure is never
// overwritten by this message. Once it is set, queryRecordings reports the episode as failed
// instead of complete.
core::Result<void> Store::MarkRecordingIncomplete(std::string_view ruleID, std::string_view episodeKey,
                                                  std::string_view message) {
  return withDb([&](Database& d) -> core::Result<void> {
    Statement st = VEL_TRY(d.prepare(
        "UPDATE recorded_episodes SET error = ? WHERE rule_id = ? AND episode_key = ? "
        "AND finished_at IS NOT NULL AND (error IS NULL OR error = '')"));
    VEL_TRY(st.bindAll(message, ruleID, episodeKey));
    return st.run();
  });
}

// The out_path condition ties the duration to the file it was measured on: if the row has since
// been given another path, nothing is updated. Zero, negative and non-finite values are refused
// here, whereas RecordEpisode stores them as 0.
core::Result<void> Store::SetRecordingDuration(std::string_view ruleID, std::string_view episodeKey,
                                               std::string_view outPath, double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) return core::fail(core::Error("invalid recording duration"));
  return withDb([&](Database& d) -> core::Result<void> {
    Statement st = VEL_TRY(d.prepare(
        "UPDATE recorded_episodes SET duration_seconds = ? WHERE rule_id = ? AND episode_key = ? "
        "AND out_path = ? AND finished_at IS NOT NULL"));
    VEL_TRY(st.bindAll(seconds, ruleID, episodeKey, outPath));
    return st.run();
  });
}

// Four steps, in order: rows the user asked to stop are finished as stopped;
// claims that had not begun are released (the next expansion claims them
// again); rows whose window is still open (ends more than 30 s from now) are
// returned for resumption and left alone; every other unfinished row is
// finished as interrupted.
core::Result<RecoveryReport> Store::RecoverInterruptedEpisodes(core::Time now) {
  std::string at = core::formatStorageTime(now);
  // With now at 12:00:00 the cutoff is 12:00:30. A row ending at 12:00:31 is resumable, one ending
  // at exactly 12:00:30 is interrupted; the > and <= tests below have to stay complementary.
  std::string cutoff = core::formatStorageTime(now.add(std::chrono::seconds(30)));
  return withDb([&](Database& d) -> core::Result<RecoveryReport> {
    RecoveryReport report;
    {
      // This has to come first, or a row the user stopped could be released or offered for
      // resumption by the later steps.
      Statement st = VEL_TRY(d.prepare(
          "UPDATE recorded_episodes SET finished_at = ?, error = ? WHERE finished_at IS NULL AND stop_requested = 1"));
      VEL_TRY(st.bindAll(at, ErrStoppedByUser.text));
      VEL_TRY(st.run());
    }
    {
      // Until MarkRecordingStarted runs, started_at holds the planned start, so a value later than
      // now marks a claim that has not begun.
      Statement st = VEL_TRY(d.prepare("DELETE FROM recorded_episodes WHERE finished_at IS NULL AND started_at > ?"));
      VEL_TRY(st.bindAll(at));
      VEL_TRY(st.run());
      // changes() describes the latest write only, so the count must be taken before the next
      // statement that modifies rows.
      report.ReleasedClaims = d.changes();
    }
    {
      Statement st = VEL_TRY(d.prepare(
          "SELECT rule_id, series_key, episode_key, ends_at FROM recorded_episodes "
          "WHERE finished_at IS NULL AND ends_at IS NOT NULL AND ends_at > ?"));
      VEL_TRY(st.bindAll(cutoff));
      while (VEL_TRY(st.step())) {
        auto ends = core::parseRFC3339(st.textView(3));
        if (!ends) continue;
        report.Resumable.push_back(ResumableEpisode{st.text(0), st.text(1), st.text(2), *ends});
      }
    }
    {
      // Rows without an end time land here too, since nothing says their window is still open.
      Statement st = VEL_TRY(d.prepare(
          "UPDATE recorded_episodes SET finished_at = ?, error = ? "
          "WHERE finished_at IS NULL AND (ends_at IS NULL OR ends_at <= ?)"));
      VEL_TRY(st.bindAll(at, kInterruptedByRestart, cutoff));
      VEL_TRY(st.run());
      report.Interrupted = d.changes();
    }
    return report;
  });
}

}  // namespace veltrano::store
