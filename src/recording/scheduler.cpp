#include "recording/scheduler.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <system_error>

#include "core/duration.h"
#include "core/log.h"
#include "core/quote.h"
#include "recording/capture.h"
#include "recording/finish.h"
#include "recording/orphans.h"
#include "recording/paths.h"
#include "recording/retention.h"

namespace veltrano::recording {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Provider groups expanded at the same time in one tick.
constexpr std::size_t kGroupParallelism = 4;

core::Result<void> makeRecordingsDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::fail(core::errorf("mkdir {}: {}", dir, ec.message()));
  return {};
}

std::chrono::nanoseconds roundSeconds(std::chrono::nanoseconds d) {
  return std::chrono::round<std::chrono::seconds>(d);
}

bool isNotFound(const core::Error& e) { return e.is(store::ErrNoRows); }

}  // namespace

bool SlotQueue::tryTake() {
  if (capacity_ <= 0) return true;
  std::lock_guard lock(mu_);
  if (used_ >= capacity_) return false;
  ++used_;
  return true;
}

void SlotQueue::give() {
  if (capacity_ <= 0) return;
  std::lock_guard lock(mu_);
  if (used_ > 0) --used_;
}

ResumePlan planResume(std::span<const store::ResumableEpisode> episodes,
                      const std::function<core::Result<store::Rule>(std::string_view)>& getRule) {
  ResumePlan plan;
  for (const auto& ep : episodes) {
    auto rule = getRule(ep.RuleID);
    if (!rule) {
      plan.failed.push_back({ep, rule.error().message()});
    } else if (rule->StreamURL.empty()) {
      plan.failed.push_back({ep, "rule has no stream address"});
    } else {
      plan.resume.emplace_back(ep, std::move(*rule));
    }
  }
  return plan;
}

Scheduler::Scheduler(store::Store& db, SchedulerOptions options)
    : db_(db), options_(std::move(options)), slots_(options_.maxConcurrentRecordings) {}

Scheduler::~Scheduler() { waitJobs(); }

void Scheduler::startJob(const core::Context& ctx, store::EpisodeRef ref, store::Rule rule, ExpandedJob job) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<JobTask> finished;
  std::lock_guard lock(jobsMu_);
  // Reap the tasks that have returned, so a long-running server does not
  // collect one thread per past episode.
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->done->load()) {
      auto next = std::next(it);
      finished.splice(finished.end(), jobs_, it);
      it = next;
    } else {
      ++it;
    }
  }
  jobs_.push_back(JobTask{std::thread([this, ctx, done, ref = std::move(ref), rule = std::move(rule),
                                       job = std::move(job)]() mutable {
                            runOneJob(ctx, std::move(ref), std::move(rule), std::move(job));
                            done->store(true);
                          }),
                          done});
  for (auto& t : finished) t.thread.join();
}

void Scheduler::waitJobs() {
  for (;;) {
    std::list<JobTask> all;
    {
      std::lock_guard lock(jobsMu_);
      all.swap(jobs_);
    }
    if (all.empty()) return;
    for (auto& t : all) t.thread.join();
  }
}

std::size_t Scheduler::runningJobs() {
  std::lock_guard lock(jobsMu_);
  return static_cast<std::size_t>(
      std::count_if(jobs_.begin(), jobs_.end(), [](const JobTask& t) { return !t.done->load(); }));
}

Options Scheduler::recordingOptions() {
  auto cfg = db_.GetRecordingConfig();
  if (!cfg) {
    core::logf("recording loop: failed to load recording config, using defaults: {}", cfg.error());
    return Options{};
  }
  return Options{cfg->Container, cfg->MaxHeight, cfg->AudioLanguage};
}

