// Stream health in the line-up: which records change what is served, and
// the background checks over a real refresh against loopback streams.
#include "lineup/stream_health.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/task_group.h"
#include "health/stream_server.h"
#include "lineup/served_playlist.h"
#include "lineup/sync_document.h"
#include "support/fixture_http_server.h"
#include "support/line_up_state.h"
#include "support/log_capture.h"
#include "support/temp_store.h"
#include "support/wait.h"

namespace veltrano::lineup {
namespace {

using namespace std::chrono_literals;
using testing::StreamServer;
using Kind = StreamServer::Kind;

playlist::Entry entry(std::string id, std::string url) {
  playlist::Entry e;
  e.ContentID = std::move(id);
  e.StreamURL = std::move(url);
  return e;
}

// CheckedAt gets a fixed time, so the comparison with the served override below shows that it
// isn't carried over.
store::ChannelHealthStatus rec(std::string base, std::string url, bool healthy = true) {
  return store::ChannelHealthStatus{.BaseContentID = std::move(base), .ActiveStreamURL = std::move(url),
                                    .Healthy = healthy, .CheckedAt = core::Time::fromUnix(1'797'000'000)};
}

TEST(ServedOverridesTest, OnlyARecordNamingAnotherPresentAddressOfItsGroupChangesWhatIsServed) {
  // An id with "__1" is a further address of the group named before the suffix. Only abc's record
  // names a different address that its group still has. The news record names its first address,
  // the rotated one an old token that matches no entry, gone has no entries, down is unhealthy,
  // and empty has no address.
  const std::vector<playlist::Entry> entries = {entry("abc", "http://p/1"), entry("abc__1", "http://p/2"),
                                                entry("news", "http://p/3"), entry("news__1", "http://p/4"),
                                                entry("rotated", "http://p/5?token=new"),
                                                entry("rotated__1", "http://p/6?token=new"),
                                                entry("down", "http://p/7"), entry("down__1", "http://p/8")};
  HealthMap records;
  for (auto r : {rec("abc", "http://p/2"), rec("news", "http://p/3"), rec("rotated", "http://p/6?token=old"),
                 rec("gone", "http://p/9"), rec("down", "http://p/7", false), rec("empty", "")}) {
    records.emplace(r.BaseContentID, r);
  }
  HealthMap served = servedOverrides(entries, records);
  ASSERT_EQ(served.size(), 1u);
  // The override holds the id and the address to serve, and the other fields stay at their
  // defaults.
  EXPECT_EQ(served.at("abc"), (store::ChannelHealthStatus{.BaseContentID = "abc", .ActiveStreamURL = "http://p/2"}));
  EXPECT_TRUE(servedOverrides(entries, {}).empty());
}

const char* kGuide = "<tv><channel id=\"abc\"><display-name>ABC</display-name></channel></tv>";

// Sets up the sources, the streams they point to and the store shared by the tests below. Each
// test changes how a stream answers or what the store holds, refreshes a state, and reads back the
// address served for abc.
class StreamHealthTest : public ::testing::Test {
 protected:
  StreamHealthTest() {
    streams.set("/dead", {.kind = Kind::Answer, .status = 404});
    // This stream turns HEAD requests away but is alive, so a check that stopped at HEAD would
    // wrongly count it as dead.
    streams.set("/live", {.kind = Kind::RefuseHead, .body = "ts"});
    streams.set("/other", {.kind = Kind::Answer, .status = 200});
    sources.set("/list.m3u", {.body = m3u()});
    sources.set("/epg.xml", {.body = kGuide});
  }

  // Two entries share the tvg-id abc and so form one group with a backup, while other stands
  // alone. That gives the 2 groups, 1 of them with backups, that the report and the log lines
  // count.
  std::string m3u() {
    return "#EXTM3U\n"
           "#EXTINF:-1 tvg-id=\"abc\",ABC\n" + streams.url("/dead") + "\n"
           "#EXTINF:-1 tvg-id=\"abc\",ABC backup\n" + streams.url("/live") + "\n"
           "#EXTINF:-1 tvg-id=\"other\",Other\n" + streams.url("/other") + "\n";
  }

  // The state gets the same wake signal that the tests pass to StreamHealthChecks, which is how a
  // refresh sets off a round. Each call builds a new state over the same store, as a restart
  // would.
  std::unique_ptr<playlistState> makeState(bool checksOn) {
    return testing::makeState({.m3uSource = sources.url("/list.m3u"),
                               .xmltvSource = sources.url("/epg.xml"),
                               .db = tmp.db.get(),
                               .streamHealthChecks = checksOn,
                               .healthChecksWake = &wake});
  }

  // The first entry's address in each served form.
  static std::string servedAddressOfABC(const playlistState& state) {
    auto snap = state.snapshot();
    auto health = state.servedHealth();
    std::string m3u = servedM3U(snap, *health, false);
    // The address is the line right after the #EXTINF line that holds the tvg-id. The first match
    // is the group's first entry, whichever address is put there.
    auto at = m3u.find("tvg-id=\"abc\"");
    auto line = m3u.find('\n', at) + 1;
    std::string fromM3U = m3u.substr(line, m3u.find('\n', line) - line);
    // Both JSON forms must carry the address found in the M3U, so every test that calls this
    // helper also checks that the three forms agree.
    EXPECT_NE(servedPlaylistJson(snap, *health).find("\"StreamURL\":\"" + fromM3U + "\""), std::string::npos);
    EXPECT_NE(buildSyncDocument(snap, *health).find(fromM3U), std::string::npos);
    return fromM3U;
  }

  testing::LogCapture logs;
  StreamServer streams;
  testing::FixtureHttpServer sources;
  testing::TempStore tmp;
  core::Signal wake;
};

TEST_F(StreamHealthTest, ABackupIsServedOnceTheChecksAfterARefreshFindTheFirstStreamDead) {
  auto state = makeState(true);
  StreamHealthChecks checks(*state, *tmp.db, wake, health::FailoverOptions{});
  core::TaskGroup tasks;
  tasks.start("stream health checks", [&](const core::Context& ctx) { checks.run(ctx); });

  // A fresh store: the install is version 1.
  const std::int64_t installed = 1;
  state->refresh();
  // The checks run on a task of their own, so the test waits for the line that ends a round before
  // it reads any result.
  ASSERT_TRUE(testing::waitUntil([&] { return logs.has("health: checks finished for 2 group(s) in "); }));
  EXPECT_TRUE(logs.has("health: abc primary unreachable, failed over to backup #1"));
  EXPECT_EQ(servedAddressOfABC(*state), streams.url("/live"));
  // abc failed over, other has its first record.
  EXPECT_EQ(state->syncVersion(), installed + 2);
  EXPECT_EQ(*tmp.db->GetSyncVersion(), installed + 2);
  EXPECT_FALSE(checks.status().running);
  ASSERT_TRUE(checks.status().last.has_value());
  EXPECT_EQ(checks.status().last->onBackup, 1u);

  auto report = streamHealthReport(*state, &checks);
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->enabled);
  EXPECT_EQ(report->groups, 2u);
  EXPECT_EQ(report->withBackups, 1u);
  // Only abc gets a row: the group other is healthy and on its only address.
  ASSERT_EQ(report->rows.size(), 1u);
  EXPECT_EQ(report->rows[0].contentID, "abc");
  EXPECT_EQ(report->rows[0].name, "ABC");
  EXPECT_TRUE(report->rows[0].onBackup);
  EXPECT_EQ(report->rows[0].backup, 1);
  EXPECT_FALSE(report->rows[0].since.isZero());

  // The next refresh reads the same sources: checked again, nothing moves.
  state->refresh();
  // The log still holds the first round's line, so the test counts to 2. Looking for the line
  // alone would succeed at once, before the second round had ended.
  ASSERT_TRUE(testing::waitUntil([&] { return logs.count("health: checks finished for 2 group(s)") == 2; }));
  EXPECT_EQ(state->syncVersion(), installed + 2);
  EXPECT_EQ(servedAddressOfABC(*state), streams.url("/live"));

  // The backup dies too: the first address is served again.
  streams.set("/live", {.kind = Kind::Reset});
  state->refresh();
  ASSERT_TRUE(testing::waitUntil([&] { return logs.count("health: checks finished for 2 group(s)") == 3; }));
  EXPECT_EQ(servedAddressOfABC(*state), streams.url("/dead"));
  EXPECT_EQ(state->syncVersion(), installed + 3);
  report = streamHealthReport(*state, &checks);
  ASSERT_EQ(report->rows.size(), 1u);
  EXPECT_FALSE(report->rows[0].onBackup);
  EXPECT_EQ(report->rows[0].consecutiveFailures, 1);
  // The task's lambda holds checks by reference, so the loop has to end before checks and the
  // state go away.
  EXPECT_TRUE(tasks.stop(std::chrono::minutes(1)).empty());
}

// A record left from a run with the checks on (or by a provider that has
// rotated its addresses since) never keeps a channel on a stale address.
TEST_F(StreamHealthTest, StoredRecordsServeNothingWhileTheChecksAreOff) {
  // The record is written straight to the store and names the backup, as an earlier run would have
  // left it.
  ASSERT_TRUE(tmp.db->SetChannelHealth("abc", streams.url("/live"), true, 0, core::Time::now()).has_value());
  {
    auto off = makeState(false);
    off->refresh();
    EXPECT_EQ(servedAddressOfABC(*off), streams.url("/dead"));
    EXPECT_TRUE(off->servedHealth()->empty());
    // With the checks off there is no StreamHealthChecks object to pass, and the report must cope
    // with a null pointer.
    auto report = streamHealthReport(*off, nullptr);
    ASSERT_TRUE(report.has_value());
    EXPECT_FALSE(report->enabled);
    EXPECT_TRUE(report->rows.empty());
  }
  // With the checks on, the record applies from the first install on, and a
  // start that serves other addresses than the last one raises the version.
  auto on = makeState(true);
  // Read before the refresh, this is the version the run with the checks off left in the store.
  // The sources are the same, but abc now goes out with /live instead of /dead, so the refresh
  // adds exactly 1.
  const std::int64_t before = on->syncVersion();
  on->refresh();
  EXPECT_EQ(servedAddressOfABC(*on), streams.url("/live"));
  EXPECT_EQ(on->syncVersion(), before + 1);

  // The stored address belongs to no entry of the group any more, so the record is passed over and
  // the first address is served.
  ASSERT_TRUE(
      tmp.db->SetChannelHealth("abc", "http://rotated.example/abc?token=old", true, 0, core::Time::now()).has_value());
  auto rotated = makeState(true);
  rotated->refresh();
  EXPECT_EQ(servedAddressOfABC(*rotated), streams.url("/dead"));
}

TEST_F(StreamHealthTest, ShutdownEndsARoundInTheMiddleOfAProbe) {
  streams.set("/dead", {.kind = Kind::Hang});
  auto state = makeState(true);
  health::FailoverOptions options;
  // Both timeouts are an hour, far beyond the minute given to stop(), so only the cancelled
  // context can end the hanging probe in time.
  options.checker.Timeout = std::chrono::hours(1);
  options.groupTimeout = std::chrono::hours(1);
  StreamHealthChecks checks(*state, *tmp.db, wake, options);
  core::TaskGroup tasks;
  tasks.start("stream health checks", [&](const core::Context& ctx) { checks.run(ctx); });
  state->refresh();
  // Waiting for the open connection makes sure that the stop arrives during a probe and not before
  // the round has begun.
  ASSERT_TRUE(testing::waitUntil([&] { return streams.open() == 1; }));
  EXPECT_TRUE(checks.status().running);
  EXPECT_TRUE(tasks.stop(std::chrono::minutes(1)).empty());
  EXPECT_TRUE(logs.has("health: checks stopped after 0 of 2 group(s)"));
  // A probe cut short says nothing about the stream, so it must not leave a failure in the store.
  EXPECT_TRUE(tmp.db->GetChannelHealth().value().empty());
}

}  // namespace
}  // namespace veltrano::lineup
