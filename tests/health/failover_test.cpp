// Failover over real loopback stream servers and a real store.
#include "health/failover.h"

#include <gtest/gtest.h>

#include <thread>

#include "health/stream_server.h"
#include "support/log_capture.h"
#include "support/temp_store.h"
#include "support/wait.h"

namespace veltrano::health {
namespace {

using namespace std::chrono_literals;
using testing::StreamServer;
using Kind = StreamServer::Kind;

struct Change {
  std::string base, url;
  bool operator==(const Change&) const = default;
};

class FailoverTest : public ::testing::Test {
 protected:
  FailoverTest() {
    srv.set("/up", {.kind = Kind::Answer, .status = 200});
    srv.set("/up2", {.kind = Kind::RefuseHead, .body = "ts"});
    srv.set("/down", {.kind = Kind::Answer, .status = 404});
    srv.set("/down2", {.kind = Kind::Reset});
    options.clock = [this] { return now; };
    options.slotRetry = 10ms;
    options.servedChanged = [this](const std::string& base, const std::string& url) {
      changes.push_back({base, url});
    };
  }

  playlist::Entry entry(std::string id, const std::string& path,
                        playlist::ContentType type = playlist::ContentType::Live) {
    playlist::Entry e;
    e.ContentID = std::move(id);
    e.StreamURL = srv.url(path);
    e.ContentType = type;
    return e;
  }

  RoundReport round(const std::vector<playlist::Entry>& entries, const playlist::DeltaMap& deltas = {}) {
    now = now.add(std::chrono::minutes(10));
    return checkHealthAndFailover(core::Context::background(), db(), options, entries, deltas);
  }

  store::ChannelHealthStatus record(const std::string& base) {
    auto r = db().GetChannelHealthByID(base);
    EXPECT_TRUE(r.has_value());
    if (!r || !r->has_value()) return {};
    return **r;
  }

  store::Store& db() { return *tmp.db; }