void Scheduler::runRecordingLoop(const core::Context& ctx, std::chrono::nanoseconds period) {
  std::mutex mu;
  std::condition_variable cv;
  bool tickDone = false;  // guarded by mu
  bool woken = false;     // guarded by mu
  auto wakeCv = ctx.onCancel([&] {
    std::lock_guard lk(mu);
    cv.notify_all();
  });

  // Forwards the wake-up signal into this loop's events.
  std::thread forwarder;
  if (options_.wake != nullptr) {
    forwarder = std::thread([&] {
      while (options_.wake->wait(ctx)) {
        std::lock_guard lk(mu);
        woken = true;
        cv.notify_all();
      }
    });
  }

  std::thread full;
  bool inFlight = false;
  bool pending = false;
  auto startFull = [&] {
    if (full.joinable()) full.join();
    inFlight = true;
    full = std::thread([&] {
      recordingTickMode(ctx, false);
      std::lock_guard lk(mu);
      tickDone = true;
      cv.notify_all();
    });
  };

  startFull();
  auto next = std::chrono::steady_clock::now() + period;
  std::unique_lock lk(mu);
  while (!ctx.done()) {
    cv.wait_until(lk, next, [&] { return tickDone || woken || ctx.done(); });
    if (ctx.done()) break;
    if (tickDone) {
      tickDone = false;
      inFlight = false;
      if (pending) {
        pending = false;
        lk.unlock();
        startFull();
        lk.lock();
      }
      continue;
    }
    if (woken) {
      woken = false;
      lk.unlock();
      if (inFlight) {
        recordingTickMode(ctx, true);
        pending = true;
      } else {
        startFull();
      }
      lk.lock();
      continue;
    }
    if (std::chrono::steady_clock::now() >= next) {
      next += period;
      // A late loop does not fire a burst of missed ticks.
      if (auto now = std::chrono::steady_clock::now(); next <= now) next = now + period;
      if (inFlight) {
        pending = true;
      } else {
        lk.unlock();
        startFull();
        lk.lock();
      }
    }
  }
  lk.unlock();
  if (full.joinable()) full.join();
  if (forwarder.joinable()) forwarder.join();
  wakeCv.reset();
  waitJobs();
}

void Scheduler::recordingTickMode(const core::Context& ctx, bool onceOnly) {
  const std::string& dir = options_.recordingsDir;
  if (auto made = makeRecordingsDir(dir); !made) {
    core::logf("recording loop: cannot create recordings dir {}: {}", dir, made.error());
    return;
  }
  if (auto retention = db_.GetRetentionConfig(); !retention) {
    core::logf("recording loop: failed to load retention config: {}", retention.error());
  } else if (*retention && (*retention)->StorageQuotaBytes > 0) {
    if (auto q = CheckQuota(dir, (*retention)->StorageQuotaBytes); !q) {
      core::logf("recording loop: quota check failed: {}", q.error());
    } else if (q->exceeded) {
      core::logf("recording loop: recordings storage ({} bytes) exceeds configured quota ({} bytes) — not scheduling "
                 "new recordings",
                 q->used, q->quota);
      return;
    }
  }

  std::vector<store::Rule> rules;
  if (auto listed = db_.ListRules(true); listed) {
    rules = std::move(*listed);
  } else {
    core::logf("recording loop: failed to list rules: {}", listed.error());
    // One damaged row must not stop every other rule: read them one by one.
    auto ids = db_.ListRuleIDs(true);
    if (!ids) return;
    for (const auto& id : *ids) {
      if (auto r = db_.GetRule(id); r) {
        rules.push_back(std::move(*r));
      } else {
        core::logf("recording loop: skipping unreadable rule {}: {}", id, r.error());
      }
    }
  }

  Options options = recordingOptions();
  core::Time now = this->now();
  std::string xmltv = options_.playlistXMLTV ? options_.playlistXMLTV() : std::string();

  std::map<std::string, std::vector<store::Rule>> groups;
  for (const auto& rule : rules) {
    if (ctx.done()) return;
    if (rule.Type == store::kRuleOnce) {
      expandRecordingRules(ctx, std::span<const store::Rule>(&rule, 1), nullptr, now, options);
    } else if (!onceOnly) {
      groups[rule.SourceID.empty() ? "default" : rule.SourceID].push_back(rule);
    }
  }
  if (groups.empty()) return;

  std::vector<const std::pair<const std::string, std::vector<store::Rule>>*> work;
  for (const auto& g : groups) work.push_back(&g);
  std::atomic<std::size_t> nextGroup{0};
  auto worker = [&] {
    for (std::size_t i = nextGroup++; i < work.size() && !ctx.done(); i = nextGroup++) {
      const auto& [providerID, groupRules] = *work[i];
      auto index = providerGuide(providerID, xmltv, now);
      if (!index) {
        core::logf("recording loop: {}", index.error());
        continue;
      }
      expandRecordingRules(ctx, groupRules, index->get(), now, options);
    }
  };
  std::size_t n = std::min(kGroupParallelism, work.size());
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < n; ++i) workers.emplace_back(worker);
  worker();
  for (auto& t : workers) t.join();
}

