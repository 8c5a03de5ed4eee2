// The channel list, its filters and the edit routes, through HTTP on a real
// route table over a small fixture line-up.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "editor_fixture.h"

namespace veltrano::server {
namespace {

using testing::EditorAPITest;
using Ids = std::vector<std::string>;

// The fixture in playlist order: five live channels, then a film and a series. Unless a numbering
// preset is selected, lists come back in this order, so the expected ids below are written in it
// too.
const Ids kAll = {"news.uk", "ukraine.tv", "mn.tv", "sport1.uk", "sport2.uk", "movie1", "series1"};

class ChannelsAPITest : public EditorAPITest {};

TEST_F(ChannelsAPITest, ListFiltersNarrowTheLineUp) {
  start();
  // Edits the filters must see: a rename, a move to another group, a hidden
  // channel and a hidden category with one channel shown against it.
  ASSERT_TRUE(put("/api/channels/mn.tv", R"({"displayName":"Metro News"})"));
  // Separates the two group filters: "group" looks at the playlist's group and must still find
  // news.uk alone, while "category" looks at the edited one and finds both channels.
  ASSERT_TRUE(put("/api/channels/ukraine.tv", R"({"groupTitle":"UK News"})"));
  ASSERT_TRUE(put("/api/channels/news.uk", R"({"hidden":true})"));
  // Hiding "Sports" also covers sport2.uk, whose group is spelled " sports". The next edit shows
  // that channel by hand, which must win over its category, so of the two sports channels
  // sport1.uk alone stays hidden.
  ASSERT_TRUE(post("/api/editor/categories", R"({"type":"live","names":["Sports"],"hidden":true})"));
  ASSERT_TRUE(post("/api/channels/patch", R"({"changes":{"sport2.uk":{"hidden":false}}})"));

  struct Case {
    std::string query;
    Ids want;
  };
  // Unknown values differ by filter: type "tv" matches nothing, while visibility "everything"
  // leaves the list whole. Filters given together must all match. Hidden are news.uk by hand and
  // sport1.uk by category, so the five live channels less those two leave the three expected for
  // visible and live.
  const std::vector<Case> cases = {
      {"", kAll},
      {"?q=NEWS", {"news.uk", "ukraine.tv", "mn.tv", "movie1"}},
      {"?q=metro", {"mn.tv"}},           // the edited name
      {"?q=mn%20hd", {}},                // the replaced name
      {"?group=Local&q=metro", {"mn.tv"}},  // group stays the playlist's
      {"?group=UK%20News", {"news.uk"}},
      {"?category=UK%20News", {"news.uk", "ukraine.tv"}},  // the effective group
      {"?category=World", {}},
      {"?tags=uk", {"news.uk", "ukraine.tv"}},  // whole words: not Ukraine's name, but its new group
      {"?tags=gb,uk", {"news.uk", "ukraine.tv"}},
      {"?tags=,", {}},  // empty pieces never match
      {"?type=movie", {"movie1"}},
      {"?type=series", {"series1"}},
      {"?type=tv", {}},
      {"?visibility=hidden", {"news.uk", "sport1.uk"}},  // manual and by category, not the one shown
      {"?visibility=visible&type=live", {"ukraine.tv", "mn.tv", "sport2.uk"}},
      {"?visibility=everything", kAll},
      {"?q=news&type=live&visibility=visible", {"ukraine.tv", "mn.tv"}},
  };
  for (const auto& c : cases) {
    auto r = get("/api/channels" + c.query);
    ASSERT_TRUE(r) << c.query;
    // The header counts the matches of the filter, not the whole line-up. It equals the number of
    // listed ids here because these results fit on one page; the paging test covers the case where
    // they differ.
    EXPECT_EQ(r->get_header_value("X-Total-Count"), std::to_string(c.want.size())) << c.query;
    EXPECT_EQ(listIDs(c.query), c.want) << c.query;
  }
}

TEST_F(ChannelsAPITest, PagingLimitsAndNumberOrder) {
  // 2100 live channels numbered backwards, so number order reverses them.
  std::string m3u = "#EXTM3U\n";
  // Channel i gets number 2100 - i, so c0 has 2100 and c2099 has 1. There must be more than 2000
  // channels, or the cap on "limit" could not be told from the end of the list.
  for (int i = 0; i < 2100; ++i) {
    m3u += "#EXTINF:-1 tvg-id=\"c" + std::to_string(i) + "\" tvg-chno=\"" + std::to_string(2100 - i) +
           "\" group-title=\"G\",Channel " + std::to_string(i) + "\nhttp://provider.test/live/" + std::to_string(i) +
           ".ts\n";
  }
  start(true, m3u);
  struct Case {
    std::string query;
    std::size_t rows;
    std::string first;
  };
  // A limit that is zero, negative or not a number falls back to 200, and one above 2000 is cut to
  // 2000. A negative or unreadable offset counts as 0. Offset 2095 of 2100 leaves 5 rows, and an
  // offset past the end is an empty page with status 200, not an error.
  const std::vector<Case> cases = {
      {"", 200, "c0"},
      {"?limit=0", 200, "c0"},
      {"?limit=-3", 200, "c0"},
      {"?limit=ten", 200, "c0"},
      {"?limit=5000", 2000, "c0"},
      {"?limit=7&offset=10", 7, "c10"},
      {"?offset=-1&limit=1", 1, "c0"},
      {"?offset=x&limit=1", 1, "c0"},
      {"?offset=2095", 5, "c2095"},
      {"?offset=99999", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = get("/api/channels" + c.query);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << c.query;
    EXPECT_EQ(r->get_header_value("X-Total-Count"), "2100") << c.query;
    EXPECT_EQ(r->get_header_value("X-Playlist-Loading"), "false");
    EXPECT_EQ(r->get_header_value("X-Playlist-Load-Failed"), "false");
    auto rows = json(r);
    ASSERT_EQ(rows.size(), c.rows) << c.query;
    // An empty page has no first row to look at; the row count above is its whole check.
    if (c.rows > 0) {
      EXPECT_EQ(rows[0]["ContentID"], c.first) << c.query;
    }
  }

  // With a preset selected rows come in number order, hand-set numbers
  // included (any number but 0 counts as one); equal numbers keep their order.
  ASSERT_TRUE(tmp.db->SetNumberingPreset("some-preset").has_value());
  // Puts c5 in front of the rest with -1 and gives c0 the number 1, which c2099 already has from
  // the playlist (2100 - 2099).
  ASSERT_EQ(patch("/api/channels/c5", R"({"channelNumber":-1})")->status, 204);
  ASSERT_EQ(post("/api/channels/patch", R"({"changes":{"c0":{"channelNumber":1}}})")->status, 200);
  // c0 and c2099 tie on number 1, and c0 comes first because it stands earlier in the playlist.
  // The offset query after this one must cut the sorted list, not sort a page that was already
  // cut.
  EXPECT_EQ(listIDs("?limit=3"), (Ids{"c5", "c0", "c2099"}));
  EXPECT_EQ(listIDs("?limit=2&offset=1"), (Ids{"c0", "c2099"}));
  // Filtering comes before sorting and paging. Names containing "Channel 1" run up to Channel
  // 1999, whose number 2100 - 1999 = 101 is the lowest among them; 102 and 103 follow.
  EXPECT_EQ(listIDs("?q=channel%201&limit=3"), (Ids{"c1999", "c1998", "c1997"}));
}

TEST_F(ChannelsAPITest, RowsCarryTheEffectiveViewOfEachChannel) {
  start();
  ASSERT_EQ(post("/api/editor/categories", R"({"type":"live","names":["Sports"],"hidden":true})")->status, 200);
  // Sets "hidden" to false on purpose: inside a hidden category that is a decision of its own,
  // unlike leaving the member out, and the row must report it as "manual".
  ASSERT_EQ(put("/api/channels/sport1.uk", R"({"displayName":"S1","channelNumber":9,"hidden":false,"favorite":true})")
                ->status,
            204);
  auto r = get("/api/channels?type=live&limit=5");
  ASSERT_TRUE(r);
  // The ordered parser keeps members as they were sent, so the dumps below also pin the order of
  // the members. In the edited row the playlist's own fields stay as they were (Name "Sport One",
  // ChannelNumber 2); the edits sit in "delta", and "number", "hidden" and "favorite" give the
  // result.
  auto rows = nlohmann::ordered_json::parse(r->body);
  ASSERT_EQ(rows.size(), 5u);
  // A channel with no edit at all.
  EXPECT_EQ(rows[0].dump(),
            R"({"ContentID":"news.uk","Name":"News One UK","StreamURL":"http://provider.test/live/1.ts",)"
            R"("Duration":-1,"Logo":"","Group":"UK News","TvgID":"news.uk","TvgName":"","ChannelNumber":3,)"
            R"("SourceChannelNumber":3,"ContentType":"live","PlayerOptions":[],)"
            R"("Attributes":{"tvg-id":"news.uk","tvg-chno":"3","group-title":"UK News"},)"
            R"("numberSource":"playlist","number":3,"hidden":false,)"
            R"("hiddenSource":"","categoryHidden":false,"favorite":false})");
  // Shown by hand in a hidden category, renumbered and a favourite.
  EXPECT_EQ(rows[3].dump(),
            R"({"ContentID":"sport1.uk","Name":"Sport One","StreamURL":"http://provider.test/live/4.ts",)"
            R"("Duration":-1,"Logo":"","Group":"Sports","TvgID":"sport1.uk","TvgName":"","ChannelNumber":2,)"
            R"("SourceChannelNumber":2,"ContentType":"live","PlayerOptions":[],)"
            R"("Attributes":{"tvg-id":"sport1.uk","tvg-chno":"2","group-title":"Sports"},)"
            R"("delta":{"DisplayName":"S1","GroupTitle":null,)"
            R"("ChannelNumber":9,"Hidden":false,"Favorite":true,"LogoURL":null,"EpgID":null},)"
            R"("numberSource":"manual","number":9,"hidden":false,"hiddenSource":"manual","categoryHidden":true,)"
            R"("favorite":true})");
  // Hidden by its category only (the key ignores case and spaces).
  EXPECT_EQ(rows[4]["ContentID"], "sport2.uk");
  // This channel was not edited, yet its delta has Hidden true: the category's setting is carried
  // into the row. A client has to read hiddenSource to tell that from a channel hidden by hand.
  EXPECT_EQ(rows[4]["hidden"], true);
  EXPECT_EQ(rows[4]["hiddenSource"], "category");
  EXPECT_EQ(rows[4]["delta"]["Hidden"], true);
}

TEST_F(ChannelsAPITest, FiltersOfferShortcutsAndEffectiveCategories) {
  start();
  // Moves one channel so that the counts show which group they use: "UK News" must come out with 2
  // below, which the playlist's groups alone would not give.
  ASSERT_EQ(put("/api/channels/ukraine.tv", R"({"groupTitle":"UK News"})")->status, 204);
  auto r = get("/api/channels/filters");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  auto doc = nlohmann::ordered_json::parse(r->body);
  // Shortcuts are listed even when nothing matches them, as "US" with a count of 0 shows, so their
  // number does not depend on the line-up.
  ASSERT_EQ(doc["Options"].size(), 12u);
  EXPECT_EQ(doc["Options"][0].dump(),
            R"({"ID":"GB","Name":"UK / GB","Tags":["UK","GB","United Kingdom","British"],"Count":2})");
  EXPECT_EQ(doc["Options"][2]["ID"], "US");
  EXPECT_EQ(doc["Options"][2]["Count"], 0);
  EXPECT_EQ(doc["Options"][11]["ID"], "NL");
  // Categories are listed by their exact spelling: " sports" and "Sports" stay two entries with
  // one channel each, although hiding "Sports" covers both. The counts add up to the seven
  // channels of the fixture, films and series included.
  EXPECT_EQ(doc["Categories"].dump(),
            R"([{"name":" sports","count":1},{"name":"Local","count":1},{"name":"Series | Drama","count":1},)"
            R"({"name":"Sports","count":1},{"name":"UK News","count":2},{"name":"VOD | Action","count":1}])");
  EXPECT_EQ(doc["Ready"], true);

  // The route can be read but not posted to; the 405 has to come from the route itself, with its
  // plain text body.
  auto bad = post("/api/channels/filters", "{}");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 405);
  EXPECT_EQ(bad->body, "method not allowed\n");
}

TEST_F(ChannelsAPITest, BeforeTheFirstLoadListsAreEmptyAndBulkChangesWait) {
  // An empty list alone could also mean an empty playlist or a filter without matches. The loading
  // header, or the matching member in the JSON documents, is what tells a client to ask again.
  start(/*load=*/false);
  auto r = get("/api/channels");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "[]\n");
  EXPECT_EQ(r->get_header_value("X-Total-Count"), "0");
  EXPECT_EQ(r->get_header_value("X-Playlist-Loading"), "true");
  EXPECT_EQ(r->get_header_value("X-Playlist-Load-Failed"), "false");
  EXPECT_EQ(json(get("/api/channels/filters"))["Ready"], false);
  EXPECT_EQ(get("/api/config/available-categories")->get_header_value("X-Playlist-Loading"), "true");
  EXPECT_EQ(json(get("/api/editor/categories"))["loading"], true);

