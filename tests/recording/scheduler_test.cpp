/*
 * Checks how captures are limited, scheduled, resumed, watched and cleaned up. Slot queue, resume
 * planning, retention and quota are tested alone, on in-memory data or temporary folders. The
 * scheduler runs over a real temporary database, first on the system clock and then on a manual
 * clock that the test moves. A tick claims episodes as ledger rows and queues jobs for them; the
 * tests then watch those rows and the job counts. Jobs act in the background, so their effects are
 * polled for or awaited with waitJobs, and ctx is cancelled first when jobs would otherwise keep
 * waiting.
 */
#include "recording/scheduler.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "epg/xmltv.h"
#include "recording/capture.h"
#include "recording/manual_clock.h"
#include "recording/retention.h"
#include "store/sqlite.h"
#include "support/temp_dir.h"
#include "support/temp_store.h"
#include "support/wait.h"

namespace veltrano::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stream is closed when the function returns, so the full size is on disk before a caller
// measures it. An existing file is overwritten.
void writeBytes(const fs::path& p, std::size_t n) {
  std::ofstream out(p, std::ios::binary);
  out << std::string(n, 'x');
}

TEST(SlotQueueTest, TakesWithoutWaitingAndGivesBackWithTheLease) {
  SlotQueue one(1);
  {
    auto held = one.tryTake();
    EXPECT_TRUE(held);
    EXPECT_FALSE(one.tryTake());
    // Moving must empty the source lease. If it did not, the reset below would give the place back
    // while the moved lease still claims it.
    auto moved = std::move(*held);
    held.reset();
    EXPECT_FALSE(one.tryTake()) << "a moved lease still holds the place";
  }
  // The moved lease ended with the block above, and that alone returned the place.
  EXPECT_EQ(one.used(), 0);
  EXPECT_TRUE(one.tryTake());

  // A limit of 0 means no limit. The leases are kept in a vector so that none is given back while
  // the loop runs; otherwise a limit of one would pass too.
  SlotQueue unlimited(0);
  std::vector<SlotQueue::Lease> leases;
  for (int i = 0; i < 100; ++i) {
    auto l = unlimited.tryTake();
    ASSERT_TRUE(l);
    leases.push_back(std::move(*l));
  }
}

