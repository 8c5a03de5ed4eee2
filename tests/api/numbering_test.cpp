/*
 * Tests channel numbering at three levels: the parsing of Accept-Language, the merge of a stored
 * preset into the user's deltas, and the HTTP area that lists, previews and selects presets. The
 * merge tests call the function directly with hand-made entries. The HTTP tests connect the same
 * merge to a real state through a hook, so a PUT travels from the route to the store, into a
 * recomputed view and out through the served playlist. Selecting a preset needs a successful first
 * load, which is why most HTTP tests begin with refresh().
 */
#include "api/numbering.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/router_server.h"
#include "support/temp_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/log.h"
#include "platform/credential_store.h"
#include "playlist/m3u.h"
#include "http/http_server.h"
#include "api/route_table.h"
#include "lineup/numbering_merge.h"
#include "support/line_up_state.h"

namespace veltrano::server {
namespace {

namespace fs = std::filesystem;
// Ordered, so that comparisons also check the order of the keys.
using json = nlohmann::ordered_json;
using playlist::ContentType;
using playlist::Delta;
using playlist::DeltaMap;
using playlist::Entry;

// Returns a reference that outlives the local result, relying on Load to point at a catalogue that
// is owned elsewhere.
const numbering::Catalogue& catalogue() {
  auto c = numbering::Load();
  EXPECT_TRUE(c.has_value());
  return **c;
}

using testing::LogCapture;

using testing::TempStore;

// ContentType keeps its default, which the merge numbers as live; a test that wants another type
// sets it afterwards.
Entry live(std::string id, std::string name, std::string tvgID = "") {
  Entry e;
  e.ContentID = std::move(id);
  e.Name = std::move(name);
  e.TvgID = std::move(tvgID);
  return e;
}

// ---- acceptLanguages ----

TEST(AcceptLanguages, KeepsOrderAndDropsQualitiesAndWildcards) {
  // The fourth header shows how pieces vanish: two are empty, ";q=0.5" is empty once its quality
  // is cut off, and "*" is dropped, which leaves nothing.
  struct Case {
    std::string header;
    std::vector<std::string> want;
  } cases[] = {
      {"en-GB,en;q=0.9,*;q=0.1", {"en-GB", "en"}},
      {" de-CH ; q=1 ,  fr ", {"de-CH", "fr"}},
      {"", {}},
      {",,;q=0.5, *", {}},
      {"pt-BR;q=0.2,en-US;q=0.9", {"pt-BR", "en-US"}},  // quality never reorders
  };
  for (const auto& c : cases) EXPECT_EQ(acceptLanguages(c.header), c.want) << c.header;
}

// ---- the merge ----

class NumberingMerge : public ::testing::Test {
 protected:
  TempStore tmp;
  // Refers into tmp, so tmp has to be declared before it.
  store::Store& db = *tmp.db;
  // The film has a channel-like name and a number of its own, so what keeps it out of the merge is
  // its content type and not a failed match. The list order also matters, because unmatched
  // channels are numbered in it.
  std::vector<Entry> entries = [] {
    Entry film = live("film", "BBC One Film");
    film.ContentType = ContentType::Movie;
    film.ChannelNumber = 3;
    return std::vector<Entry>{live("bbc1", "BBC One HD"), live("mystery", "Mystery Channel"),
                              live("c4p1", "Channel 4 +1"), film, live("renamed", "Zzz Unknown"),
                              live("mine", "Sky Showcase"), live("other", "Another Unknown")};
  }();
  // One delta for each way an edit can meet a preset: a manual number, a new name, an unrelated
  // field, and a number for an id that the entries lack.
  DeltaMap deltas = [] {
    DeltaMap d;
    d["mine"].ChannelNumber = 7;  // manual beats the preset's 106
    d["renamed"].DisplayName = "Sky Showcase";
    d["mystery"].Hidden = true;
    d["gone"].ChannelNumber = 42;  // an entry no longer in the playlist
    return d;
  }();
};

TEST_F(NumberingMerge, WithoutAUsablePresetTheDeltasComeBackUnchanged) {
  // No preset can be "" or "source", and neither is worth a log line. An id that the catalogue
  // does not know gives the same result but is logged.
  struct Case {
    std::string stored;
    std::string log;  // expected line, or "" for none
  } cases[] = {
      {"", ""},
      {"source", ""},
      {"no-such-preset", "mergeNumberingPresetIntoDeltas: unknown numbering preset \"no-such-preset\" (skipping)"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db.SetNumberingPreset(c.stored).has_value());
    LogCapture logs;
    auto [out, sources] = lineup::mergeNumberingPresetIntoDeltas(db, catalogue(), deltas, entries);
    EXPECT_EQ(out, deltas) << c.stored;
    // Sources list just the deltas that hold a number. The renamed and the hidden channel have
    // none yet, while "gone" counts although it has no entry.
    EXPECT_EQ(sources, (lineup::NumberSources{{"mine", "manual"}, {"gone", "manual"}})) << c.stored;
    if (c.log.empty()) {
      EXPECT_TRUE(logs.lines().empty()) << c.stored;
    } else {
      EXPECT_EQ(logs.lines(), std::vector<std::string>{c.log}) << c.stored;
    }
  }
}

// The merge returns a new delta map together with a map that tells, for each numbered id, whether
// the number was set by hand or came from the preset.
TEST_F(NumberingMerge, PresetNumbersLiveEntriesAndManualNumbersWin) {
  ASSERT_TRUE(db.SetNumberingPreset("uk-familiar").has_value());  // an alias of gb-sky
  auto [out, sources] = lineup::mergeNumberingPresetIntoDeltas(db, catalogue(), deltas, entries);

  EXPECT_EQ(out.at("bbc1").ChannelNumber, 101);
  EXPECT_EQ(out.at("c4p1").ChannelNumber, 204);
  EXPECT_EQ(out.at("renamed").ChannelNumber, 106);  // matched by its display name
  EXPECT_EQ(out.at("renamed").DisplayName, "Sky Showcase");
  EXPECT_EQ(out.at("mine").ChannelNumber, 7);
  EXPECT_EQ(out.at("gone").ChannelNumber, 42);
  // Unmatched channels count up from the unmatched start in playlist order,
  // and keep their other fields.
  EXPECT_EQ(out.at("mystery").ChannelNumber, 1000);
  EXPECT_EQ(out.at("mystery").Hidden, true);
  EXPECT_EQ(out.at("other").ChannelNumber, 1001);
  EXPECT_FALSE(out.contains("film"));  // other content types keep their own numbers

  // Unmatched channels count as "preset" too, since their fallback numbers also come from it. The
  // film has no source because the merge gave it no number.
  lineup::NumberSources want{{"mine", "manual"},    {"gone", "manual"},    {"bbc1", "preset"},  {"c4p1", "preset"},
                     {"renamed", "preset"}, {"mystery", "preset"}, {"other", "preset"}};
  EXPECT_EQ(sources, want);
  EXPECT_FALSE(deltas.at("mystery").ChannelNumber.has_value());  // the input is untouched
}

TEST_F(NumberingMerge, MarketNumbersLocalStations) {
  // The same station type named in two ways, by network and city and by call sign, next to a
  // national channel that needs no market.
  std::vector<Entry> us = {live("abc", "ABC 7 New York"), live("wabc", "WABC"), live("cnn", "CNN HD")};
  ASSERT_TRUE(db.SetNumberingPreset("us-directv").has_value());
  // With the New York market both stations get 7. Without a usable market they fall to the
  // preset's unmatched start in list order, 10000 and 10001, while cnn keeps 202 in all three
  // cases.
  struct Case {
    std::string market;
    std::int64_t abc, wabc;
  } cases[] = {
      {"new-york-ny", 7, 7},
      {"", 10000, 10001},
      {"no-such-market", 10000, 10001},  // an unknown market is no market
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db.SetNumberingMarket(c.market).has_value());
    // No deltas are passed, so the numbers compared here can come from nothing but the preset.
    auto [out, sources] = lineup::mergeNumberingPresetIntoDeltas(db, catalogue(), {}, us);
    EXPECT_EQ(out.at("abc").ChannelNumber, c.abc) << c.market;
    EXPECT_EQ(out.at("wabc").ChannelNumber, c.wabc) << c.market;
    EXPECT_EQ(out.at("cnn").ChannelNumber, 202) << c.market;
  }
}

TEST_F(NumberingMerge, StoreErrorsAreLoggedAndSkipped) {
  // Both values are stored before the close, as a closed store would refuse them. Had they been
  // readable, the merge would have numbered the channels, so unchanged deltas show that the read
  // failed.
  ASSERT_TRUE(db.SetNumberingPreset("gb-sky").has_value());
  ASSERT_TRUE(db.SetNumberingMarket("new-york-ny").has_value());
  ASSERT_TRUE(db.Close().has_value());
  LogCapture logs;
  auto [out, sources] = lineup::mergeNumberingPresetIntoDeltas(db, catalogue(), deltas, entries);
  EXPECT_EQ(out, deltas);
  EXPECT_EQ(sources.size(), 2u);
  EXPECT_EQ(lineup::numberingMarket(db, catalogue()), nullptr);
  // The merge gives up at the preset and does not go on to log the market as well; the second line
  // comes from the direct call to numberingMarket.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "mergeNumberingPresetIntoDeltas: failed to load numbering preset: store is closed "
                              "(skipping)",
                              "numberingMarket: failed to load market: store is closed (local stations stay "
                              "unnumbered)"}));
}

