// Secondary guides read during the refresh from a stand-in of the sharing
// service, the fills they give, and the name-derived programmes.
#include "lineup/guide_fills.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <thread>

#include "epgfill/catalogue.h"
#include "lineup/sync_document.h"
#include "support/fixture_http_server.h"
#include "support/line_up_state.h"
#include "support/log_capture.h"
#include "support/real_samples.h"
#include "support/temp_store.h"
#include "support/wait.h"

namespace veltrano::lineup {
namespace {

using testing::FixtureHttpServer;
using testing::LogCapture;

std::string gzipped(std::string_view s) {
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

constexpr int kExtraChannels = 60;
constexpr std::string_view kUKPath = "/epgshare01/epg_ripper_UK1.xml.gz";

// The provider's playlist: one covered channel, 60 the provider's guide
// does not know (more than the report lists), an Irish channel and an event
// channel.
std::string providerM3U() {
  std::string m3u = "#EXTM3U\n#EXTINF:-1 tvg-id=\"bbc1.uk\" group-title=\"UK\",BBC One\nhttp://p/1.ts\n";
  for (int i = 1; i <= kExtraChannels; ++i) {
    m3u += fmt::format("#EXTINF:-1 group-title=\"UK\",Extra {}\nhttp://p/x{}.ts\n", i, i);
  }
  m3u += "#EXTINF:-1 tvg-id=\"rte1\" group-title=\"Ireland\",RTÉ One HD\nhttp://p/rte.ts\n";
  m3u += "#EXTINF:-1 group-title=\"Events\",Arena 4 | Final 10-29 18:30 UTC\nhttp://p/ev.ts\n";
  return m3u;
}

constexpr const char* kProviderGuide =
    "<tv><channel id=\"bbc1.uk\"><display-name>BBC One</display-name></channel>"
    "<programme start=\"20261215060000 +0000\" stop=\"20261215070000 +0000\" channel=\"bbc1.uk\">"
    "<title>Breakfast</title></programme></tv>";

// The stand-in's UK guide: the 60 extra channels, each with a programme.
std::string sharedUKGuide() {
  std::string xml = "<tv>";
  for (int i = 1; i <= kExtraChannels; ++i) {
    xml += fmt::format("<channel id=\"extra{}.uk\"><display-name>Extra {}</display-name></channel>", i, i);
  }
  for (int i = 1; i <= kExtraChannels; ++i) {
    xml += fmt::format(
        "<programme start=\"20261215060000 +0000\" stop=\"20261215070000 +0000\" channel=\"extra{}.uk\">"
        "<title>Show {}</title></programme>",
        i, i);
  }
  return xml + "</tv>";
}

class GuideFillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http_.set("/list.m3u", {.body = providerM3U()});
    http_.set("/epg.xml", {.body = kProviderGuide});
    // Served the way misconfigured hosts do: the .gz file, also labelled
    // Content-Encoding: gzip.
    http_.set(std::string(kUKPath), {.body = gzipped(sharedUKGuide()), .headers = {{"Content-Encoding", "gzip"}}});
    ::setenv(epgfill::kCatalogueBaseVariable, fmt::format("http://127.0.0.1:{}", http_.port()).c_str(), 1);
  }
  void TearDown() override { ::unsetenv(epgfill::kCatalogueBaseVariable); }

  std::unique_ptr<playlistState> makeState(core::Context ctx = core::Context::background()) {
    ViewHooks hooks;
    installGuideFillHooks(hooks, *store_.db, SourceLimits{});
    return testing::makeState({.m3uSource = http_.url("/list.m3u"),
                               .xmltvSource = http_.url("/epg.xml"),
                               .db = store_.db.get(),
                               .hooks = std::move(hooks),
                               .ctx = std::move(ctx)});
  }

  static const playlist::Entry& entryNamed(const ViewSnapshot& snap, std::string_view name) {
    for (const auto& e : snap.playlist->Entries) {
      if (e.Name == name) return e;
    }
    throw std::runtime_error("no entry " + std::string(name));
  }
  static std::optional<std::string> epgIDOf(const ViewSnapshot& snap, std::string_view name) {
    auto it = snap.deltas->find(entryNamed(snap, name).ContentID);
    if (it == snap.deltas->end()) return std::nullopt;
    return it->second.EpgID;
  }
  static std::size_t programmesOn(const ViewSnapshot& snap, std::string_view channel) {
    std::size_t n = 0;
    for (const auto& p : *snap.programmes) n += p.ChannelID == channel;
    return n;
  }