TEST(PlanResumeTest, RuleMustExistAndHaveAStream) {
  store::Rule withStream;
  withStream.ID = "r1";
  withStream.StreamURL = "http://127.0.0.1/live.ts";
  store::Rule noStream;
  noStream.ID = "r2";
  std::map<std::string, store::Rule> rules{{"r1", withStream}, {"r2", noStream}};
  auto get = [&](std::string_view id) -> core::Result<store::Rule> {
    auto it = rules.find(std::string(id));
    // Stands in for the store's answer to an unknown id, which is how the "gone" episode gets its
    // error.
    if (it == rules.end()) return core::fail(core::Error(store::ErrNoRows));
    return it->second;
  };
  core::Time end = core::Time::fromUnix(2'000'000'000);
  std::vector<store::ResumableEpisode> eps{{"r1", "s", "a@1", end}, {"r2", "", "b@1", end}, {"gone", "", "c@1", end}};
  ResumePlan plan = planResume(eps, get);
  ASSERT_EQ(plan.resume.size(), 1u);
  EXPECT_EQ(plan.resume[0].first.EpisodeKey, "a@1");
  EXPECT_EQ(plan.resume[0].second.StreamURL, withStream.StreamURL);
  // A rule without a stream and a rule that no longer exists both land in failed, in the order of
  // the input. Neither stops r1 from being resumed.
  ASSERT_EQ(plan.failed.size(), 2u);
  EXPECT_EQ(plan.failed[0].episode.EpisodeKey, "b@1");
  EXPECT_EQ(plan.failed[1].episode.EpisodeKey, "c@1");
}

// The ledger view retention works through, in memory.
class FakeRecordings : public RecordingsStore {
 public:
  std::vector<RecordingRef> complete;  // newest first
  std::vector<std::string> deleted;
  // Returns the same list for any rule id. Deletions are noted in deleted but not taken out of
  // complete, so a second pass sees the same recordings again.
  core::Result<std::vector<RecordingRef>> ListRecordingsForRule(std::string_view) override { return complete; }
  // Keeps the keys in call order, which lets the tests check the order of deletion as well.
  core::Result<void> DeleteRecording(std::string_view, std::string_view key) override {
    deleted.emplace_back(key);
    return {};
  }
};

// Has two separate folders: dir_ is passed as the recordings folder, and outside_ holds a file
// that retention must leave alone.
class KeepLatestTest : public ::testing::Test {
 protected:
  // Creates the file as a side effect and returns its path, so a recording and its file can be set
  // up in one expression.
  std::string file(const std::string& name) {
    auto p = dir_.path() / name;
    writeBytes(p, 10);
    return p.string();
  }
  testing::TempDir dir_{"veltrano-keep"};
  testing::TempDir outside_{"veltrano-outside"};
};

TEST_F(KeepLatestTest, RemovesTheOldestBeyondNAndTheirFiles) {
  FakeRecordings recs;
  // The list is newest first, so keeping two spares A and B. E has a ledger entry but no file; a
  // missing file counts as removed, and the entry is deleted like the others.
  recs.complete = {{"A", file("a.ts")}, {"B", file("b.ts")}, {"C", file("c.ts")}, {"D", file("d.ts")},
                   {"E", (dir_.path() / "already-gone.ts").string()}};
  store::Rule rule;
  rule.ID = "r";
  rule.KeepLatestN = 2;
  ASSERT_TRUE(EnforceKeepLatestN(recs, rule, dir_.path().string()));
  EXPECT_EQ(recs.deleted, (std::vector<std::string>{"C", "D", "E"}));
  EXPECT_TRUE(fs::exists(dir_.path() / "a.ts"));
  EXPECT_TRUE(fs::exists(dir_.path() / "b.ts"));
  EXPECT_FALSE(fs::exists(dir_.path() / "c.ts"));
  EXPECT_FALSE(fs::exists(dir_.path() / "d.ts"));

  // Zero switches the limit off rather than keeping nothing: five entries are still listed, and
  // none is deleted.
  rule.KeepLatestN = 0;
  recs.deleted.clear();
  ASSERT_TRUE(EnforceKeepLatestN(recs, rule, dir_.path().string()));
  EXPECT_TRUE(recs.deleted.empty());
}

TEST_F(KeepLatestTest, RemovesEveryPartOfARecording) {
  FakeRecordings recs;
  // The third field lists further files of the same recording. B is one recording in three files,
  // so its one ledger entry goes together with all three.
  recs.complete = {{"A", file("a.ts"), {}}, {"B", file("b2.ts"), {file("b0.ts"), file("b1.ts")}}};
  store::Rule rule;
  rule.KeepLatestN = 1;
  ASSERT_TRUE(EnforceKeepLatestN(recs, rule, dir_.path().string()));
  EXPECT_EQ(recs.deleted, (std::vector<std::string>{"B"}));
  for (auto name : {"b0.ts", "b1.ts", "b2.ts"}) EXPECT_FALSE(fs::exists(dir_.path() / name)) << name;
  EXPECT_TRUE(fs::exists(dir_.path() / "a.ts"));
}

TEST_F(KeepLatestTest, NeverTouchesFilesOutsideTheRecordingsFolder) {
  auto victim = outside_.path() / "precious.txt";
  writeBytes(victim, 5);
  FakeRecordings recs;
  recs.complete = {{"A", file("a.ts")}, {"B", victim.string()}, {"C", (dir_.path() / ".." / victim).string()}};
  store::Rule rule;
  rule.KeepLatestN = 1;
  ASSERT_TRUE(EnforceKeepLatestN(recs, rule, dir_.path().string()));
  EXPECT_TRUE(fs::exists(victim));
  // The entries are dropped although the file stays: a path outside the folder is skipped, and
  // that does not fail the pass.
  EXPECT_EQ(recs.deleted, (std::vector<std::string>{"B", "C"}));
}

TEST_F(KeepLatestTest, AFileThatCannotBeRemovedStopsThePass) {
  // A non-empty folder where the file should be cannot be removed, even by
  // root.
  auto blocked = dir_.path() / "b.ts";
  // The child folder is what makes the removal fail, since a plain remove refuses a folder that is
  // not empty.
  fs::create_directories(blocked / "inner");
  FakeRecordings recs;
  recs.complete = {{"A", file("a.ts")}, {"B", blocked.string()}, {"C", file("c.ts")}};
  store::Rule rule;
  rule.KeepLatestN = 1;
  // B is the first entry beyond the one kept. Its file is removed before its ledger entry, so the
  // failure leaves B listed for a later pass, and C behind it is not reached.
  auto r = EnforceKeepLatestN(recs, rule, dir_.path().string());
  EXPECT_FALSE(r);
  EXPECT_TRUE(recs.deleted.empty());
  EXPECT_TRUE(fs::exists(dir_.path() / "c.ts"));
}

// The 600 and 400 bytes lie at different depths, so a total of 1000 also shows that subfolders are
// counted.
TEST(QuotaTest, ExceededOnlyAboveAPositiveQuota) {
  testing::TempDir dir("veltrano-quota");
  fs::create_directories(dir.path() / "sub");
  writeBytes(dir.path() / "a", 600);
  writeBytes(dir.path() / "sub" / "b", 400);
  struct Case {
    std::int64_t quota;
    // Quota 0 means unlimited. Using exactly the quota is still allowed, so 1000 passes and 999 is
    // the first value here that is exceeded.
    bool exceeded;
  } cases[] = {{0, false}, {1000, false}, {999, true}};
  for (auto c : cases) {
    auto q = CheckQuota(dir.path().string(), c.quota);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->used, 1000);
    EXPECT_EQ(q->exceeded, c.exceeded) << c.quota;
  }
  // Brings the total to 1001, one byte above the quota.
  writeBytes(dir.path() / "c", 1);
  EXPECT_TRUE(CheckQuota(dir.path().string(), 1000)->exceeded);
  // A recordings folder that has not been created yet holds zero bytes; it is not an error.
  auto missing = DirSize((dir.path() / "not-yet").string());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0);
}