core::Result<std::shared_ptr<const GuideIndex>> Scheduler::providerGuide(const std::string& providerID,
                                                                        const std::string& xmltv, core::Time now) {
  // The cached copy serves while it would still be fresh and the provider
  // still points at the same address: only this loop refreshes saved
  // guides, and changing the address drops the saved copy. Reading the
  // saved document just to compare would cost as much as the whole tick.
  auto provider = resolveRecordingProvider(db_, providerID, xmltv);
  if (provider && !provider->EPGURL.empty()) {
    std::lock_guard lock(guidesMu_);
    auto it = guides_.find(provider->ID);
    if (it != guides_.end() && it->second.url == provider->EPGURL &&
        now.sub(it->second.fetchedAt) < std::chrono::hours(24)) {
      return it->second.index;
    }
  }
  auto programmes = VEL_TRY(recordingProgrammes(db_, providerID, xmltv, now, options_.fetch));
  auto list = std::make_shared<const epg::ProgrammeList>(std::move(programmes));
  auto index = std::make_shared<const GuideIndex>(list->items());
  // The index points into the list; one aliasing pointer keeps both.
  auto keep = std::make_shared<std::pair<std::shared_ptr<const epg::ProgrammeList>, std::shared_ptr<const GuideIndex>>>(
      list, index);
  std::shared_ptr<const GuideIndex> result(keep, keep->second.get());
  if (provider) {
    if (auto saved = db_.GetRecordingGuide(provider->ID); saved && saved->URL == provider->EPGURL) {
      std::lock_guard lock(guidesMu_);
      guides_[provider->ID] = CachedGuide{saved->URL, saved->FetchedAt, list, result};
    }
  }
  return result;
}

void Scheduler::expandRecordingRules(const core::Context& ctx, std::span<const store::Rule> rules,
                                     const GuideIndex* guide, core::Time now, const Options& options) {
  ExistingEpisodes existing = [this](std::string_view id) { return db_.ExistingEpisodesForRule(id); };
  for (const auto& rule : rules) {
    auto expanded = guide != nullptr ? Expand(*guide, now, existing, rule)
                                     : Expand(std::span<const epg::Programme>{}, now, existing, rule);
    if (!expanded) {
      core::logf("recording loop: expand failed for rule {}: {}", rule.ID, expanded.error());
      continue;
    }
    if (expanded->jobs.empty()) continue;
    int started = 0;
    for (std::size_t i = 0; i < expanded->jobs.size(); ++i) {
      ExpandedJob job = expanded->jobs[i];
      store::EpisodeRef ref = expanded->jobs.size() == expanded->refs.size() ? expanded->refs[i] : store::EpisodeRef{};
      core::Time endsAt = job.StartAt.add(job.Duration);
      auto claimed = db_.ClaimEpisode(rule.ID, ref, job.StartAt, endsAt);
      if (!claimed) {
        core::logf("recording loop: failed to claim episode for rule {}: {}", rule.ID, claimed.error());
        continue;
      }
      if (!*claimed) continue;
      auto path = recordingFilePath(options_.recordingsDir, ref, job.StartAt, rule);
      if (!path) {
        // A name that cannot be made safe: close the claim as failed rather
        // than let it wait for the next restart.
        core::logf("recording loop: rule {} job failed: {}", core::quote(rule.Name), path.error());
        store::EpisodeResult failed;
        failed.StartedAt = failed.FinishedAt = this->now();
        failed.Error = path.error().message();
        (void)db_.RecordEpisode(rule.ID, ref, failed);
        continue;
      }
      job.OutPath = *path;
      job.Options = options;
      startJob(ctx, ref, rule, std::move(job));
      ++started;
    }
    if (started > 0) {
      core::logf("recording loop: rule {} ({}) scheduled {} new job(s)", core::quote(rule.Name), rule.ID, started);
    }
    if (auto m = db_.MarkExpanded(rule.ID, now); !m) {
      core::logf("recording loop: failed to mark rule {} expanded: {}", rule.ID, m.error());
    }
  }
}

