/*
 * Turns recording rules into files on disk. A periodic or woken tick matches the rules against
 * programme guides, claims each airing in the store and queues a waiting job. One timer thread
 * hands due, stopped or dropped jobs to dispatch, which either settles them or starts a capture
 * thread, and finishJob writes the result to the ledger. mu_ guards the waiting jobs, the dispatch
 * count and the capture list, and cv_ announces changes to them; the cached guides have their own
 * guidesMu_. After a restart, recoverAndResume closes or continues what was cut off, and
 * auditShortRecordings later marks files that came out shorter than their window.
 */
#include "recording/scheduler.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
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

// A directory that already exists is not an error here, so every tick can call this again.
core::Result<void> makeRecordingsDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::fail(core::errorf("mkdir {}: {}", dir, ec.message()));
  return {};
}

// Used for durations in messages, not for timing. Ties go to the even second, so 1.4 s becomes 1 s
// and 2.5 s becomes 2 s.
std::chrono::nanoseconds roundSeconds(std::chrono::nanoseconds d) {
  return std::chrono::round<std::chrono::seconds>(d);
}

// Tells a deleted row from a failed read. dispatch gives a claim back for the first and keeps it
// for the second.
bool isNotFound(const core::Error& e) { return e.is(store::ErrNoRows); }

// "a.ts", "b.ts" and then the last: the files a recording is kept in.
std::string partNames(const std::vector<std::string>& parts, const std::string& last) {
  std::string out;
  for (const auto& p : parts) out += core::quote(fs::path(p).filename().string()) + ", ";
  return out + core::quote(fs::path(last).filename().string());
}

}  // namespace

// Does not wait for a place. A capacity of zero or less means no limit, and the lease then points
// to no queue, so nothing is counted or given back. With capacity 2 the first two calls raise
// used_ to 1 and 2, and the third gets nullopt until a lease is released.
std::optional<SlotQueue::Lease> SlotQueue::tryTake() {
  if (capacity_ <= 0) return Lease(nullptr);
  bool taken = used_.withLock([&](int& used) {
    if (used >= capacity_) return false;
    ++used;
    return true;
  });
  if (!taken) return std::nullopt;
  return Lease(this);
}

int SlotQueue::used() const {
  return used_.withLock([](const int& used) { return used; });
}

// Clearing queue_ makes a second release do nothing, so one lease lowers the count at most once.
void SlotQueue::Lease::release() noexcept {
  if (queue_ == nullptr) return;
  queue_->used_.withLock([](int& used) {
    if (used > 0) --used;
  });
  queue_ = nullptr;
}

// The slot object is made after the store has accepted the request. A refusal returns early and
// leaves nothing for a destructor to release.
core::Result<ProviderSlot> ProviderSlot::acquire(store::Store& db, std::string providerID) {
  VEL_TRY(db.AcquireRecordingProviderSlot(providerID));
  return ProviderSlot(&db, std::move(providerID));
}

ProviderSlot::~ProviderSlot() {
  if (db_ != nullptr) db_->ReleaseRecordingProviderSlot(id_);
}

// A fixed set of threads, made once, that run a tick's provider groups; the
// caller of runAll works too, so n threads give n + 1 at a time.
class GroupPool {
 public:
  explicit GroupPool(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~GroupPool() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Blocks until each item has run, so the items may refer to the caller's local variables. The
  // caller takes items too, which means the batch finishes even when the pool's threads are busy
  // with another one. An empty batch returns at once.
  void runAll(std::vector<std::function<void()>> work) {
    auto batch = std::make_shared<Batch>();
    batch->work = std::move(work);
    {
      std::lock_guard lk(mu_);
      batches_.push_back(batch);
    }
    cv_.notify_all();
    while (runOne(*batch)) {
    }
    std::unique_lock lk(mu_);
    // The caller finding no item left to take does not mean the work is over, because pool threads
    // may still be running theirs. That is why finished is counted apart from next.
    done_.wait(lk, [&] { return batch->finished == batch->work.size(); });
    std::erase(batches_, batch);
  }

 private:
  struct Batch {
    std::vector<std::function<void()>> work;
    std::size_t next = 0;      // guarded by mu_
    std::size_t finished = 0;  // guarded by mu_
  };

  // Runs the batch's next item; false when none is left to take.
  bool runOne(Batch& b) {
    std::size_t i;
    {
      std::lock_guard lk(mu_);
      if (b.next >= b.work.size()) return false;
      i = b.next++;
    }
    // Runs without mu_, otherwise the items of a batch could not overlap.
    b.work[i]();
    {
      std::lock_guard lk(mu_);
      ++b.finished;
    }
    done_.notify_all();
    return true;
  }

  void serve() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] {
        return stop_ || std::any_of(batches_.begin(), batches_.end(),
                                    [](const auto& b) { return b->next < b->work.size(); });
      });
      if (stop_) return;
      auto it = std::find_if(batches_.begin(), batches_.end(), [](const auto& b) { return b->next < b->work.size(); });
      // A copy of the shared pointer keeps the batch alive while mu_ is released, even if runAll
      // has meanwhile removed it from the list.
      auto batch = *it;
      lk.unlock();
      runOne(*batch);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_;
  std::vector<std::shared_ptr<Batch>> batches_;  // guarded by mu_
  bool stop_ = false;                            // guarded by mu_
  std::vector<std::thread> threads_;
};

