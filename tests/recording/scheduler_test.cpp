#include "recording/scheduler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "recording/retention.h"
#include "store/sqlite.h"
#include "support/temp_dir.h"
#include "support/temp_store.h"
#include "support/wait.h"

namespace veltrano::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void writeBytes(const fs::path& p, std::size_t n) {
  std::ofstream out(p, std::ios::binary);
  out << std::string(n, 'x');
}

TEST(SlotQueueTest, TakesWithoutWaitingAndGivesBack) {
  SlotQueue one(1);
  EXPECT_TRUE(one.tryTake());
  EXPECT_FALSE(one.tryTake());
  one.give();
  EXPECT_TRUE(one.tryTake());

  SlotQueue unlimited(0);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(unlimited.tryTake());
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
    if (it == rules.end()) return core::fail(core::Error(store::ErrNoRows));
    return it->second;
  };
  core::Time end = core::Time::fromUnix(2'000'000'000);
  std::vector<store::ResumableEpisode> eps{{"r1", "s", "a@1", end}, {"r2", "", "b@1", end}, {"gone", "", "c@1", end}};
  ResumePlan plan = planResume(eps, get);
  ASSERT_EQ(plan.resume.size(), 1u);
  EXPECT_EQ(plan.resume[0].first.EpisodeKey, "a@1");
  EXPECT_EQ(plan.resume[0].second.StreamURL, withStream.StreamURL);
  ASSERT_EQ(plan.failed.size(), 2u);
  EXPECT_EQ(plan.failed[0].episode.EpisodeKey, "b@1");
  EXPECT_EQ(plan.failed[1].episode.EpisodeKey, "c@1");
}

// The ledger view retention works through, in memory.
class FakeRecordings : public RecordingsStore {
 public:
  std::vector<RecordingRef> complete;  // newest first
  std::vector<std::string> deleted;
  core::Result<std::vector<RecordingRef>> ListRecordingsForRule(std::string_view) override { return complete; }
  core::Result<void> DeleteRecording(std::string_view, std::string_view key) override {
    deleted.emplace_back(key);
    return {};
  }
};

class KeepLatestTest : public ::testing::Test {
 protected:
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

  rule.KeepLatestN = 0;
  recs.deleted.clear();
  ASSERT_TRUE(EnforceKeepLatestN(recs, rule, dir_.path().string()));
  EXPECT_TRUE(recs.deleted.empty());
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
  EXPECT_EQ(recs.deleted, (std::vector<std::string>{"B", "C"}));
}

TEST_F(KeepLatestTest, AFileThatCannotBeRemovedStopsThePass) {
  // A non-empty folder where the file should be cannot be removed, even by
  // root.
  auto blocked = dir_.path() / "b.ts";
  fs::create_directories(blocked / "inner");
  FakeRecordings recs;
  recs.complete = {{"A", file("a.ts")}, {"B", blocked.string()}, {"C", file("c.ts")}};
  store::Rule rule;
  rule.KeepLatestN = 1;
  auto r = EnforceKeepLatestN(recs, rule, dir_.path().string());
  EXPECT_FALSE(r);
  EXPECT_TRUE(recs.deleted.empty());
  EXPECT_TRUE(fs::exists(dir_.path() / "c.ts"));
}

TEST(QuotaTest, ExceededOnlyAboveAPositiveQuota) {
  testing::TempDir dir("veltrano-quota");
  fs::create_directories(dir.path() / "sub");
  writeBytes(dir.path() / "a", 600);
  writeBytes(dir.path() / "sub" / "b", 400);
  struct Case {
    std::int64_t quota;
    bool exceeded;
  } cases[] = {{0, false}, {1000, false}, {999, true}};
  for (auto c : cases) {
    auto q = CheckQuota(dir.path().string(), c.quota);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->used, 1000);
    EXPECT_EQ(q->exceeded, c.exceeded) << c.quota;
  }
  writeBytes(dir.path() / "c", 1);
  EXPECT_TRUE(CheckQuota(dir.path().string(), 1000)->exceeded);
  auto missing = DirSize((dir.path() / "not-yet").string());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0);
}

