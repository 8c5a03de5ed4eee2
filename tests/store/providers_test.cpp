/*
 * Checks how recording providers guard their guide address, how the settings rows default, and how
 * capture slots, the background stream and stop requests behave. Each test opens its own
 * TempStore, so no rows or slot counts carry over between tests. Within a test the steps build on
 * one another: a rule created early decides whether a later save or delete is refused, and a slot
 * taken must be given back before the next check. The slot tests also use a second thread, because
 * taking a slot can block until a background stream lets go.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/temp_store.h"
#include "support/wait.h"

namespace veltrano::store {
namespace {

using testing::TempStore;

Rule seriesRule(const std::string& id, const std::string& source) {
  Rule r;
  r.ID = id;
  r.Name = "Series " + id;
  r.Type = std::string(kRuleSeries);
  r.Enabled = true;
  r.SeriesKey = "news";
  r.TimezoneID = "UTC";
  r.RecordMode = "ALL";
  r.SourceID = source;
  return r;
}

// Leaves the limits and KeepGuideURL unset, so an empty url here means "clear the address" unless
// the caller sets KeepGuideURL.
ProviderSave save(std::string id, std::string name, std::string url) {
  ProviderSave s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.EPGURL = std::move(url);
  return s;
}

TEST(ProviderStoreTest, GuideAddressIsKeptOrGuardedByRecurringRules) {
  TempStore t;
  auto& db = *t.db;
  ASSERT_TRUE(db.SaveRecordingProvider(save("p1", "One", "http://g/1.xml")));
  ASSERT_TRUE(db.SaveRecordingGuide("p1", "http://g/1.xml", "<tv/>", core::Time::now()));
  ASSERT_TRUE(db.SetRecordingGuideError("p1", "old problem"));

  // No address field at all keeps the stored one, its guide and its error.
  ProviderSave keep = save("p1", "One renamed", "");
  // The flag tells a missing address from an empty one. Without it the "" in EPGURL would be taken
  // as a request to clear the address.
  keep.KeepGuideURL = true;
  auto kept = db.SaveRecordingProvider(keep);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->EPGURL, "http://g/1.xml");
  EXPECT_EQ(kept->GuideError, "old problem");
  EXPECT_TRUE(db.GetRecordingGuide("p1"));

  // An empty address while a series rule needs the guide is refused whole.
  Rule rule = seriesRule("r1", "p1");
  ASSERT_TRUE(db.CreateRule(rule));
  // The save carries a new name as well as the empty address. Reading back "One renamed" proves
  // that nothing of a refused save is written.
  auto refused = db.SaveRecordingProvider(save("p1", "Changed", ""));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrProviderHasRecurringRules));
  EXPECT_EQ(db.GetRecordingProvider("p1")->Name, "One renamed");

  // A new address clears the error and drops the saved guide.
  auto moved = db.SaveRecordingProvider(save("p1", "One", "http://g/2.xml"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->GuideError, "");
  EXPECT_FALSE(db.GetRecordingGuide("p1"));

  // Any rule blocks deletion; unknown ids are not found.
  auto del = db.DeleteRecordingProvider("p1");
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().is(ErrProviderHasRules));
  auto unknown = db.DeleteRecordingProvider("nope");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(ErrNoRows));
}

TEST(ProviderStoreTest, InitialLimitAppliesOnlyToANewProvider) {
  TempStore t;
  auto& db = *t.db;
  ProviderSave s = save("p2", "Two", "");
  s.InitialMax = 2;
  // InitialMax is used while the row is being created, so the new provider gets 2.
  EXPECT_EQ(db.SaveRecordingProvider(s)->MaxConcurrentRecordings, 2);
  s.InitialMax = 5;
  // The row exists now, so the 5 is ignored and the stored 2 stays.
  EXPECT_EQ(db.SaveRecordingProvider(s)->MaxConcurrentRecordings, 2);
  s.Max = 0;
  // Max applies to an existing row and wins over the InitialMax of 5 still set in s. Zero is
  // stored as a real value and is not read as "unchanged".
  EXPECT_EQ(db.SaveRecordingProvider(s)->MaxConcurrentRecordings, 0);
  auto list = db.ListRecordingProviders().value();
  // One provider was saved but two are listed, since a new store already holds the "default" one.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "default");  // "Default provider" sorts before "Two"
}

TEST(ProviderStoreTest, SettingsRowsHaveDefaults) {
  TempStore t;
  auto& db = *t.db;
  EXPECT_EQ(db.GetRecordingConfig().value(), RecordingConfig{});
  ASSERT_TRUE(db.SetRecordingConfig("mp4", 720, "en-GB"));
  EXPECT_EQ(db.GetRecordingConfig().value(), (RecordingConfig{"mp4", 720, "en-GB"}));
  // Two layers are checked: the call succeeds, and the optional inside is empty because no quota
  // was ever set. GetRecordingConfig differs and falls back to a default RecordingConfig.
  EXPECT_FALSE(db.GetRetentionConfig().value().has_value());
  ASSERT_TRUE(db.SetRetentionConfig(1234));
  EXPECT_EQ(db.GetRetentionConfig().value()->StorageQuotaBytes, 1234);
}

TEST(CaptureSlotTest, ProviderLimitCountsAndReleases) {
  TempStore t;
  auto& db = *t.db;
  ProviderSave s = save("p1", "Home IPTV", "http://g/1.xml");
  s.Max = 1;
  ASSERT_TRUE(db.SaveRecordingProvider(s));
  ASSERT_TRUE(db.AcquireRecordingProviderSlot("p1"));
  EXPECT_TRUE(db.HasActiveRecordings());
  auto second = db.AcquireRecordingProviderSlot("p1");
  ASSERT_FALSE(second);
  // The message names the provider by its Name, not by its id, and gives the limit in brackets.
  EXPECT_EQ(second.error().message(), "skipped: provider \"Home IPTV\" concurrent recording limit (1) reached");
  db.ReleaseRecordingProviderSlot("p1");
  EXPECT_FALSE(db.HasActiveRecordings());
  // Taking the slot again shows that the release brought the count back to 0; with a limit of 1, a
  // leaked count would refuse this call.
  EXPECT_TRUE(db.AcquireRecordingProviderSlot("p1"));
  db.ReleaseRecordingProviderSlot("p1");

  auto missing = db.AcquireRecordingProviderSlot("ghost");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("recording provider unavailable: "));
  // "default" is unlimited.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(db.AcquireRecordingProviderSlot("default"));
  for (int i = 0; i < 3; ++i) db.ReleaseRecordingProviderSlot("default");
}

TEST(CaptureSlotTest, ACaptureEndsTheBackgroundStreamAndWaitsForItsRelease) {
  TempStore t;
  auto& db = *t.db;
  ASSERT_TRUE(db.AcquireRecordingProviderSlot("default"));
  // A capture that holds a slot keeps the background stream from starting. The slot is released
  // next so that the stream can begin.
  EXPECT_FALSE(db.BeginBackgroundStream(core::Context::background()));
  db.ReleaseRecordingProviderSlot("default");

  auto stream = db.BeginBackgroundStream(core::Context::background());
  ASSERT_TRUE(stream);
  EXPECT_FALSE(db.BeginBackgroundStream(core::Context::background()));  // only one at a time
  std::atomic<bool> acquired{false};
  // The acquire blocks until the stream is released, so it needs its own thread; on this thread it
  // would wait for a release that comes later in the same function.
  std::thread capture([&] {
    EXPECT_TRUE(db.AcquireRecordingProviderSlot("default"));
    acquired = true;
  });
  // The capture cancels the stream, then waits for its holder.
  ASSERT_TRUE(testing::waitUntil([&] { return stream->ctx.done(); }));
  // This holds however the threads are scheduled, because the acquire cannot return before
  // release() is called below.
  EXPECT_FALSE(acquired.load());
  stream->release();
  stream->release();  // idempotent
  capture.join();
  EXPECT_TRUE(acquired.load());
  // The slot was taken on the capture thread and is given back here, so a slot is not tied to the
  // thread that took it.
  db.ReleaseRecordingProviderSlot("default");
}

TEST(StopRequestTest, ReachesARegisteredJobAndOnlyUnfinishedRows) {
  TempStore t;
  auto& db = *t.db;
  core::Time now = core::Time::now();
  // The stop request needs an unfinished row to mark, so the episode is claimed first. "k1" is the
  // episode key that the later calls use.
  ASSERT_TRUE(db.ClaimEpisode("r", EpisodeRef{"", "k1", {}, {}}, now, now.add(std::chrono::hours(1))));
  int cancelled = 0;
  auto unregister = db.RegisterRecordingCancellation("r", "k1", [&] { ++cancelled; });
  EXPECT_EQ(cancelled, 0);
  ASSERT_TRUE(db.RequestRecordingStop("r", "k1"));
  EXPECT_EQ(cancelled, 1);
  EXPECT_TRUE(db.RecordingStopRequested("r", "k1"));
  // Drops the callback but not the stored stop flag, which is what the next registration runs
  // into.
  unregister();
  // Registering after the flag was set cancels at once.
  auto again = db.RegisterRecordingCancellation("r", "k1", [&] { ++cancelled; });
  EXPECT_EQ(cancelled, 2);
  again();

  EpisodeResult done;
  done.StartedAt = done.FinishedAt = now;
  // Recording a result finishes the row. A stop request then finds no unfinished row and reports
  // ErrNoRows, as it does for a key that was never claimed.
  ASSERT_TRUE(db.RecordEpisode("r", EpisodeRef{"", "k1", {}, {}}, done));
  auto finished = db.RequestRecordingStop("r", "k1");
  ASSERT_FALSE(finished);
  EXPECT_TRUE(finished.error().is(ErrNoRows));
  EXPECT_FALSE(db.RequestRecordingStop("r", "never"));
}

}  // namespace
}  // namespace veltrano::store
