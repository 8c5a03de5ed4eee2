/*
 * Checks how /api/channels/{id}/metadata answers from the artwork cache, from a lookup at a fake
 * TMDB server, or with an error. A request first looks for a stored row, then checks the playlist
 * entry, and then asks the lookup if there is one; a successful reply is stored for later
 * requests. The fixture loads a three-entry playlist, and each test calls serve() before get(),
 * except the one that builds the whole route table. The fake counts and records requests, which is
 * how the tests tell a cached answer from a new lookup.
 */
#include "api/metadata.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "metadata/fake_tmdb.h"
#include "api/route_table.h"
#include "support/log_capture.h"
#include "support/router_server.h"
#include "support/temp_store.h"
#include "support/line_up_state.h"

namespace veltrano::server {
namespace {

using json = nlohmann::ordered_json;
using testing::FakeTMDB;
using testing::LogCapture;
using testing::TempStore;

// A distinctive text, so that searching response bodies and log lines for it shows whether the key
// leaked.
constexpr const char* kKey = "s3cr3t-tmdb-key";
// 2026-12-15T21:00:00.5+01:00, the clock of fresh answers.
const core::Time kNow = core::Time::fromUnix(1'797'364'800, 500'000'000, 3600);

// One live channel, one movie and one series. The movie's shown name carries a year and a quality
// mark that its tvg-name lacks, so the recorded search text tells which of the two was used.
const char* kM3U =
    "#EXTM3U\n"
    "#EXTINF:-1 tvg-id=\"news.uk\" group-title=\"UK\",News 24\n"
    "http://provider.example/live/u/p/1.ts\n"
    "#EXTINF:-1 tvg-id=\"matrix\" tvg-name=\"The Matrix\" group-title=\"Movies\",The Matrix (1999) 4K\n"
    "http://provider.example/movie/u/p/9.mkv\n"
    "#EXTINF:-1 tvg-id=\"got\" group-title=\"Series\",Game of Thrones\n"
    "http://provider.example/series/u/p/10.mkv\n";

const char* kMatrix =
    R"({"results":[{"id":603,"title":"The Matrix","overview":"A hacker learns the truth.","poster_path":"/m.jpg"}]})";

class MetadataAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string m3uPath = (tmp.dir() / "list.m3u").string();
    std::string xmlPath = (tmp.dir() / "epg.xml").string();
    std::ofstream(m3uPath) << kM3U;
    std::ofstream(xmlPath) << "<tv></tv>";
    state = veltrano::testing::makeState(m3uPath, xmlPath, tmp.db.get());
    state->refresh();
    ASSERT_TRUE(state->snapshot().playlist);
    // The tests address all three entries by id, so a playlist that loaded differently stops here
    // instead of showing up as confusing 404 answers.
    ASSERT_EQ(state->snapshot().playlist->Entries.size(), 3u);
    auto client = std::make_shared<metadata::TMDBClient>();
    client->APIKey = kKey;
    client->BaseURL = fake.apiBase();
    client->ImageBaseURL = "http://127.0.0.1:1/t/p/w500";
    // Ends the lookup in the "too slow" case after half a second. It also limits the test with two
    // parallel requests, which has to release its held replies within this time.
    client->HTTPClient.timeout = std::chrono::milliseconds(500);
    tmdb = client;
    // The default reply; a test that needs another one replaces it before its request.
    fake.reply({200, kMatrix});
  }
  void TearDown() override { served.reset(); }

  // Serves the area with or without a lookup.
  void serve(bool withLookup) {
    // The order matters: the running server stops before its router is replaced, and the router
    // drops its handlers before the objects kept in owners are released.
    served.reset();
    router = Router();
    owners.clear();
    // A null lookup is the state without a configured key. The fixed clock makes FetchedAt of a
    // fresh answer predictable.
    registerMetadataRoutes(router, owners, *tmp.db, *state, withLookup ? tmdb : nullptr, [] { return kNow; });
    served = std::make_unique<testing::RouterServer>(router);
  }
  httplib::Result get(const std::string& contentID) {
    return served->client().Get("/api/channels/" + contentID + "/metadata");
  }

