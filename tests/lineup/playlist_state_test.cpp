#include "lineup/playlist_state.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_store.h"
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "platform/credential_store.h"
#include "lineup/sync_document.h"
#include "support/fixture_http_server.h"
#include "support/line_up_state.h"

namespace veltrano::lineup {
namespace {

namespace fs = std::filesystem;
using testing::FixtureHttpServer;

const char* kM3U =
    "#EXTM3U x-tvg-url=\"http://guide.example/epg.xml\"\n"
    "#EXTINF:-1 tvg-id=\"bbc1.uk\" tvg-name=\"BBC One\" group-title=\"UK\",BBC One HD\n"
    "http://provider.example/live/u/p/1.ts\n"
    "#EXTINF:-1 tvg-id=\"itv1.uk\" group-title=\"UK\",ITV 1\n"
    "http://provider.example/live/u/p/2.ts\n"
    "#EXTINF:-1 group-title=\"Sports\",Sky Sports Main Event\n"
    "http://provider.example/live/u/p/3.ts\n"
    "#EXTINF:7000 group-title=\"Movies\",Some Film\n"
    "http://provider.example/movie/u/p/4.mkv\n";

const char* kXMLTV =
    "<?xml version=\"1.0\"?><tv>"
    "<channel id=\"bbc1.uk\"><display-name>BBC One</display-name></channel>"
    "<channel id=\"skysports.uk\"><display-name>Sky Sports Main Event</display-name></channel>"
    "<programme start=\"20261215060000 +0000\" stop=\"20261215070000 +0000\" channel=\"bbc1.uk\">"
    "<title>Breakfast</title></programme>"
    "</tv>";

std::string gzip(std::string_view s) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, s.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

using testing::LogCapture;

class PlaylistStateTest : public ::testing::Test {
 protected:
  testing::TempStore tmp_;
  const fs::path& dir_ = tmp_.dir();
  std::unique_ptr<store::Store>& store_ = tmp_.db;
};

TEST_F(PlaylistStateTest, FirstRefreshInstallsAndRaisesTheStoredVersion) {
  ASSERT_TRUE(store_->SetSyncVersion(41).has_value());
  FixtureHttpServer http;
  http.set("/list.m3u", {.body = kM3U, .etag = "\"m1\""});
  http.set("/epg.xml.gz", {.body = gzip(kXMLTV), .lastModified = "Tue, 15 Dec 2026 10:00:00 GMT"});
  LogCapture logs;
  auto stateOwner = testing::makeState(http.url("/list.m3u"), http.url("/epg.xml.gz"), store_.get());
  playlistState& state = *stateOwner;
  EXPECT_EQ(state.syncVersion(), 41);
  EXPECT_TRUE(state.initialLoadState().loading);

  state.refresh();
  auto snap = state.snapshot();
  EXPECT_EQ(snap.version, 42);
  EXPECT_EQ(snap.playlist->Entries.size(), 4u);
  EXPECT_EQ(snap.playlist->EpgURL, "http://guide.example/epg.xml");
  EXPECT_EQ(snap.programmes->size(), 1u);  // read from the decompressed guide
  EXPECT_EQ(snap.analysis->ChannelCount, 3);  // live entries only
  EXPECT_EQ(snap.analysis->MatchedChannelCount, 1);
  EXPECT_FALSE(state.initialLoadState().loading);
  EXPECT_FALSE(state.initialLoadState().loadFailed);
  EXPECT_TRUE(logs.has("playlist refresh: version 42 — +4 -0 ~0 channels"));
  EXPECT_TRUE(logs.has("playlist refresh: 4 entries, 2 guide channels, 1 programmes, coverage 1/3 matched (33.3%), 2 gaps"));
  EXPECT_TRUE(logs.has("playlist refresh: finished in "));
  EXPECT_EQ(*store_->GetSyncVersion(), 42);

  // Validators are sent next time; both unchanged skips everything.
  state.refresh();
  EXPECT_EQ(http.lastIfNoneMatch("/list.m3u"), "\"m1\"");
  EXPECT_EQ(http.lastIfModifiedSince("/epg.xml.gz"), "Tue, 15 Dec 2026 10:00:00 GMT");
  EXPECT_TRUE(logs.has("both sources unchanged (304 Not Modified)"));
  EXPECT_EQ(state.syncVersion(), 42);
}

TEST_F(PlaylistStateTest, IdenticalBodiesChangeNothingAndOne304RefetchesIt) {
  FixtureHttpServer http;
  http.set("/list.m3u", {.body = kM3U});
  http.set("/epg.xml", {.body = kXMLTV});
  LogCapture logs;
  auto stateOwner = testing::makeState(http.url("/list.m3u"), http.url("/epg.xml"), store_.get());
  playlistState& state = *stateOwner;
  state.refresh();
  state.refresh();
  EXPECT_EQ(state.syncVersion(), 1);
  EXPECT_EQ(logs.count("playlist refresh: version "), 1u);

  // The M3U answers 304 to its validator while the guide changed: the M3U is
  // fetched again without validators and the version moves.
  http.set("/list.m3u", {.body = kM3U, .etag = "\"m1\""});
  state.refresh();  // picks up the etag (same bytes: no version change)
  EXPECT_EQ(state.syncVersion(), 1);
  http.set("/epg.xml", {.body = std::string(kXMLTV) + "<!-- changed -->"});
  int before = http.hits("/list.m3u");
  state.refresh();
  EXPECT_EQ(http.hits("/list.m3u"), before + 2);
  EXPECT_EQ(http.lastIfNoneMatch("/list.m3u"), "");
  EXPECT_EQ(state.syncVersion(), 2);
  EXPECT_TRUE(logs.has("playlist refresh: version 2 — +0 -0 ~0 channels"));
}

TEST_F(PlaylistStateTest, APlaylistThatLosesMostLiveChannelsIsInstalledWithAWarning) {
  auto live = [](int n) {
    std::string m3u = "#EXTM3U\n";
    for (int i = 0; i < n; ++i) m3u += fmt::format("#EXTINF:-1,Channel {0}\nhttp://p.example/live/u/p/{0}.ts\n", i);
    // Films do not count: only live channels are compared.
    for (int i = 0; i < 10; ++i) m3u += fmt::format("#EXTINF:7000,Film {0}\nhttp://p.example/movie/u/p/{0}.mkv\n", i);
    return m3u;
  };
  FixtureHttpServer http;
  http.set("/epg.xml", {.body = kXMLTV});
  LogCapture logs;
  auto stateOwner = testing::makeState(http.url("/list.m3u"), http.url("/epg.xml"), store_.get());
  playlistState& state = *stateOwner;
  struct Step {
    int liveChannels;
    std::string warning;
  } steps[] = {
      {10, ""},
      {5, ""},  // half is not more than half
      {2, "the playlist shrank from 5 to 2 live channels"},
      {2, ""},  // the next refresh that installs clears it
      {0, "the playlist shrank from 2 to 0 live channels"},
  };
  for (const Step& step : steps) {
    http.set("/list.m3u", {.body = live(step.liveChannels)});
    state.refresh();
    EXPECT_EQ(state.snapshot().playlist->Entries.size(), static_cast<std::size_t>(step.liveChannels + 10));
    EXPECT_EQ(state.refreshWarning(), step.warning) << step.liveChannels;
    if (!step.warning.empty()) {
      EXPECT_EQ(logs.count("playlist refresh: " + step.warning), 1u);
    }
  }
}

TEST_F(PlaylistStateTest, FailedFirstLoadAndStatusErrorsKeepTheLastGoodState) {
  FixtureHttpServer http;
  http.set("/epg.xml", {.body = kXMLTV});
  LogCapture logs;
  auto stateOwner = testing::makeState(http.url("/missing.m3u"), http.url("/epg.xml"), store_.get());
  playlistState& state = *stateOwner;
  state.refresh();
  auto load = state.initialLoadState();
  EXPECT_FALSE(load.loading);
  EXPECT_TRUE(load.loadFailed);
  // The address is redacted (with the colon that follows it, which the
  // address pattern takes in); the reason phrase is kept.
  EXPECT_TRUE(logs.has("playlist refresh: failed to fetch m3u source [redacted URL] unexpected HTTP status Not "
                       "Found fetching [redacted URL] (keeping last-known-good)"))
      << ::testing::PrintToString(logs.lines());

  http.set("/missing.m3u", {.body = kM3U});
  state.refresh();
  EXPECT_EQ(state.snapshot().playlist->Entries.size(), 4u);
  http.set("/epg.xml", {.status = 500, .body = "oops"});
  state.refresh();
  EXPECT_EQ(state.snapshot().playlist->Entries.size(), 4u);
  EXPECT_FALSE(state.initialLoadState().loadFailed);
}

TEST_F(PlaylistStateTest, UnconfiguredStateDoesNothing) {
  LogCapture logs;
  auto stateOwner = testing::makeState("", "/tmp/x.xml", store_.get());
  playlistState& state = *stateOwner;
  state.refresh();
  EXPECT_TRUE(logs.lines().empty());
  auto load = state.initialLoadState();
  EXPECT_FALSE(load.loading || load.loadFailed);
}

TEST_F(PlaylistStateTest, RecomputeLayersEditsAndRaisesTheVersionEachTime) {
  auto m3uPath = (dir_ / "list.m3u").string();
  auto xmlPath = (dir_ / "epg.xml").string();
  std::ofstream(m3uPath) << kM3U;
  std::ofstream(xmlPath) << kXMLTV;
  LogCapture logs;
  auto stateOwner = testing::makeState(m3uPath, xmlPath, store_.get());
  playlistState& state = *stateOwner;
  state.refresh();
  ASSERT_EQ(state.syncVersion(), 1);
  auto sky = state.snapshot().playlist->Entries[2].ContentID;

  // A manual EPG id beats a stored fill override; the override fills the rest.
  playlist::Delta d;
  d.Hidden = true;
  d.DisplayName = "Beeb";
  ASSERT_TRUE(store_->UpsertDelta("bbc1.uk", d).has_value());
  ASSERT_TRUE(store_->SetEpgFillOverrides({{.ContentID = sky, .EpgID = "skysports.uk", .SourceURL = "s", .Score = 1}})
                  .has_value());
  ASSERT_TRUE(store_->SetHiddenCategories("live", {" uk "}).has_value());
  ASSERT_TRUE(state.recomputeDeltas().has_value());
  ASSERT_TRUE(state.recomputeDeltas().has_value());
  EXPECT_EQ(state.syncVersion(), 3);
  EXPECT_EQ(*store_->GetSyncVersion(), 3);

  auto snap = state.snapshot();
  EXPECT_EQ(snap.deltas->at(sky).EpgID, "skysports.uk");
  EXPECT_EQ(snap.deltas->at("itv1.uk").Hidden, true);  // category UK hidden
  EXPECT_EQ(snap.visibility->at("itv1.uk").Source(), "category");
  EXPECT_EQ(snap.visibility->at("bbc1.uk").Source(), "manual");
  EXPECT_EQ(snap.numberSources->size(), 0u);
  // Hidden entries are not visible, so only the sports channel counts.
  EXPECT_EQ(snap.analysis->VisibleChannelCount, 1);
  EXPECT_EQ(snap.analysis->MatchedChannelCount, 1);

  auto doc = buildSyncDocument(snap, {});
  EXPECT_NE(doc.find(R"("contentId":"bbc1.uk","name":"Beeb")"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("favorite":false,"hidden":true)"), std::string::npos);
  EXPECT_NE(doc.find(R"("epgId":"skysports.uk")"), std::string::npos);
  EXPECT_NE(doc.find(R"("programmes":[{"ChannelID":"bbc1.uk")"), std::string::npos);
  EXPECT_TRUE(doc.ends_with(R"("epgUrl":"http://guide.example/epg.xml"})"));
}

TEST_F(PlaylistStateTest, RefreshLoopRunsAtOnceThenPerTickUntilCancelled) {
  auto m3uPath = (dir_ / "list.m3u").string();
  auto xmlPath = (dir_ / "epg.xml").string();
  std::ofstream(m3uPath) << kM3U;
  std::ofstream(xmlPath) << kXMLTV;
  LogCapture logs;
  auto stateOwner = testing::makeState(m3uPath, xmlPath, store_.get());
  playlistState& state = *stateOwner;
  auto ctx = core::Context::background().withCancel();
  std::thread loop([&] { runPlaylistRefreshLoop(ctx, state, std::chrono::milliseconds(50)); });
  while (logs.count("playlist refresh: starting") < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ctx.cancel();
  loop.join();
  EXPECT_EQ(state.syncVersion(), 1);
}

}  // namespace
}  // namespace veltrano::lineup

namespace veltrano::lineup {
namespace {

// A limit of zero would refuse every source: such a state could never load.
TEST(PlaylistStateCreate, RefusesLimitsThatReadNothing) {
  for (SourceLimits limits : {SourceLimits{.maxPlaylistBytes = 0}, SourceLimits{.maxGuideBytes = 0}}) {
    auto made = playlistState::create({.m3uSource = "a.m3u", .xmltvSource = "b.xml", .limits = limits});
    ASSERT_FALSE(made.has_value());
    EXPECT_NE(made.error().message().find("source limits must be positive"), std::string::npos)
        << made.error().message();
  }
  EXPECT_TRUE(playlistState::create({}).has_value());
}

}  // namespace
}  // namespace veltrano::lineup