// Sorts the episodes without touching the store itself. A rule that cannot be read or has no
// stream address goes to failed with a reason for the log, and the rest are paired with their rule
// for resumeInterruptedRecordings.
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

// A claimed job waiting for its window.
struct Scheduler::Waiting {
  std::uint64_t seq = 0;
  core::Context ctx;
  store::EpisodeRef ref;
  store::Rule rule;
  ExpandedJob job;
  // Set by the ledger's stop request, which may come from any thread.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Its rule or programme went away: it gives its claim back now.
  bool dropped = false;  // guarded by Scheduler::mu_
  std::function<void()> unregisterStop;
  core::CancelRegistration wakeOnEnd;
};

Scheduler::Scheduler(store::Store& db, SchedulerOptions options)
    : db_(db), options_(std::move(options)), slots_(options_.maxConcurrentRecordings) {}

// Jobs are waited for before the timer is told to stop, since the timer thread is what moves
// waiting jobs on. If the jobs' context is still live, this lasts until their windows have come
// and their captures have ended.
Scheduler::~Scheduler() {
  waitJobs();
  {
    std::lock_guard lk(mu_);
    stopTimer_ = true;
  }
  cv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

// Puts a job whose episode is already claimed into the waiting list. The timer thread is started
// with the first job, and notifying it makes it work out the earliest start time again.
void Scheduler::startJob(const core::Context& ctx, store::EpisodeRef ref, store::Rule rule, ExpandedJob job) {
  auto w = std::make_unique<Waiting>();
  w->ctx = ctx;
  w->ref = std::move(ref);
  w->rule = std::move(rule);
  w->job = std::move(job);
  // This callback and the next one lock mu_, so both are registered before this function takes it.
  // One that ran during registration would otherwise lock against its own thread. The callback
  // holds the shared flag rather than the Waiting, which may be gone by then.
  w->unregisterStop = db_.RegisterRecordingCancellation(w->rule.ID, w->ref.EpisodeKey, [this, stop = w->stop] {
    stop->store(true);
    // The lock closes the gap between the timer's look at the flag and its wait. A notification
    // sent in that gap without the lock would be lost, and the stop would sit until the next timed
    // wake-up.
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  w->wakeOnEnd = ctx.onCancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::lock_guard lk(mu_);
  w->seq = nextSeq_++;
  waiting_.emplace(w->seq, std::move(w));
  if (!timer_.joinable()) timer_ = std::thread([this] { timerLoop(); });
  cv_.notify_all();
}

// Each pass takes out the jobs that need attention, dispatches them without the lock, and looks
// again. Only when none is ready does it sleep, until the earliest start or a notification.
void Scheduler::timerLoop() {
  using namespace std::chrono;
  std::unique_lock lk(mu_);
  for (;;) {
    core::Time t = now();
    std::vector<std::unique_ptr<Waiting>> ready;
    std::optional<core::Time> earliest;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      Waiting& w = *it->second;
      // A job is ready when its start is now or past. Stopped, dropped and cancelled jobs are
      // taken early too, and dispatch works out which case applies.
      if (w.stop->load() || w.dropped || w.ctx.done() || !(w.job.StartAt > t)) {
        ready.push_back(std::move(it->second));
        it = waiting_.erase(it);
        continue;
      }
      if (!earliest || w.job.StartAt < *earliest) earliest = w.job.StartAt;
      ++it;
    }
    if (!ready.empty()) {
      // These jobs have left waiting_ and may not be in captures_ yet. The count covers that gap,
      // so waitJobs does not take the scheduler for idle.
      dispatching_ += ready.size();
      lk.unlock();
      for (auto& w : ready) dispatch(std::move(w));
      lk.lock();
      // Moving the pointers out leaves the vector's size unchanged, so this takes off exactly what
      // was added above.
      dispatching_ -= ready.size();
      cv_.notify_all();
      continue;
    }
    // Checked after the ready jobs, so a stop does not leave due jobs undispatched.
    if (stopTimer_) return;
    if (!earliest) {
      cv_.wait(lk);
    } else {
      // Wall-clock waits are capped, so a clock that is set forward is
      // noticed within a minute.
      nanoseconds left = std::clamp<nanoseconds>(earliest->sub(t), 1ms, 60s);
      clock().waitFor(lk, cv_, left);
    }
  }
}

// Returns true when the user asked for a stop, after closing the episode's row as stopped. The
// caller then has nothing more to do for the job, even if the write failed and was logged.
bool Scheduler::stopBookkeeping(const store::Rule& rule, const store::EpisodeRef& ref) {
  if (!db_.RecordingStopRequested(rule.ID, ref.EpisodeKey)) return false;
  store::EpisodeResult r;
  r.StartedAt = r.FinishedAt = now();
  r.Error = std::string(store::ErrStoppedByUser.text);
  if (auto w = db_.RecordEpisode(rule.ID, ref, r); !w) core::logf("recording stop: {}", w.error());
  return true;
}

// Runs on the timer thread without mu_, which it takes itself further down. A job ends here in one
// of four ways: its row is closed, its claim is given back, its claim is left as it is, or a
// capture thread takes it over.
void Scheduler::dispatch(std::unique_ptr<Waiting> w) {
  // From here the capture (if any) registers its own stop.
  w->unregisterStop();
  w->wakeOnEnd.reset();
  const store::Rule& rule = w->rule;
  const store::EpisodeRef& ref = w->ref;

  if (w->ctx.done()) {
    // Shutdown without a stop request leaves the claim for the next
    // start's recovery.
    (void)stopBookkeeping(rule, ref);
    return;
  }
  if (stopBookkeeping(rule, ref)) return;

  // The job may have waited for hours, so the rule is read again. A deleted or disabled rule gives
  // the claim back, while a failed read leaves it in place because the rule may still exist.
  auto fresh = db_.GetRule(rule.ID);
  // A job dropped by a tick gives its claim back even when its rule came
  // back since: the next tick claims it again.
  if (!fresh || !fresh->Enabled || w->dropped) {
    if (fresh || isNotFound(fresh.error())) {
      if (auto rel = db_.ReleaseEpisodeClaim(rule.ID, ref.EpisodeKey); !rel) {
        core::logf("recording loop: failed to release cancelled claim: {}", rel.error());
      }
    } else {
      core::logf("recording loop: cannot check rule before capture: {}", fresh.error());
    }
    return;
  }

  core::Time end = w->job.StartAt.add(w->job.Duration);
  core::Time t = now();
  CaptureResult outcome;
  outcome.StartedAt = outcome.FinishedAt = t;
  // The window can be over by now, for example after the machine slept through it. The episode is
  // then recorded as failed instead of being captured late.
  if (end.sub(t) <= 0ns) {
    outcome.Err = core::Error(std::string(kWindowEnded));
    return finishJob(ref, rule, std::move(outcome));
  }
  // At the limit the job fails at once and does not queue for a place, since the airing would go
  // on without it.
  auto lease = slots_.tryTake();
  if (!lease) {
    outcome.Err = core::errorf("skipped: concurrent recording limit ({}) reached", slots_.capacity());
    return finishJob(ref, rule, std::move(outcome));
  }
  // The provider comes from the rule as just read, not from the copy the job was queued with. An
  // empty source uses the same "default" key as the grouping in recordingTickMode.
  std::string provider = fresh->SourceID.empty() ? "default" : fresh->SourceID;
  reapCaptures();
  std::optional<std::string> failed;
  {
    // The lock is held until the thread handle is stored. The new thread needs mu_ to set done, so
    // reapCaptures cannot meet a finished task whose handle is still empty.
    std::lock_guard lk(mu_);
    auto& task = captures_.emplace_back();
    try {
      // ref and rule are copied because finishJob below still needs them if the thread cannot
      // start. The job and the lease are moved, as the capture is their one user.
      task.thread = std::thread([this, &task, ctx = w->ctx, ref = w->ref, rule = w->rule,
                                 provider = std::move(provider), job = std::move(w->job), end,
                                 lease = std::move(*lease)]() mutable {
        capture(ctx, std::move(ref), std::move(rule), std::move(provider), std::move(job), end, std::move(lease));
        std::lock_guard done(mu_);
        task.done = true;
        cv_.notify_all();
      });
    } catch (const std::system_error& e) {
      // mu_ has been held since the entry was added, so the last entry is still the one that
      // failed.
      captures_.pop_back();
      failed = e.what();
    }
  }
  if (failed) {
    // Out of threads: this job fails, the server goes on.
    outcome.Err = core::errorf("could not start the capture: {}", *failed);
    finishJob(ref, rule, std::move(outcome));
  }
}

// Joins capture threads that have finished. Called before each new capture and from waitJobs, so
// ended threads do not pile up.
void Scheduler::reapCaptures() {
  std::list<CaptureTask> finished;
  {
    std::lock_guard lk(mu_);
    for (auto it = captures_.begin(); it != captures_.end();) {
      // Taken before the splice, after which the iterator belongs to the other list. Splicing
      // moves the node and not the task, so references to a CaptureTask stay valid.
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), captures_, it);
      it = next;
    }
  }
  // The thread sets done as its last real step, so these joins are short, and they run without
  // holding mu_.
  for (auto& t : finished) t.thread.join();
}