TEST(QuotaTest, CountsWhatTheFolderHoldsAndHardLinksOnce) {
  testing::TempDir dir("veltrano-quota-kinds");
  writeBytes(dir.path() / "a.ts", 600);
  fs::create_hard_link(dir.path() / "a.ts", dir.path() / "a-again.ts");
  fs::create_symlink("a.ts", dir.path() / "link.ts");  // the link's own 4 bytes
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  auto used = DirSize(dir.path().string());
  ASSERT_TRUE(used);
  // 600 for the file under its two names, 4 for the text "a.ts" stored in the symlink, and nothing
  // for the pipe. Following the link or counting both names would give at least 1200.
  EXPECT_EQ(*used, 604);
}

TEST(QuotaTest, EntriesVanishingDuringTheWalkAreSkipped) {
  testing::TempDir dir("veltrano-quota-churn");
  // Folders listed before "zz-kept" come and go while the size is taken.
  fs::create_directories(dir.path() / "zz-kept");
  writeBytes(dir.path() / "zz-kept" / "a.ts", 1000);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    // Reuses eight folder names, so the walk keeps meeting entries that are being created, filled
    // or removed.
    for (int i = 0; !stop; ++i) {
      auto d = dir.path() / ("tmp" + std::to_string(i % 8));
      std::error_code ec;
      fs::create_directories(d / "inner", ec);
      writeBytes(d / "inner" / "f", 10);
      fs::remove_all(d, ec);
    }
  });
  int runs = 0;
  for (; runs < 300; ++runs) {
    auto used = DirSize(dir.path().string());
    ASSERT_TRUE(used) << used.error().message();
    // The kept file has to be counted even when an earlier entry vanished during the walk. There
    // is no upper bound because the temporary files may add a few bytes.
    ASSERT_GE(*used, 1000);
  }
  // The flag must be set before the join, because the churn loop has no other end.
  stop = true;
  churn.join();
}

// The scheduler over a real store, without capturing anything.
class SchedulerStoreTest : public ::testing::Test {
 protected:
  SchedulerStoreTest() {
    SchedulerOptions o;
    o.recordingsDir = (db.dir() / "rec").string();
    // Guide downloads fail at once, so these tests need no network. One-off rules carry their own
    // window and can be claimed without a guide.
    o.fetch = [](const std::string&) -> core::Result<std::string> { return core::fail(core::errorf("offline")); };
    sched = std::make_unique<Scheduler>(*db.db, std::move(o));
  }
  // Stores the rule in the database as well as returning it. The window is given by start and end
  // alone, with no padding set.
  store::Rule onceRule(const std::string& id, core::Time start, core::Time end) {
    store::Rule r;
    r.ID = id;
    r.Name = "Film " + id;
    r.Type = std::string(store::kRuleOnce);
    r.Enabled = true;
    r.ChannelID = "ch1";
    r.StreamURL = "http://127.0.0.1:9/never.ts";
    r.TimezoneID = "UTC";
    r.RecordMode = "ALL";
    r.StartAt = start;
    r.EndAt = end;
    EXPECT_TRUE(db.db->CreateRule(r));
    return r;
  }
  std::vector<store::Recording> rows() { return db.db->queryRecordings("").value(); }

