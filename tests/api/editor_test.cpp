// Categories and visibility through HTTP: the editor's category view, hiding
// and showing categories with undo, and the configuration routes.
#include <gtest/gtest.h>

#include "editor_fixture.h"

namespace veltrano::server {
namespace {

using testing::EditorAPITest;
using Rows = std::vector<std::vector<std::string>>;

// Adds two readers to the HTTP fixture, one for the category view as served and one for the rows
// behind it. Each test must call start() before either, since start() writes the fixture files and
// creates the server.
class EditorCategoriesTest : public EditorAPITest {
 protected:
  // The query is appended as it stands, so it needs its own leading "?". Parsing into ordered_json
  // keeps the reply's member order, which lets a test compare dump() with the exact text.
  nlohmann::ordered_json categories(const std::string& query = "") {
    auto r = get("/api/editor/categories" + query);
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    return nlohmann::ordered_json::parse(r->body);
  }
  // Rows of one type come back in insertion order through rowid, so a test can tell whether a list
  // was stored as sent or sorted first.
  Rows hiddenRows() { return rows("SELECT content_type, name FROM hidden_categories ORDER BY content_type, rowid"); }
};

// Categories match by a key that ignores case and surrounding space, so hiding "Sports" also hides
// " sports", while the view keeps one entry for each spelling.
TEST_F(EditorCategoriesTest, HidingACategoryCountsByKeyButListsEachSpelling) {
  start();
  auto r = post("/api/editor/categories", R"({"type":"live","names":["Sports"],"hidden":true})");
  ASSERT_EQ(r->status, 200) << r->body;
  // The undo list is what was hidden before the switch, here nothing.
  EXPECT_EQ(r->body, R"({"undo":{"type":"live","hidden":[]}})"
                     "\n");
  // Shown by hand against its hidden category.
  ASSERT_EQ(post("/api/channels/patch", R"({"changes":{"sport2.uk":{"hidden":false}}})")->status, 200);

  // One posted name gives hiddenCategories 2, because both spellings share its key. Of five live
  // channels only Sport One is hidden, as Sport Two was shown by hand, so visible is 4. Local and
  // " sports" have no channel number and therefore no firstNumber. Without a numbering preset the
  // entries follow the playlist.
  EXPECT_EQ(categories().dump(),
            R"({"type":"live","total":5,"visible":4,"hiddenCategories":2,"loading":false,"categories":[)"
            R"({"name":"UK News","count":1,"visible":1,"hidden":false,"firstNumber":3},)"
            R"({"name":"World","count":1,"visible":1,"hidden":false,"firstNumber":1},)"
            R"({"name":"Local","count":1,"visible":1,"hidden":false},)"
            R"({"name":"Sports","count":1,"visible":0,"hidden":true,"firstNumber":2},)"
            R"({"name":" sports","count":1,"visible":1,"hidden":true}]})");
  // The manual choice decides hidden, while categoryHidden still reports the category's own state.
  auto row = json(get("/api/channels?q=sport%20two"))[0];
  EXPECT_EQ(row["hidden"], false);
  EXPECT_EQ(row["hiddenSource"], "manual");
  EXPECT_EQ(row["categoryHidden"], true);
  // The switch also keeps the account's import from overriding it.
  EXPECT_EQ(tmp.db->CategoryVisibilityOverride().value_or(false), true);
  // Hidden in what the apps are served.
  EXPECT_EQ(get("/api/playlist.m3u")->body.find("Sport One"), std::string::npos);
}

// A channel's category is its playlist group: an edited group neither hides
// it nor frees it.
TEST_F(EditorCategoriesTest, GroupEditsDoNotMoveChannelsAcrossHiddenCategories) {
  start();
  ASSERT_EQ(put("/api/editor/categories/live", R"({"hidden":["Sports"]})")->status, 204);
  // The edits cross over: a visible channel is moved into the hidden group's name and a hidden one
  // out of it.
  ASSERT_EQ(post("/api/channels/patch",
                 R"({"changes":{"news.uk":{"groupTitle":"Sports"},"sport1.uk":{"groupTitle":"UK News"}}})")
                ->status,
            200);
  auto list = json(get("/api/channels?type=live"));
  // An id missing from the reply would read as false here, so the news.uk check relies on the
  // filter query at the end to prove the channel is listed.
  std::map<std::string, bool> hidden;
  for (const auto& row : list) hidden[row["ContentID"].get<std::string>()] = row["hidden"].get<bool>();
  EXPECT_FALSE(hidden["news.uk"]);
  EXPECT_TRUE(hidden["sport1.uk"]);
  EXPECT_TRUE(hidden["sport2.uk"]);
  // The category filter goes by the edited group, unlike hiding. By playlist group, "Sports" would
  // hold just the two hidden channels and nothing visible.
  EXPECT_EQ(json(get("/api/channels?category=Sports&visibility=visible"))[0]["ContentID"], "news.uk");
}

// POST adds or removes names in one type's list, and PUT replaces that list whole. The undo member
// of a POST reply is itself a valid PUT body.
TEST_F(EditorCategoriesTest, SwitchAnswersTheListItReplacedAndReplaceRestoresIt) {
  start();
  // "C" is not a group in the line-up, so a hidden name need not exist in the playlist.
  ASSERT_EQ(put("/api/editor/categories/live", R"({"hidden":["C"]})")->status, 204);
  // Read after the PUT, so the later increase comes from the POST alone.
  const auto version = state->syncVersion();
  auto r = post("/api/editor/categories", R"({"type":"live","names":["B","A",""],"hidden":true})");
  ASSERT_EQ(r->status, 200) << r->body;
  // "B", "A" and the stored "C" are merged and come out sorted, and the empty name is dropped.
  EXPECT_EQ(hiddenRows(), (Rows{{"live", "A"}, {"live", "B"}, {"live", "C"}}));
  EXPECT_GT(state->syncVersion(), version);
  auto undo = json(r)["undo"];
  // The fixture's json() parses into nlohmann::json, which sorts object keys, so "hidden" precedes
  // "type" here although the raw reply has them the other way round.
  EXPECT_EQ(undo.dump(), R"({"hidden":["C"],"type":"live"})");

  // With no type in the body, the switch applies to live.
  ASSERT_EQ(post("/api/editor/categories", R"({"names":["C"],"hidden":false})")->status, 200);
  EXPECT_EQ(hiddenRows(), (Rows{{"live", "A"}, {"live", "B"}}));

  // Sending the undo list back restores it exactly, order and all.
  ASSERT_EQ(put("/api/editor/categories/" + undo["type"].get<std::string>(), undo.dump())->status, 204);
  EXPECT_EQ(hiddenRows(), (Rows{{"live", "C"}}));
  // PUT stores the order it was sent: "Z" stays ahead of "VOD | Action", where sorting would swap
  // them. The live row is untouched.
  ASSERT_EQ(put("/api/editor/categories/movie", R"({"hidden":["Z","VOD | Action"]})")->status, 204);
  EXPECT_EQ(hiddenRows(), (Rows{{"live", "C"}, {"movie", "Z"}, {"movie", "VOD | Action"}}));
  EXPECT_EQ(json(get("/api/channels?type=movie"))[0]["hidden"], true);
  // An empty object counts as an empty list and clears this type, whereas an empty body is
  // refused, as the next test shows.
  ASSERT_EQ(put("/api/editor/categories/movie", "{}")->status, 204);
  EXPECT_EQ(hiddenRows(), (Rows{{"live", "C"}}));
}

TEST_F(EditorCategoriesTest, RefusedRequestsChangeNothing) {
  start();
  // One stored row gives every refusal something to lose, so a request that cleared or extended
  // the list would show.
  ASSERT_EQ(put("/api/editor/categories/live", R"({"hidden":["Sports"]})")->status, 204);
  struct Case {
    std::string method, path, body;
    int status;
    std::string text;
  };
  // The collection path refuses PUT and the path with a type refuses POST. On the collection path,
  // a malformed body, an empty names list and a missing hidden flag share one message.
  const std::vector<Case> cases = {
      {"GET", "/api/editor/categories?type=tv", "", 400, "type must be live, movie or series"},
      {"PUT", "/api/editor/categories", "{}", 405, "method not allowed"},
      {"POST", "/api/editor/categories", R"({"type":"tv","names":["A"],"hidden":true})", 400,
       "type must be live, movie or series"},
      {"POST", "/api/editor/categories", R"({"type":"live","names":[],"hidden":true})", 400,
       "type, names and hidden are required"},
      {"POST", "/api/editor/categories", R"({"type":"live","names":["A"]})", 400,
       "type, names and hidden are required"},
      {"POST", "/api/editor/categories", "nope", 400, "type, names and hidden are required"},
      {"PUT", "/api/editor/categories/tv", R"({"hidden":[]})", 400, "type must be live, movie or series"},
      {"PUT", "/api/editor/categories/live", R"({"hidden":"A"})", 400, "hidden is required"},
      {"PUT", "/api/editor/categories/live", "", 400, "hidden is required"},
      {"PUT", "/api/editor/categories/live", R"({"hidden":["A","A"]})", 400, R"("A" is listed twice under live)"},
      {"POST", "/api/editor/categories/live", R"({"hidden":[]})", 405, "method not allowed"},
      {"PUT", "/api/config/hidden-categories", R"({"live":"Sports"})", 400, ""},
      {"PUT", "/api/config/hidden-categories", R"({"live":["X","X"]})", 400, R"("X" is listed twice under live)"},
      // A valid list beside the repeated one is not written either.
      {"PUT", "/api/config/hidden-categories", R"({"live":["News"],"series":["Y","Y"]})", 400,
       R"("Y" is listed twice under series)"},
      {"DELETE", "/api/config/hidden-categories", "", 405, "method not allowed"},
      {"POST", "/api/config/available-categories", "{}", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    auto cl = served->client();
    // A method other than GET, POST or PUT is sent as DELETE.
    httplib::Result r = c.method == "GET"    ? cl.Get(c.path)
                        : c.method == "POST" ? cl.Post(c.path, c.body, "application/json")
                        : c.method == "PUT"  ? cl.Put(c.path, c.body, "application/json")
                                             : cl.Delete(c.path);
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << " " << c.body;
    // Empty text means that only the status is checked. Otherwise the body must be the message
    // plus a newline, nothing more.
    if (!c.text.empty()) {
      EXPECT_EQ(r->body, c.text + "\n") << c.method << " " << c.path << " " << c.body;
    }
    // Checked after each request, so a stray write is reported with the request that made it.
    EXPECT_EQ(hiddenRows(), (Rows{{"live", "Sports"}})) << c.method << " " << c.path << " " << c.body;
  }
}

// With a numbering preset stored, live categories are ordered by their lowest channel number
// instead of by playlist position.
TEST_F(EditorCategoriesTest, PresetOrdersLiveCategoriesByTheirLowestNumber) {
  start();
  ASSERT_TRUE(tmp.db->SetNumberingPreset("some-preset").has_value());
  // " sports" has no number in the playlist, so this edit gives it a place of its own, ahead of
  // the unnumbered Local.
  ASSERT_EQ(post("/api/channels/patch", R"({"changes":{"sport2.uk":{"channelNumber":5}}})")->status, 200);
  auto names = [&](const std::string& query) {
    std::vector<std::string> out;
    // The document needs a name because indexing it returns a reference into it, which would
    // dangle in the loop below if taken from a temporary.
    auto doc = categories(query);
    for (const auto& c : doc["categories"]) out.push_back(c["name"].get<std::string>());
    return out;
  };
  // The lowest numbers are World 1, Sports 2, UK News 3 and " sports" 5. Local has none and goes
  // last.
  EXPECT_EQ(names("?type=live"), (std::vector<std::string>{"World", "Sports", "UK News", " sports", "Local"}));
  EXPECT_EQ(names("?type=series"), (std::vector<std::string>{"Series | Drama"}));
  EXPECT_EQ(categories("?type=movie")["total"], 1);
}

TEST_F(EditorCategoriesTest, ConfigRoutesReadAndReplaceEveryType) {
  start();
  // Each type is present even when nothing is hidden, as an empty array rather than a missing
  // member.
  auto r = get("/api/config/hidden-categories");
  EXPECT_EQ(r->body, R"({"live":[],"movie":[],"series":[]})"
                     "\n");
  ASSERT_EQ(post("/api/config/hidden-categories", R"({"live":["World","Sports"],"series":["Series | Drama"]})")
                ->status,
            204);
  // In the store's order.
  EXPECT_EQ(get("/api/config/hidden-categories")->body,
            R"({"live":["Sports","World"],"movie":[],"series":["Series | Drama"]})"
            "\n");
  EXPECT_TRUE(tmp.db->CategoryVisibilityOverride().value_or(false));
  // World hides one channel, "Sports" hides two through its shared key, and the series category
  // hides the episode: 1 + 2 + 1 = 4.
  EXPECT_EQ(json(get("/api/channels?visibility=hidden")).size(), 4u);
  // A missing member empties its type.
  ASSERT_EQ(put("/api/config/hidden-categories", R"({"movie":["VOD | Action"]})")->status, 204);
  EXPECT_EQ(hiddenRows(), (Rows{{"movie", "VOD | Action"}}));

  r = get("/api/config/available-categories");
  ASSERT_EQ(r->status, 200);
  // start() finished a refresh before serving, so the reply must not be marked as loading.
  EXPECT_FALSE(r->has_header("X-Playlist-Loading"));
  // Names are sorted by byte, which puts the leading space first, and spellings stay separate.
  // "VOD | Action" is hidden at this point and is still listed, so hiding does not shorten this
  // list.
  EXPECT_EQ(r->body,
            R"({"live":[{"name":" sports","count":1},{"name":"Local","count":1},{"name":"Sports","count":1},)"
            R"({"name":"UK News","count":1},{"name":"World","count":1}],)"
            R"("movie":[{"name":"VOD | Action","count":1}],"series":[{"name":"Series | Drama","count":1}]})"
            "\n");
}

}  // namespace
}  // namespace veltrano::server