void Scheduler::runOneJob(const core::Context& ctx, store::EpisodeRef ref, store::Rule rule, ExpandedJob job) {
  core::Context jobCtx = ctx.withCancel();
  auto unregister = db_.RegisterRecordingCancellation(rule.ID, ref.EpisodeKey, [jobCtx] { jobCtx.cancel(); });
  const std::string name = core::quote(rule.Name);
  auto cleanup = [&] {
    unregister();
    jobCtx.cancel();
  };
  auto stopBookkeeping = [&]() -> bool {
    if (!db_.RecordingStopRequested(rule.ID, ref.EpisodeKey)) return false;
    store::EpisodeResult r;
    r.StartedAt = r.FinishedAt = now();
    r.Error = std::string(store::ErrStoppedByUser.text);
    if (auto w = db_.RecordEpisode(rule.ID, ref, r); !w) core::logf("recording stop: {}", w.error());
    return true;
  };

  if (auto wait = job.StartAt.sub(now()); wait > 0ns) {
    if (jobCtx.waitFor(wait)) {
      // Shutdown without a stop request leaves the claim for the next
      // start's recovery.
      (void)stopBookkeeping();
      return cleanup();
    }
  }
  if (stopBookkeeping()) return cleanup();

  auto fresh = db_.GetRule(rule.ID);
  if (!fresh || !fresh->Enabled) {
    if (fresh || isNotFound(fresh.error())) {
      if (auto rel = db_.ReleaseEpisodeClaim(rule.ID, ref.EpisodeKey); !rel) {
        core::logf("recording loop: failed to release cancelled claim: {}", rel.error());
      }
    } else {
      core::logf("recording loop: cannot check rule before capture: {}", fresh.error());
    }
    return cleanup();
  }

  CaptureResult outcome;
  bool captured = false;
  core::Time end = job.StartAt.add(job.Duration);
  core::Time t = now();
  job.Duration = end.sub(t);
  if (job.Duration <= 0ns) {
    outcome.StartedAt = outcome.FinishedAt = t;
    outcome.Err = core::Error(std::string(kWindowEnded));
  } else if (!slots_.tryTake()) {
    outcome.StartedAt = outcome.FinishedAt = t;
    outcome.Err = core::errorf("skipped: concurrent recording limit ({}) reached", slots_.capacity());
  } else {
    std::string provider = fresh->SourceID.empty() ? "default" : fresh->SourceID;
    if (auto slot = db_.AcquireRecordingProviderSlot(provider); !slot) {
      slots_.give();
      outcome.StartedAt = outcome.FinishedAt = now();
      outcome.Err = slot.error();
    } else {
      core::logf("recording loop: rule {} connecting for capture", name);
      job.OnStarted = [&](const InputMode& mode, core::Time at) {
        if (auto m = db_.MarkRecordingStarted(rule.ID, ref.EpisodeKey, job.OutPath, at); !m) {
          core::logf("recording loop: rule {} could not publish capture status: {}", name, m.error());
        }
        core::logf("recording loop: rule {} capture started (mode={}), file {}", name, mode,
                   core::quote(fs::path(job.OutPath).filename().string()));
      };
      job.OnDiagnostic = [&](std::string_view text) {
        core::logf("recording loop: rule {} ffmpeg diagnostics: {}", name, core::redactLog(text));
      };
      job.Duration = end.sub(now());
      outcome = Record(jobCtx, job);
      captured = true;
      db_.ReleaseRecordingProviderSlot(provider);
      slots_.give();
    }
  }

  bool stopped = db_.RecordingStopRequested(rule.ID, ref.EpisodeKey);
  if (stopped) outcome.Err = core::Error(store::ErrStoppedByUser);
  if (captured && !stopped && ctx.done()) {
    // Shut down mid-capture: the row stays open with its file, so the next
    // start resumes the capture while its window lasts.
    core::logf("recording loop: rule {} capture interrupted by shutdown", name);
    return cleanup();
  }

  if (outcome.Err) {
    core::logf("recording loop: rule {} job failed: {}", name, *outcome.Err);
  } else {
    core::logf("recording loop: rule {} recorded {} (mode={})", name, outcome.OutPath, outcome.Mode);
    if (!outcome.Note.empty()) core::logf("recording loop: rule {} note: {}", name, outcome.Note);
  }
  if (!ref.EpisodeKey.empty()) {
    if (auto w = db_.RecordEpisode(rule.ID, ref, outcome.ledger()); !w) {
      core::logf("recording loop: failed to persist episode record for rule {}: {}", rule.ID, w.error());
    }
  }
  if (!outcome.Err) {
    storeRecordingsAdapter adapter(db_);
    if (auto r = EnforceKeepLatestN(adapter, rule, options_.recordingsDir); !r) {
      core::logf("recording loop: retention enforcement failed for rule {}: {}", rule.ID, r.error());
    }
  }
  cleanup();
}