// Body of a capture thread. It takes the provider's place, records until the window's end, gives
// both places back and then settles the result. jobCtx is a child of ctx: a user stop cancels the
// child alone, so ctx.done() further down means the whole scheduler is shutting down.
void Scheduler::capture(const core::Context& ctx, store::EpisodeRef ref, store::Rule rule, std::string providerID,
                        ExpandedJob job, core::Time end, SlotQueue::Lease lease) {
  core::Context jobCtx = ctx.withCancel();
  auto unregister = db_.RegisterRecordingCancellation(rule.ID, ref.EpisodeKey, [jobCtx] { jobCtx.cancel(); });
  const std::string name = core::quote(rule.Name);
  CaptureResult outcome;
  bool captured = false;
  {
    auto acquired = ProviderSlot::acquire(db_, providerID);
    if (!acquired) {
      outcome.StartedAt = outcome.FinishedAt = now();
      outcome.Err = acquired.error();
    } else {
      // The provider's place is given back as soon as its connection is
      // closed, so the next airing on a one-connection provider is not
      // refused while this file is still being converted.
      std::optional<ProviderSlot> slot(std::move(*acquired));
      job.OnCaptureEnded = [&slot] { slot.reset(); };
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
      job.clock = options_.clock;
      // The length is counted again from this moment so that a late start does not run past the
      // window. A 20:00 job of 60 minutes that connects at 20:02 records 58 minutes.
      job.Duration = end.sub(now());
      outcome = Record(jobCtx, job);
      captured = true;
    }
  }
  { auto released = std::move(lease); }

  // The ledger's stop request decides over whatever error the cancelled capture returned, so a
  // user stop is not reported as a failed stream.
  bool stopped = db_.RecordingStopRequested(rule.ID, ref.EpisodeKey);
  if (stopped) outcome.Err = core::Error(store::ErrStoppedByUser);
  if (captured && !stopped && ctx.done()) {
    // Shut down mid-capture: the row stays open with its file, so the next
    // start resumes the capture while its window lasts.
    core::logf("recording loop: rule {} capture interrupted by shutdown", name);
  } else {
    finishJob(ref, rule, std::move(outcome));
  }
  // Kept registered until the result is settled, so a stop that arrives while the job is finishing
  // still finds its callback.
  unregister();
  jobCtx.cancel();
}

