// Stream health in the line-up: which stored records change a served
// address, the background task that probes the installed line-up after
// every refresh, and the report the admin page shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/guarded.h"
#include "core/signal.h"
#include "core/time_text.h"
#include "health/failover.h"
#include "lineup/view_layers.h"
#include "playlist/model.h"
#include "store/store.h"

namespace veltrano::lineup {

class playlistState;

// The overrides `records` give over `entries`: for each group whose record
// names one of the group's present stream addresses other than its first
// entry's own, that address (only BaseContentID and ActiveStreamURL set).
// A record left by an earlier line-up, or by addresses the provider has
// since rotated, changes nothing.
HealthMap servedOverrides(const std::vector<playlist::Entry>& entries, const HealthMap& records);

struct HealthRoundStatus {
  bool running = false;
  std::optional<health::RoundReport> last;  // the last round that ran to its end
  core::Time lastFinishedAt;
};

// Probes the installed line-up after every refresh that leaves one (the
// state's health wake-up), one round at a time, and applies each change of
// a served address as it happens.
class StreamHealthChecks {
 public:
  // `wake` is the signal the state posts (Config::healthChecksWake).
  StreamHealthChecks(playlistState& state, store::Store& db, core::Signal& wake, health::FailoverOptions options);
  StreamHealthChecks(const StreamHealthChecks&) = delete;
  StreamHealthChecks& operator=(const StreamHealthChecks&) = delete;

  // Until ctx ends: waits for a wake-up, then checks the line-up installed
  // at that moment. A round in progress ends at the next probe when ctx
  // ends. Run it as one task of the task group.
  void run(const core::Context& ctx);

  HealthRoundStatus status() const { return status_.copy(); }

 private:
  playlistState& state_;
  store::Store& db_;
  core::Signal& wake_;
  health::FailoverOptions options_;
  core::Guarded<HealthRoundStatus> status_;
};

// One group the admin page lists: on a backup or down.
struct StreamHealthRow {
  std::string contentID;  // the group's first entry
  std::string name;       // its name with the household's edits
  bool onBackup = false;  // false: down
  int backup = 0;         // position of the served stream (1 = the first backup)
  std::int64_t consecutiveFailures = 0;
  core::Time since;  // zero when unknown
  core::Time checkedAt;
};

struct StreamHealthReport {
  bool enabled = false;
  HealthRoundStatus round;
  std::size_t groups = 0;       // live groups the checks probe
  std::size_t withBackups = 0;  // of them, groups with at least one backup
  std::vector<StreamHealthRow> rows;  // backups first, then down, each in playlist order
};

// The report over the installed line-up and the stored records; groups no
// longer in the line-up are left out. `checks` may be null (checks off).
core::Result<StreamHealthReport> streamHealthReport(const playlistState& state, const StreamHealthChecks* checks);

}  // namespace veltrano::lineup