// ---- the HTTP area, through the real route table and a real state ----

const char* kM3U =
    "#EXTM3U\n"
    "#EXTINF:-1 tvg-id=\"film.uk\" tvg-chno=\"3\" group-title=\"Movies\",Some Film\n"
    "http://provider.example/movie/u/p/9.mkv\n"
    "#EXTINF:-1 tvg-id=\"mystery.uk\" group-title=\"Misc\",Mystery Channel\n"
    "http://provider.example/live/u/p/1.ts\n"
    "#EXTINF:-1 tvg-id=\"bbc1.uk\" group-title=\"UK\",BBC One HD\n"
    "http://provider.example/live/u/p/2.ts\n"
    "#EXTINF:-1 tvg-id=\"bbc1b.uk\" group-title=\"UK\",BBC One\n"
    "http://provider.example/live/u/p/3.ts\n"
    "#EXTINF:-1 tvg-id=\"c4p1.uk\" group-title=\"UK\",Channel 4 +1\n"
    "http://provider.example/live/u/p/4.ts\n"
    "#EXTINF:-1 tvg-id=\"mine.uk\" group-title=\"UK\",Sky Showcase\n"
    "http://provider.example/live/u/p/5.ts\n"
    "#EXTINF:-1 tvg-id=\"wabc.us\" group-title=\"US\",ABC 7 New York\n"
    "http://provider.example/live/u/p/6.ts\n";