// The common end of a job, whether it recorded something or failed before connecting. Parts are
// joined first because that can change the outcome's path and duration, then the row is written,
// then its parts list. Retention runs only after a success, so a failed recording does not push
// out an older one.
void Scheduler::finishJob(const store::EpisodeRef& ref, const store::Rule& rule, CaptureResult outcome) {
  const std::string name = core::quote(rule.Name);
  // Asked again here because a stop may have come after the caller's own check.
  if (db_.RecordingStopRequested(rule.ID, ref.EpisodeKey)) outcome.Err = core::Error(store::ErrStoppedByUser);
  std::optional<std::vector<std::string>> parts = joinResumedParts(rule, ref, outcome);
  if (outcome.Err) {
    core::logf("recording loop: rule {} job failed: {}", name, *outcome.Err);
  } else {
    core::logf("recording loop: rule {} recorded {} (mode={})", name, outcome.OutPath, outcome.Mode);
    if (!outcome.Note.empty()) core::logf("recording loop: rule {} note: {}", name, outcome.Note);
  }
  // An empty key means there is no ledger row to update, so the result appears in the log alone.
  if (!ref.EpisodeKey.empty()) {
    if (auto w = db_.RecordEpisode(rule.ID, ref, outcome.ledger()); !w) {
      core::logf("recording loop: failed to persist episode record for rule {}: {}", rule.ID, w.error());
    }
    if (parts) {
      if (auto w = db_.SetRecordingParts(rule.ID, ref.EpisodeKey, *parts); !w) {
        core::logf("recording loop: failed to persist the parts of rule {}: {}", rule.ID, w.error());
      }
    }
  }
  if (!outcome.Err) {
    storeRecordingsAdapter adapter(db_);
    if (auto r = EnforceKeepLatestN(adapter, rule, options_.recordingsDir); !r) {
      core::logf("recording loop: retention enforcement failed for rule {}: {}", rule.ID, r.error());
    }
  }
}