  // Both routes pick their targets from the line-up. Without one they would match nothing and
  // report success, so they must answer 409 and store no edit.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/channels/bulk", R"({"filter":{"type":"live"},"action":"hide"})"},
           {"/api/channels/bulk-visibility", R"({"type":"live","hidden":true})"}}) {
    auto b = post(path, body);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, 409) << path;
    EXPECT_EQ(b->body, "playlist is not ready\n") << path;
  }
  EXPECT_TRUE(deltaRows().empty());

  // A first load that fails is reported as such, and bulk changes still wait.
  std::filesystem::remove(m3uPath);
  // With the playlist file removed this refresh has nothing to read: the loading flag drops, the
  // failed flag rises and Ready stays false. A client can thus tell a wait from a failure, and
  // bulk changes are still refused with 409.
  state->refresh();
  r = get("/api/channels");
  EXPECT_EQ(r->get_header_value("X-Playlist-Loading"), "false");
  EXPECT_EQ(r->get_header_value("X-Playlist-Load-Failed"), "true");
  EXPECT_EQ(json(get("/api/channels/filters"))["Ready"], false);
  EXPECT_EQ(post("/api/channels/bulk", R"({"filter":{"type":"live"},"action":"hide"})")->status, 409);
}

TEST_F(ChannelsAPITest, WithoutSourcesNothingIsLoading) {
  // No load is configured, so there is none to wait for. Ready has to be true here, or a client
  // would wait for a line-up that is not coming; the same unloaded state with a source gives false
  // in the test above.
  start(/*load=*/false, testing::kEditorLineup, /*configured=*/false);
  auto r = get("/api/channels");
  EXPECT_EQ(r->get_header_value("X-Playlist-Loading"), "false");
  EXPECT_EQ(r->get_header_value("X-Playlist-Load-Failed"), "false");
  EXPECT_EQ(json(get("/api/channels/filters"))["Ready"], true);
}

