/*
 * Exercises the recording rules and the ledger of recorded episodes, from creating a rule through
 * claiming, starting and finishing an episode to recovery after a restart. Rules refer to a
 * provider by SourceID, and episodes are addressed by rule id plus episode key. The usual path of
 * a row is ClaimEpisode, MarkRecordingStarted, then RecordEpisode, and several tests check that
 * calls arriving out of that order change nothing. Many checks go around the store with raw SQL,
 * either to see the stored text or to plant values that the store would not write itself.
 */
#include <atomic>
#include <thread>

#include "store/recordings.h"
#include "test_support.h"

namespace veltrano::store {
namespace {

using testing::StoreTest;

// The result is dereferenced unchecked, so the text must be a valid RFC 3339 time.
core::Time at(std::string_view text) { return *core::parseRFC3339(text); }

// An empty source is left for CreateRule to turn into "default". The address is on loopback, and
// the non-zero paddings give the update test something to change.
Rule seriesRule(std::string id, std::string source = "") {
  Rule r;
  r.ID = std::move(id);
  r.Name = "News";
  r.Type = std::string(kRuleSeries);
  r.Enabled = true;
  r.SeriesKey = "news at ten";
  r.StreamURL = "http://127.0.0.1/x";
  r.TimezoneID = "UTC";
  r.RecordMode = "ALL";
  r.PrePaddingMinutes = 2;
  r.PostPaddingMinutes = 5;
  r.SourceID = std::move(source);
  return r;
}

// Describes a one-hour recording from 20:00 to 21:00. A non-empty error makes it a failed one, and
// zero seconds stands for an unknown duration.
EpisodeResult finished(std::string path, std::string error = "", double seconds = 0) {
  EpisodeResult res;
  res.OutPath = std::move(path);
  res.StartedAt = at("2026-12-14T20:00:00Z");
  res.FinishedAt = at("2026-12-14T21:00:00Z");
  res.Mode = "auto";
  res.Error = std::move(error);
  res.DurationSeconds = seconds;
  return res;
}

class RecordingStoreTest : public StoreTest {
 protected:
  // The base SetUp has to run first, since the insert needs the database at dbPath_. The two rows
  // are the two sides of the guide check: one provider with an empty guide address and one with an
  // address.
  void SetUp() override {
    StoreTest::SetUp();
    testing::exec(dbPath_,
                  "INSERT INTO recording_providers (id, name, epg_url) VALUES ('noguide', 'No guide', ''), "
                  "('guided', 'Guided', 'http://127.0.0.1/guide.xml')");
  }
  // GetRecording answers on two levels: an error if the read failed, and an empty optional if
  // there is no such row. ASSERT macros cannot be used in a function that returns a value, so a
  // miss is noted with EXPECT and an empty Recording is returned.
  Recording get(std::string_view rule, std::string_view key) {
    auto r = store().GetRecording(rule, key);
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r && r->has_value()) << key;
    return r && r->has_value() ? **r : Recording{};
  }
};

TEST_F(RecordingStoreTest, CreateRuleRoundTripsAndDefaultsTheProvider) {
  Rule r = seriesRule("r1");
  r.StartAt = at("2026-03-05T20:00:00.5+01:00");
  r.EndAt = at("2026-03-05T21:00:00Z");
  ASSERT_OK(store().CreateRule(r));
  // CreateRule writes into the caller's rule, filling in the provider and the creation time. That
  // is why the whole rule can be compared with the stored one below.
  EXPECT_EQ(r.SourceID, "default");
  EXPECT_EQ(r.CreatedAt, clock_);

  auto got = store().GetRule("r1");
  ASSERT_OK(got);
  EXPECT_EQ(*got, r);
  // Empty texts and zero counts are NULL; window times keep their fraction.
  auto rows = testing::query(dbPath_,
                             "SELECT channel_id, local_time_minutes, keep_latest_n, scheduled_start_at, created_at "
                             "FROM recording_rules");
  ASSERT_EQ(rows.size(), 1u);
  // The start of 20:00:00.5 at +01:00 is stored in UTC as 19:00:00.5Z, with its half second.
  // created_at comes from the fixture's clock in whole seconds.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"NULL", "NULL", "NULL", "2026-03-05T19:00:00.5Z",
                                               "2026-12-14T18:55:33Z"}));
}