void Scheduler::recoverAndResume(const core::Context& ctx) {
  // Captures of a killed predecessor are still writing; stop them before
  // their rows are closed or resumed into new files.
  if (auto open = db_.queryRecordings("e.finished_at IS NULL AND e.out_path <> ''"); open) {
    std::vector<std::string> paths;
    for (const auto& r : *open) paths.push_back(r.OutPath);
    if (std::size_t n = stopOrphanCaptures(paths); n > 0) {
      core::logf("recording resume: stopped {} capture(s) left running by the previous process", n);
    }
  }
  auto report = db_.RecoverInterruptedEpisodes(now());
  if (!report) {
    core::logf("failed to recover interrupted recordings: {}", report.error());
    return;
  }
  if (report->ReleasedClaims != 0 || report->Interrupted != 0 || !report->Resumable.empty()) {
    core::logf("recovered recordings after restart: {} future claim(s) released for rescheduling, {} interrupted "
               "marked failed, {} resuming",
               report->ReleasedClaims, report->Interrupted, report->Resumable.size());
    resumeInterruptedRecordings(ctx, report->Resumable);
  }
}

void Scheduler::resumeInterruptedRecordings(const core::Context& ctx,
                                            std::span<const store::ResumableEpisode> episodes) {
  if (episodes.empty()) return;
  if (auto made = makeRecordingsDir(options_.recordingsDir); !made) {
    core::logf("recording resume: cannot create recordings dir {}: {}", options_.recordingsDir, made.error());
    return;
  }
  ResumePlan plan = planResume(episodes, [this](std::string_view id) { return db_.GetRule(id); });
  for (const auto& f : plan.failed) {
    core::logf("recording resume: rule {} unavailable, not resuming {}: {}", f.episode.RuleID,
               core::quote(f.episode.EpisodeKey), f.reason);
    store::EpisodeResult r;
    r.StartedAt = r.FinishedAt = now();
    r.Error = std::string(kRuleGoneOnResume);
    (void)db_.RecordEpisode(f.episode.RuleID, store::EpisodeRef{f.episode.SeriesKey, f.episode.EpisodeKey, {}, {}},
                            r);
  }
  Options options = recordingOptions();
  for (auto& [ep, rule] : plan.resume) {
    core::Time t = now();
    ExpandedJob job;
    job.StreamURL = rule.StreamURL;
    job.Duration = ep.EndsAt.sub(t);
    job.StartAt = t;
    job.Options = options;
    auto path = recordingFilePath(options_.recordingsDir, store::EpisodeRef{{}, ep.EpisodeKey, {}, {}}, t, rule);
    if (!path) {
      core::logf("recording resume: rule {} unavailable, not resuming {}: {}", ep.RuleID, core::quote(ep.EpisodeKey),
                 path.error());
      continue;
    }
    job.OutPath = *path;
    core::logf("recording resume: rule {} resuming {} for the remaining {}", core::quote(rule.Name),
               core::quote(ep.EpisodeKey), core::formatDuration(roundSeconds(job.Duration)));
    startJob(ctx, store::EpisodeRef{ep.SeriesKey, ep.EpisodeKey, {}, {}}, rule, std::move(job));
  }
}

void Scheduler::auditShortRecordings(const core::Context& ctx) {
  auto rows = db_.queryRecordings("");
  if (!rows) return;
  for (const auto& r : *rows) {
    if (ctx.done()) return;
    if (r.Status == store::kStatusPending || r.OutPath.empty()) continue;
    bool suspicious = r.Status == store::kStatusComplete && !r.StopRequested && r.EndsAt && r.FinishedAt &&
                      *r.FinishedAt < r.EndsAt->add(-30s);
    if (r.DurationSeconds > 0 && !suspicious) continue;
    double d = r.DurationSeconds;
    if (!(d > 0)) {
      auto measured = FileDuration(ctx, r.OutPath);
      if (!measured) continue;
      d = std::chrono::duration<double>(*measured).count();
      if (auto s = db_.SetRecordingDuration(r.RuleID, r.EpisodeKey, r.OutPath, d); !s) {
        core::logf("recording metadata: could not cache duration for {}: {}", core::quote(r.RuleName), s.error());
      }
    }
    if (!suspicious) continue;
    auto window = r.EndsAt->sub(r.StartedAt);
    auto saved = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(d));
    if (window > 0ns && saved + 30s < window) {
      std::string msg = fmt::format("incomplete recording: saved {} of the remaining {}; capture ended early",
                                    core::formatDuration(roundSeconds(saved)), core::formatDuration(roundSeconds(window)));
      if (auto m = db_.MarkRecordingIncomplete(r.RuleID, r.EpisodeKey, msg); !m) {
        core::logf("recording audit: could not update {}: {}", core::quote(r.RuleName), m.error());
      } else {
        core::logf("recording audit: {} — {}; partial file retained", core::quote(r.RuleName), msg);
      }
    }
  }
}

}  // namespace veltrano::recording