// Each kind of edit, undone with the document it answered, leaves the
// stored edits as they were.
TEST_F(ChannelsAPITest, PatchUndoRestoresTheStoredEdits) {
  start();
  // Gives news.uk a stored row and leaves mn.tv without one, so the undo documents have to bring
  // back earlier values as well as the absence of an edit. The hidden value false matters too: it
  // must come back as false, not as unset.
  ASSERT_EQ(put("/api/channels/news.uk", R"({"displayName":"Old","channelNumber":4,"hidden":false,"epgId":"e"})")
                ->status,
            204);
  // One kind of edit per document, some touching both channels. The last one mixes clearing with
  // null on news.uk and setting on mn.tv.
  const std::vector<std::string> changes = {
      R"({"news.uk":{"displayName":"News"}})",
      R"({"news.uk":{"groupTitle":"Elsewhere"},"mn.tv":{"groupTitle":"Elsewhere"}})",
      R"({"news.uk":{"channelNumber":12},"mn.tv":{"channelNumber":13}})",
      R"({"news.uk":{"hidden":true},"mn.tv":{"hidden":false}})",
      R"({"news.uk":{"favorite":true},"mn.tv":{"favorite":false}})",
      R"({"news.uk":{"displayName":null,"channelNumber":null,"hidden":null},"mn.tv":{"displayName":"M","favorite":true}})",
  };
  for (const auto& c : changes) {
    const auto before = storedEdits();
    // Version and edits are compared right after the patch as well. Without that, a patch that did
    // nothing would pass, since undoing nothing also leaves the edits as they were.
    const auto version = state->syncVersion();
    auto r = post("/api/channels/patch", R"({"changes":)" + c + "}");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << c << ": " << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    EXPECT_GT(state->syncVersion(), version) << c;
    EXPECT_NE(storedEdits(), before) << c;
    auto doc = json(r);
    // "updated" counts channels, not members: the last document carries five members for two
    // channels and must answer 2.
    EXPECT_EQ(doc["updated"], nlohmann::json::parse(c).size()) << c;
    auto undo = post("/api/channels/patch", R"({"changes":)" + doc["undo"].dump() + "}");
    ASSERT_EQ(undo->status, 200) << c;
    EXPECT_EQ(storedEdits(), before) << c;
  }
  // The first undo document names the previous values by the editor's keys.
  auto r = post("/api/channels/patch", R"({"changes":{"news.uk":{"displayName":"X","favorite":true}}})");
  // An undo document names just the members the patch touched. displayName goes back to "Old", and
  // favorite, which had no value, to null; the stored number and epgId are left out because the
  // patch did not change them.
  EXPECT_EQ(json(r)["undo"].dump(), R"({"news.uk":{"displayName":"Old","favorite":null}})");
}