  // Declared first and so destroyed last, after the client and server that send requests to it.
  FakeTMDB fake;
  TempStore tmp;
  std::unique_ptr<lineup::playlistState> state;
  // Shared with the registered routes, so a test can change its BaseURL after serve() and the next
  // lookup uses the new value.
  std::shared_ptr<metadata::TMDBClient> tmdb;
  Router router;
  std::vector<std::shared_ptr<void>> owners;
  std::unique_ptr<testing::RouterServer> served;
};

TEST_F(MetadataAPITest, FirstLookupAsksOnceAndLaterAnswersComeFromTheCache) {
  serve(true);
  // An edited title is no search term: the source's tvg-name is.
  playlist::Delta d;
  d.DisplayName = "Edited Title";
  ASSERT_TRUE(tmp.db->UpsertDelta("matrix", d).has_value());
  ASSERT_TRUE(state->recomputeDeltas().has_value());

  auto r = get("matrix");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  // A fresh answer keeps the clock's half second and +01:00 offset. The cached one further down
  // reads 20:00:00Z: 21:00:00.5 less one hour, with the fraction dropped.
  EXPECT_EQ(json::parse(r->body), json::parse(R"({"ContentID":"matrix","Title":"The Matrix",
      "Overview":"A hacker learns the truth.","PosterURL":"http://127.0.0.1:1/t/p/w500/m.jpg","ExternalID":"603",
      "FetchedAt":"2026-12-15T21:00:00.5+01:00"})"));
  ASSERT_EQ(fake.requests(), 1);
  EXPECT_EQ(fake.seen()[0].path, "/3/search/movie");
  EXPECT_EQ(fake.seen()[0].query, "The Matrix");

  // Served from the cache, in UTC whole seconds, also once the database
  // would answer differently.
  fake.reply({200, R"({"results":[{"id":1,"title":"Something Else"}]})"});
  // The second round shows that reading the cached row does not alter it.
  for (int i = 0; i < 2; ++i) {
    r = get("matrix");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body), json::parse(R"({"ContentID":"matrix","Title":"The Matrix",
        "Overview":"A hacker learns the truth.","PosterURL":"http://127.0.0.1:1/t/p/w500/m.jpg","ExternalID":"603",
        "FetchedAt":"2026-12-15T20:00:00Z"})"));
  }
  EXPECT_EQ(fake.requests(), 1);
}

TEST_F(MetadataAPITest, SeriesSearchTVByName) {
  serve(true);
  // TV results carry a name where movies carry a title. This one has no poster path, so PosterURL
  // must be empty and not the bare image base.
  fake.reply({200, R"({"results":[{"id":1399,"name":"Game of Thrones","overview":"Kings."}]})"});
  auto r = get("got");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  auto body = json::parse(r->body);
  EXPECT_EQ(body["Title"], "Game of Thrones");
  EXPECT_EQ(body["PosterURL"], "");
  EXPECT_EQ(body["ExternalID"], "1399");
  ASSERT_EQ(fake.requests(), 1);
  EXPECT_EQ(fake.seen()[0].path, "/3/search/tv");
  EXPECT_EQ(fake.seen()[0].query, "Game of Thrones");
}

TEST_F(MetadataAPITest, FailedLookupsStoreNothingAndNeverShowTheKey) {
  serve(true);
  LogCapture logs;
  // The cases run in order and lean on each other: "too slow" leaves the fake holding its reply,
  // and "unreachable" releases it before pointing the client at a port where no connection is
  // expected to succeed.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    int status;
    std::string prefix;
  } cases[] = {
      {"error status", [&] { fake.reply({500, "{}"}); }, 502, "metadata lookup failed: metadata: TMDB returned HTTP 500"},
      {"refused key", [&] { fake.reply({401, "{}"}); }, 502, "metadata lookup failed: metadata: TMDB returned HTTP 401"},
      {"unreadable", [&] { fake.reply({200, "<html>"}); }, 502, "metadata lookup failed: metadata: reading TMDB reply"},
      {"no result", [&] { fake.reply({200, R"({"results":[]})"}); }, 404, "no metadata match found for The Matrix"},
      {"too slow", [&] { fake.reply({200, kMatrix}), fake.hold(); }, 502, "metadata lookup failed: GET [redacted URL]"},
      {"unreachable", [&] { fake.release(), tmdb->BaseURL = "http://127.0.0.1:1/3"; }, 502,
       "metadata lookup failed: GET [redacted URL]"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto r = get("matrix");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    EXPECT_TRUE(r->body.starts_with(c.prefix)) << c.name << ": " << r->body;
    EXPECT_EQ(r->body.find(kKey), std::string::npos) << c.name << ": " << r->body;
    // A stored row would answer the next request without a lookup, so a failure that left one
    // behind would hide every later retry.
    EXPECT_FALSE(tmp.db->GetArtwork("matrix").value().has_value()) << c.name;
  }
  fake.release();
  EXPECT_EQ(logs.count(kKey), 0u);
  // Nothing was cached, so every request asked again (the last never arrived).
  EXPECT_EQ(fake.requests(), 5);
}

