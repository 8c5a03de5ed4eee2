#include "health/failover.h"

#include <optional>
#include <vector>

#include "core/duration.h"
#include "core/log.h"

namespace veltrano::health {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The background-stream slot, released when the holder goes.
class Slot {
 public:
  explicit Slot(store::Store::BackgroundStream s) : stream_(std::move(s)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { stream_.release(); }
  const core::Context& context() const noexcept { return stream_.ctx; }

 private:
  store::Store::BackgroundStream stream_;
};

// Waits until the slot is free and takes it; nullopt once ctx has ended.
std::unique_ptr<Slot> waitForSlot(const core::Context& ctx, store::Store& db, const FailoverOptions& options) {
  bool logged = false;
  for (;;) {
    if (auto s = db.BeginBackgroundStream(ctx)) return std::make_unique<Slot>(std::move(*s));
    if (ctx.done()) return nullptr;
    if (!logged) {
      core::logLine("health: waiting for recordings to finish before probing");
      logged = true;
    }
    if (ctx.waitFor(options.slotRetry)) return nullptr;
  }
}

core::Time now(const FailoverOptions& options) { return options.clock ? options.clock() : core::Time::now(); }

// The records of a round that change nothing served: written together, a
// few hundred to a transaction, since one sync to disk per group would
// take longer than the probes.
class PendingRecords {
 public:
  static constexpr std::size_t kBatch = 256;

  void add(store::ChannelHealthStatus record, bool first) {
    records_.push_back(std::move(record));
    first_ = first_ || first;
  }
  bool full() const noexcept { return records_.size() >= kBatch; }
  void flush(store::Store& db, const FailoverOptions& options) {
    if (records_.empty()) return;
    if (auto r = db.SetChannelHealthRecords(records_); !r) {
      core::logf("health: storing {} record(s): {}", records_.size(), r.error());
    } else if (first_) {
      options.firstRecordsStored();
    }
    records_.clear();
    first_ = false;
  }

 private:
  std::vector<store::ChannelHealthStatus> records_;
  bool first_ = false;
};

// Stores the record now when it changes what is served (then reports the
// change) or when there is no batch; otherwise adds it to the batch. A
// first record of a group on its first stream goes to the batch when the
// caller takes those in batches.
void record(store::Store& db, const FailoverOptions& options, PendingRecords* pending, store::ChannelHealthStatus r,
            bool servedChange, bool firstRecord = false) {
  const bool batched = firstRecord ? static_cast<bool>(options.firstRecordsStored) : !servedChange;
  if (batched && pending != nullptr) {
    pending->add(std::move(r), firstRecord);
    return;
  }
  if (auto w = db.SetChannelHealth(r.BaseContentID, r.ActiveStreamURL, r.Healthy, r.ConsecutiveFailures, r.CheckedAt);
      !w) {
    core::logf("health: storing the record of {}: {}", r.BaseContentID, w.error());
    return;
  }
  if (servedChange && options.servedChanged) options.servedChanged(r.BaseContentID, r.ActiveStreamURL);
}

GroupOutcome resolve(const core::Context& ctx, store::Store& db, const FailoverOptions& options,
                     const ChannelGroup& group, PendingRecords* pending) {
  const std::string& base = group.baseContentID;
  std::optional<store::ChannelHealthStatus> before;
  if (auto r = db.GetChannelHealthByID(base); r) before = std::move(*r);  // unreadable counts as none

  std::optional<std::size_t> healthyAt;
  // Restarted from the first stream when a capture takes the slot, so a
  // recording never makes a working stream look dead.
  for (bool settled = false; !settled;) {
    std::unique_ptr<Slot> slot = waitForSlot(ctx, db, options);
    if (!slot) return GroupOutcome::Cancelled;
    const auto deadline = SteadyClock::now() + options.groupTimeout;
    bool preempted = false;
    for (std::size_t i = 0; i < group.entries.size(); ++i) {
      if (!slot) {
        auto s = db.BeginBackgroundStream(ctx);
        if (!s) {
          if (ctx.done()) return GroupOutcome::Cancelled;
          preempted = true;
          break;
        }
        slot = std::make_unique<Slot>(std::move(*s));
      }
      const core::Context probe = slot->context().withDeadline(deadline);
      const bool healthy = options.checker.Check(probe, group.entries[i]->StreamURL);
      probe.cancel();  // leaves the deadline timer now, not in 15 s
      const bool slotTaken = slot->context().done();
      slot.reset();  // one connection at a time, and none while a capture waits
      if (ctx.done()) return GroupOutcome::Cancelled;
      if (slotTaken) {
        preempted = true;
        break;
      }
      if (healthy) {
        healthyAt = i;
        break;
      }
    }
    settled = !preempted;
  }

  const core::Time at = now(options);
  if (healthyAt) {
    const std::string& url = group.entries[*healthyAt]->StreamURL;
    if (*healthyAt > 0) core::logf("health: {} primary unreachable, failed over to backup #{}", base, *healthyAt);
    record(db, options, pending, {.BaseContentID = base, .ActiveStreamURL = url, .Healthy = true, .CheckedAt = at},
           !before || before->ActiveStreamURL != url, /*firstRecord=*/!before && *healthyAt == 0);
    return *healthyAt > 0 ? GroupOutcome::Backup : GroupOutcome::Primary;
  }
  const std::string& first = group.entries.front()->StreamURL;
  const std::int64_t failures = before ? before->ConsecutiveFailures + 1 : 1;
  core::logf("health: {} — all {} candidate stream(s) unreachable ({} consecutive checks)", base,
             group.entries.size(), failures);
  // A group that had failed over goes back to its own first address: apps
  // must not keep a backup that is down as well.
  record(db, options, pending,
         {.BaseContentID = base, .ActiveStreamURL = first, .ConsecutiveFailures = failures, .CheckedAt = at},
         before && before->ActiveStreamURL != first);
  return GroupOutcome::Down;
}

}  // namespace

GroupOutcome resolveHealthForGroup(const core::Context& ctx, store::Store& db, const FailoverOptions& options,
                                   const ChannelGroup& group) {
  return resolve(ctx, db, options, group, nullptr);
}

RoundReport checkHealthAndFailover(const core::Context& ctx, store::Store& db, const FailoverOptions& options,
                                   const std::vector<playlist::Entry>& entries, const playlist::DeltaMap& deltas) {
  const auto started = SteadyClock::now();
  RoundReport report;
  const std::vector<ChannelGroup> groups = groupsToCheck(entries, deltas);
  PendingRecords pending;
  for (const auto& group : groups) {
    if (ctx.done()) break;
    if (pending.full()) pending.flush(db, options);
    switch (resolve(ctx, db, options, group, &pending)) {
      case GroupOutcome::Primary: break;
      case GroupOutcome::Backup: ++report.onBackup; break;
      case GroupOutcome::Down: ++report.down; break;
      case GroupOutcome::Cancelled: report.cancelled = true; break;
    }
    if (report.cancelled) break;
    ++report.groups;
  }
  // What the finished groups found holds even when the round was ended.
  pending.flush(db, options);
  report.cancelled = report.cancelled || report.groups < groups.size();
  report.elapsed = SteadyClock::now() - started;
  if (report.cancelled) {
    core::logf("health: checks stopped after {} of {} group(s)", report.groups, groups.size());
  } else {
    core::logf("health: checks finished for {} group(s) in {}", report.groups,
               core::formatDuration(std::chrono::round<std::chrono::milliseconds>(report.elapsed)));
  }
  return report;
}

}  // namespace veltrano::health
