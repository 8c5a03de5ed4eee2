/*
 * Drives the favourites and reminders routes over HTTP, against a temporary store and a line-up
 * loaded from a playlist and a guide written to disk. Favourites are a stored list of content ids,
 * replaced whole by each accepted write. Reminders combine that list with the loaded playlist, the
 * channel edits and the guide to give the programmes that start within a day. The clock is fixed
 * at kNow, so the guide's times can sit exactly on the edges of that window. SetUp loads the
 * line-up and registers the routes before the server starts.
 */
#include "api/favorites.h"

#include <gtest/gtest.h>

#include <fstream>

#include "store/sqlite.h"
#include "support/router_server.h"
#include "support/temp_store.h"
#include "support/line_up_state.h"

namespace veltrano::server {
namespace {

using json = nlohmann::ordered_json;
using testing::TempStore;

// 2026-12-15T20:00:00Z
const core::Time kNow = core::Time::fromUnix(1'797'364'800);

// film.uk has a movie address, so it gets no reminder even as a favourite with a programme in the
// guide.
const char* kM3U =
    "#EXTM3U\n"
    "#EXTINF:-1 tvg-id=\"news.uk\" group-title=\"UK\",News 24\n"
    "http://provider.example/live/u/p/1.ts\n"
    "#EXTINF:-1 tvg-id=\"toons.uk\" group-title=\"Kids\",Toons\n"
    "http://provider.example/live/u/p/2.ts\n"
    "#EXTINF:-1 tvg-id=\"sport.uk\" group-title=\"UK\",Sport\n"
    "http://provider.example/live/u/p/3.ts\n"
    "#EXTINF:-1 tvg-id=\"film.uk\" group-title=\"Movies\",Some Film\n"
    "http://provider.example/movie/u/p/9.mkv\n";

// Starts around kNow: exactly now, an hour later written at +01:00, exactly
// 24 hours later, a second past that, and programmes on channels that must
// not show.
const char* kXMLTV =
    "<tv>"
    "<channel id=\"news.uk\"><display-name>News</display-name></channel>"
    "<channel id=\"kids.uk\"><display-name>Kids</display-name></channel>"
    "<programme channel=\"news.uk\" start=\"20261215200000 +0000\" stop=\"20261215210000 +0000\">"
    "<title>Now</title></programme>"
    "<programme channel=\"NEWS.uk\" start=\"20261215220000 +0100\" stop=\"20261215230000 +0100\">"
    "<title>Headlines</title><sub-title>Late</sub-title></programme>"
    "<programme channel=\"news.uk\" start=\"20261216200000 +0000\" stop=\"20261216210000 +0000\">"
    "<title>Tomorrow</title></programme>"
    "<programme channel=\"news.uk\" start=\"20261216200001 +0000\" stop=\"20261216210000 +0000\">"
    "<title>Too late</title></programme>"
    "<programme channel=\"kids.uk\" start=\"20261215203000 +0000\" stop=\"20261215210000 +0000\">"
    "<title>Cartoons</title></programme>"
    "<programme channel=\"toons.uk\" start=\"20261215203000 +0000\" stop=\"20261215210000 +0000\">"
    "<title>Old guide id</title></programme>"
    "<programme channel=\"sport.uk\" start=\"20261215203000 +0000\" stop=\"20261215210000 +0000\">"
    "<title>Match</title></programme>"
    "<programme channel=\"film.uk\" start=\"20261215203000 +0000\" stop=\"20261215210000 +0000\">"
    "<title>Film slot</title></programme>"
    "</tv>";

class FavoritesAPITest : public ::testing::Test {
 protected:
  // The order matters: the files must exist before the refresh reads them, and the routes must be
  // registered before the server takes the router. A failed assertion here skips the test body.
  void SetUp() override {
    std::string m3uPath = (tmp.dir() / "list.m3u").string();
    std::string xmlPath = (tmp.dir() / "epg.xml").string();
    std::ofstream(m3uPath) << kM3U;
    std::ofstream(xmlPath) << kXMLTV;
    state = veltrano::testing::makeState(m3uPath, xmlPath, tmp.db.get());
    state->refresh();
    ASSERT_TRUE(state->snapshot().playlist);
    // The injected clock replaces the real time, which would move the 24-hour window away from the
    // guide's fixed dates.
    registerFavoritesRoutes(router, owners, *tmp.db, *state, [] { return kNow; });
    served = std::make_unique<testing::RouterServer>(router);
  }
  // Stops serving while the router, the state and the store behind it are still alive.
  void TearDown() override { served.reset(); }

  // A method other than GET, PUT or POST is sent as DELETE, and the body is then dropped.
  httplib::Result send(const std::string& method, const std::string& path, const std::string& body = "") {
    auto c = served->client();
    if (method == "GET") return c.Get(path);
    if (method == "PUT") return c.Put(path, body, "application/json");
    if (method == "POST") return c.Post(path, body, "application/json");
    return c.Delete(path);
  }
  // The list as the database file holds it, read over a separate connection.
  std::vector<std::string> storedFavorites() {
    auto db = store::Database::open((tmp.dir() / "test.db").string());
    EXPECT_TRUE(db);
    // Sorted, so comparisons do not depend on the order in which the ids were stored.
    auto st = db->prepare("SELECT content_id FROM favorites ORDER BY content_id");
    EXPECT_TRUE(st);
    std::vector<std::string> out;
    while (st->step().value_or(false)) out.push_back(st->text(0));
    return out;
  }

  // Members are destroyed in reverse order, so the store outlives the state and the routes that
  // use its database.
  TempStore tmp;
  std::unique_ptr<lineup::playlistState> state;
  Router router;
  std::vector<std::shared_ptr<void>> owners;
  std::unique_ptr<testing::RouterServer> served;
};

TEST_F(FavoritesAPITest, ListIsReplacedWholeWithoutTouchingTheView) {
  auto r = send("GET", "/api/favorites");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(r->body, "[]\n");

  // Taken before the first write, to be compared once several replacements have gone through.
  auto view = state->snapshot();
  auto storedVersion = tmp.db->GetSyncVersion().value();
  // Both methods replace the list, and repeating the same ids is no error. "gone.uk" is accepted
  // although the playlist has no such channel.
  for (std::string method : {"PUT", "POST"}) {
    r = send(method, "/api/favorites", R"({"contentIds":["news.uk","gone.uk"]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204) << method << ": " << r->body;
  }
  // The key's case may differ and unknown members are ignored. "gone.uk" disappears because the
  // new list replaces the old one instead of joining it.
  r = send("PUT", "/api/favorites", R"({"ContentIds":["toons.uk","news.uk"],"other":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(storedFavorites(), (std::vector<std::string>{"news.uk", "toons.uk"}));
  r = send("GET", "/api/favorites");
  ASSERT_TRUE(r);
  auto got = json::parse(r->body).get<std::vector<std::string>>();
  // The reply's order is not part of what is checked, so it is sorted before the comparison.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"news.uk", "toons.uk"}));

  // Favourites are not part of the view or the sync document.
  auto after = state->snapshot();
  EXPECT_EQ(after.version, view.version);
  // deltas is a pointer, so equality means that the very same object is still served, not an equal
  // one rebuilt after the write.
  EXPECT_EQ(after.deltas, view.deltas);
  EXPECT_EQ(after.playlist, view.playlist);
  EXPECT_EQ(tmp.db->GetSyncVersion().value(), storedVersion);

  // An empty array is a valid list and clears the favourites.
  r = send("PUT", "/api/favorites", R"({"contentIds":[]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_TRUE(storedFavorites().empty());
}

TEST_F(FavoritesAPITest, RefusedBodiesKeepTheOldList) {
  // Written straight to the store, so the list to be kept does not depend on the route under test.
  ASSERT_TRUE(tmp.db->SetFavorites({"news.uk", "sport.uk"}).has_value());
  // The first four bodies fail as input and give 400. A repeated id is well formed and fails only
  // at the table's unique constraint, so it gives 500 with the database's message.
  struct Case {
    std::string body;
    int status;
    std::string prefix;
  } cases[] = {
      {"not json", 400, "invalid request body: "},
      {R"(["news.uk"])", 400, "invalid request body: "},
      {R"({"contentIds":"news.uk"})", 400, "invalid request body: "},
      {R"({"contentIds":["a",1]})", 400, "invalid request body: "},
      {R"({"contentIds":["toons.uk","toons.uk"]})", 500, "UNIQUE constraint failed: favorites.content_id"},
  };
  for (const auto& c : cases) {
    auto r = send("PUT", "/api/favorites", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_TRUE(r->body.starts_with(c.prefix)) << c.body << ": " << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    // This matters most for the repeated id, where writing has already begun: the old rows must
    // survive a replacement that fails partway.
    EXPECT_EQ(storedFavorites(), (std::vector<std::string>{"news.uk", "sport.uk"})) << c.body;
  }
}

TEST_F(FavoritesAPITest, OtherMethodsAre405) {
  // Favourites can be read and replaced but not deleted as a resource, and reminders take neither
  // kind of write.
  for (auto [method, path] : {std::pair{"DELETE", "/api/favorites"}, std::pair{"PUT", "/api/reminders"},
                              std::pair{"POST", "/api/reminders"}}) {
    auto r = send(method, path, "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405) << method << " " << path;
    EXPECT_EQ(r->body, "method not allowed\n");
  }
}

TEST_F(FavoritesAPITest, RemindersCoverTheNext24HoursOfFavouriteLiveChannels) {
  // Toons' guide id was edited to kids.uk, and its name too.
  playlist::Delta d;
  // The space and the capitals are deliberate: the edited id must still match the guide's
  // "kids.uk".
  d.EpgID = " KIDS.uk";
  d.DisplayName = "Kids Zone";
  ASSERT_TRUE(tmp.db->UpsertDelta("toons.uk", d).has_value());
  // The edit was written to the store alone, and this brings it into the view held by the state.
  ASSERT_TRUE(state->recomputeDeltas().has_value());

  auto r = send("GET", "/api/reminders");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "[]\n");  // no favourites yet

  // Each id tests one rule: two live channels, a movie, and an id with no playlist entry. sport.uk
  // is left out, so its programme "Match" must not appear.
  ASSERT_TRUE(tmp.db->SetFavorites({"news.uk", "toons.uk", "film.uk", "gone.uk"}).has_value());
  r = send("GET", "/api/reminders");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  // The window excludes its start and includes its end: "Now" at 20:00:00 is out, "Tomorrow"
  // exactly 24 hours later is in, and "Too late" one second after that is out. Entries are ordered
  // by instant across channels: 22:00+01:00 is 21:00Z, so "Headlines" follows "Cartoons" at 20:30Z
  // and keeps its written offset. "NEWS.uk" matches despite its case. The edited guide id replaces
  // the old one, so "Old guide id" is absent.
  EXPECT_EQ(json::parse(r->body), json::parse(R"([
    {"ContentID":"toons.uk","ChannelName":"Kids Zone","ProgrammeTitle":"Cartoons","ProgrammeSubtitle":"",
     "StartsAt":"2026-12-15T20:30:00Z","Estimated":false},
    {"ContentID":"news.uk","ChannelName":"News 24","ProgrammeTitle":"Headlines","ProgrammeSubtitle":"Late",
     "StartsAt":"2026-12-15T22:00:00+01:00","Estimated":false},
    {"ContentID":"news.uk","ChannelName":"News 24","ProgrammeTitle":"Tomorrow","ProgrammeSubtitle":"",
     "StartsAt":"2026-12-16T20:00:00Z","Estimated":false}])"));
}

}  // namespace
}  // namespace veltrano::server