TEST_F(RecordingStoreTest, StreamAddressesAreStoredSealedAndClearRowsMigrateOnRead) {
  const std::string secret = "http://prov.example:8080/live/alice/s3cret/42.ts";
  Rule r = seriesRule("sealed");
  r.StreamURL = secret;
  ASSERT_OK(store().CreateRule(r));
  auto stored = testing::query(dbPath_, "SELECT stream_url FROM recording_rules WHERE id = 'sealed'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0][0].starts_with("enc:v1:")) << stored[0][0];
  // The prefix alone would not prove much; the password part of the address must not show up
  // anywhere in the stored text.
  EXPECT_EQ(stored[0][0].find("s3cret"), std::string::npos);
  EXPECT_EQ(store().GetRule("sealed")->StreamURL, secret);

  // A row an older build wrote in the clear reads as it is and is sealed in
  // place by that first read; a rule without an address stays NULL.
  Rule old = seriesRule("old");
  old.StreamURL.clear();
  // CreateRule seals any address it is given, so the rule is created without one and the clear
  // text is then written by raw SQL.
  ASSERT_OK(store().CreateRule(old));
  testing::exec(dbPath_, "UPDATE recording_rules SET stream_url = '" + secret + "' WHERE id = 'old'");
  Rule bare = seriesRule("bare");
  bare.StreamURL.clear();
  ASSERT_OK(store().CreateRule(bare));
  // This is the first read after the clear text was planted, so it is the call that must do the
  // sealing. No GetRule on "old" may come before it.
  auto listed = store().ListRules(false);
  ASSERT_OK(listed);
  for (const Rule& got : *listed) EXPECT_EQ(got.StreamURL, got.ID == "bare" ? "" : secret) << got.ID;
  auto rows = testing::query(dbPath_, "SELECT id, stream_url FROM recording_rules ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"bare", "NULL"}));
  // Sorted by id the rows are "bare", "old" and "sealed", so index 1 is the row that was written
  // in the clear.
  EXPECT_TRUE(rows[1][1].starts_with("enc:v1:")) << rows[1][1];
  EXPECT_EQ(store().GetRule("old")->StreamURL, secret);
}

TEST_F(RecordingStoreTest, CreateRuleIsGuardedByTheProvider) {
  struct Case {
    std::string source;
    std::string_view type;
    bool ok;
  };
  // Series and daily rules need a provider with a guide, while a one-off rule does not, so
  // "noguide" refuses the first two and takes the third. A provider that does not exist is refused
  // even for a one-off rule.
  for (const Case& c : {Case{"noguide", kRuleSeries, false}, Case{"noguide", kRuleDailyTime, false},
                        Case{"noguide", kRuleOnce, true}, Case{"missing", kRuleOnce, false},
                        Case{"guided", kRuleSeries, true}, Case{"default", kRuleSeries, true}}) {
    Rule r = seriesRule(c.source + std::string(c.type), c.source);
    r.Type = std::string(c.type);
    auto res = store().CreateRule(r);
    EXPECT_EQ(res.has_value(), c.ok) << c.source << " " << c.type;
    if (!res) {
      EXPECT_TRUE(res.error().is(ErrRecordingProviderMissing));
      EXPECT_EQ(res.error().message(), "recording provider is missing or requires a guide");
      EXPECT_FALSE(store().GetRule(r.ID));
    }
  }
}

TEST_F(RecordingStoreTest, UpdateDeleteAndMissingRules) {
  Rule r = seriesRule("r1");
  ASSERT_OK(store().CreateRule(r));
  // Moving the clock on makes UpdatedAt differ from the creation time, so the check below cannot
  // pass on an old stamp.
  clock_ = clock_.add(std::chrono::minutes(1));
  RuleUpdate up;
  up.Enabled = false;
  up.KeepLatestN = 3;
  // Zero is a real new value that replaces the stored 5. Fields left unset in the update, such as
  // Name, keep what is stored.
  up.PostPaddingMinutes = 0;
  auto got = store().UpdateRule("r1", up);
  ASSERT_OK(got);
  EXPECT_FALSE(got->Enabled);
  EXPECT_EQ(got->KeepLatestN, 3);
  EXPECT_EQ(got->PostPaddingMinutes, 0);
  EXPECT_EQ(got->Name, "News");
  EXPECT_EQ(got->UpdatedAt, clock_);
  EXPECT_EQ(*store().GetRule("r1"), *got);

  auto enabled = store().ListRules(true);
  ASSERT_OK(enabled);
  EXPECT_TRUE(enabled->empty());
  EXPECT_EQ(store().ListRules(false)->size(), 1u);

  ASSERT_OK(store().MarkExpanded("r1", at("2026-12-14T19:00:00.75Z")));
  // The expansion time is kept in whole seconds, so 19:00:00.75 reads back as 19:00:00, unlike the
  // window times of a rule, which keep their fraction.
  EXPECT_EQ(store().GetRule("r1")->LastExpandedAt, at("2026-12-14T19:00:00Z"));

  EXPECT_TRUE(store().UpdateRule("nope", up).error().is(ErrNoRows));
  EXPECT_TRUE(store().GetRule("nope").error().is(ErrNoRows));
  EXPECT_TRUE(store().DeleteRule("nope").error().is(ErrNoRows));

  ASSERT_OK(store().ClaimEpisode("r1", EpisodeRef{"news at ten", "News@1", "", ""}, at("2026-12-14T20:00:00Z"),
                                 at("2026-12-14T21:00:00Z")));
  ASSERT_OK(store().DeleteRule("r1"));
  // The ledger keeps the rule's rows; they read without a rule name.
  Recording rec = get("r1", "News@1");
  // The name is looked up from the rule, so it is empty once the rule is gone.
  EXPECT_EQ(rec.RuleName, "");
  EXPECT_EQ(rec.SourceID, "default");
}

TEST_F(RecordingStoreTest, UnparsableWindowFailsTheList) {
  Rule r = seriesRule("r1");
  ASSERT_OK(store().CreateRule(r));
  testing::exec(dbPath_, "UPDATE recording_rules SET scheduled_start_at = 'soon', created_at = 'junk'");
  // The bad window start fails the whole list, not just its own rule. The junk created_at is still
  // there in the next step, where the list succeeds, so it is not the cause.
  EXPECT_FALSE(store().ListRules(false));
  testing::exec(dbPath_, "UPDATE recording_rules SET scheduled_start_at = NULL, last_expanded_at = 'x'");
  auto rules = store().ListRules(false);
  ASSERT_OK(rules);
  // Bad bookkeeping times are tolerated: an unreadable created_at reads as the zero time, and an
  // unreadable last_expanded_at as never expanded.
  EXPECT_TRUE((*rules)[0].CreatedAt.isZero());
  EXPECT_FALSE((*rules)[0].LastExpandedAt);
}

TEST_F(RecordingStoreTest, EpisodeLifeCycleAndStatus) {
  Rule r = seriesRule("r1", "guided");
  ASSERT_OK(store().CreateRule(r));
  EpisodeRef ref{"news at ten", "News@2026-12-14T20:00:00Z", "", ""};
  auto first = store().ClaimEpisode("r1", ref, at("2026-12-14T19:58:00Z"), at("2026-12-14T21:05:00Z"));
  ASSERT_OK(first);
  EXPECT_TRUE(*first);
  // Losing a claim is not an error: the call succeeds with false. The times differ from the first
  // claim on purpose, and the checks below find 19:58 and 21:05, so the loser overwrote nothing.
  auto second = store().ClaimEpisode("r1", ref, at("2026-12-14T19:00:00Z"), at("2026-12-14T22:00:00Z"));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(*second);

  Recording rec = get("r1", ref.EpisodeKey);
  EXPECT_EQ(rec.Status, "pending");
  EXPECT_FALSE(rec.IsRecording);
  EXPECT_EQ(rec.Mode, "pending");
  EXPECT_EQ(rec.StartedAt, at("2026-12-14T19:58:00Z"));
  EXPECT_EQ(rec.EndsAt, at("2026-12-14T21:05:00Z"));
  EXPECT_EQ(rec.SourceID, "guided");
  EXPECT_EQ(rec.RuleName, "News");

  ASSERT_OK(store().MarkRecordingStarted("r1", ref.EpisodeKey, "/rec/a.ts", at("2026-12-14T19:58:01Z")));
  rec = get("r1", ref.EpisodeKey);
  EXPECT_TRUE(rec.IsRecording);
  // Starting sets IsRecording and leaves Status at "pending". Code that wants to know whether a
  // capture runs must look at IsRecording, not at Status.
  EXPECT_EQ(rec.Status, "pending");

  // A NaN duration must not reach the row; it reads back as 0. The result's finish of 21:00 also
  // differs from the claimed end of 21:05, which shows below that EndsAt is left alone.
  ASSERT_OK(store().RecordEpisode("r1", ref, finished("/rec/a.ts", "", std::nan(""))));
  rec = get("r1", ref.EpisodeKey);
  EXPECT_EQ(rec.Status, "complete");
  EXPECT_FALSE(rec.IsRecording);
  EXPECT_EQ(rec.EndsAt, at("2026-12-14T21:05:00Z"));  // the claim's end stays
  EXPECT_EQ(rec.DurationSeconds, 0);
  EXPECT_EQ(rec.Mode, "auto");

  // Late writers cannot reopen or release a finished row.
  ASSERT_OK(store().MarkRecordingStarted("r1", ref.EpisodeKey, "/rec/b.ts", at("2026-12-14T22:00:00Z")));
  ASSERT_OK(store().ReleaseEpisodeClaim("r1", ref.EpisodeKey));
  rec = get("r1", ref.EpisodeKey);
  EXPECT_EQ(rec.OutPath, "/rec/a.ts");

  // Zero means "unknown" in the row, so it is refused as a measured duration.
  EXPECT_EQ(store().SetRecordingDuration("r1", ref.EpisodeKey, "/rec/a.ts", 0).error().message(),
            "invalid recording duration");
  // The path must match the row's own. A measurement of another file succeeds but changes nothing,
  // which keeps a late result off the wrong recording.
  ASSERT_OK(store().SetRecordingDuration("r1", ref.EpisodeKey, "/rec/other.ts", 12));
  EXPECT_EQ(get("r1", ref.EpisodeKey).DurationSeconds, 0);
  ASSERT_OK(store().SetRecordingDuration("r1", ref.EpisodeKey, "/rec/a.ts", 3599.5));
  EXPECT_EQ(get("r1", ref.EpisodeKey).DurationSeconds, 3599.5);

  ASSERT_OK(store().MarkRecordingIncomplete("r1", ref.EpisodeKey, "too short"));
  // Only the first reason sticks: the row went from complete to failed with "too short", and this
  // second call leaves that text in place.
  ASSERT_OK(store().MarkRecordingIncomplete("r1", ref.EpisodeKey, "other"));
  rec = get("r1", ref.EpisodeKey);
  EXPECT_EQ(rec.Status, "failed");
  EXPECT_EQ(rec.Error, "too short");

  // A claim that never started can be released.
  EpisodeRef other{"news at ten", "News@later", "", ""};
  ASSERT_OK(store().ClaimEpisode("r1", other, at("2026-12-15T20:00:00Z"), at("2026-12-15T21:00:00Z")));
  ASSERT_OK(store().ReleaseEpisodeClaim("r1", other.EpisodeKey));
  // Releasing removes the row altogether, so the episode could be claimed again.
  EXPECT_FALSE(*store().GetRecording("r1", other.EpisodeKey));

  auto existing = store().ExistingEpisodesForRule("r1");
  ASSERT_OK(existing);
  // Only the finished episode is left, because the released claim has no row. A failed row still
  // counts as existing.
  EXPECT_EQ(*existing, (std::vector<EpisodeRef>{{"news at ten", ref.EpisodeKey, "", ""}}));

  ASSERT_OK(store().DeleteRecording("r1", ref.EpisodeKey));
  EXPECT_FALSE(*store().GetRecording("r1", ref.EpisodeKey));
}

TEST_F(RecordingStoreTest, ListRecordingsForRuleKeepsCompleteRowsNewestFirst) {
  Rule r = seriesRule("r1");
  ASSERT_OK(store().CreateRule(r));
  // Records a result without a claim before it, so RecordEpisode must create the row itself. An
  // ASSERT in the lambda leaves only the lambda, not the test.
  auto put = [&](std::string key, std::string start, std::string error) {
    EpisodeResult res = finished("/rec/" + key + ".ts", error, 60);
    res.StartedAt = at(start);
    ASSERT_OK(store().RecordEpisode("r1", EpisodeRef{"k", key, "", ""}, res));
  };
  // The rows go in as a, c, b, so neither insertion order nor its reverse gives the expected
  // result by chance.
  put("a", "2026-12-10T20:00:00Z", "");
  put("c", "2026-12-12T20:00:00Z", "");
  put("b", "2026-12-11T20:00:00Z", "boom");
  ASSERT_OK(store().ClaimEpisode("r1", EpisodeRef{"k", "d", "", ""}, at("2026-12-13T20:00:00Z"),
                                 at("2026-12-13T21:00:00Z")));
  // No rule "r2" exists, yet the ledger accepts its row. It must not turn up in the list for "r1".
  ASSERT_OK(store().RecordEpisode("r2", EpisodeRef{"k", "e", "", ""}, finished("/rec/e.ts")));
  auto list = store().ListRecordingsForRule("r1");
  ASSERT_OK(list);
  // Of five rows, b failed, d is still pending and e belongs to another rule, which leaves c (12
  // December) before a (10 December).
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].EpisodeKey, "c");
  EXPECT_EQ((*list)[1].EpisodeKey, "a");
  EXPECT_EQ((*list)[0].DurationSeconds, 60);
}