TEST_F(ChannelsAPITest, PatchReachesTheServedLineUp) {
  start();
  // Fetches the playlist once before the edit, so that output kept from this first request would
  // be noticed below. The check on it also makes sure the new name does not already occur in the
  // fixture.
  auto m3u = get("/api/playlist.m3u");
  ASSERT_EQ(m3u->body.find("Renamed News"), std::string::npos);
  ASSERT_EQ(post("/api/channels/patch", R"({"changes":{"news.uk":{"displayName":"Renamed News"}}})")->status, 200);
  EXPECT_NE(get("/api/playlist.m3u")->body.find("Renamed News"), std::string::npos);
  EXPECT_NE(get("/api/playlist")->body.find("Renamed News"), std::string::npos);
}

// A refused request writes nothing and leaves the version alone.
TEST_F(ChannelsAPITest, BadRequestsWriteNothing) {
  start();
  ASSERT_EQ(put("/api/channels/news.uk", R"({"displayName":"Kept","hidden":true})")->status, 204);
  // One more unknown id than the line-up has entries, beside a known one.
  const std::size_t entries = state->snapshot().playlist->Entries.size();
  std::string unknownPatch = R"({"changes":{"news.uk":{"hidden":false})";
  std::string unknownIds = R"({"action":"hide","contentIds":["news.uk")";
  // The "<=" makes one id more than there are entries: seven entries give gone0 to gone7, which is
  // eight. The known news.uk beside them is not counted as unknown, hence entries + 1 in the
  // expected text.
  for (std::size_t i = 0; i <= entries; ++i) {
    unknownPatch += fmt::format(R"(,"gone{}":{{"hidden":true}})", i);
    unknownIds += fmt::format(R"(,"gone{}")", i);
  }
  unknownPatch += "}}";
  unknownIds += "]}";
  const std::string tooMany = fmt::format("too many unknown channel ids: {}", entries + 1);
  // An empty text means that the body is not compared, just the status.
  struct Case {
    std::string method, path, body;
    int status;
    std::string text;
  };
  // Several bodies pair a valid change with a bad one, such as hidden for news.uk beside the
  // unknown logoUrl, to show that one bad member refuses the whole request. The bulk body followed
  // by 4 << 20 spaces is still valid JSON, since trailing blanks are allowed, so its size alone
  // must be what refuses it.
  const std::vector<Case> cases = {
      {"POST", "/api/channels/patch", unknownPatch, 400, tooMany},
      {"POST", "/api/channels/bulk", unknownIds, 400, tooMany},
      {"POST", "/api/channels/patch", "not json", 400, "changes are required"},
      {"POST", "/api/channels/patch", "{}", 400, "changes are required"},
      {"POST", "/api/channels/patch", R"({"changes":{}})", 400, "changes are required"},
      {"POST", "/api/channels/patch", R"({"changes":[1]})", 400, "changes are required"},
      {"POST", "/api/channels/patch", R"({"changes":{"a":{"channelNumber":0}}})", 400,
       "channelNumber must be positive"},
      {"POST", "/api/channels/patch", R"({"changes":{"news.uk":{"hidden":false},"a":{"logoUrl":"x"}}})", 400,
       "unknown field \"logoUrl\""},
      {"POST", "/api/channels/patch", R"({"changes":{"a":{"hidden":"yes"}}})", 400,
       "hidden: cannot read string into a boolean"},
      {"POST", "/api/channels/patch", R"({"changes":{"a":{"channelNumber":1.5}}})", 400,
       "channelNumber: cannot read number into an integer"},
      {"POST", "/api/channels/patch", R"({"changes":{"a":{"displayName":7}}})", 400,
       "displayName: cannot read number into a string"},
      {"PUT", "/api/channels/news.uk", R"({"channelNumber":"9"})", 400,
       "invalid request body: cannot read string into field \"channelNumber\" of type integer"},
      {"PATCH", "/api/channels/news.uk", "", 400, ""},
      {"GET", "/api/channels/news.uk", "", 405, "method not allowed"},
      {"GET", "/api/channels/bulk", "", 405, "method not allowed"},
      {"POST", "/api/channels/bulk", "[", 400, "invalid request body"},
      {"POST", "/api/channels/bulk", R"({"contentIds":"a","action":"hide"})", 400, "invalid request body"},
      {"POST", "/api/channels/bulk", R"({"filter":3,"action":"hide"})", 400, "invalid request body"},
      {"POST", "/api/channels/bulk", R"({"contentIds":["a"],"action":"delete"})", 400,
       "action must be hide, show, reset, favorite or unfavorite"},
      {"POST", "/api/channels/bulk", R"({"filter":{"type":"live"},"others":true,"action":"hide"})", 400,
       "choose a filter before changing other channels"},
      {"POST", "/api/channels/bulk", R"({"contentIds":["a"],"action":"hide"})" + std::string(4 << 20, ' '), 400,
       "invalid request body"},
      {"POST", "/api/channels/bulk-visibility", R"({"type":"live"})", 400, "filter and hidden are required"},
      {"POST", "/api/channels/bulk-visibility", R"({"hidden":"yes"})", 400, "filter and hidden are required"},
      {"POST", "/api/channels/bulk-visibility", R"({"type":"live","others":true,"hidden":true})", 400,
       "choose a filter before hiding other channels"},
      {"POST", "/api/channels/bulk-visibility", R"({"hidden":true,"q":")" + std::string(64 << 10, 'x') + "\"}",
       400, "filter and hidden are required"},
      {"POST", "/api/channels/reset-numbers", R"({"contentIds":[]})", 400, "contentIds are required"},
      {"POST", "/api/channels/reset-numbers", R"({"contentIds":[1]})", 400, "contentIds are required"},
      {"GET", "/api/channels/reset-numbers", "", 405, "method not allowed"},
      {"DELETE", "/api/channels/patch", "", 405, "method not allowed"},
  };
  // Taken after the edit of news.uk, so there is a stored row that a partly applied request could
  // change. The comparison comes once, after the whole table has run; to find a case that wrote
  // something, move it into the loop.
  const auto before = deltaRows();
  const auto version = state->syncVersion();
  for (const auto& c : cases) {
    auto cl = served->client();
    // DELETE is the fallback branch: a new case with another method name would be sent as DELETE
    // unless it gets a branch here.
    httplib::Result r = c.method == "GET"      ? cl.Get(c.path)
                        : c.method == "POST"   ? cl.Post(c.path, c.body, "application/json")
                        : c.method == "PUT"    ? cl.Put(c.path, c.body, "application/json")
                        : c.method == "PATCH"  ? cl.Patch(c.path, c.body, "application/json")
                                               : cl.Delete(c.path);
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 80);
    if (!c.text.empty()) {
      EXPECT_EQ(r->body, c.text + "\n") << c.method << " " << c.path << " " << c.body.substr(0, 80);
    }
    if (c.status == 400) {
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(deltaRows(), before);
  EXPECT_EQ(state->syncVersion(), version);
}

