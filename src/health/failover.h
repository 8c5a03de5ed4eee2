// Failover: probes a channel group's streams in order and records, per
// group, the first that answers; the serving side puts that address into
// the group's first entry. A round probes every group worth probing, one
// connection at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/time_text.h"
#include "health/checker.h"
#include "health/groups.h"
#include "playlist/model.h"
#include "store/store.h"

namespace veltrano::health {

// How long all the probes of one group may take together.
inline constexpr std::chrono::seconds kGroupTimeout{15};

struct FailoverOptions {
  Checker checker;
  std::chrono::steady_clock::duration groupTimeout = kGroupTimeout;
  // How often a probe that waits for the background-stream slot (held by a
  // capture or another background stream) asks again.
  std::chrono::steady_clock::duration slotRetry = std::chrono::seconds(1);
  // Wall clock for the records' times. Empty: core::Time::now.
  std::function<core::Time()> clock;
  // Called after a record was stored whose active address differs from the
  // one stored before (or when there was none, for a healthy group): the
  // caller serves the new address and raises the sync version.
  std::function<void(const std::string& baseContentID, const std::string& activeStreamURL)> servedChanged;
  // Called by a round after it stored first records of groups that answer
  // on their first stream (nothing served changes, yet apps are told once
  // per batch rather than once per group). Without it, servedChanged is
  // called for each of them.
  std::function<void()> firstRecordsStored;
};

enum class GroupOutcome {
  Primary,    // the first stream answered
  Backup,     // a later stream answered and is served
  Down,       // none answered
  Cancelled,  // the round ended first; nothing was recorded
};

// Probes the group's streams in playlist order within the group deadline,
// each probe holding the store's background-stream slot (so it waits while
// any capture runs, and a capture that starts pre-empts it: the group is
// then probed again from the start once the slot is free). Records the
// outcome in the store; store errors are logged and ignored.
GroupOutcome resolveHealthForGroup(const core::Context& ctx, store::Store& db, const FailoverOptions& options,
                                   const ChannelGroup& group);

struct RoundReport {
  std::size_t groups = 0;  // groups probed to an outcome
  std::size_t onBackup = 0;
  std::size_t down = 0;
  bool cancelled = false;
  std::chrono::steady_clock::duration elapsed{};
};

// Probes every group of `groupsToCheck(entries, deltas)` one after the
// other and logs "health: checks finished for N group(s) in D" when all are
// done. A record that changes what is served is stored and reported at
// once; the others are stored in batches (the finished groups' ones also
// when the round is ended). An ended context ends the probe in progress
// and the round.
RoundReport checkHealthAndFailover(const core::Context& ctx, store::Store& db, const FailoverOptions& options,
                                   const std::vector<playlist::Entry>& entries, const playlist::DeltaMap& deltas);

}  // namespace veltrano::health