const char* kXMLTV = "<tv><channel id=\"bbc1.uk\"><display-name>BBC One</display-name></channel></tv>";

// Builds the state, the full route table and a server, but leaves out refresh(). Each test decides
// when the first load happens, since some check the answers given before it.
class NumberingAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    m3uPath = (tmp.dir() / "list.m3u").string();
    xmlPath = (tmp.dir() / "epg.xml").string();
    std::ofstream(m3uPath) << kM3U;
    std::ofstream(xmlPath) << kXMLTV;
    lineup::ViewHooks hooks;
    // This hook is how a stored preset reaches the state: when the view is recomputed, the merge
    // runs on the deltas. It uses the same catalogue as the routes, so both know the same presets.
    hooks.mergeNumbering = lineup::numberingMergeHook(*tmp.db, catalogue());
    state = veltrano::testing::makeState(
        {.m3uSource = m3uPath, .xmltvSource = xmlPath, .db = tmp.db.get(), .hooks = std::move(hooks)});

    MuxDeps deps;
    deps.store = tmp.db.get();
    deps.state = state.get();
    deps.numbering = &catalogue();
    auto m = newMux(std::move(deps));
    ASSERT_TRUE(m.has_value()) << m.error().message();
    mux = std::move(*m);
    served = std::make_unique<testing::RouterServer>(mux->router());
    port = served->port();
    ASSERT_GT(port, 0);
  }
  // The server stops before the mux, state and store that its handlers use are destroyed.
  void TearDown() override { served.reset(); }

  httplib::Result get(const std::string& path, const httplib::Headers& headers = {}) {
    httplib::Client c("127.0.0.1", port);
    return c.Get(path, headers);
  }
  httplib::Result put(const std::string& body) {
    httplib::Client c("127.0.0.1", port);
    return c.Put("/api/numbering", body, "application/json");
  }
  // Fetches a path that is expected to answer 200 with JSON and a final newline. It uses EXPECT
  // because ASSERT returns without a value and does not compile in a function that returns json;
  // with no reply at all the result is a JSON null.
  json getJson(const std::string& path, const httplib::Headers& headers = {}) {
    auto r = get(path, headers);
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 200) << path << ": " << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    EXPECT_TRUE(r->body.ends_with("\n"));
    return json::parse(r->body);
  }

  TempStore tmp;
  std::string m3uPath, xmlPath;
  std::unique_ptr<lineup::playlistState> state;
  std::unique_ptr<Mux> mux;
  std::unique_ptr<testing::RouterServer> served;
  int port = 0;
};

