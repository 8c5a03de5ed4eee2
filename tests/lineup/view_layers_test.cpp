/*
 * Checks the layers put over a parsed playlist and the forms in which the result is served. The
 * first tests cover hidden categories, guide ids, channel order and the diff between two
 * playlists, working on small hand-built entries and deltas. The later ones put such entries into
 * a ViewSnapshot and compare the JSON built from it with what ApplyDelta() and the M3U parser
 * give. The last covers the guide address named in the served M3U.
 */
#include "lineup/view_layers.h"

#include <gtest/gtest.h>

namespace veltrano::lineup {
namespace {

using playlist::ContentType;
using playlist::Delta;
using playlist::DeltaMap;
using playlist::Entry;

// The name equals the id unless a test changes it, and a channel number of 0 means the entry has
// none.
Entry entry(std::string id, std::string group, ContentType type = ContentType::Live, std::int64_t number = 0) {
  Entry e;
  e.ContentID = std::move(id);
  e.Name = e.ContentID;
  e.Group = std::move(group);
  e.ContentType = type;
  e.ChannelNumber = number;
  return e;
}

TEST(ViewLayersTest, CategoryHidingMatchesByKeyAndKeepsManualFlags) {
  // Each list applies to one content type. The name "bogus" is no content type, and its list must
  // not disturb the others.
  auto hidden = hiddenSetsFromLists({{"live", {"Sports"}}, {"movie", {"Drama"}}, {"bogus", {"x"}}});
  std::vector<Entry> entries = {
      entry("a", "Sports"), entry("b", " sports"), entry("c", "SPORTS", ContentType::Movie),
      entry("d", "Sports"), entry("e", "News"),    entry("f", "Drama", ContentType::Movie),
  };
  DeltaMap stored;
  // Hidden is optional, so false is a choice made by hand and differs from unset. Entry a has a
  // delta without that choice, which leaves the category free to hide it.
  stored["d"].Hidden = false;  // shown by hand inside a hidden category
  stored["e"].Hidden = true;
  stored["a"].DisplayName = "A!";

  auto vis = computeVisibility(hidden, stored, entries);
  EXPECT_TRUE(vis.at("a").Hidden());
  EXPECT_EQ(vis.at("a").Source(), "category");
  EXPECT_TRUE(vis.at("b").Hidden());
  EXPECT_FALSE(vis.contains("c"));  // hidden list is per content type
  EXPECT_FALSE(vis.at("d").Hidden());
  // The category flag stays set even though the manual choice wins, so both facts can be read from
  // the result.
  EXPECT_TRUE(vis.at("d").CategoryHidden);
  EXPECT_EQ(vis.at("d").Source(), "manual");
  EXPECT_EQ(vis.at("e").Source(), "manual");
  EXPECT_TRUE(vis.at("f").Hidden());

  auto merged = mergeHiddenCategories(hidden, stored, entries);
  EXPECT_EQ(merged.at("a").Hidden, true);
  EXPECT_EQ(merged.at("a").DisplayName, "A!");  // other fields kept
  EXPECT_EQ(merged.at("b").Hidden, true);
  EXPECT_EQ(merged.at("d").Hidden, false);  // manual flag never overridden
  EXPECT_FALSE(merged.contains("c"));
  EXPECT_FALSE(stored.at("a").Hidden.has_value());  // input untouched
}

TEST(ViewLayersTest, CategoryKeyTrimsUnicodeSpaceAndLowersCase) {
  EXPECT_EQ(categoryKey("  NEWS\t"), "news");
  // The text starts with a no-break space and ends with an em space, and the capital É lies
  // outside ASCII. Trimming and lowering byte by byte as ASCII would leave all three as they are.
  EXPECT_EQ(categoryKey("\u00a0Émissions\u2003"), "émissions");
  EXPECT_EQ(categoryKey(""), "");
}

TEST(ViewLayersTest, EpgIDLayersOnlyFillWhatIsUnset) {
  DeltaMap d;
  d["user"].EpgID = "mine";
  d["named"].DisplayName = "Named";
  applyEpgIDLayer(d, {{"user", "fill"}, {"named", "fill2"}, {"new", "fill3"}});
  // The order of the calls sets the precedence: "new" already has fill3 from the first layer, so
  // this later value is dropped.
  applyEpgIDLayer(d, {{"new", "namefill:new"}});
  EXPECT_EQ(d.at("user").EpgID, "mine");
  EXPECT_EQ(d.at("named").EpgID, "fill2");
  EXPECT_EQ(d.at("named").DisplayName, "Named");
  EXPECT_EQ(d.at("new").EpgID, "fill3");
}

TEST(ViewLayersTest, SortPutsNumberedLiveEntriesFirstStably) {
  std::vector<Entry> entries = {
      entry("m", "", ContentType::Movie, 1), entry("x", "", ContentType::Live, 0), entry("b", "", ContentType::Live, 5),
      entry("a", "", ContentType::Live, 2),  entry("y", "", ContentType::Live, 0), entry("c", "", ContentType::Live, 2),
  };
  DeltaMap d;
  d["x"].ChannelNumber = 3;
  d["b"].ChannelNumber = 0;  // a delta number of 0 unnumbers the entry
  // With the deltas applied, the numbered live entries are a (2), c (2) and x (3). Entries a and c
  // tie and keep their input order. The rest follow in input order: m, whose number 1 doesn't
  // count because it is a movie, then b and y.
  auto sorted = sortEntriesByChannelNumber(entries, d);
  std::vector<std::string> ids;
  for (const auto& e : sorted) ids.push_back(e.ContentID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "x", "m", "b", "y"}));
}

