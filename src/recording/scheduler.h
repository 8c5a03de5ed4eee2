// The recorder's clock and dispatcher. A loop ticks every period and on
// wake-up, expands every enabled rule against its provider's guide, claims
// each new episode once in the ledger and starts one job task per claim.
// A job waits for its start, re-checks its rule and stop flag, takes a
// global and a per-provider slot, captures, writes the outcome and applies
// keep-latest retention. At start-up the ledger is recovered and captures
// whose window is still open are resumed.
//
// Ownership: the Scheduler owns every job task it starts; they end when the
// context they were given ends, and the Scheduler joins them (waitJobs, or
// its destructor) so none outlives the store.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/signal.h"
#include "core/time_text.h"
#include "epg/programmes.h"
#include "recording/providers.h"
#include "recording/rules.h"
#include "store/store.h"

namespace veltrano::recording {

inline constexpr std::string_view kWindowEnded = "scheduled recording window has ended";
inline constexpr std::string_view kRuleGoneOnResume = "interrupted by server restart (rule no longer exists)";

struct SchedulerOptions {
  std::string recordingsDir;
  // Global capture places (max-concurrent-recordings); 0 = unlimited.
  int maxConcurrentRecordings = 0;
  // The playlist's current guide address (followed by the "default" provider).
  std::function<std::string()> playlistXMLTV;
  // Reads provider guides.
  GuideFetcher fetch;
  // Posted by the rule and provider APIs; may be null.
  core::Signal* wake = nullptr;
  // The wall clock; core::Time::now when empty.
  std::function<core::Time()> clock;
};

// Capture places shared by every job (the max-concurrent-recordings queue).
class SlotQueue {
 public:
  explicit SlotQueue(int capacity) : capacity_(capacity) {}
  int capacity() const noexcept { return capacity_; }
  // Takes a place without waiting; always true when unlimited (capacity 0).
  bool tryTake();
  void give();

 private:
  const int capacity_;
  std::mutex mu_;
  int used_ = 0;  // guarded by mu_
};

// What recovery at start-up decided for the previous run's open episodes.
struct ResumePlan {
  struct Failed {
    store::ResumableEpisode episode;
    std::string reason;  // logged
  };
  std::vector<std::pair<store::ResumableEpisode, store::Rule>> resume;
  std::vector<Failed> failed;  // rule gone or without a stream
};

// Pure planning of a resume: which episodes get a new capture (their rule
// still exists and has a stream) and which are closed as failed.
ResumePlan planResume(std::span<const store::ResumableEpisode> episodes,
                      const std::function<core::Result<store::Rule>(std::string_view)>& getRule);

class Scheduler {
 public:
  Scheduler(store::Store& db, SchedulerOptions options);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Ticks at once, then every period and on every wake-up, until ctx ends;
  // then waits for its job tasks. Full ticks never overlap; any number of
  // triggers during one cause exactly one more.
  void runRecordingLoop(const core::Context& ctx, std::chrono::nanoseconds period);
  // One tick; with onceOnly only one-off rules are expanded.
  void recordingTickMode(const core::Context& ctx, bool onceOnly);
  // Expands, claims and dispatches the rules against one guide.
  void expandRecordingRules(const core::Context& ctx, std::span<const store::Rule> rules, const GuideIndex* guide,
                            core::Time now, const Options& options);
  // Start-up: releases future claims, fails interrupted episodes and
  // resumes those still open. Logs as it goes.
  void recoverAndResume(const core::Context& ctx);
  void resumeInterruptedRecordings(const core::Context& ctx, std::span<const store::ResumableEpisode> episodes);
  // Once per start: caches missing durations and marks short "complete"
  // recordings as failed.
  void auditShortRecordings(const core::Context& ctx);
  // The stored capture settings; empty options when they cannot be read.
  Options recordingOptions();

  // Waits until every job task has returned.
  void waitJobs();
  // Job tasks still running (tests).
  std::size_t runningJobs();

 private:
  void runOneJob(const core::Context& ctx, store::EpisodeRef ref, store::Rule rule, ExpandedJob job);
  void startJob(const core::Context& ctx, store::EpisodeRef ref, store::Rule rule, ExpandedJob job);
  core::Time now() const { return options_.clock ? options_.clock() : core::Time::now(); }

  // A provider's guide read once and indexed, reused while its saved copy
  // is the same (a large guide costs far more to read than to expand).
  struct CachedGuide {
    std::string url;
    core::Time fetchedAt;
    std::shared_ptr<const epg::ProgrammeList> programmes;
    std::shared_ptr<const GuideIndex> index;
  };
  core::Result<std::shared_ptr<const GuideIndex>> providerGuide(const std::string& providerID, const std::string& xmltv,
                                                                core::Time now);

  store::Store& db_;
  SchedulerOptions options_;
  std::mutex guidesMu_;
  std::map<std::string, CachedGuide> guides_;  // guarded by guidesMu_
  SlotQueue slots_;

  struct JobTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex jobsMu_;
  std::list<JobTask> jobs_;  // guarded by jobsMu_
};

}  // namespace veltrano::recording