TEST_F(NumberingAPITest, SelectionStoresTheOwnIdAndRebuildsTheView) {
  // Without a finished load the PUT below would answer 409.
  state->refresh();
  ASSERT_TRUE(tmp.db->SetNumberingMarket("new-york-ny").has_value());
  // Read after the direct store write, so the differences checked below count the accepted
  // selections alone.
  auto version = state->syncVersion();

  auto r = put(R"({"presetId":"uk-familiar"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204) << r->body;
  // The request named an alias, but the store gets the preset's own id.
  EXPECT_EQ(*tmp.db->NumberingPreset(), "gb-sky");
  EXPECT_EQ(*tmp.db->NumberingMarket(), "new-york-ny");  // no marketId: left as it was
  EXPECT_EQ(getJson("/api/numbering"), json::parse(R"({"presetId":"gb-sky","marketId":"new-york-ny"})"));
  // One selection, one new version: preset and market are stored together and the view is rebuilt
  // once.
  EXPECT_EQ(state->syncVersion(), version + 1);
  EXPECT_EQ(state->effectiveDeltasSnapshot()->at("bbc1.uk").ChannelNumber, 101);
  EXPECT_EQ(state->numberSourcesSnapshot()->at("bbc1.uk"), "preset");

  // A null market also leaves it; "source" with an empty market clears both.
  r = put(R"({"presetId":"gb-virgin","marketId":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(*tmp.db->NumberingMarket(), "new-york-ny");
  r = put(R"({"presetId":"source","marketId":""})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  // "source" is stored as an empty text and turned back into "source" when it is read through the
  // API.
  EXPECT_EQ(*tmp.db->NumberingPreset(), "");
  EXPECT_EQ(*tmp.db->NumberingMarket(), "");
  EXPECT_EQ(getJson("/api/numbering"), json::parse(R"({"presetId":"source","marketId":""})"));
  // With no preset and no edit for this channel, the rebuilt view has no delta for it, so the
  // earlier 101 is gone.
  EXPECT_FALSE(state->effectiveDeltasSnapshot()->contains("bbc1.uk"));
  // Three accepted PUTs since the version was read, so it has grown by three.
  EXPECT_EQ(state->syncVersion(), version + 3);
}

TEST_F(NumberingAPITest, BadSelectionsChangeNothing) {
  state->refresh();
  // A valid selection is put in place first, so a refused request that still wrote or cleared
  // something would show at the end.
  ASSERT_TRUE(tmp.db->SetNumberingPreset("gb-sky").has_value());
  ASSERT_TRUE(tmp.db->SetNumberingMarket("new-york-ny").has_value());
  auto version = state->syncVersion();
  // In the second case the preset is valid and the market is not. As gb-sky has to remain stored,
  // both ids must be checked before either is written. The last body is refused for its length and
  // not as an unknown preset.
  struct Case {
    std::string body;
    int status;
    std::string text;  // body prefix
  } cases[] = {
      {R"({"presetId":"no-such"})", 400, "unknown preset\n"},
      {R"({"presetId":"us-directv","marketId":"atlantis"})", 400, "unknown market\n"},
      {R"({"presetId":5})", 400, "invalid request body: "},
      {R"(["gb-sky"])", 400, "invalid request body: "},
      {R"({"presetId":)", 400, "invalid request body: "},
      {"{\"presetId\":\"" + std::string(5000, 'x') + "\"}", 413, "request body too large\n"},
  };
  for (const auto& c : cases) {
    auto r = put(c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
    // Compared as a prefix, because the parse errors continue with details that the test does not
    // fix.
    EXPECT_TRUE(r->body.starts_with(c.text)) << c.body << " -> " << r->body;
  }
  httplib::Client client("127.0.0.1", port);
  auto post = client.Post("/api/numbering", "{}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->body, "method not allowed\n");
  auto presetsPut = client.Put("/api/numbering/presets", "{}", "application/json");
  ASSERT_TRUE(presetsPut);
  EXPECT_EQ(presetsPut->status, 405);

  EXPECT_EQ(*tmp.db->NumberingPreset(), "gb-sky");
  EXPECT_EQ(*tmp.db->NumberingMarket(), "new-york-ny");
  // An unchanged version shows that the refused requests did not rebuild the view either.
  EXPECT_EQ(state->syncVersion(), version);
}

TEST_F(NumberingAPITest, SelectionWaitsForTheFirstLoad) {
  // Pending: no refresh has run yet.
  auto r = put(R"({"presetId":"gb-sky"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body, "playlist is not ready\n");
  EXPECT_FALSE(getJson("/api/numbering/presets")["ready"]);

  // Failed: the first load could not read its source.
  fs::remove(m3uPath);
  // With its source file removed, the first load ends as failed instead of pending. Both states
  // have to refuse a selection with 409.
  state->refresh();
  ASSERT_TRUE(state->initialLoadState().loadFailed);
  r = put(R"({"presetId":"gb-sky"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_FALSE(getJson("/api/numbering/presets")["ready"]);
  // Validation still comes first.
  r = put(R"({"presetId":"no-such"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // None of the refused requests, whether 409 or 400, may have stored its preset.
  EXPECT_EQ(*tmp.db->NumberingPreset(), "");

  // A failed first load is not final: once the file is back, another refresh makes selections
  // possible.
  std::ofstream(m3uPath) << kM3U;
  state->refresh();
  r = put(R"({"presetId":"gb-sky"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_TRUE(getJson("/api/numbering/presets")["ready"]);
}

TEST_F(NumberingAPITest, StoreErrorsAnswer500WithTheirText) {
  // Loading first matters for the PUT: otherwise it would stop at the 409 for an unready playlist
  // and not reach the closed store.
  state->refresh();
  ASSERT_TRUE(tmp.db->Close().has_value());
  for (std::string path : {"/api/numbering", "/api/numbering/presets", "/api/numbering/preview?preset=gb-sky"}) {
    auto r = get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 500) << path;
    EXPECT_EQ(r->body, "store is closed\n") << path;
  }
  auto r = put(R"({"presetId":"gb-sky"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "store is closed\n");
}

TEST_F(NumberingAPITest, PresetsListTheCatalogueWithSelectionAndSuggestion) {
  state->refresh();
  auto doc = getJson("/api/numbering/presets");
  EXPECT_TRUE(doc["ready"]);
  // The page gets the whole catalogue; the loop below then looks at two presets whose optional
  // fields differ.
  ASSERT_EQ(doc["presets"].size(), catalogue().presets().size());
  // The first preset has no optional fields; gb-sky and us-directv have theirs.
  EXPECT_EQ(doc["presets"][0].dump(),
            R"({"id":"source","label":"Use playlist numbers","detail":"Keep the channel numbers imported from the )"
            R"(source playlist.","unmatchedStart":1000,"ruleCount":0})");
  for (const auto& p : doc["presets"]) {
    if (p["id"] == "gb-sky") {
      EXPECT_EQ(p["country"], "GB");
      EXPECT_EQ(p["platform"], "sky");
      EXPECT_FALSE(p.contains("region"));
      EXPECT_FALSE(p.contains("localMarkets"));
      EXPECT_TRUE(p.contains("asOf"));
      EXPECT_EQ(p["ruleCount"], catalogue().presetByID("gb-sky")->Rules.size());
    }
    if (p["id"] == "us-directv") {
      EXPECT_EQ(p["localMarkets"], "us");
      EXPECT_EQ(p["unmatchedStart"], 10000);
    }
  }
  EXPECT_EQ(doc["selected"], "source");
  EXPECT_FALSE(doc.contains("selectedMarket"));
  ASSERT_TRUE(doc["markets"].contains("us"));
  // Markets are grouped under the name that a preset gives in localMarkets, so us-directv with
  // "us" finds its list there.
  EXPECT_EQ(doc["markets"].size(), 1u);
  EXPECT_EQ(doc["markets"]["us"].size(), catalogue().Markets("us").size());
  EXPECT_EQ(doc["markets"]["us"][0].size(), 3u);  // id, name, stations
  // Stored aliases are shown as the preset's own id; unknown ids as they are.
  struct Case {
    std::string stored, market, selected;
  } cases[] = {{"uk-familiar", "new-york-ny", "gb-sky"}, {"retired-preset", "", "retired-preset"}};
  // The store is written directly and nothing is recomputed, so the changed answers show that the
  // selection is read from the store on each request.
  for (const auto& c : cases) {
    ASSERT_TRUE(tmp.db->SetNumberingPreset(c.stored).has_value());
    ASSERT_TRUE(tmp.db->SetNumberingMarket(c.market).has_value());
    auto d = getJson("/api/numbering/presets");
    EXPECT_EQ(d["selected"], c.selected);
    if (c.market.empty()) {
      EXPECT_FALSE(d.contains("selectedMarket"));
    } else {
      EXPECT_EQ(d["selectedMarket"], c.market);
    }
  }
}

TEST_F(NumberingAPITest, PresetsSuggestFromLanguagesAndFromDisplayNames) {
  // Nothing loaded yet: only the browser's languages can suggest.
  struct Case {
    // In the second header the wildcard is skipped and xx is no real language, so the region NL
    // has to be what leads to the preset. The reason repeats the tag as it was sent.
    std::string header, preset, confidence, reason;
  } cases[] = {
      {"en-GB,de;q=0.9,*;q=0.1", "gb-sky", "high", "Your locale is en-GB."},
      {"*, xx-NL;q=0.5", "netherlands-familiar", "medium", "Your locale is xx-NL."},
  };
  for (const auto& c : cases) {
    auto doc = getJson("/api/numbering/presets", {{"Accept-Language", c.header}});
    EXPECT_EQ(doc["suggested"], (json{{"presetId", c.preset},
                                      {"label", catalogue().presetByID(c.preset)->Label},
                                      {"reason", c.reason},
                                      {"confidence", c.confidence}}))
        << c.header;
  }
  // Without languages and without channels there is nothing to base a suggestion on, so the key is
  // absent and not null.
  EXPECT_FALSE(getJson("/api/numbering/presets").contains("suggested"));

  // Loaded: the channel texts use the effective display names.
  state->refresh();
  // The four are both BBC Ones, Channel 4 +1 and Sky Showcase. Renaming Mystery Channel below
  // makes it the fifth, though its name in the playlist stays the same.
  EXPECT_EQ(getJson("/api/numbering/presets")["suggested"]["reason"], "4 channels look like GB.");
  playlist::Delta renamed;
  renamed.DisplayName = "Sky Atlantic";
  ASSERT_TRUE(tmp.db->UpsertDelta("mystery.uk", renamed).has_value());
  ASSERT_TRUE(state->recomputeDeltas().has_value());
  EXPECT_EQ(getJson("/api/numbering/presets")["suggested"]["reason"], "5 channels look like GB.");
}

// The preview is asked for before any preset is selected, so its numbers come from the query and
// not from the stored selection.
TEST_F(NumberingAPITest, PreviewCountsSamplesAndKeepsManualNumbers) {
  state->refresh();
  // A stored manual number and a stored rename; the rename is what is matched.
  playlist::Delta mine;
  mine.ChannelNumber = 7;
  ASSERT_TRUE(tmp.db->UpsertDelta("mine.uk", mine).has_value());
  playlist::Delta renamed;
  renamed.DisplayName = "Sky Atlantic";
  ASSERT_TRUE(tmp.db->UpsertDelta("mystery.uk", renamed).has_value());
  ASSERT_TRUE(state->recomputeDeltas().has_value());

  auto doc = getJson("/api/numbering/preview?preset=uk-familiar");
  EXPECT_EQ(doc["presetId"], "gb-sky");
  // mine.uk holds a manual 7, so it is counted here and in neither matched nor unmatched. The
  // movie is in none of the three.
  EXPECT_EQ(doc["manualKept"], 1);
  EXPECT_EQ(doc["unmatchedStart"], 1000);
  EXPECT_EQ(doc["needsMarket"], false);
  // Five live channels without a manual number: both BBC Ones share 101, so
  // the samples hold it once; the unmatched ABC is numbered 1000 and not shown.
  EXPECT_EQ(doc["matched"], 4);
  EXPECT_EQ(doc["unmatched"], 1);
  EXPECT_EQ(doc["samples"], json::parse(R"([{"number":101,"name":"BBC One HD"},{"number":108,"name":"Sky Atlantic"},)"
                                        R"({"number":204,"name":"Channel 4 +1"}])"))
      << doc.dump();
  // The shared number is named with every channel it went to, so the page
  // can warn before the preset is chosen.
  EXPECT_EQ(doc["duplicates"], json::parse(R"([{"number":101,"names":["BBC One HD","BBC One"]}])")) << doc.dump();

  // The manual number stays in the served view under the selected preset.
  ASSERT_EQ(put(R"({"presetId":"gb-sky"})")->status, 204);
  EXPECT_EQ(state->effectiveDeltasSnapshot()->at("mine.uk").ChannelNumber, 7);
  EXPECT_EQ(state->numberSourcesSnapshot()->at("mine.uk"), "manual");
}

TEST_F(NumberingAPITest, PreviewKeepsTheFiftyLowestNumbers) {
  // One channel per us-directv rule (its all terms and first any term),
  // highest numbers first in the playlist, so keeping the first fifty in
  // playlist order would show the wrong ones.
  const auto* directv = catalogue().presetByID("us-directv");
  // Pointers into the catalogue's own rules, so sorting them leaves the catalogue in its order.
  std::vector<const numbering::Rule*> rules;
  for (const auto& r : directv->Rules) rules.push_back(&r);
  std::sort(rules.begin(), rules.end(), [](auto* a, auto* b) { return a->ChannelNumber > b->ChannelNumber; });
  std::string m3u = "#EXTM3U\n";
  for (std::size_t i = 0; i < rules.size(); ++i) {
    std::string name;
    // Builds a name that meets the rule: every term in All, then one from Any if there are some.
    for (const auto& term : rules[i]->Match.All) name += term + " ";
    if (!rules[i]->Match.Any.empty()) name += rules[i]->Match.Any.front();
    m3u += "#EXTINF:-1," + name + "\nhttp://p.example/" + std::to_string(i) + "\n";
  }
  std::ofstream(m3uPath) << m3u;
  state->refresh();
  const auto& entries = state->snapshot().playlist->Entries;
  // Applies the preset directly to get the expected numbers, as the loop above does not prove that
  // a name is matched by the rule it was made from; an earlier rule could claim it.
  auto assigned = directv->Assign(entries, {}, {}, nullptr);
  // A set sorts the numbers and holds a shared one once, which is how the samples are expected to
  // list them. Fallback numbers, from the unmatched start upwards, are left out.
  std::set<std::int64_t> numbers;
  for (const auto& [id, n] : assigned.numbers) {
    if (n < directv->unmatchedStart()) numbers.insert(n);
  }
  // Well over fifty, so the limit really cuts something off. It also keeps the iterator below from
  // running past the end of the set.
  ASSERT_GT(numbers.size(), 60u);

  auto doc = getJson("/api/numbering/preview?preset=us-directv");
  ASSERT_EQ(doc["samples"].size(), 50u);
  auto want = numbers.begin();
  for (const auto& sample : doc["samples"]) EXPECT_EQ(sample["number"], *want++);
}

TEST_F(NumberingAPITest, PreviewOfLocalMarketsAndOfThePlaylistNumbers) {
  state->refresh();
  // The playlist has seven entries and one is a movie, which leaves 6 live channels. None matches
  // without a market; with New York the ABC station does, giving 1 matched and 5 unmatched.
  struct Case {
    std::string query;
    bool needsMarket;
    int matched, unmatched;
  } cases[] = {
      {"preset=us-directv", true, 0, 6},
      {"preset=usa-familiar&market=atlantis", true, 0, 6},  // an unknown market is none
      {"preset=us-directv&market=new-york-ny", false, 1, 5},
  };
  for (const auto& c : cases) {
    auto doc = getJson("/api/numbering/preview?" + c.query);
    EXPECT_EQ(doc["presetId"], "us-directv") << c.query;
    EXPECT_EQ(doc["needsMarket"], c.needsMarket) << c.query;
    EXPECT_EQ(doc["matched"], c.matched) << c.query;
    EXPECT_EQ(doc["unmatched"], c.unmatched) << c.query;
    EXPECT_EQ(doc["unmatchedStart"], 10000) << c.query;
    // Fallback numbers start at 10000 and are not offered as samples.
    for (const auto& s : doc["samples"]) EXPECT_LT(s["number"], 10000) << c.query;
  }

  auto source = get("/api/numbering/preview?preset=source");
  ASSERT_TRUE(source);
  // "source" assigns nothing, so the counts are zero and the lists empty. unmatchedStart is 0
  // here, although the preset list shows 1000 for the same preset.
  EXPECT_EQ(source->body,
            R"({"presetId":"source","matched":0,"unmatched":0,"manualKept":0,"unmatchedStart":0,"samples":[],)"
            R"("needsMarket":false,"duplicates":[]})"
            "\n");
  // An absent, an empty and an unknown preset get the same refusal; the preview does not fall back
  // to the stored selection.
  for (std::string q : {"", "?preset=", "?preset=no-such"}) {
    auto r = get("/api/numbering/preview" + q);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << q;
    EXPECT_EQ(r->body, "unknown preset\n") << q;
  }
}

TEST_F(NumberingAPITest, SelectedPresetNumbersAndOrdersTheServedM3U) {
  state->refresh();
  playlist::Delta mine;
  // 150 lies between the preset's 101 and 204, so the result shows that manual and preset numbers
  // are sorted together.
  mine.ChannelNumber = 150;
  ASSERT_TRUE(tmp.db->UpsertDelta("mine.uk", mine).has_value());
  ASSERT_EQ(put(R"({"presetId":"gb-sky"})")->status, 204);

  auto r = get("/api/playlist.m3u");
  ASSERT_TRUE(r);
  // Parsed back instead of compared as text, so the test depends on ids, numbers and order but not
  // on the layout of the lines. This local hides the fixture member of the same name.
  auto served = playlist::ParseM3U(r->body);
  std::vector<std::pair<std::string, std::int64_t>> got;
  for (const auto& e : served.Entries) got.emplace_back(e.TvgID, e.ChannelNumber);
  // Numbered live channels by number (the movie's own number does not sort),
  // then the rest in source order.
  std::vector<std::pair<std::string, std::int64_t>> want = {
      {"bbc1.uk", 101}, {"bbc1b.uk", 101},  {"mine.uk", 150},  {"c4p1.uk", 204},
      {"mystery.uk", 1000}, {"wabc.us", 1001}, {"film.uk", 3}};
  // The two channels with 101 stay in source order. The movie has the lowest number, 3, and still
  // comes last.
  EXPECT_EQ(got, want) << r->body;
}

}  // namespace
}  // namespace veltrano::server