  testing::TempStore store_;
  FixtureHttpServer http_;
};

TEST_F(GuideFillsTest, RefreshFillsEveryGapFromTheGuidesThatCouldBeRead) {
  READ_SAMPLE(irish, "xmltv-ie-freeview.xml");
  http_.set("/ie.xml.gz", {.body = gzipped(*irish)});
  ASSERT_TRUE(store_.db->AddSecondaryEpgSource(http_.url("/missing.xml.gz"), "gone").has_value());
  ASSERT_TRUE(store_.db->AddSecondaryEpgSource(epgfill::catalogueAddress(*epgfill::findCatalogueEntry("epgshare01-uk"),
                                                                         epgfill::kDefaultCatalogueBase),
                                               "United Kingdom")
                  .has_value());
  ASSERT_TRUE(store_.db->AddSecondaryEpgSource(http_.url("/ie.xml.gz"), "Ireland").has_value());
  // Fills of an earlier refresh that no longer hold.
  ASSERT_TRUE(store_.db->SetEpgFillOverrides({{"stale", "stale.uk", "http://old", 1, core::Time::now()}}).has_value());

  LogCapture logs;
  auto state = makeState();
  state->refresh();
  auto snap = state->snapshot();

  // The failing guide is logged (its address redacted) and left out; the
  // others count. The catalogue guide was read from the stand-in host.
  EXPECT_TRUE(logs.has("playlist refresh: failed to fetch secondary EPG source [redacted URL] unexpected HTTP status"));
  EXPECT_EQ(http_.hits(std::string(kUKPath)), 1);
  for (int i : {1, 2, 50, 51, kExtraChannels}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(epgIDOf(snap, fmt::format("Extra {}", i)), fmt::format("extra{}.uk", i));
  }
  EXPECT_EQ(epgIDOf(snap, "RTÉ One HD"), "RTEOne.ie");
  EXPECT_GT(programmesOn(snap, "RTEOne.ie"), 0u);
  EXPECT_EQ(programmesOn(snap, "extra55.uk"), 1u);

  // The overrides are this refresh's set, nothing older.
  auto stored = store_.db->GetEpgFillOverrides().value();
  EXPECT_EQ(stored.size(), kExtraChannels + 1u);
  EXPECT_FALSE(stored.contains("stale"));
  EXPECT_EQ(stored.at(entryNamed(snap, "Extra 7").ContentID).SourceURL,
            "https://epgshare01.online/epgshare01/epg_ripper_UK1.xml.gz");

  // The event channel shows its event, estimated.
  const std::string event = entryNamed(snap, "Arena 4 | Final 10-29 18:30 UTC").ContentID;
  EXPECT_EQ(epgIDOf(snap, "Arena 4 | Final 10-29 18:30 UTC"), "namefill:" + event);
  ASSERT_EQ(programmesOn(snap, "namefill:" + event), 1u);

  // Everything filled counts as covered: BBC One, the 60, RTÉ One, the event.
  EXPECT_EQ(snap.analysis->MatchedChannelCount, kExtraChannels + 3);
  EXPECT_EQ(snap.analysis->GapCount, 0);

  // A recompute reads the stored fills back and keeps them.
  ASSERT_TRUE(state->recomputeDeltas().has_value());
  EXPECT_EQ(epgIDOf(state->snapshot(), "Extra 60"), "extra60.uk");
}

TEST_F(GuideFillsTest, RemovedGuideTakesItsFillsAwayAtTheNextRefresh) {
  const std::string uk = epgfill::catalogueAddress(*epgfill::findCatalogueEntry("epgshare01-uk"),
                                                   epgfill::catalogueBase());
  ASSERT_TRUE(store_.db->AddSecondaryEpgSource(uk, "United Kingdom").has_value());
  auto state = makeState();
  state->refresh();
  EXPECT_EQ(epgIDOf(state->snapshot(), "Extra 3"), "extra3.uk");

  ASSERT_TRUE(store_.db->RemoveSecondaryEpgSource(uk).has_value());
  http_.set("/list.m3u", {.body = providerM3U() + "#EXTINF:-1,One more\nhttp://p/more.ts\n"});
  state->refresh();
  auto snap = state->snapshot();
  EXPECT_EQ(epgIDOf(snap, "Extra 3"), std::nullopt);
  EXPECT_EQ(programmesOn(snap, "extra3.uk"), 0u);
  EXPECT_TRUE(store_.db->GetEpgFillOverrides().value().empty());
}

TEST_F(GuideFillsTest, SecondaryGuidesObeyTheGuideLimitAndInflateOnce) {
  // A plain guide above the limit, and the UK guide well within it.
  http_.set("/big.xml", {.body = std::string(4096, ' ') + sharedUKGuide()});
  const std::string big = fmt::format("http://user:secret@127.0.0.1:{}/big.xml", http_.port());
  ASSERT_TRUE(store_.db->AddSecondaryEpgSource(big, "big").has_value());
  ASSERT_TRUE(store_.db->AddSecondaryEpgSource(http_.url(std::string(kUKPath)), "uk").has_value());
  const SourceLimits limits{.maxGuideBytes = 2 * sharedUKGuide().size()};
  LogCapture logs;
  auto got = fetchSecondaryGuides(*store_.db, core::Context::background(), limits, epgfill::catalogueBase());
  ASSERT_EQ(got.guides.size(), 1u);
  EXPECT_EQ(got.guides[0].url, http_.url(std::string(kUKPath)));
  EXPECT_EQ(got.guides[0].channels.size(), static_cast<std::size_t>(kExtraChannels));
  EXPECT_EQ(got.programmes.size(), static_cast<std::size_t>(kExtraChannels));
  EXPECT_NE(got.matcher, nullptr);
  EXPECT_TRUE(logs.has("playlist refresh: failed to fetch secondary EPG source [redacted URL] GET [redacted URL] "
                       "response body exceeds the limit"));
  EXPECT_FALSE(logs.has("secret"));

  // The bytes decide: plain text under a .gz name stays as it is, and a gzip
  // inside gzip is taken apart once.
  const std::string xml = sharedUKGuide();
  EXPECT_EQ(secondaryGuideText(xml, 0).value(), xml);
  EXPECT_EQ(secondaryGuideText(gzipped(xml), 0).value(), xml);
  EXPECT_EQ(secondaryGuideText(gzipped(gzipped(xml)), 0).value(), gzipped(xml));
  EXPECT_FALSE(secondaryGuideText(gzipped(xml), xml.size() - 1).has_value());
}

TEST_F(GuideFillsTest, ShutdownEndsAWaitingSecondaryFetch) {
  http_.set("/slow.xml", {.body = sharedUKGuide(), .hold = true});
  ASSERT_TRUE(store_.db->AddSecondaryEpgSource(http_.url("/slow.xml"), "slow").has_value());
  core::Context ctx = core::Context::background().withCancel();
  auto state = makeState(ctx);
  std::thread canceller([&] {
    testing::waitUntil([&] { return http_.held() == 1; });
    ctx.cancel();
  });
  state->refresh();  // returns once cancelled, the request still held
  canceller.join();
  EXPECT_EQ(http_.held(), 1);
  EXPECT_TRUE(state->snapshot().playlist->Entries.empty());
}

TEST(NameFillLayer, EventChannelsGetTheirOwnGuideChannel) {
  playlist::Entry e;
  e.ContentID = "ev";
  e.Name = "Arena 4 | Final 10-29 18:30 UTC";
  auto layer = nameFillLayer({e}, core::parseRFC3339("2026-10-01T00:00:00Z").value());
  ASSERT_EQ(layer.epgIDs.size(), 1u);
  EXPECT_EQ(layer.epgIDs[0], (std::pair<std::string, std::string>{"ev", "namefill:ev"}));
  EXPECT_EQ(layer.channels[0].ID, "namefill:ev");
  ASSERT_EQ(layer.programmes.size(), 1u);
  EXPECT_EQ(core::formatRFC3339(layer.programmes[0].Start), "2026-10-29T18:30:00Z");
}

}  // namespace
}  // namespace veltrano::lineup