// Settles the files of a recording that was resumed. nullopt means there were no earlier parts and
// the row's list is left alone. An empty list means one file holds the recording, or none does.
// Otherwise the list names the parts that come before outcome.OutPath.
std::optional<std::vector<std::string>> Scheduler::joinResumedParts(const store::Rule& rule,
                                                                   const store::EpisodeRef& ref,
                                                                   CaptureResult& outcome) {
  if (ref.EpisodeKey.empty()) return std::nullopt;
  auto row = db_.GetRecording(rule.ID, ref.EpisodeKey);
  if (!row || !*row || (*row)->Parts.empty()) return std::nullopt;
  const std::string name = core::quote(rule.Name);
  const std::string& dir = options_.recordingsDir;
  std::vector<std::string> parts;
  for (const auto& p : (*row)->Parts) {
    std::error_code ec;
    // On an error file_size returns the largest possible value, not zero, so the size test alone
    // would accept a missing file. The !ec check rejects it. Files outside the recordings folder
    // are dropped from the list as well.
    if (insideRecordingsFolder(dir, p) && fs::file_size(p, ec) > 0 && !ec) parts.push_back(p);
  }
  std::error_code ec;
  bool lastWritten = !outcome.OutPath.empty() && insideRecordingsFolder(dir, outcome.OutPath) &&
                     fs::file_size(outcome.OutPath, ec) > 0 && !ec;
  if (!lastWritten) {
    // The resumed capture wrote nothing: the row names the last part kept.
    if (parts.empty()) return std::vector<std::string>{};
    // With parts a and b kept and nothing new written, b becomes the recording's file and a stays
    // in the list.
    outcome.OutPath = parts.back();
    parts.pop_back();
    if (auto d = FileDuration(core::Context::background(), outcome.OutPath)) {
      outcome.DurationSeconds = static_cast<double>(d->count()) / 1e9;
    }
    if (!parts.empty()) {
      core::logf("recording loop: rule {} resumed recording kept in parts: {}", name, partNames(parts, outcome.OutPath));
    }
    return parts;
  }
  if (parts.empty()) return parts;
  std::vector<std::string> all = parts;
  all.push_back(outcome.OutPath);
  // The new file goes last to keep the order of airing. With parts a and b and new file c, the
  // three are joined into c. If that fails, a and b stay listed beside c, so nothing recorded is
  // lost from the row.
  if (auto joined = joinParts(core::Context::background(), all); !joined) {
    core::logf("recording loop: rule {} could not join the parts of its resumed recording ({}); parts kept: {}", name,
               joined.error(), partNames(parts, outcome.OutPath));
    return parts;
  }
  // Measured again because the capture's own duration covers the last part alone. If the
  // measurement fails, that value stays.
  if (auto d = FileDuration(core::Context::background(), outcome.OutPath)) {
    outcome.DurationSeconds = static_cast<double>(d->count()) / 1e9;
  }
  core::logf("recording loop: rule {} joined {} parts into {}", name, all.size(),
             core::quote(fs::path(outcome.OutPath).filename().string()));
  return std::vector<std::string>{};
}

// Returns when nothing is waiting, being dispatched or capturing. Finished threads must still be
// joined, so the loop goes round once more until the list is empty.
void Scheduler::waitJobs() {
  for (;;) {
    reapCaptures();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] {
      return waiting_.empty() && dispatching_ == 0 &&
             std::all_of(captures_.begin(), captures_.end(), [](const CaptureTask& t) { return t.done; });
    });
    if (captures_.empty()) return;
  }
}

std::size_t Scheduler::runningJobs() {
  std::lock_guard lk(mu_);
  return waiting_.size() + dispatching_ +
         static_cast<std::size_t>(
             std::count_if(captures_.begin(), captures_.end(), [](const CaptureTask& t) { return !t.done; }));
}

