// The recorder's clock and dispatcher. A loop ticks every period and on
// wake-up, expands every enabled rule against its provider's guide and
// claims each new episode once in the ledger. A claimed job waits as an
// entry in one queue served by one timer thread; when its window opens it
// re-checks its rule and stop flag, takes a global capture slot and only
// then gets a capture thread, which takes a per-provider slot, captures,
// writes the outcome and applies keep-latest retention. At start-up the
// ledger is recovered and captures whose window is still open are resumed.
//
// Ownership: the Scheduler owns its timer thread, its capture threads and
// the loop's tick worker; waiting jobs end when the context they were given
// ends, and the Scheduler joins every thread (waitJobs, or its destructor)
// so none outlives the store.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/guarded.h"
#include "core/signal.h"
#include "core/time_text.h"
#include "epg/programmes.h"
#include "recording/clock.h"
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
  // The playlist's guide as its refresh read it; providers whose guide
  // address is the playlist's record from it instead of their own copy.
  std::function<PlaylistGuide()> playlistGuide;
  // Reads provider guides; it limits what it downloads.
  GuideFetcher fetch;
  // The most a provider's guide may take once decompressed.
  std::uint64_t maxGuideBytes = epg::kDefaultMaxDecompressed;
  // Posted by the rule and provider APIs; may be null.
  core::Signal* wake = nullptr;
  // Time for job starts, ticks and the capture watchdog; the machine's
  // clocks when null. Must outlive the Scheduler.
  const Clock* clock = nullptr;
};

// Capture places shared by every job (the max-concurrent-recordings queue).
class SlotQueue {
 public:
  // A place held until the lease is destroyed.
  class Lease {
   public:
    Lease(Lease&& o) noexcept : queue_(std::exchange(o.queue_, nullptr)) {}
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        release();
        queue_ = std::exchange(o.queue_, nullptr);
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

   private:
    friend class SlotQueue;
    explicit Lease(SlotQueue* q) : queue_(q) {}
    void release() noexcept;
    SlotQueue* queue_;  // null when unlimited or moved from
  };

  explicit SlotQueue(int capacity) : capacity_(capacity) {}
  int capacity() const noexcept { return capacity_; }
  // Takes a place without waiting; always succeeds when unlimited
  // (capacity 0).
  std::optional<Lease> tryTake();
  int used() const;

 private:
  const int capacity_;
  core::Guarded<int> used_{0};
};

// A provider's capture place in the store, held until destroyed.
class ProviderSlot {
 public:
  static core::Result<ProviderSlot> acquire(store::Store& db, std::string providerID);
  ProviderSlot(ProviderSlot&& o) noexcept : db_(std::exchange(o.db_, nullptr)), id_(std::move(o.id_)) {}
  ProviderSlot& operator=(ProviderSlot&&) = delete;
  ProviderSlot(const ProviderSlot&) = delete;
  ~ProviderSlot();

 private:
  ProviderSlot(store::Store* db, std::string id) : db_(db), id_(std::move(id)) {}
  store::Store* db_;
  std::string id_;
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

// Runs a tick's provider groups, a few at a time, on threads it owns.
class GroupPool;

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

  // Waits until no job waits or captures any more (waiting jobs leave when
  // their context ends).
  void waitJobs();
  // Jobs waiting for their start or capturing.
  std::size_t runningJobs();
  // Jobs waiting for their start.
  std::size_t waitingJobs();

 private:
  struct Waiting;
  void startJob(const core::Context& ctx, store::EpisodeRef ref, store::Rule rule, ExpandedJob job);
  void timerLoop();
  void dispatch(std::unique_ptr<Waiting> w);
  void capture(const core::Context& ctx, store::EpisodeRef ref, store::Rule rule, std::string providerID,
               ExpandedJob job, core::Time end, SlotQueue::Lease lease);
  void finishJob(const store::EpisodeRef& ref, const store::Rule& rule, CaptureResult outcome);
  // For a resumed capture: joins the earlier parts into the outcome's file.
  // The parts the row keeps afterwards; none when the row has no parts.
  std::optional<std::vector<std::string>> joinResumedParts(const store::Rule& rule, const store::EpisodeRef& ref,
                                                           CaptureResult& outcome);
  bool stopBookkeeping(const store::Rule& rule, const store::EpisodeRef& ref);
  // Marks waiting jobs queued before `seq` whose rule is not in `ruleIDs`.
  void dropWaitingJobsOfRulesNotIn(const std::vector<std::string>& ruleIDs, std::uint64_t seq);
  // Marks waiting jobs of these guide rules whose programme `guide` no
  // longer lists.
  void dropWaitingJobsMissingFrom(const GuideIndex& guide, std::span<const store::Rule> rules);
  std::uint64_t queuedSoFar();
  void reapCaptures();
  const Clock& clock() const { return options_.clock != nullptr ? *options_.clock : systemClock(); }
  core::Time now() const { return clock().now(); }

  // A provider's guide read once and indexed, reused while its saved copy
  // is the same (a large guide costs far more to read than to expand).
  struct CachedGuide {
    std::string url;
    core::Time fetchedAt;
    std::shared_ptr<const epg::ProgrammeList> programmes;
    std::shared_ptr<const GuideIndex> index;
  };
  // The index of the playlist's guide, rebuilt when a refresh installs.
  struct PlaylistIndex {
    std::shared_ptr<const epg::ProgrammeList> programmes;
    std::shared_ptr<const GuideIndex> index;
  };
  PlaylistIndex playlistIndex_;  // guarded by guidesMu_
  core::Result<std::shared_ptr<const GuideIndex>> providerGuide(const std::string& providerID, const std::string& xmltv,
                                                                core::Time now);

  store::Store& db_;
  SchedulerOptions options_;
  std::mutex guidesMu_;
  std::map<std::string, CachedGuide> guides_;  // guarded by guidesMu_
  SlotQueue slots_;
  std::unique_ptr<GroupPool> groups_;

  struct CaptureTask {
    std::thread thread;
    bool done = false;  // guarded by mu_
  };
  // The waiting queue, the capture threads and the timer share one lock;
  // cv_ wakes the timer (new entry, stop, shutdown) and waitJobs.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::unique_ptr<Waiting>> waiting_;  // by queue order; guarded by mu_
  std::uint64_t nextSeq_ = 0;                                  // guarded by mu_
  std::size_t dispatching_ = 0;                                // guarded by mu_
  std::list<CaptureTask> captures_;                            // guarded by mu_
  bool stopTimer_ = false;                                     // guarded by mu_
  std::thread timer_;                                          // started with the first job
};

}  // namespace veltrano::recording