  // Declared before sched, so the scheduler is destroyed first and the database it was built on
  // outlives it.
  testing::TempStore db;
  std::unique_ptr<Scheduler> sched;
  core::Context ctx = core::Context::background().withCancel();
};

TEST_F(SchedulerStoreTest, WaitingJobsHonourDeletionAndStop) {
  // Both windows open an hour from now on the system clock, so neither job can begin capturing
  // while the test runs.
  core::Time now = core::Time::now();
  onceRule("deleted", now.add(1h), now.add(2h));
  onceRule("stopped", now.add(1h), now.add(2h));
  sched->recordingTickMode(ctx, true);
  ASSERT_EQ(rows().size(), 2u);
  ASSERT_TRUE(testing::waitUntil([&] { return sched->runningJobs() == 2; }));

  // A stop while waiting is recorded at once and never starts ffmpeg.
  auto stoppedKey = db.db->ExistingEpisodesForRule("stopped").value().at(0).EpisodeKey;
  // The request goes through the database alone; the waiting job has to notice it there, hence the
  // polling below.
  ASSERT_TRUE(db.db->RequestRecordingStop("stopped", stoppedKey));
  ASSERT_TRUE(testing::waitUntil([&] {
    auto r = db.db->GetRecording("stopped", stoppedKey).value();
    return r && r->Status == "failed";
  }));
  EXPECT_EQ(db.db->GetRecording("stopped", stoppedKey).value()->Error, "stopped by user");
  EXPECT_EQ(db.db->GetRecording("stopped", stoppedKey).value()->Mode, "");

  // Shutdown leaves the other claim for the next start's recovery.
  ASSERT_TRUE(db.db->DeleteRule("deleted"));
  // Follows the rule's deletion without a tick in between, so the job ends by shutdown and its
  // claim stays in the ledger. It also has to come before waitJobs, since the job would otherwise
  // wait for an hour.
  ctx.cancel();
  sched->waitJobs();
  auto left = db.db->ExistingEpisodesForRule("deleted").value();
  EXPECT_EQ(left.size(), 1u);
}

TEST_F(SchedulerStoreTest, AJobWhoseRuleIsGoneAtItsStartDropsTheClaim) {
  core::Time now = core::Time::now();
  // The window opened a second ago and has an hour left, so the job is due as soon as it is
  // claimed.
  onceRule("r", now.add(-1s), now.add(1h));
  ASSERT_TRUE(db.db->DeleteRule("r"));
  // Claimed directly, as a tick that read the rule just before it went.
  store::Rule r;
  r.ID = "r";
  r.Type = std::string(store::kRuleOnce);
  r.Enabled = true;
  r.ChannelID = "ch1";
  r.StreamURL = "http://127.0.0.1:9/never.ts";
  r.StartAt = now.add(-1s);
  r.EndAt = now.add(1h);
  // Passes the rule in directly, since a normal tick reads the database and would no longer find
  // it. The guide can be null because a one-off rule does not use it.
  sched->expandRecordingRules(ctx, std::span<const store::Rule>(&r, 1), nullptr, now, Options{});
  // Needs no cancel: the job ends by itself once it finds its rule gone, and it removes its row
  // instead of marking it failed.
  sched->waitJobs();
  EXPECT_TRUE(rows().empty());
}

TEST_F(SchedulerStoreTest, OneUnreadableRuleDoesNotStopTheOthers) {
  core::Time now = core::Time::now();
  onceRule("good", now.add(1h), now.add(2h));
  onceRule("bad", now.add(1h), now.add(2h));
  {
    // Writes the broken value over a second connection, because CreateRule takes a typed time and
    // could not store this text. The block closes that connection before the scheduler runs.
    auto raw = store::Database::open((db.dir() / "test.db").string()).value();
    ASSERT_TRUE(raw.exec("UPDATE recording_rules SET scheduled_start_at = 'not a time' WHERE id = 'bad'"));
  }
  // Listing the rules in one go fails because of the single bad row, so the tick has to cope with
  // rules one by one to reach "good".
  ASSERT_FALSE(db.db->ListRules(true));
  sched->recordingTickMode(ctx, true);
  EXPECT_EQ(db.db->ExistingEpisodesForRule("good").value().size(), 1u);
  ctx.cancel();
  sched->waitJobs();
}