std::size_t Scheduler::waitingJobs() {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

// Marks waiting jobs whose airing is gone from this guide; the timer thread then takes them out
// and dispatch gives the claim back. Jobs of rules outside the given group are left alone, since
// this guide says nothing about them.
void Scheduler::dropWaitingJobsMissingFrom(const GuideIndex& guide, std::span<const store::Rule> rules) {
  std::set<std::string_view> ids;
  for (const auto& r : rules) ids.insert(r.ID);
  std::lock_guard lk(mu_);
  bool any = false;
  for (auto& [seq, w] : waiting_) {
    const store::Rule& r = w->rule;
    // A one-time rule is expanded without a guide, so its absence there means nothing.
    if (r.Type == store::kRuleOnce || !ids.contains(r.ID)) continue;
    auto positions = r.Type == store::kRuleSeries ? guide.byTitle(r.SeriesKey) : guide.byChannel(r.ChannelID);
    bool listed = std::any_of(positions.begin(), positions.end(), [&](std::uint32_t i) {
      return episodeKey(guide.programmes()[i]) == w->ref.EpisodeKey;
    });
    if (!listed) {
      // Only a mark: removing the job here would skip the release of its claim in dispatch.
      w->dropped = true;
      any = true;
    }
  }
  if (any) cv_.notify_all();
}

// The number the next job will get. Taken before the rules are listed, it separates jobs that the
// list can judge from later ones.
std::uint64_t Scheduler::queuedSoFar() {
  std::lock_guard lk(mu_);
  return nextSeq_;
}

// Judges only jobs numbered below seq. A wake-up tick may queue a job for a brand-new rule while a
// full tick still holds an older list, and that job must not be dropped for missing from it. With
// seq 7, jobs 0 to 6 are checked.
void Scheduler::dropWaitingJobsOfRulesNotIn(const std::vector<std::string>& ruleIDs, std::uint64_t seq) {
  std::set<std::string_view> keep(ruleIDs.begin(), ruleIDs.end());
  std::lock_guard lk(mu_);
  bool any = false;
  for (auto& [s, w] : waiting_) {
    // Relies on waiting_ being walked in rising number order.
    if (s >= seq) break;
    if (!keep.contains(w->rule.ID)) {
      w->dropped = true;
      any = true;
    }
  }
  if (any) cv_.notify_all();
}

// A failed read falls back to the defaults, so a bad config row does not stop recordings.
Options Scheduler::recordingOptions() {
  auto cfg = db_.GetRecordingConfig();
  if (!cfg) {
    core::logf("recording loop: failed to load recording config, using defaults: {}", cfg.error());
    return Options{};
  }
  return Options{cfg->Container, cfg->MaxHeight, cfg->AudioLanguage};
}

// Runs until ctx ends and then waits for the jobs. Full ticks go to a worker thread, because a
// slow guide would otherwise delay a wake-up. A wake-up during a full tick runs a quick tick for
// one-time rules right here and owes a full one afterwards.
void Scheduler::runRecordingLoop(const core::Context& ctx, std::chrono::nanoseconds period) {
  std::mutex mu;
  std::condition_variable cv;
  bool fullWanted = false;  // guarded by mu: the worker should run a full tick
  bool tickDone = false;    // guarded by mu
  bool woken = false;       // guarded by mu
  auto wakeCv = ctx.onCancel([&] {
    std::lock_guard lk(mu);
    cv.notify_all();
  });

  // The loop's one worker: full ticks run here, one at a time, while the
  // loop itself stays free for wake-ups.
  std::thread worker([&] {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return fullWanted || ctx.done(); });
      if (ctx.done()) return;
      fullWanted = false;
      // Released during the tick so that the loop can take wake-ups meanwhile.
      lk.unlock();
      recordingTickMode(ctx, false);
      lk.lock();
      tickDone = true;
      cv.notify_all();
    }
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

  bool inFlight = false;
  bool pending = false;
  std::unique_lock lk(mu);
  // Called with mu held. The callers make sure that no full tick is in flight, which keeps them
  // one at a time.
  auto startFull = [&] {
    inFlight = true;
    fullWanted = true;
    cv.notify_all();
  };

  startFull();
  auto next = clock().steady() + period;
  while (!ctx.done()) {
    if (!tickDone && !woken) {
      auto left = next - clock().steady();
      if (left > std::chrono::nanoseconds::zero()) {
        clock().waitFor(lk, cv, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
        continue;
      }
    }
    if (tickDone) {
      tickDone = false;
      inFlight = false;
      // pending is a flag and not a count, so any number of wake-ups and due times during one tick
      // lead to a single follow-up.
      if (pending) {
        pending = false;
        startFull();
      }
      continue;
    }
    if (woken) {
      woken = false;
      if (inFlight) {
        // This tick can overlap the worker's. The claim in expandRecordingRules decides which of
        // the two gets an episode.
        lk.unlock();
        recordingTickMode(ctx, true);
        lk.lock();
        pending = true;
      } else {
        startFull();
      }
      continue;
    }
    // Counting from the planned time keeps the rhythm from drifting. With a 60 s period, a tick
    // due at 100 and handled at 101 is next due at 160; handled at 250, it is next due at 310.
    next += period;
    // A late loop does not fire a burst of missed ticks.
    if (auto t = clock().steady(); next <= t) next = t + period;
    if (inFlight) {
      pending = true;
    } else {
      startFull();
    }
  }
  // The worker needs mu to notice the end of ctx, so joining it with the lock held would hang.
  lk.unlock();
  worker.join();
  if (forwarder.joinable()) forwarder.join();
  // Removed while mu and cv, which the callback refers to, still exist. With the worker joined
  // too, no tick of this loop can add jobs while waitJobs waits.
  wakeCv.reset();
  waitJobs();
}

// One pass over the rules: check the quota, drop outdated waiting jobs, expand one-time rules,
// then expand the others by provider. With onceOnly set it stops before any guide is loaded, which
// keeps a wake-up quick.
void Scheduler::recordingTickMode(const core::Context& ctx, bool onceOnly) {
  const std::string& dir = options_.recordingsDir;
  if (auto made = makeRecordingsDir(dir); !made) {
    core::logf("recording loop: cannot create recordings dir {}: {}", dir, made.error());
    return;
  }
  // A quota of zero or less means no limit. If the config or the folder's size cannot be read, the
  // tick goes on; only a measured excess ends it.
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
  // Jobs queued from here on come from rules read below or later.
  const std::uint64_t queued = queuedSoFar();
  std::vector<std::string> ruleIDs;
  if (auto listed = db_.ListRules(true); listed) {
    rules = std::move(*listed);
    for (const auto& r : rules) ruleIDs.push_back(r.ID);
  } else {
    core::logf("recording loop: failed to list rules: {}", listed.error());
    // One damaged row must not stop every other rule: read them one by one.
    auto ids = db_.ListRuleIDs(true);
    if (!ids) return;
    // Unreadable rules stay in this list although they are not expanded, so their waiting jobs are
    // not dropped as if the rule had been deleted.
    ruleIDs = *ids;
    for (const auto& id : *ids) {
      if (auto r = db_.GetRule(id); r) {
        rules.push_back(std::move(*r));
      } else {
        core::logf("recording loop: skipping unreadable rule {}: {}", id, r.error());
      }
    }
  }
  // Waiting jobs of deleted or disabled rules give their claims back now
  // rather than at their start.
  dropWaitingJobsOfRulesNotIn(ruleIDs, queued);

  Options options = recordingOptions();
  // One time for the whole tick, so that the provider groups expand against the same moment.
  core::Time now = this->now();
  std::string xmltv = options_.playlistXMLTV ? options_.playlistXMLTV() : std::string();

  std::map<std::string, std::vector<store::Rule>> groups;
  for (const auto& rule : rules) {
    if (ctx.done()) return;
    // Handled before the groups, so a slow or failing guide does not hold up a one-time recording.
    if (rule.Type == store::kRuleOnce) {
      expandRecordingRules(ctx, std::span<const store::Rule>(&rule, 1), nullptr, now, options);
    } else if (!onceOnly) {
      groups[rule.SourceID.empty() ? "default" : rule.SourceID].push_back(rule);
    }
  }
  if (groups.empty()) return;

  std::vector<std::function<void()>> work;
  for (const auto& g : groups) {
    // The item refers to locals of this function and to a map entry. Both outlast it because
    // runAll returns after the last item.
    work.emplace_back([&, &g = g] {
      if (ctx.done()) return;
      const auto& [providerID, groupRules] = g;
      auto index = providerGuide(providerID, xmltv, now);
      if (!index) {
        core::logf("recording loop: {}", index.error());
        return;
      }
      // A programme the guide no longer lists (moved, cancelled) is not
      // recorded at its old time.
      dropWaitingJobsMissingFrom(**index, groupRules);
      expandRecordingRules(ctx, groupRules, index->get(), now, options);
    });
  }
  // A single provider needs no pool, so its work runs on this thread.
  if (work.size() == 1) return work.front()();
  {
    std::lock_guard lk(mu_);
    // Made at the first tick that needs it and then kept. It has three threads because the calling
    // one also works, which gives the four at a time.
    if (!groups_) groups_ = std::make_unique<GroupPool>(kGroupParallelism - 1);
  }
  groups_->runAll(std::move(work));
}

// Tries three sources in order: the playlist's own guide as currently installed, the cached index,
// and a fresh load. Group threads call this side by side, so guidesMu_ guards both caches but is
// not held during the load, which would make one slow provider block the others.
core::Result<std::shared_ptr<const GuideIndex>> Scheduler::providerGuide(const std::string& providerID,
                                                                        const std::string& xmltv, core::Time now) {
  // The cached copy serves while it would still be fresh and the provider
  // still points at the same address: only this loop refreshes saved
  // guides, and changing the address drops the saved copy. Reading the
  // saved document just to compare would cost as much as the whole tick.
  auto provider = resolveRecordingProvider(db_, providerID, xmltv);
  if (provider && followsPlaylistGuide(*provider, xmltv) && options_.playlistGuide) {
    // One guide: what the page and the served guide show is what is
    // recorded, from the moment a refresh installs it.
    PlaylistGuide g = options_.playlistGuide();
    if (g.address == provider->EPGURL && g.programmes) {
      std::lock_guard lock(guidesMu_);
      // Comparing pointers is enough: the cached index keeps its list alive, so a new list cannot
      // have the same address. Building under the lock lets groups that share this guide build it
      // once.
      if (playlistIndex_.programmes != g.programmes) {
        auto items = g.programmes->items();
        // Indexes the first count programmes, capped at what the list really holds.
        auto index = std::make_shared<const GuideIndex>(items.subspan(0, std::min(g.count, items.size())));
        auto keep = std::make_shared<std::pair<std::shared_ptr<const epg::ProgrammeList>,
                                               std::shared_ptr<const GuideIndex>>>(g.programmes, index);
        playlistIndex_ = {g.programmes, std::shared_ptr<const GuideIndex>(keep, keep->second.get())};
      }
      return playlistIndex_.index;
    }
  }
  if (provider && !provider->EPGURL.empty()) {
    // A copy read again by hand ("Refresh now") replaces the cached one.
    auto info = db_.GetRecordingGuideInfo(provider->ID);
    std::lock_guard lock(guidesMu_);
    auto it = guides_.find(provider->ID);
    // A hit needs the same address, the same fetch time as the saved copy, and an age under 24
    // hours. A copy fetched 23 hours ago is served, one fetched 24 hours ago is loaded again.
    if (it != guides_.end() && it->second.url == provider->EPGURL && info && info->FetchedAt == it->second.fetchedAt &&
        now.sub(it->second.fetchedAt) < std::chrono::hours(24)) {
      return it->second.index;
    }
  }
  auto programmes = VEL_TRY(recordingProgrammes(db_, providerID, xmltv, now, options_.fetch, options_.maxGuideBytes));
  auto list = std::make_shared<const epg::ProgrammeList>(std::move(programmes));
  auto index = std::make_shared<const GuideIndex>(list->items());
  // The index points into the list; one aliasing pointer keeps both.
  auto keep = std::make_shared<std::pair<std::shared_ptr<const epg::ProgrammeList>, std::shared_ptr<const GuideIndex>>>(
      list, index);
  std::shared_ptr<const GuideIndex> result(keep, keep->second.get());
  if (provider) {
    // The load may have saved a new copy, so its fetch time is read afterwards. The index is
    // cached only if the saved copy has the provider's address; otherwise it serves this call
    // alone.
    if (auto saved = db_.GetRecordingGuideInfo(provider->ID); saved && saved->URL == provider->EPGURL) {
      std::lock_guard lock(guidesMu_);
      guides_[provider->ID] = CachedGuide{saved->URL, saved->FetchedAt, list, result};
    }
  }
  return result;
}

// Turns rules into queued jobs in the order expand, claim, choose a path, start. A failure in one
// rule or episode is logged and the rest go on. A null guide means one-time rules, which are
// expanded against an empty programme list.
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
      // Jobs and references are paired by position. If the counts differ the pairing cannot be
      // relied on, so an empty reference is used, and finishJob writes no ledger row for its empty
      // key.
      store::EpisodeRef ref = expanded->jobs.size() == expanded->refs.size() ? expanded->refs[i] : store::EpisodeRef{};
      core::Time endsAt = job.StartAt.add(job.Duration);
      auto claimed = db_.ClaimEpisode(rule.ID, ref, job.StartAt, endsAt);
      if (!claimed) {
        core::logf("recording loop: failed to claim episode for rule {}: {}", rule.ID, claimed.error());
        continue;
      }
      // The claim was not granted, so the episode is not this tick's to record. Queuing it anyway
      // could record it twice.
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
    // Reached only when the rule produced jobs, even if none of them could be claimed.
    if (auto m = db_.MarkExpanded(rule.ID, now); !m) {
      core::logf("recording loop: failed to mark rule {} expanded: {}", rule.ID, m.error());
    }
  }
}