TEST_F(RecordingStoreTest, RecoveryAtStartUp) {
  Rule r = seriesRule("r1");
  ASSERT_OK(store().CreateRule(r));
  auto claim = [&](std::string key, std::string start, std::string ends) {
    ASSERT_OK(store().ClaimEpisode("r1", EpisodeRef{"k", key, "", ""}, at(start), at(ends)));
  };
  // Recovery runs below as of 20:00:00, and each row stands for one outcome. "future" has not
  // started, "ending" has 20 seconds left and "open" has 31, so the limit for resuming lies
  // between those two.
  claim("future", "2026-12-14T20:10:00Z", "2026-12-14T21:00:00Z");
  claim("ending", "2026-12-14T19:00:00Z", "2026-12-14T20:00:20Z");
  claim("open", "2026-12-14T19:00:00Z", "2026-12-14T20:00:31Z");
  claim("stopped", "2026-12-14T19:00:00Z", "2026-12-14T23:00:00Z");
  claim("noend", "2026-12-14T19:00:00Z", "2026-12-14T23:00:00Z");
  claim("done", "2026-12-14T19:00:00Z", "2026-12-14T23:00:00Z");
  ASSERT_OK(store().RecordEpisode("r1", EpisodeRef{"k", "done", "", ""}, finished("/rec/done.ts")));
  testing::exec(dbPath_, "UPDATE recorded_episodes SET stop_requested = 1 WHERE episode_key = 'stopped'");
  // Without an end time there is no telling how much is left, so this row is expected to be closed
  // as interrupted.
  testing::exec(dbPath_, "UPDATE recorded_episodes SET ends_at = NULL WHERE episode_key = 'noend'");

  auto rep = store().RecoverInterruptedEpisodes(at("2026-12-14T20:00:00Z"));
  ASSERT_OK(rep);
  // Only "future" is released, and its row is gone afterwards, so it can be claimed afresh.
  EXPECT_EQ(rep->ReleasedClaims, 1);
  // These are "ending" and "noend". The stopped row is closed too but not counted here, and it
  // gets its own error text.
  EXPECT_EQ(rep->Interrupted, 2);
  EXPECT_EQ(rep->Resumable,
            (std::vector<ResumableEpisode>{{"r1", "k", "open", at("2026-12-14T20:00:31Z")}}));
  EXPECT_FALSE(*store().GetRecording("r1", "future"));
  EXPECT_EQ(get("r1", "ending").Error, "interrupted by server restart");
  EXPECT_EQ(get("r1", "noend").Error, "interrupted by server restart");
  EXPECT_EQ(get("r1", "stopped").Error, "stopped by user");
  // Rows closed by recovery take the time passed to it as their finish, not their planned end of
  // 23:00.
  EXPECT_EQ(get("r1", "stopped").FinishedAt, at("2026-12-14T20:00:00Z"));
  EXPECT_EQ(get("r1", "open").Status, "pending");
  EXPECT_EQ(get("r1", "done").Status, "complete");
}

