// /api/playlist.m3u served from the per-view cache: plain or gzip, with an
// ETag that follows the content.
#include <gtest/gtest.h>

#include <fstream>

#include "epg/decompress.h"
#include "api/playlist.h"
#include "support/log_capture.h"
#include "support/router_server.h"
#include "support/temp_store.h"
#include "support/line_up_state.h"

namespace veltrano::server {
namespace {

// Serves the playlist routes over a real playlistState, which reads a two-channel list and an
// empty guide from files in a temporary directory. The state and the routes use the store through
// a raw pointer, so tmp is declared before them and is destroyed after them.
class ServedM3UTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string m3u = (tmp.dir() / "list.m3u").string();
    std::string xml = (tmp.dir() / "guide.xml").string();
    // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
    // before refresh() reads it.
    std::ofstream(m3u) << "#EXTM3U\n"
                          "#EXTINF:-1 tvg-id=\"news.uk\" group-title=\"UK\",News\n"
                          "http://provider.test/1.ts\n"
                          "#EXTINF:-1 tvg-id=\"sport.uk\" group-title=\"UK\",Sport\n"
                          "http://provider.test/2.ts\n";
    std::ofstream(xml) << "<tv></tv>";
    state = veltrano::testing::makeState(m3u, xml, tmp.db.get());
    // The list is loaded before the server starts, so the first request already finds both
    // channels.
    state->refresh();
    registerPlaylistRoutes(router, owners, *state, tmp.db.get());
    served = std::make_unique<testing::RouterServer>(router);
  }
  void TearDown() override { served.reset(); }

  httplib::Result get(httplib::Headers headers = {}) {
    auto c = served->client();
    // Without this the client would inflate a gzip answer by itself, and the tests could not see
    // the bytes that were sent.
    c.set_decompress(false);
    return c.Get("/api/playlist.m3u", headers);
  }

  testing::LogCapture logs;
  testing::TempStore tmp;
  std::unique_ptr<lineup::playlistState> state;
  Router router;
  std::vector<std::shared_ptr<void>> owners;
  std::unique_ptr<testing::RouterServer> served;
};

TEST_F(ServedM3UTest, PlainAndGzipCarryOneDocumentAndItsTag) {
  auto plain = get({{"Accept-Encoding", "identity"}});
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->status, 200);
  EXPECT_EQ(plain->get_header_value("Content-Type"), "audio/x-mpegurl");
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  EXPECT_TRUE(plain->body.starts_with("#EXTM3U")) << plain->body;
  EXPECT_NE(plain->body.find(",Sport\n"), std::string::npos) << plain->body;
  std::string etag = plain->get_header_value("ETag");
  // The tag has to be quoted and hold at least one character between the quotes.
  ASSERT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;

  auto gz = get({{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(gz);
  ASSERT_EQ(gz->status, 200);
  EXPECT_EQ(gz->get_header_value("Content-Encoding"), "gzip");
  // Both encodings share one tag, so a client that stored either form can revalidate with it.
  EXPECT_EQ(gz->get_header_value("ETag"), etag);
  auto inflated = epg::Decompress(gz->body, "", "test");
  ASSERT_TRUE(inflated.has_value());
  EXPECT_EQ(*inflated, plain->body);

  // Three forms must match: the tag alone, the tag within a list and marked weak with W/, and the
  // star that matches any current document. The W/ prefix is ignored in the comparison.
  for (const std::string& match : {etag, "\"other\", W/" + etag, std::string("*")}) {
    auto again = get({{"If-None-Match", match}, {"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304) << match;
    EXPECT_TRUE(again->body.empty());
  }
}

// Players that follow x-tvg-url must reach our edited guide, at the address
// they used to reach us; the .m3u8 name serves the same list.
TEST_F(ServedM3UTest, GuideAddressIsThisServersOwn) {
  auto c = served->client();
  // The Host header sets the address that the list must give for the guide; identity keeps the
  // body readable as text.
  auto viaHost = c.Get("/api/playlist.m3u", {{"Host", "tv.lan:8080"}, {"Accept-Encoding", "identity"}});
  ASSERT_TRUE(viaHost);
  ASSERT_EQ(viaHost->status, 200);
  auto firstLine = viaHost->body.substr(0, viaHost->body.find('\n'));
  EXPECT_NE(firstLine.find("x-tvg-url=\"http://tv.lan:8080/api/epg.xml\""), std::string::npos) << firstLine;
  // The search stays within the header line because the fixture's stream addresses contain
  // provider.test themselves.
  EXPECT_EQ(firstLine.find("provider"), std::string::npos) << firstLine;

  auto m3u8 = c.Get("/api/playlist.m3u8", {{"Host", "tv.lan:8080"}, {"Accept-Encoding", "identity"}});
  ASSERT_TRUE(m3u8);
  ASSERT_EQ(m3u8->status, 200);
  EXPECT_EQ(m3u8->get_header_value("Content-Type"), "audio/x-mpegurl");
  EXPECT_EQ(m3u8->body, viaHost->body);
}

TEST_F(ServedM3UTest, TheTagFollowsTheContentNotTheVersion) {
  std::string etag = get()->get_header_value("ETag");
  // A recompute that changes nothing keeps the document and its tag.
  ASSERT_TRUE(state->recomputeDeltas().has_value());
  auto same = get({{"If-None-Match", etag}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 304);

  // The delta is stored under the channel's tvg-id, and recomputeDeltas() then applies it to the
  // list. Sending the old tag must now bring a full 200 answer with a new tag, where the recompute
  // without an edit gave 304.
  playlist::Delta d;
  d.DisplayName = "Renamed News";
  ASSERT_TRUE(tmp.db->UpsertDelta("news.uk", d).has_value());
  ASSERT_TRUE(state->recomputeDeltas().has_value());
  auto edited = get({{"If-None-Match", etag}});
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->status, 200);
  EXPECT_NE(edited->get_header_value("ETag"), etag);
  EXPECT_NE(edited->body.find(",Renamed News\n"), std::string::npos) << edited->body;
}

}  // namespace
}  // namespace veltrano::server