TEST_F(ChannelsAPITest, CoverageSummaryCarriesTheRefreshWarningOnlyWhenThereIsOne) {
  start();
  // Nothing has shrunk yet, so the member must be absent, not present with an empty text.
  auto before = json(get("/api/epg/coverage?summary=1"));
  EXPECT_FALSE(before.contains("RefreshWarning")) << before.dump();

  // Five live channels down to one.
  std::ofstream(m3uPath) << "#EXTM3U\n#EXTINF:-1 tvg-id=\"news.uk\",News One UK\nhttp://provider.test/live/1.ts\n";
  state->refresh();
  // Asserted before the comparison below, which would prove little if both sides were empty.
  ASSERT_FALSE(state->refreshWarning().empty());
  auto after = json(get("/api/epg/coverage?summary=1"));
  EXPECT_EQ(after["RefreshWarning"], state->refreshWarning());
  EXPECT_EQ(after["Loading"], false);
}

TEST_F(ChannelsAPITest, SingleChannelRouteReplacesOrRemovesTheWholeOverlay) {
  start();
  ASSERT_EQ(put("/api/channels/news.uk",
                R"({"displayName":"A","groupTitle":"G","channelNumber":7,"hidden":true,"favorite":true,)"
                R"("logoUrl":"http://l/x.png","epgId":"e.1"})")
                ->status,
            204);
  // Columns are id, name, group, number, hidden, favorite, logo and EPG id. An unset column reads
  // "NULL" and a true one "1"; the bulk tests rely on hidden being at index 4.
  EXPECT_EQ(storedEdits(), (std::vector<std::vector<std::string>>{
                               {"news.uk", "A", "G", "7", "1", "1", "http://l/x.png", "e.1"}}));
  // Members left out (or null) clear their columns; keys ignore letter case.
  ASSERT_EQ(patch("/api/channels/news.uk", R"({"DisplayName":"News","favorite":null})")->status, 204);
  // PATCH replaces the overlay on this route just as PUT does: one name sent, six columns back to
  // NULL. "/api/channels/patch" differs, as it keeps the members it is not given, so the two
  // cannot stand in for each other.
  EXPECT_EQ(storedEdits(), (std::vector<std::vector<std::string>>{
                               {"news.uk", "News", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL"}}));
  const auto version = state->syncVersion();
  ASSERT_EQ(del("/api/channels/news.uk")->status, 204);
  EXPECT_TRUE(deltaRows().empty());
  EXPECT_GT(state->syncVersion(), version);
  // Removing the overlay of an id that has none is a success as well, so a client may repeat a
  // delete.
  EXPECT_EQ(del("/api/channels/unknown.id")->status, 204);
}

TEST_F(ChannelsAPITest, BulkByIdsAppliesEachActionWithItsUndo) {
  start();
  // Gives mn.tv hand-set values for both fields the actions write, and a name that the query
  // "metro" finds later. news.uk stays unedited, so its undo values have to be null.
  ASSERT_EQ(put("/api/channels/mn.tv", R"({"displayName":"Metro","hidden":false,"favorite":true})")->status, 204);
  struct Case {
    std::string action;
    std::string field;
    nlohmann::json value;
  };
  // Each action writes one field. "reset" writes null, which hands visibility back to the
  // category, while "show" stores false and so overrides it.
  const std::vector<Case> cases = {
      {"hide", "hidden", true},     {"show", "hidden", false},          {"reset", "hidden", nullptr},
      {"favorite", "favorite", true}, {"unfavorite", "favorite", false},
  };
  for (const auto& c : cases) {
    const auto before = storedEdits();
    auto r = post("/api/channels/bulk",
                  R"({"contentIds":["news.uk","mn.tv","news.uk"],"action":")" + c.action + R"("})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << c.action << ": " << r->body;
    auto doc = json(r);
    EXPECT_EQ(doc["updated"], 2) << c.action;  // the repeated id is patched once
    // The previous values: none for news.uk, the hand-set ones for mn.tv.
    EXPECT_EQ(doc["undo"]["news.uk"], (nlohmann::json{{c.field, nullptr}})) << c.action;
    // The expected values are the same in every round, hidden false and favorite true, because
    // each round ends by undoing its change. Without that undo the second action would find what
    // the first one left.
    EXPECT_EQ(doc["undo"]["mn.tv"], (nlohmann::json{{c.field, c.field == "hidden" ? false : true}})) << c.action;
    auto list = json(get("/api/channels?q=metro"));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["delta"][c.field == "hidden" ? "Hidden" : "Favorite"], c.value) << c.action;
    ASSERT_EQ(post("/api/channels/patch", R"({"changes":)" + doc["undo"].dump() + "}")->status, 200);
    EXPECT_EQ(storedEdits(), before) << c.action;
  }
  // Nothing to change: nothing written, nothing rebuilt.
  const auto version = state->syncVersion();
  // An empty id list is accepted and answered with zero, unlike "reset-numbers", which refuses one
  // with 400.
  auto none = post("/api/channels/bulk", R"({"contentIds":[],"action":"hide"})");
  EXPECT_EQ(none->body, "{\"updated\":0,\"undo\":{}}\n");
  EXPECT_EQ(state->syncVersion(), version);
}

TEST_F(ChannelsAPITest, BulkOverAFilterChoosesItsTargetsFromTheView) {
  start();
  // Reads the ids hidden by hand from the store, where index 4 is the hidden column. They come in
  // id order, so the lists expected below are alphabetical and not in playlist order.
  auto hiddenIDs = [&] {
    Ids ids;
    for (const auto& row : storedEdits()) {
      if (row[4] == "1") ids.push_back(row[0]);
    }
    return ids;
  };
  // Every live channel; the ids listed beside the filter are ignored.
  auto r = post("/api/channels/bulk", R"({"contentIds":["movie1"],"filter":{"type":"live"},"action":"hide"})");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(json(r)["updated"], 5);
  EXPECT_EQ(hiddenIDs(), (Ids{"mn.tv", "news.uk", "sport1.uk", "sport2.uk", "ukraine.tv"}));
  ASSERT_EQ(post("/api/channels/patch", R"({"changes":)" + json(r)["undo"].dump() + "}")->status, 200);
  EXPECT_TRUE(storedEdits().empty());

  // "Others" of a typed filter stay within the type.
  r = post("/api/channels/bulk", R"({"filter":{"type":"live","query":"news"},"others":true,"action":"hide"})");
  ASSERT_EQ(r->status, 200) << r->body;
  // Five live channels less news.uk, the one that matches "news", leave four. The film and the
  // series are left alone although they do not match the filter either.
  EXPECT_EQ(hiddenIDs(), (Ids{"mn.tv", "sport1.uk", "sport2.uk", "ukraine.tv"}));
  ASSERT_EQ(post("/api/channels/patch", R"({"changes":)" + json(r)["undo"].dump() + "}")->status, 200);

  // Bulk visibility has no such limit: other types fail the filter's type.
  r = post("/api/channels/bulk-visibility", R"({"type":"live","query":"news","others":true,"hidden":true})");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, "{\"updated\":6}\n");
  // Here "others" is the whole line-up less the matches: 7 - 1 = 6. movie1 is among them even
  // though the query "news" finds it, because it fails the filter's type.
  EXPECT_EQ(hiddenIDs(), (Ids{"mn.tv", "movie1", "series1", "sport1.uk", "sport2.uk", "ukraine.tv"}));
  const auto version = state->syncVersion();
  r = post("/api/channels/bulk-visibility", R"({"query":"nothing like this","hidden":false})");
  EXPECT_EQ(r->body, "{\"updated\":0}\n");
  EXPECT_GT(state->syncVersion(), version);  // rebuilt all the same
  // Shown by hand; the other columns kept.
  ASSERT_EQ(put("/api/channels/movie1", R"({"displayName":"M","hidden":true})")->status, 204);
  r = post("/api/channels/bulk-visibility", R"({"type":"movie","hidden":false})");
  EXPECT_EQ(r->body, "{\"updated\":1}\n");
  auto list = json(get("/api/channels?type=movie"));
  EXPECT_EQ(list[0]["delta"]["DisplayName"], "M");
  EXPECT_EQ(list[0]["delta"]["Hidden"], false);
}

// One transaction: a store failure on one target writes none of them.
TEST_F(ChannelsAPITest, BulkIsAllOrNothingWhenTheStoreFails) {
  start();
  // RAISE(ABORT) undoes just the statement that met it; rows written earlier in the same
  // transaction stay until that is rolled back. sport2.uk is the last live channel in the
  // playlist, so other targets may well have been written before it fails.
  exec("CREATE TRIGGER refuse_sport2 BEFORE INSERT ON playlist_deltas WHEN NEW.content_id = 'sport2.uk' "
       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  const auto version = state->syncVersion();
  auto r = post("/api/channels/bulk", R"({"filter":{"type":"live"},"action":"favorite"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(r->body.find("refused by test"), std::string::npos) << r->body;
  r = post("/api/channels/patch", R"({"changes":{"news.uk":{"hidden":true},"sport2.uk":{"hidden":true}}})");
  EXPECT_EQ(r->status, 500);
  r = post("/api/channels/bulk-visibility", R"({"type":"live","hidden":true})");
  EXPECT_EQ(r->status, 500);
  // Checked after three refused requests, one for each route that writes several channels. A row
  // left by any of them would show here, and an unchanged version means that no rebuild was
  // announced for edits that were not kept.
  EXPECT_TRUE(deltaRows().empty());
  EXPECT_EQ(state->syncVersion(), version);
}

TEST_F(ChannelsAPITest, ResetNumbersKeepsOtherEditsAndCreatesNoRows) {
  start();
  // news.uk has a name to keep and a number to lose, while mn.tv has no stored row; resetting
  // mn.tv must not create an empty one.
  ASSERT_EQ(put("/api/channels/news.uk", R"({"displayName":"N","channelNumber":40})")->status, 204);
  auto r = post("/api/channels/reset-numbers", R"({"contentIds":["news.uk","mn.tv"]})");
  ASSERT_EQ(r->status, 204);
  EXPECT_EQ(storedEdits(), (std::vector<std::vector<std::string>>{
                               {"news.uk", "N", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL"}}));
  // Looks at the served row as well as the store: the hand-set 40 gives way to 3, the number
  // news.uk has in the playlist.
  auto list = json(get("/api/channels?group=UK%20News"));
  EXPECT_EQ(list[0]["number"], 3);  // the playlist's again
  EXPECT_EQ(list[0]["numberSource"], "playlist");
}

}  // namespace
}  // namespace veltrano::server