// Belongs before the first capture of this process: the query below picks each unfinished row with
// a file, whichever process opened it. If that query fails, recovery still goes on without
// stopping old captures.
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

// Queues a new capture for the rest of each interrupted window. No new claim is made, since the
// episode's open row still holds it. Episodes whose rule cannot be used are closed as failed.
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
    // The interrupted file is the recording's first part; the resumed
    // capture writes the next, and they are joined at the end.
    if (auto row = db_.GetRecording(ep.RuleID, ep.EpisodeKey); row && *row && !(*row)->OutPath.empty()) {
      std::error_code ec;
      const std::string& old = (*row)->OutPath;
      // An empty or missing file is not worth keeping as a part. This comes before the new job
      // starts, because the capture then publishes its own path for the same episode.
      if (insideRecordingsFolder(options_.recordingsDir, old) && fs::file_size(old, ec) > 0 && !ec) {
        if (auto a = db_.AddRecordingPart(ep.RuleID, ep.EpisodeKey, old); !a) {
          core::logf("recording resume: could not keep {} as a part: {}", core::quote(old), a.error());
        }
      }
    }
    core::Time t = now();
    ExpandedJob job;
    job.StreamURL = rule.StreamURL;
    // The start is now, so the timer takes the job on its next pass. For a window that ends at
    // 21:00 and a restart at 20:25, 35 minutes are left.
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