  testing::LogCapture logs;
  StreamServer srv;
  testing::TempStore tmp;
  FailoverOptions options;
  core::Time now = core::Time::fromUnix(1'797'000'000);
  std::vector<Change> changes;
};

TEST_F(FailoverTest, ADeadPrimaryFailsOverToTheFirstBackupThatAnswersOnce) {
  const std::vector<playlist::Entry> entries = {entry("abc", "/down"), entry("abc__1", "/down2"),
                                                entry("abc__2", "/up2"), entry("abc__3", "/up")};
  auto report = round(entries);
  EXPECT_EQ(report.groups, 1u);
  EXPECT_EQ(report.onBackup, 1u);
  EXPECT_FALSE(report.cancelled);
  EXPECT_EQ(record("abc"), (store::ChannelHealthStatus{"abc", srv.url("/up2"), true, 0, now, now}));
  EXPECT_TRUE(logs.has("health: abc primary unreachable, failed over to backup #2"));
  EXPECT_TRUE(logs.has("health: checks finished for 1 group(s) in "));
  EXPECT_EQ(changes, (std::vector<Change>{{"abc", srv.url("/up2")}}));
  EXPECT_EQ(srv.hits("/up"), 0) << "probing stops at the first stream that answers";

  // The same state at the next round changes nothing that is served.
  const core::Time first = now;
  round(entries);
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_EQ(record("abc"), (store::ChannelHealthStatus{"abc", srv.url("/up2"), true, 0, now, first}));
  EXPECT_EQ(logs.count("failed over to backup #2"), 2u);
}

TEST_F(FailoverTest, AFirstHealthyCheckWithoutARecordIsAChangeAndLaterOnesAreNot) {
  const std::vector<playlist::Entry> entries = {entry("abc", "/up"), entry("abc__1", "/up2")};
  EXPECT_EQ(round(entries).onBackup, 0u);
  EXPECT_EQ(changes, (std::vector<Change>{{"abc", srv.url("/up")}}));
  round(entries);
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_EQ(srv.hits("/up2"), 0);
  EXPECT_FALSE(logs.has("failed over"));
}

// First records of groups on their first stream serve nothing new: a round
// stores them in batches and reports each batch once, while a failover is
// reported at once.
TEST_F(FailoverTest, FirstRecordsOfAWholeLineUpAreReportedOncePerBatch) {
  int batches = 0;
  options.firstRecordsStored = [&] { ++batches; };
  std::vector<playlist::Entry> entries = {entry("dead", "/down"), entry("dead__1", "/up")};
  for (int i = 0; i < 300; ++i) entries.push_back(entry("ch" + std::to_string(i), "/up"));
  EXPECT_EQ(round(entries).groups, 301u);
  EXPECT_EQ(batches, 2);  // 256 and the rest
  EXPECT_EQ(changes, (std::vector<Change>{{"dead", srv.url("/up")}}));
  EXPECT_EQ(db().GetChannelHealth().value().size(), 301u);
  round(entries);
  EXPECT_EQ(batches, 2);
  EXPECT_EQ(changes.size(), 1u);
}

TEST_F(FailoverTest, AGroupWithEveryStreamDownCountsItsFailuresOnTheFirstAddress) {
  const std::vector<playlist::Entry> entries = {entry("abc", "/down"), entry("abc__1", "/down2")};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(round(entries).down, 1u);
  EXPECT_EQ(record("abc"), (store::ChannelHealthStatus{"abc", srv.url("/down"), false, 3, now,
                                                       now.add(-std::chrono::minutes(20))}));
  for (int n = 1; n <= 3; ++n) {
    EXPECT_TRUE(logs.has("health: abc — all 2 candidate stream(s) unreachable (" + std::to_string(n) +
                         " consecutive checks)"));
  }
  // Served nothing but the first address all along.
  EXPECT_TRUE(changes.empty());
}

// A group on a backup whose backup dies too goes back to its own first
// address, and that is a change of what is served.
TEST_F(FailoverTest, AFailedOverGroupThatGoesDownServesItsFirstAddressAgain) {
  srv.set("/flaky", {.kind = Kind::Answer, .status = 200});
  const std::vector<playlist::Entry> entries = {entry("abc", "/down"), entry("abc__1", "/flaky")};
  round(entries);
  srv.set("/flaky", {.kind = Kind::Answer, .status = 503});
  EXPECT_EQ(round(entries).down, 1u);
  EXPECT_EQ(changes, (std::vector<Change>{{"abc", srv.url("/flaky")}, {"abc", srv.url("/down")}}));
  EXPECT_EQ(record("abc").ConsecutiveFailures, 1);
  round(entries);
  EXPECT_EQ(changes.size(), 2u);
  EXPECT_EQ(record("abc").ConsecutiveFailures, 2);
}

TEST_F(FailoverTest, HiddenAndNonLiveGroupsAreNotProbedAndKeepTheirRecords) {
  ASSERT_TRUE(db().SetChannelHealth("hid", srv.url("/x"), false, 4, now).has_value());
  const std::vector<playlist::Entry> entries = {
      entry("hid", "/hidden"),        entry("hid__1", "/hidden"),
      entry("film", "/film", playlist::ContentType::Movie), entry("film__1", "/film", playlist::ContentType::Movie),
      entry("ep", "/series", playlist::ContentType::Series), entry("live", "/up")};
  playlist::DeltaMap deltas;
  deltas["hid"].Hidden = true;
  EXPECT_EQ(round(entries, deltas).groups, 1u);
  EXPECT_EQ(srv.hits("/hidden") + srv.hits("/film") + srv.hits("/series"), 0);
  EXPECT_EQ(srv.hits("/up"), 1);
  EXPECT_EQ(record("hid").ConsecutiveFailures, 4);
  EXPECT_FALSE(db().GetChannelHealthByID("film").value().has_value());
  EXPECT_TRUE(logs.has("health: checks finished for 1 group(s) in "));
}

// The group's deadline bounds all its probes: a stream whose turn comes
// after it is not contacted at all.
TEST_F(FailoverTest, TheGroupDeadlineEndsProbingOfAGroupOfHangingStreams) {
  srv.set("/hang", {.kind = Kind::Hang});
  srv.set("/hang2", {.kind = Kind::Hang});
  options.checker.Timeout = 1s;
  options.groupTimeout = 1500ms;
  const std::vector<playlist::Entry> entries = {entry("abc", "/hang"), entry("abc__1", "/hang2"),
                                                entry("abc__2", "/up")};
  EXPECT_EQ(round(entries).down, 1u);
  EXPECT_EQ(srv.hits("/up"), 0);
  EXPECT_FALSE(record("abc").Healthy);
  EXPECT_EQ(FailoverOptions{}.groupTimeout, std::chrono::seconds(15));
}

// Recordings come first: probes wait while a capture holds a provider
// slot, and a capture that starts during a probe takes the connection; the
// group is then probed again, not recorded as down.
TEST_F(FailoverTest, ProbesWaitForCapturesAndGiveWayToThem) {
  ASSERT_TRUE(db().AcquireRecordingProviderSlot("default").has_value());
  const std::vector<playlist::Entry> entries = {entry("abc", "/live")};
  srv.set("/live", {.kind = Kind::Hang});
  options.checker.Timeout = std::chrono::hours(1);
  options.groupTimeout = std::chrono::hours(1);
  RoundReport report;
  std::thread checks([&] { report = round(entries); });

  ASSERT_TRUE(testing::waitUntil([&] { return logs.has("health: waiting for recordings to finish before probing"); }));
  EXPECT_EQ(srv.hits("/live"), 0);
  db().ReleaseRecordingProviderSlot("default");

  // The probe hangs on the stream holding the background slot: nothing else
  // may open a background stream meanwhile.
  // Wait for the request itself, not only the connection: the probe must
  // have been seen before the capture ends it.
  ASSERT_TRUE(testing::waitUntil([&] { return srv.open() == 1 && srv.hits("/live") == 1; }));
  EXPECT_FALSE(db().BeginBackgroundStream(core::Context::background()).has_value());

  // A capture starts: it ends the probe and waits until the slot is free.
  ASSERT_TRUE(db().AcquireRecordingProviderSlot("default").has_value());
  srv.set("/live", {.kind = Kind::Answer, .status = 200});
  db().ReleaseRecordingProviderSlot("default");
  checks.join();

  EXPECT_EQ(report.groups, 1u);
  EXPECT_EQ(report.down, 0u);
  EXPECT_TRUE(record("abc").Healthy);
  EXPECT_FALSE(logs.has("unreachable"));
  EXPECT_GE(srv.hits("/live"), 2);
}

TEST_F(FailoverTest, AnEndedRoundRecordsNothingAndSaysSo) {
  srv.set("/hang", {.kind = Kind::Hang});
  options.checker.Timeout = std::chrono::hours(1);
  const std::vector<playlist::Entry> entries = {entry("abc", "/hang"), entry("abc__1", "/up"), entry("xyz", "/up")};
  core::Context ctx = core::Context::background().withCancel();
  std::thread stopper([&] {
    testing::waitUntil([&] { return srv.open() == 1; });
    ctx.cancel();
  });
  auto report = checkHealthAndFailover(ctx, db(), options, entries, {});
  stopper.join();
  EXPECT_TRUE(report.cancelled);
  EXPECT_EQ(report.groups, 0u);
  EXPECT_TRUE(db().GetChannelHealth().value().empty());
  EXPECT_TRUE(logs.has("health: checks stopped after 0 of 2 group(s)"));
  EXPECT_FALSE(logs.has("checks finished"));
}

}  // namespace
}  // namespace veltrano::health