// The scheduler over a real store, without capturing anything.
class SchedulerStoreTest : public ::testing::Test {
 protected:
  SchedulerStoreTest() {
    SchedulerOptions o;
    o.recordingsDir = (db.dir() / "rec").string();
    o.fetch = [](const std::string&) -> core::Result<std::string> { return core::fail(core::errorf("offline")); };
    sched = std::make_unique<Scheduler>(*db.db, std::move(o));
  }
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

  testing::TempStore db;
  std::unique_ptr<Scheduler> sched;
  core::Context ctx = core::Context::background().withCancel();
};

TEST_F(SchedulerStoreTest, WaitingJobsHonourDeletionAndStop) {
  core::Time now = core::Time::now();
  onceRule("deleted", now.add(1h), now.add(2h));
  onceRule("stopped", now.add(1h), now.add(2h));
  sched->recordingTickMode(ctx, true);
  ASSERT_EQ(rows().size(), 2u);
  ASSERT_TRUE(testing::waitUntil([&] { return sched->runningJobs() == 2; }));

  // A stop while waiting is recorded at once and never starts ffmpeg.
  auto stoppedKey = db.db->ExistingEpisodesForRule("stopped").value().at(0).EpisodeKey;
  ASSERT_TRUE(db.db->RequestRecordingStop("stopped", stoppedKey));
  ASSERT_TRUE(testing::waitUntil([&] {
    auto r = db.db->GetRecording("stopped", stoppedKey).value();
    return r && r->Status == "failed";
  }));
  EXPECT_EQ(db.db->GetRecording("stopped", stoppedKey).value()->Error, "stopped by user");
  EXPECT_EQ(db.db->GetRecording("stopped", stoppedKey).value()->Mode, "");

  // Shutdown leaves the other claim for the next start's recovery.
  ASSERT_TRUE(db.db->DeleteRule("deleted"));
  ctx.cancel();
  sched->waitJobs();
  auto left = db.db->ExistingEpisodesForRule("deleted").value();
  EXPECT_EQ(left.size(), 1u);
}

TEST_F(SchedulerStoreTest, AJobWhoseRuleIsGoneAtItsStartDropsTheClaim) {
  core::Time now = core::Time::now();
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
  sched->expandRecordingRules(ctx, std::span<const store::Rule>(&r, 1), nullptr, now, Options{});
  sched->waitJobs();
  EXPECT_TRUE(rows().empty());
}

TEST_F(SchedulerStoreTest, OneUnreadableRuleDoesNotStopTheOthers) {
  core::Time now = core::Time::now();
  onceRule("good", now.add(1h), now.add(2h));
  onceRule("bad", now.add(1h), now.add(2h));
  {
    auto raw = store::Database::open((db.dir() / "test.db").string()).value();
    ASSERT_TRUE(raw.exec("UPDATE recording_rules SET scheduled_start_at = 'not a time' WHERE id = 'bad'"));
  }
  ASSERT_FALSE(db.db->ListRules(true));
  sched->recordingTickMode(ctx, true);
  EXPECT_EQ(db.db->ExistingEpisodesForRule("good").value().size(), 1u);
  ctx.cancel();
  sched->waitJobs();
}

TEST_F(SchedulerStoreTest, QuotaOverLimitStopsNewClaims) {
  fs::create_directories(db.dir() / "rec");
  writeBytes(db.dir() / "rec" / "old.ts", 2000);
  ASSERT_TRUE(db.db->SetRetentionConfig(1000));
  core::Time now = core::Time::now();
  onceRule("r", now.add(1h), now.add(2h));
  sched->recordingTickMode(ctx, true);
  EXPECT_TRUE(rows().empty());
  ASSERT_TRUE(db.db->SetRetentionConfig(0));
  sched->recordingTickMode(ctx, true);
  EXPECT_EQ(rows().size(), 1u);
  ctx.cancel();
  sched->waitJobs();
}

}  // namespace
}  // namespace veltrano::recording