TEST_F(SchedulerStoreTest, QuotaOverLimitStopsNewClaims) {
  fs::create_directories(db.dir() / "rec");
  // 2000 bytes against a quota of 1000. The quota is checked before an episode is claimed, so the
  // ledger stays empty, not merely the capture queue.
  writeBytes(db.dir() / "rec" / "old.ts", 2000);
  ASSERT_TRUE(db.db->SetRetentionConfig(1000));
  core::Time now = core::Time::now();
  onceRule("r", now.add(1h), now.add(2h));
  sched->recordingTickMode(ctx, true);
  EXPECT_TRUE(rows().empty());
  // Zero lifts the quota. The rule was not used up by the blocked tick, so the next one claims it.
  ASSERT_TRUE(db.db->SetRetentionConfig(0));
  sched->recordingTickMode(ctx, true);
  EXPECT_EQ(rows().size(), 1u);
  ctx.cancel();
  sched->waitJobs();
}

// Reads Linux's /proc. The prefix "Threads:" is eight characters long and stoi skips the blank
// after it, so a line with the count 3 gives 3. Returns -1 when no such line is found.
int threadsOfThisProcess() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// The scheduler on a clock the test moves, so waits cost no real time.
class SchedulerClockTest : public SchedulerStoreTest {
 protected:
  // The base constructor has already built a scheduler on the system clock; it is replaced here by
  // one that uses the fixture's clock and wake signal.
  SchedulerClockTest() {
    SchedulerOptions o;
    o.recordingsDir = (db.dir() / "rec").string();
    o.fetch = [](const std::string&) -> core::Result<std::string> { return core::fail(core::errorf("offline")); };
    o.clock = &clock;
    o.wake = &wake;
    sched = std::make_unique<Scheduler>(*db.db, std::move(o));
  }
  // The scheduler lives in the base class and would outlive clock and wake, which belong to this
  // one. Cancelling and then destroying it here ends its use of both before they go.
  ~SchedulerClockTest() override {
    ctx.cancel();
    sched.reset();
  }
  // Time of the rules below: the clock's start, far from the real now.
  core::Time t0 = core::Time::fromUnix(1'900'000'000);
  // Initialised from t0, so t0 has to stay declared above it.
  testing::ManualClock clock{t0};
  core::Signal wake;
};

TEST_F(SchedulerClockTest, WaitingJobsAreQueueEntriesNotThreads) {
  sched->recordingTickMode(ctx, true);  // starts nothing: no rule yet
  // Taken after a first tick, so threads that a tick starts even without rules are already part of
  // the baseline.
  int before = threadsOfThisProcess();
  constexpr int kRules = 150;
  // The starts are a minute apart, from t0+24h to t0+26h29m, so the jobs have 150 different
  // deadlines and cannot share one by chance.
  for (int i = 0; i < kRules; ++i) onceRule("r" + std::to_string(i), t0.add(24h + i * 1min), t0.add(25h + i * 1min));
  sched->recordingTickMode(ctx, true);
  EXPECT_EQ(sched->waitingJobs(), static_cast<std::size_t>(kRules));
  EXPECT_EQ(rows().size(), static_cast<std::size_t>(kRules));
  // One timer thread serves them all.
  EXPECT_LE(threadsOfThisProcess(), before + 1);
}

TEST_F(SchedulerClockTest, AJobStartsOnlyWhenItsWindowOpens) {
  onceRule("late", t0.add(1h), t0.add(1h + 1min));
  sched->recordingTickMode(ctx, true);
  ASSERT_EQ(sched->waitingJobs(), 1u);
  // Time is moved only once something is waiting on the clock, so that the advance meets a waiter
  // that is already in place.
  ASSERT_TRUE(testing::waitUntil([&] { return clock.waiting() > 0; }));
  clock.advance(59min);
  ASSERT_TRUE(testing::waitUntil([&] { return clock.waiting() > 0; }));
  // At t0+59m the window is still a minute away, so the job has to stay queued and its row
  // pending.
  EXPECT_EQ(sched->waitingJobs(), 1u);
  EXPECT_EQ(rows().at(0).Status, "pending");

  // Past the whole window at once: due, and too late to capture.
  clock.advance(2h);
  // It is now t0+2h59m and the window closed at t0+1h01m. The job becomes due, finds nothing left
  // to capture and fails by itself, so no cancel is needed.
  sched->waitJobs();
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].Status, "failed");
  EXPECT_EQ(rows()[0].Error, kWindowEnded);
}