// Expansions racing on one database: over two connections and many threads,
// each episode is claimed exactly once.
TEST_F(RecordingStoreTest, ConcurrentClaimsClaimEachEpisodeOnce) {
  Rule r = seriesRule("r1");
  ASSERT_OK(store().CreateRule(r));
  StoreOptions opts;
  opts.credentials = credentials_;
  // A second Store on the same file has its own connection, so the claims must be settled by the
  // database and not by a lock inside one Store.
  auto second = Store::Open(dbPath_, opts);
  ASSERT_TRUE(second) << second.error().message();
  Store* stores[2] = {&store(), second->get()};

  constexpr int kEpisodes = 16;
  constexpr int kThreads = 4;
  std::atomic<int> wins[kEpisodes] = {};
  std::atomic<int> errors{0};
  // Start gate: the threads spin until it opens, so that they claim at the same time instead of
  // one after another as they are created.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. Everything else is
    // by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEpisodes; ++i) {
        // Thread 0 starts at episode 0, thread 1 at 7, thread 2 at 14 and thread 3 at 21 % 16 = 5.
        // Each thread still visits all 16 keys once.
        int ep = (i + t * 7) % kEpisodes;  // different threads hit keys in different orders
        // Even threads use the fixture's store and odd ones the second, so both connections
        // compete for the same keys.
        auto claimed = stores[t % 2]->ClaimEpisode("r1", EpisodeRef{"k", "ep" + std::to_string(ep), "", ""},
                                                   at("2026-12-15T20:00:00Z"), at("2026-12-15T21:00:00Z"));
        // A lost claim is a success holding false and is not counted. A failed call, for instance
        // on a locked database, is an error and fails the test.
        if (!claimed) {
          errors.fetch_add(1);
        } else if (*claimed) {
          wins[ep].fetch_add(1);
        }
      }
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  // 4 threads times 16 episodes make 64 claims, of which exactly 16 may win, one for each key.
  for (int i = 0; i < kEpisodes; ++i) EXPECT_EQ(wins[i].load(), 1) << "episode " << i;
  EXPECT_EQ(store().ExistingEpisodesForRule("r1")->size(), static_cast<std::size_t>(kEpisodes));
}

}  // namespace
}  // namespace veltrano::store
