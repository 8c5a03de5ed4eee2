#include "health/failover.h"

#include <optional>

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

void store(store::Store& db, const std::string& base, const std::string& url, bool healthy, std::int64_t failures,
           core::Time at, bool& stored) {
  if (auto r = db.SetChannelHealth(base, url, healthy, failures, at); !r) {
    core::logf("health: storing the record of {}: {}", base, r.error());
    stored = false;
    return;
  }
  stored = true;
}

}  // namespace

GroupOutcome resolveHealthForGroup(const core::Context& ctx, store::Store& db, const FailoverOptions& options,
                                   const ChannelGroup& group) {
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
      const bool healthy = options.checker.Check(slot->context().withDeadline(deadline), group.entries[i]->StreamURL);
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
  bool stored = false;
  if (healthyAt) {
    const std::string& url = group.entries[*healthyAt]->StreamURL;
    if (*healthyAt > 0) core::logf("health: {} primary unreachable, failed over to backup #{}", base, *healthyAt);
    store(db, base, url, true, 0, at, stored);
    if (stored && (!before || before->ActiveStreamURL != url) && options.servedChanged) options.servedChanged(base, url);
    return *healthyAt > 0 ? GroupOutcome::Backup : GroupOutcome::Primary;
  }
  const std::string& first = group.entries.front()->StreamURL;
  const std::int64_t failures = before ? before->ConsecutiveFailures + 1 : 1;
  core::logf("health: {} — all {} candidate stream(s) unreachable ({} consecutive checks)", base,
             group.entries.size(), failures);
  store(db, base, first, false, failures, at, stored);
  // A group that had failed over goes back to its own first address: apps
  // must not keep a backup that is down as well.
  if (stored && before && before->ActiveStreamURL != first && options.servedChanged) options.servedChanged(base, first);
  return GroupOutcome::Down;
}

RoundReport checkHealthAndFailover(const core::Context& ctx, store::Store& db, const FailoverOptions& options,
                                   const std::vector<playlist::Entry>& entries, const playlist::DeltaMap& deltas) {
  const auto started = SteadyClock::now();
  RoundReport report;
  const std::vector<ChannelGroup> groups = groupsToCheck(entries, deltas);
  for (const auto& group : groups) {
    if (ctx.done()) break;
    switch (resolveHealthForGroup(ctx, db, options, group)) {
      case GroupOutcome::Primary: break;
      case GroupOutcome::Backup: ++report.onBackup; break;
      case GroupOutcome::Down: ++report.down; break;
      case GroupOutcome::Cancelled: report.cancelled = true; break;
    }
    if (report.cancelled) break;
    ++report.groups;
  }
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