TEST_F(SchedulerClockTest, DeletingOrDisablingARuleDropsItsWaitingJobsAtTheNextTick) {
  onceRule("deleted", t0.add(1h), t0.add(2h));
  onceRule("disabled", t0.add(1h), t0.add(2h));
  onceRule("kept", t0.add(1h), t0.add(2h));
  sched->recordingTickMode(ctx, true);
  ASSERT_EQ(sched->waitingJobs(), 3u);

  ASSERT_TRUE(db.db->DeleteRule("deleted"));
  // Carries a change to Enabled alone; the rule's window stays as it was.
  store::RuleUpdate off;
  off.Enabled = false;
  ASSERT_TRUE(db.db->UpdateRule("disabled", off));
  sched->recordingTickMode(ctx, true);
  // Both the queue entry and the ledger row have to go, and this happens after the tick returns,
  // so each is polled for. The clock does not move, so it is not the window that ends these jobs.
  ASSERT_TRUE(testing::waitUntil([&] { return sched->waitingJobs() == 1; }));
  ASSERT_TRUE(testing::waitUntil([&] { return rows().size() == 1; }));
  EXPECT_EQ(rows()[0].RuleID, "kept");
  EXPECT_EQ(rows()[0].Status, "pending");
}

TEST_F(SchedulerClockTest, TheLoopTicksOnItsPeriodAndOnWakeUp) {
  onceRule("at-start", t0.add(3h), t0.add(4h));
  // The period is an hour on the manual clock. The rules start at t0+3h, so their jobs stay
  // waiting throughout and the row count shows how many have been claimed.
  std::thread loop([&] { sched->runRecordingLoop(ctx, 1h); });
  // The first tick claims what is there; a rule made after it waits for
  // the period, however long the test takes.
  ASSERT_TRUE(testing::waitUntil([&] { return rows().size() == 1; }));
  onceRule("by-period", t0.add(3h), t0.add(4h));
  ASSERT_TRUE(testing::waitUntil([&] { return clock.waiting() > 0; }));
  EXPECT_EQ(rows().size(), 1u);
  // One full period brings the loop's next tick, which claims the second rule at t0+1h.
  clock.advance(1h);
  EXPECT_TRUE(testing::waitUntil([&] { return rows().size() == 2; }));

  onceRule("by-wake", t0.add(3h), t0.add(4h));
  // The clock stands still here, so the third claim can come from the wake signal alone.
  wake.post();
  EXPECT_TRUE(testing::waitUntil([&] { return rows().size() == 3; }));
  ctx.cancel();
  loop.join();
  // The loop returns only after its jobs have ended, so none is left running once the thread is
  // joined.
  EXPECT_EQ(sched->runningJobs(), 0u);
}