TEST_F(MetadataAPITest, ChecksRunAfterTheCacheAndLiveChannelsAreNeverLookedUp) {
  // Stored under an id that the playlist does not have, so a 200 for it can come from nowhere but
  // the cache.
  ASSERT_TRUE(tmp.db->SetArtwork(store::Artwork{"gone", "Cached", "", "", "9", core::Time::fromUnix(0)}).has_value());
  // The round without a lookup has to come first. Its request for matrix gives 503 and stores
  // nothing; after the other round a cached row would exist and matrix would answer 200 in both.
  for (bool withLookup : {false, true}) {
    serve(withLookup);
    struct Case {
      std::string id;
      int status;
      std::string body;
    } cases[] = {
        {"gone", 200, ""},  // cached rows answer even when the entry left the playlist
        {"nothing", 404, "channel not found\n"},
        {"news.uk", 400, "metadata caching applies to movies/series, not live channels\n"},
        {"matrix", withLookup ? 200 : 503, withLookup ? "" : "metadata lookups disabled: no TMDB API key configured\n"},
    };
    // The unknown id and the live channel give the same errors in both rounds, so those checks
    // come before the one for a configured lookup.
    for (const auto& c : cases) {
      auto r = get(c.id);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status) << c.id << " lookup=" << withLookup << ": " << r->body;
      // An empty expected body means that the text is not compared, as for the 200 answers.
      if (!c.body.empty()) {
        EXPECT_EQ(r->body, c.body) << c.id;
      }
    }
    auto post = served->client().Post("/api/channels/matrix/metadata", "", "application/json");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
  }
  EXPECT_EQ(fake.requests(), 1);  // the movie, once
}

TEST_F(MetadataAPITest, TwoFirstRequestsMayBothAskAndTheRowEndsUpWhole) {
  serve(true);
  // Reply n carries its number in the id, title, overview and poster, so a row mixed from two
  // replies would show.
  fake.replyBy([](int n) {
    std::string id = std::to_string(n);
    return FakeTMDB::Reply{200, R"({"results":[{"id":)" + id + R"(,"title":"Title )" + id +
                                    R"(","overview":"Overview )" + id + R"(","poster_path":"/)" + id + R"(.jpg"}]})"};
  });
  // Holding the replies keeps the first lookup from filling the cache before the second request
  // has missed it.
  fake.hold();
  int statuses[2] = {0, 0};
  auto ask = [&](int i) {
    auto r = get("matrix");
    // Each thread writes its own slot, and the slots are read after both joins, so no lock is
    // needed. -1 stands for no HTTP answer.
    statuses[i] = r ? r->status : -1;
  };
  std::thread a(ask, 0);
  std::thread b(ask, 1);
  // The result is kept and checked after the joins: leaving the test here would destroy running
  // threads, which ends the whole program.
  bool both = fake.waitForRequests(2);
  fake.release();
  a.join();
  b.join();
  EXPECT_TRUE(both);
  EXPECT_EQ(statuses[0], 200);
  EXPECT_EQ(statuses[1], 200);

  auto row = tmp.db->GetArtwork("matrix").value();
  ASSERT_TRUE(row.has_value());
  const std::string& n = row->ExternalID;
  // Either request may be the one whose row stays; the remaining fields must then belong to that
  // same reply.
  ASSERT_TRUE(n == "1" || n == "2") << n;
  EXPECT_EQ(row->Title, "Title " + n);
  EXPECT_EQ(row->Overview, "Overview " + n);
  EXPECT_EQ(row->PosterURL, "http://127.0.0.1:1/t/p/w500/" + n + ".jpg");
}

// The route table carries the areas, and the lookup given to it.
TEST_F(MetadataAPITest, RouteTableServesFavouritesRemindersAndMetadata) {
  // Holds plain pointers to the fixture's store and state, which outlive the local mux and server.
  MuxDeps deps;
  deps.store = tmp.db.get();
  deps.state = state.get();
  deps.metadataLookup = tmdb;
  auto mux = newMux(std::move(deps));
  ASSERT_TRUE(mux.has_value()) << mux.error().message();
  testing::RouterServer server((*mux)->router());
  auto c = server.client();
  auto r = c.Get("/api/channels/matrix/metadata");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(fake.requests(), 1);
  r = c.Get("/api/favorites");
  ASSERT_TRUE(r);
  // An empty list has to be sent as [] and not as null.
  EXPECT_EQ(r->body, "[]\n");
  r = c.Get("/api/reminders");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "[]\n");
}

}  // namespace
}  // namespace veltrano::server