TEST(ViewLayersTest, DiffCountsAddedChangedRemoved) {
  std::vector<Entry> before = {entry("a", "G"), entry("b", "G"), entry("c", "G")};
  // Matched by id, a is the same, b has moved from G to H, d is new and c is gone, which makes one
  // of each kind.
  std::vector<Entry> after = {entry("a", "G"), entry("b", "H"), entry("d", "G")};
  auto diff = diffPlaylists(before, after);
  EXPECT_EQ(diff.added, 1u);
  EXPECT_EQ(diff.changed, 1u);
  EXPECT_EQ(diff.removed, 1u);
  auto first = diffPlaylists({}, after);
  EXPECT_EQ(first.added, 3u);
  EXPECT_EQ(first.removed + first.changed, 0u);
}

}  // namespace
}  // namespace veltrano::lineup

#include <nlohmann/json.hpp>

#include "lineup/served_playlist.h"
#include "lineup/sync_document.h"
#include "playlist/m3u.h"
#include "playlist/overlay.h"

namespace veltrano::lineup {
namespace {

// The expected values come from ApplyDelta() itself, so the document's own way of applying a delta
// can't drift away from it unnoticed.
TEST(SyncDocumentTest, ChannelsCarryTheOverlayOfApplyDelta) {
  auto pl = std::make_shared<playlist::Playlist>();
  Entry plain = entry("a", "G");
  Entry named = entry("b", "G", ContentType::Movie, 7);
  named.TvgName = "Tvg Name";
  named.TvgID = "b.tv";
  named.Logo = "l";
  Entry edited = entry("c", "H", ContentType::Live, 3);
  edited.TvgName = "Ignored";
  pl->Entries = {plain, named, edited};
  auto deltas = std::make_shared<DeltaMap>();
  Delta& d = (*deltas)["c"];
  d.DisplayName = "Shown";
  d.GroupTitle = "Moved";
  // Zero here, like false for Favorite below, is a value that was set, and must not be taken for a
  // field left alone.
  d.ChannelNumber = 0;
  d.LogoURL = "logo2";
  d.EpgID = "c.epg";
  d.Favorite = false;
  d.Hidden = true;
  ViewSnapshot snap;
  snap.playlist = pl;
  snap.deltas = deltas;
  snap.analysis = std::make_shared<epg::CoverageAnalysis>();
  snap.programmes = std::make_shared<epg::ProgrammeList>();
  snap.version = 9;

  auto doc = nlohmann::json::parse(buildSyncDocument(snap, {}));
  ASSERT_EQ(doc["channels"].size(), 3u);
  for (std::size_t i = 0; i < pl->Entries.size(); ++i) {
    const auto& raw = pl->Entries[i];
    // Entries a and b have no delta in the map, so the lookup must also give a usable one for an
    // unknown id.
    const Delta& delta = deltaFor(*deltas, raw.ContentID);
    Entry want = playlist::ApplyDelta(delta, raw);
    const auto& got = doc["channels"][i];
    EXPECT_EQ(got["name"], want.Name) << i;
    EXPECT_EQ(got["logo"], want.Logo) << i;
    EXPECT_EQ(got["group"], want.Group) << i;
    EXPECT_EQ(got["epgId"], want.TvgID) << i;
    EXPECT_EQ(got["channelNumber"], want.ChannelNumber) << i;
    EXPECT_EQ(got["contentType"], std::string(playlist::contentTypeName(want.ContentType))) << i;
    // Hidden is taken from the delta, not from the overlaid entry, and counts as false when unset.
    EXPECT_EQ(got["hidden"], delta.Hidden.value_or(false)) << i;
  }
  EXPECT_EQ(doc["version"], 9);
  // Without data the two parts differ: programmes is still an array, while Gaps is null.
  EXPECT_TRUE(doc["programmes"].is_array());
  EXPECT_TRUE(doc["coverage"]["Gaps"].is_null());
}

// Apps play what players play: the option lines and every attribute of an
// entry reach both JSON forms, as written, right after the content type.
TEST(SyncDocumentTest, OptionsAndAttributesFollowTheContentType) {
  auto pl = std::make_shared<playlist::Playlist>(playlist::ParseM3U(
      "#EXTM3U\n"
      "#EXTINF:-1 tvg-id=\"a\" catchup=\"shift\" Catchup=\"append\" http-referrer=\"http://r/?a=1&b=2\",A\n"
      "#EXTVLCOPT:http-user-agent=Box \"1\"\n"
      "http://s/a\n"
      "#EXTINF:-1,B\n"
      "http://s/b\n"));
  ASSERT_EQ(pl->Entries.size(), 2u);
  ViewSnapshot snap;
  snap.playlist = pl;
  snap.deltas = std::make_shared<DeltaMap>();
  snap.analysis = std::make_shared<epg::CoverageAnalysis>();
  snap.programmes = std::make_shared<epg::ProgrammeList>();

  // The ordered type keeps the keys as written. The plain json type sorts them by name, and the
  // check on their position would mean nothing.
  auto sync = nlohmann::ordered_json::parse(buildSyncDocument(snap, {}));
  auto json = nlohmann::ordered_json::parse(servedPlaylistJson(snap, {}));
  // The two forms hold the same data under differently cased keys. The references point into sync
  // and json, which must outlive this table.
  const struct {
    const nlohmann::ordered_json& channels;
    std::string_view before, options, attributes;
  } forms[] = {{sync["channels"], "contentType", "playerOptions", "attributes"},
               {json["Entries"], "ContentType", "PlayerOptions", "Attributes"}};
  for (const auto& f : forms) {
    SCOPED_TRACE(f.options);
    ASSERT_EQ(f.channels.size(), 2u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : f.channels[0].items()) keys.push_back(k);
    auto at = std::find(keys.begin(), keys.end(), f.before);
    // This guards the two index steps below, which need two more keys after the content type.
    ASSERT_LT(at + 2, keys.end());
    EXPECT_EQ(at[1], f.options);
    EXPECT_EQ(at[2], f.attributes);
    EXPECT_EQ(f.channels[0][std::string(f.options)], nlohmann::ordered_json::array({"#EXTVLCOPT:http-user-agent=Box \"1\""}));
    // A key written twice counts once, with the value the reader keeps.
    EXPECT_EQ(f.channels[0][std::string(f.attributes)].dump(),
              R"({"tvg-id":"a","catchup":"append","http-referrer":"http://r/?a=1&b=2"})");
    EXPECT_TRUE(f.channels[1][std::string(f.options)].empty());
    // An empty() check also passes for null, so this line is what makes sure that an entry without
    // attributes gives {}.
    EXPECT_TRUE(f.channels[1][std::string(f.attributes)].is_object());
  }
}

// The guide address the served M3U names is this server's, as the client
// reached it; a Host that is not a plain host[:port] cannot steer it.
TEST(OwnGuideURL, FromTheHostOrTheLocalAddress) {
  // A usable Host is kept as sent, with or without a port. When it is empty or holds characters
  // such as "/" or a quote, the local address and port take its place, and an IPv6 address gets
  // brackets: "::1" with port 5 becomes [::1]:5.
  const struct {
    std::string_view host, local;
    int port;
    std::string_view want;
  } cases[] = {
      {"192.168.1.20:8080", "192.168.1.20", 8080, "http://192.168.1.20:8080/api/epg.xml"},
      {"veltrano.local", "10.0.0.2", 80, "http://veltrano.local/api/epg.xml"},
      {"[fe80::1]:9000", "fe80::1", 9000, "http://[fe80::1]:9000/api/epg.xml"},
      {"", "127.0.0.1", 4321, "http://127.0.0.1:4321/api/epg.xml"},
      {"evil.test/x?y=", "127.0.0.1", 4321, "http://127.0.0.1:4321/api/epg.xml"},
      {"a\"b", "::1", 5, "http://[::1]:5/api/epg.xml"},
  };
  for (const auto& c : cases) EXPECT_EQ(ownGuideURL(c.host, c.local, c.port), c.want) << c.host;
}

}  // namespace
}  // namespace veltrano::lineup