// A provider whose guide address is the playlist's records from the guide
// the playlist's refresh installed, never from a copy of its own.
TEST_F(SchedulerClockTest, TheDefaultProviderRecordsFromTheInstalledPlaylistGuide) {
  const std::string guideURL = "http://127.0.0.1:9/guide.xml";
  // Builds a guide with one half-hour show starting at the given time, by way of the same XMLTV
  // parser that real guides go through.
  auto guideAt = [&](core::Time start) {
    auto t = [](core::Time x) {
      std::string s = core::formatStorageTime(x);  // 2030-03-17T17:46:40Z
      // Strips the separators to get the compact XMLTV form: 2030-03-17T17:46:40Z becomes
      // 20300317174640, and the offset is added after it.
      std::erase_if(s, [](char c) { return c == '-' || c == ':' || c == 'T' || c == 'Z'; });
      return s + " +0000";
    };
    return std::make_shared<const epg::ProgrammeList>(epg::ExtractProgrammes(
        "<tv><programme channel=\"ch1\" start=\"" + t(start) + "\" stop=\"" + t(start.add(30min)) +
        "\"><title>Evening News</title></programme></tv>"));
  };
  std::mutex mu;
  PlaylistGuide installed{guideURL, t0, guideAt(t0.add(2h)), 1};
  int downloads = 0;
  SchedulerOptions o;
  o.recordingsDir = (db.dir() / "rec").string();
  o.clock = &clock;
  o.playlistXMLTV = [&] { return guideURL; };
  o.playlistGuide = [&] {
    // Hands out a copy under the lock, because the scheduler may ask for the guide while the test
    // installs another.
    std::lock_guard lk(mu);
    return installed;
  };
  o.fetch = [&](const std::string&) -> core::Result<std::string> {
    // Counts attempts before failing, so a download is noticed even if the scheduler ignores the
    // error.
    ++downloads;
    return core::fail(core::errorf("offline"));
  };
  sched = std::make_unique<Scheduler>(*db.db, std::move(o));
  store::Rule rule;
  rule.ID = "news";
  rule.Name = "News";
  rule.Type = std::string(store::kRuleSeries);
  rule.Enabled = true;
  // The folded form of the title "Evening News"; the episode keys below keep the guide's own
  // spelling.
  rule.SeriesKey = "evening news";
  rule.StreamURL = "http://127.0.0.1:9/live.ts";
  rule.RecordMode = "ALL";
  rule.SourceID = "default";
  ASSERT_TRUE(db.db->CreateRule(rule));

  sched->recordingTickMode(ctx, false);
  auto keys = [&] {
    std::set<std::string> out;
    auto existing = db.db->ExistingEpisodesForRule("news").value();
    for (const auto& e : existing) out.insert(e.EpisodeKey);
    return out;
  };
  EXPECT_EQ(keys(), (std::set<std::string>{"Evening News@" + core::formatStorageTime(t0.add(2h))}));

  // The household moves the show; the next refresh installs the new guide.
  {
    std::lock_guard lk(mu);
    // Same address but a later fetch time, with the show moved from t0+2h to t0+3h.
    installed = PlaylistGuide{guideURL, t0.add(1min), guideAt(t0.add(3h)), 1};
  }
  sched->recordingTickMode(ctx, false);
  // The old time gives its claim back; the new one is claimed.
  EXPECT_TRUE(testing::waitUntil([&] {
    // Compares the whole set, so the test passes only when the new claim is there and the old one
    // is gone.
    return keys() == std::set<std::string>{"Evening News@" + core::formatStorageTime(t0.add(3h))};
  }));
  // The job for the old time has to leave the queue too, not just its ledger row.
  EXPECT_EQ(sched->waitingJobs(), 1u);
  EXPECT_EQ(downloads, 0);
}

TEST(WatchCaptureTest, TimesOutOnTheGivenClock) {
  testing::TempDir dir("veltrano-watch");
  auto path = (dir.path() / "out.ts").string();
  testing::ManualClock clock(core::Time::fromUnix(1'900'000'000));
  auto ctx = core::Context::background().withCancel();

  struct Case {
    std::string name;
    std::size_t bytes;  // written before time moves; 0 = none
    std::string error;
  } cases[] = {
      {"never starts", 0, "no stream data received within 30s"},
      {"stalls after data", 100, "recording stalled: no new stream data for 45s; partial file retained"},
  };
  for (const auto& c : cases) {
    // Clears the file of the previous case, so that "never starts" really begins without one.
    fs::remove(path);
    if (c.bytes > 0) writeBytes(path, c.bytes);
    std::optional<core::Result<void>> result;
    // Guards result, which the watcher thread writes while the loop below polls it.
    std::mutex mu;
    std::thread watcher([&] {
      auto r = watchCapture(ctx, path, kStartupTimeout, kStallTimeout, clock);
      std::lock_guard lk(mu);
      result = std::move(r);
    });
    auto finished = [&] {
      std::lock_guard lk(mu);
      return result.has_value();
    };
    // Moves time one second at a time, and only while the watcher waits on the clock, so it can
    // look at the file between steps. The timeouts of 30 and 45 seconds then cost little real
    // time.
    while (!finished()) {
      if (!testing::waitUntil([&] { return clock.waiting() > 0 || finished(); })) break;
      clock.advance(1s);
    }
    // After the join the watcher can no longer write, so result is read below without the lock.
    watcher.join();
    ASSERT_TRUE(result) << c.name;
    ASSERT_FALSE(*result) << c.name;
    // Which timeout applies depends on the data: 30 seconds when nothing was ever received, 45
    // once some bytes have arrived and the file stops growing.
    EXPECT_EQ(result->error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace veltrano::recording
