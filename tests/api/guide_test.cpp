/*
 * Drives the /api/epg.xml route over HTTP. The fixture writes a small playlist and guide to a
 * temporary directory, loads them into a line-up state, registers the routes on a router and
 * serves that router; the tests then compare status, headers and body. Programme times are
 * relative to now, so the state must be refreshed from freshly written files before a request
 * makes sense. An edit reaches the served guide through the store and then recomputeDeltas.
 */
#include "api/guide.h"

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

// "20261215060000 +0000" for an instant `hours` from now.
std::string xmltvAt(int hours) {
  return lineup::formatXMLTVTime(core::Time::now().utc().add(std::chrono::hours(hours)));
}

class GuideAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string m3u = (tmp.dir() / "list.m3u").string();
    std::string xml = (tmp.dir() / "guide.xml").string();
    std::ofstream(m3u) << "#EXTM3U\n"
                          "#EXTINF:-1 tvg-id=\"news.uk\" group-title=\"UK\",News\n"
                          "http://provider.test/1.ts\n";
    // One programme starts in 1 hour and the other in 24 * 5 = 120 hours, so a one-day window
    // separates them while a request without days shows both.
    std::ofstream(xml) << "<tv><programme start=\"" << xmltvAt(1) << "\" stop=\"" << xmltvAt(2)
                       << "\" channel=\"news.uk\"><title>Soon</title></programme>"
                       << "<programme start=\"" << xmltvAt(24 * 5) << "\" stop=\"" << xmltvAt(24 * 5 + 1)
                       << "\" channel=\"news.uk\"><title>Next week</title></programme></tv>";
    state = veltrano::testing::makeState(m3u, xml, tmp.db.get());
    state->refresh();
    registerPlaylistRoutes(router, owners, *state, tmp.db.get());
    served = std::make_unique<testing::RouterServer>(router);
  }
  // The server goes first, while the router, state and store behind it still exist.
  void TearDown() override { served.reset(); }

  httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
    auto c = served->client();
    // Otherwise httplib may unpack a gzip body itself, and the test could not inflate the bytes as
    // they were sent.
    c.set_decompress(false);
    return c.Get(path, headers);
  }

  testing::LogCapture logs;
  testing::TempStore tmp;
  std::unique_ptr<lineup::playlistState> state;
  Router router;
  std::vector<std::shared_ptr<void>> owners;
  std::unique_ptr<testing::RouterServer> served;
};

TEST_F(GuideAPITest, ServesGzipOrPlainWithValidatorsAndAnswersConditionalRequests) {
  auto gz = get("/api/epg.xml", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(gz);
  ASSERT_EQ(gz->status, 200);
  EXPECT_EQ(gz->get_header_value("Content-Type"), "application/xml");
  EXPECT_EQ(gz->get_header_value("Content-Encoding"), "gzip");
  auto inflated = epg::Decompress(gz->body, "", "test");
  ASSERT_TRUE(inflated);
  EXPECT_NE(inflated->find("<title>Soon</title>"), std::string::npos);
  EXPECT_NE(inflated->find("<title>Next week</title>"), std::string::npos);
  const std::string etag = gz->get_header_value("ETag");
  const std::string modified = gz->get_header_value("Last-Modified");
  EXPECT_FALSE(etag.empty());
  EXPECT_TRUE(modified.ends_with(" GMT")) << modified;

  auto plain = get("/api/epg.xml", {{"Accept-Encoding", "identity"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  // Both encodings must carry the same bytes; gzip changes the transfer and not the document.
  EXPECT_EQ(plain->body, *inflated);

  // Three conditions that each have to give 304 with no body: the exact tag, a list whose second
  // item is the tag marked weak, and the date alone. If-None-Match compares weakly, so the W/
  // prefix does not stop a match.
  for (const auto& h : std::vector<httplib::Headers>{{{"If-None-Match", etag}},
                                                     {{"If-None-Match", "\"other\", W/" + etag}},
                                                     {{"If-Modified-Since", modified}}}) {
    auto again = get("/api/epg.xml", h);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304) << h.begin()->second;
    EXPECT_TRUE(again->body.empty());
  }
  auto stale = get("/api/epg.xml", {{"If-None-Match", "\"other\""}});
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 200);

  // An edit makes a new document with a new tag.
  playlist::Delta d;
  d.DisplayName = "Renamed News";
  ASSERT_TRUE(tmp.db->UpsertDelta("news.uk", d).has_value());
  // The edit is written to the store first, as the recomputed view is built from the stored
  // deltas.
  ASSERT_TRUE(state->recomputeDeltas().has_value());
  auto edited = get("/api/epg.xml", {{"If-None-Match", etag}, {"Accept-Encoding", "identity"}});
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->status, 200);
  EXPECT_NE(edited->get_header_value("ETag"), etag);
  EXPECT_NE(edited->body.find("<display-name>Renamed News</display-name>"), std::string::npos);
}

TEST_F(GuideAPITest, DaysLimitTheWindowAndBadValuesAreRefused) {
  auto soon = get("/api/epg.xml?days=1", {{"Accept-Encoding", "identity"}});
  ASSERT_TRUE(soon);
  ASSERT_EQ(soon->status, 200);
  EXPECT_NE(soon->body.find("Soon"), std::string::npos);
  EXPECT_EQ(soon->body.find("Next week"), std::string::npos);

  // Covers both sides of the range (0 and 15), a sign, a word, a fraction and an empty value. The
  // last shows that an empty days is refused, unlike leaving days out.
  for (const char* bad : {"0", "15", "-1", "two", "1.5", ""}) {
    auto r = get(std::string("/api/epg.xml?days=") + bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
    EXPECT_EQ(r->body, "days must be a whole number from 1 to 14\n");
  }
  // HEAD has to succeed like GET but without a body, while POST on the same path is refused.
  auto c = served->client();
  auto head = c.Head("/api/epg.xml");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  auto post = c.Post("/api/epg.xml", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
}

}  // namespace
}  // namespace veltrano::server