// Goes through the recorded files once, filling in missing durations and marking recordings that
// were stored as complete but are clearly short. The files themselves are not changed.
void Scheduler::auditShortRecordings(const core::Context& ctx) {
  auto rows = db_.queryRecordings("");
  if (!rows) return;
  for (const auto& r : *rows) {
    if (ctx.done()) return;
    if (r.Status == store::kStatusPending || r.OutPath.empty()) continue;
    // ffprobe never reads what the ledger names outside the folder.
    auto inside = insideRecordingsFolder(options_.recordingsDir, r.OutPath);
    if (!inside) continue;
    // Suspicious means complete, not stopped by the user, and finished more than 30 s before the
    // window's end. For a 21:00:00 end, finishing at 20:59:40 is fine and at 20:58:00 is not.
    bool suspicious = r.Status == store::kStatusComplete && !r.StopRequested && r.EndsAt && r.FinishedAt &&
                      *r.FinishedAt < r.EndsAt->add(-30s);
    // With a known duration and a normal end there is nothing to measure, which spares an ffprobe
    // run for most checks.
    if (r.DurationSeconds > 0 && !suspicious) continue;
    double d = r.DurationSeconds;
    if (!(d > 0)) {
      auto measured = FileDuration(ctx, *inside);
      // A file that cannot be measured is skipped, not judged, so its row stays as it is.
      if (!measured) continue;
      d = std::chrono::duration<double>(*measured).count();
      if (auto s = db_.SetRecordingDuration(r.RuleID, r.EpisodeKey, r.OutPath, d); !s) {
        core::logf("recording metadata: could not cache duration for {}: {}", core::quote(r.RuleName), s.error());
      }
    }
    if (!suspicious) continue;
    // EndsAt has a value here because suspicious is true only when it does. The window counts from
    // the real start, so a late start is not taken for lost material.
    auto window = r.EndsAt->sub(r.StartedAt);
    auto saved = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(d));
    // An early finish alone is not enough: the saved length must also fall short by more than 30
    // s. For a 60-minute window, 45 minutes saved is marked and 59 minutes 45 seconds is not.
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
