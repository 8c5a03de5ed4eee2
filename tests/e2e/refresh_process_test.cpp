// The refresh and the serving endpoints through the real server process,
// against fixture sources on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "core/time_text.h"
#include "e2e/server_process.h"
#include "epg/decompress.h"
#include "platform/credential_store.h"
#include "playlist/m3u.h"
#include "store/store.h"
#include "support/fixture_http_server.h"
#include "support/wait.h"

namespace veltrano::e2e {
namespace {

using namespace std::chrono_literals;
using testing::FixtureHttpServer;

// Three live channels and a film of 5400 seconds. Only bbc1.uk appears in the guide below, and its
// tvg-name differs from its display name, which the tests use to see which one is served. The
// guide address in the header must not reach players.
const char* kM3U =
    "#EXTM3U x-tvg-url=\"http://guide.example/epg.xml\"\n"
    "#EXTINF:-1 tvg-id=\"bbc1.uk\" tvg-name=\"BBC One\" tvg-logo=\"http://l/1.png\" group-title=\"UK\",BBC One HD\n"
    "http://provider.example/live/u/p/1.ts\n"
    "#EXTINF:-1 tvg-id=\"itv1.uk\" group-title=\"UK\",ITV 1\n"
    "http://provider.example/live/u/p/2.ts\n"
    "#EXTINF:-1 tvg-id=\"news.uk\" group-title=\"News\",News 24\n"
    "http://provider.example/live/u/p/3.ts\n"
    "#EXTINF:5400 group-title=\"Movies\",Some Film\n"
    "http://provider.example/movie/u/p/4.mkv\n";

// Times carry a +0100 offset, so a test can see whether the served start keeps 06:00 local time or
// is turned into UTC.
const char* kXMLTV =
    "<tv><channel id=\"bbc1.uk\"><display-name>BBC One</display-name></channel>"
    "<programme start=\"20261215060000 +0100\" stop=\"20261215070000 +0100\" channel=\"bbc1.uk\">"
    "<title>Breakfast</title></programme></tv>";

// Owns a server process and a client for it. The directory is declared first, so it outlives the
// process, and it stays the same across start() calls, so a restart finds the database of the run
// before.
struct Running {
  TempDir dir;
  std::unique_ptr<ServerProcess> proc;
  int port = 0;
  std::unique_ptr<httplib::Client> http;

  explicit Running(std::vector<std::string> extra) { start(std::move(extra)); }
  ~Running() { stop(); }

  // Starts the server on a port the system picks and connects to the port
  // it reports.
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-addr", "127.0.0.1:0", "-db", (dir.path() / "db" / "veltrano.db").string(),
                                     "-no-mdns"};
    args.insert(args.end(), extra.begin(), extra.end());
    // Assigning here replaces an earlier process, which must have exited by then because both
    // would use the same database.
    proc = std::make_unique<ServerProcess>(dir.path(), args);
    port = portOf(proc->waitForAddress());
    EXPECT_GT(port, 0) << proc->err();
    // A new client for each start, since the port the system picks can change.
    http = std::make_unique<httplib::Client>("127.0.0.1", port);
    http->set_read_timeout(30, 0);
    http->set_decompress(false);  // check the bytes as sent
  }
  // Asks for an orderly shutdown and waits until the process has exited. The object is kept, so
  // its log can still be read afterwards.
  void stop() {
    if (!proc) return;
    proc->signal(SIGTERM);
    proc->wait();
  }
  // Counts in a copy of the log taken once, since the server may go on writing while the loop
  // runs.
  std::size_t count(const std::string& needle) const {
    std::string err = proc->err();
    std::size_t n = 0;
    for (auto p = err.find(needle); p != std::string::npos; p = err.find(needle, p + 1)) ++n;
    return n;
  }
};

TEST(RefreshProcessTest, FirstLoadServesTheLineUpAndAnIdenticalRefreshChangesNothing) {
  FixtureHttpServer src;
  src.set("/list.m3u", {.body = kM3U});
  src.set("/epg.xml", {.body = kXMLTV});
  Running s({"-m3u", src.url("/list.m3u"), "-xmltv", src.url("/epg.xml"), "-playlist-tick", "1s"});
  // All four entries are new on the first load, the film included. Coverage on the next line is
  // 1/3, so the film is left out there: bbc1.uk matches, while itv1.uk and news.uk are the two
  // gaps.
  ASSERT_TRUE(s.proc->waitForLog("playlist refresh: version 1 — +4 -0 ~0 channels")) << s.proc->err();
  ASSERT_TRUE(s.proc->waitForLog("coverage 1/3 matched (33.3%), 2 gaps")) << s.proc->err();

  // The next tick reads identical bodies: no new version.
  EXPECT_TRUE(testing::waitUntil([&] { return s.count("playlist refresh: finished in") >= 2; }, testing::kGenerousDeadline,
                                 50ms))
      << s.proc->err();
  // Two refreshes have finished but only one version was logged, so identical content does not
  // raise the number.
  EXPECT_EQ(s.count("playlist refresh: version"), 1u);

  auto m3u = s.http->Get("/api/playlist.m3u");
  ASSERT_TRUE(m3u);
  EXPECT_EQ(m3u->get_header_value("Content-Type"), "audio/x-mpegurl");
  auto served = playlist::ParseM3U(m3u->body);
  ASSERT_EQ(served.Entries.size(), 4u);
  // Players following x-tvg-url get our edited guide, not the provider's.
  EXPECT_TRUE(served.EpgURL.starts_with("http://127.0.0.1:") && served.EpgURL.ends_with("/api/epg.xml"))
      << served.EpgURL;
  EXPECT_EQ(served.Entries[0].Name, "BBC One");  // the tvg-name stands in for the name
  EXPECT_EQ(served.Entries[3].Duration, 5400);

  auto sync = s.http->Get("/api/sync/playlist");
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->get_header_value("Content-Encoding"), "gzip");
  // The client was told not to decompress, so the body is still gzip here and has to be unpacked
  // by hand.
  auto doc = nlohmann::json::parse(*epg::gunzip(sync->body));
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["channels"].size(), 4u);
  EXPECT_EQ(doc["programmes"][0]["Start"], "2026-12-15T06:00:00+01:00");
  EXPECT_EQ(doc["coverage"]["MatchedChannelCount"], 1);

  // The caller already has version 1, so a short reply without the channels is enough. With
  // since=0 it is behind and gets the full document again.
  auto same = s.http->Get("/api/sync/playlist?since=1");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->body, "{\"version\":1,\"unchanged\":true}\n");
  auto older = s.http->Get("/api/sync/playlist?since=0");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->get_header_value("Content-Encoding"), "gzip");
  auto post = s.http->Post("/api/sync/playlist", "", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);

  auto cov = s.http->Get("/api/epg/coverage?summary=1");
  ASSERT_TRUE(cov);
  auto c = nlohmann::json::parse(cov->body);
  // The summary leaves out the list of gaps but still gives their number.
  EXPECT_TRUE(c["Gaps"].is_null());
  EXPECT_EQ(c["GapCount"], 2);
  EXPECT_EQ(c["Loading"], false);
  EXPECT_EQ(c["LoadFailed"], false);
}

TEST(RefreshProcessTest, StoredEditsShapeTheServedPlaylist) {
  TempDir keys;
  FixtureHttpServer src;
  src.set("/list.m3u", {.body = kM3U});
  src.set("/epg.xml", {.body = kXMLTV});
  Running s({"-m3u", src.url("/list.m3u"), "-xmltv", src.url("/epg.xml")});
  ASSERT_TRUE(s.proc->waitForLog("playlist refresh: finished in")) << s.proc->err();
  // The server must have exited before the test opens the same database itself.
  s.proc->signal(SIGTERM);
  ASSERT_EQ(s.proc->wait(), 0);

  {
    // The block closes this Store before the server is started again on the file.
    store::StoreOptions opts;
    opts.credentials = std::make_shared<platform::CredentialStore>((s.dir.path() / "config" / "veltrano").string());
    auto db = store::Store::Open((s.dir.path() / "db" / "veltrano.db").string(), opts);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    playlist::Delta renamed;
    renamed.DisplayName = "Beeb \"One\"";
    renamed.ChannelNumber = 101;
    renamed.Favorite = true;
    // Edits are stored under the channel's tvg-id, so they find their entry again when the
    // playlist is next loaded.
    ASSERT_TRUE((*db)->UpsertDelta("bbc1.uk", renamed).has_value());
    playlist::Delta hidden;
    hidden.Hidden = true;
    ASSERT_TRUE((*db)->UpsertDelta("itv1.uk", hidden).has_value());
    ASSERT_TRUE((*db)->SetNumberingPreset("source").has_value());
  }

  // The stored sources are used when no flags are given.
  s.start();
  ASSERT_TRUE(s.proc->waitForLog("playlist refresh: finished in")) << s.proc->err();
  auto m3u = s.http->Get("/api/playlist.m3u");
  ASSERT_TRUE(m3u);
  auto served = playlist::ParseM3U(m3u->body);
  // Four entries less the hidden itv1.uk.
  ASSERT_EQ(served.Entries.size(), 3u) << m3u->body;  // the hidden channel is left out
  // Numbered entries first when a preset is chosen; the name is not escaped.
  EXPECT_EQ(served.Entries[0].Name, "Beeb \"One\"");
  EXPECT_EQ(served.Entries[0].ChannelNumber, 101);
  EXPECT_NE(m3u->body.find("veltrano-favorite=\"true\""), std::string::npos);

  // Unlike the M3U for players, this endpoint keeps hidden entries, so its count and positions
  // follow the source.
  auto json = s.http->Get("/api/playlist");
  ASSERT_TRUE(json);
  auto pl = nlohmann::json::parse(json->body);
  ASSERT_EQ(pl["Entries"].size(), 4u);  // every entry, hidden ones included
  EXPECT_EQ(pl["Entries"][0]["Name"], "Beeb \"One\"");
  // The edit set ChannelNumber to 101, while the source gives no number. The two are kept apart,
  // so this field stays 0.
  EXPECT_EQ(pl["Entries"][0]["SourceChannelNumber"], 0);
  EXPECT_EQ(pl["Entries"][3]["ContentType"], "movie");

  auto sync = s.http->Get("/api/sync/playlist");
  ASSERT_TRUE(sync);
  auto doc = nlohmann::json::parse(*epg::gunzip(sync->body));
  EXPECT_EQ(doc["channels"][1]["hidden"], true);
  EXPECT_EQ(doc["channels"][0]["favorite"], true);
}

// Nothing is registered for /gone.m3u, so the fixture answers 404. The guide source works, which
// leaves the playlist as the only cause of the failure.
TEST(RefreshProcessTest, FailingSourceLogsTheReasonWithTheAddressRedacted) {
  FixtureHttpServer src;
  src.set("/epg.xml", {.body = kXMLTV});
  Running s({"-m3u", src.url("/gone.m3u"), "-xmltv", src.url("/epg.xml")});
  ASSERT_TRUE(s.proc->waitForLog("playlist refresh: finished in")) << s.proc->err();
  // The whole sentence is matched and must appear exactly once, so a second report of the same
  // failure would be noticed too.
  EXPECT_EQ(s.count("playlist refresh: failed to fetch m3u source [redacted URL] unexpected HTTP status Not Found "
                    "fetching [redacted URL] (keeping last-known-good)"),
            1u)
      << s.proc->err();
  // The source's host and port must be absent from the entire log, not just from that one line.
  // The server's own address has another port and does not disturb this check.
  EXPECT_EQ(s.proc->err().find("127.0.0.1:" + std::to_string(src.port())), std::string::npos);
  auto cov = s.http->Get("/api/epg/coverage");
  ASSERT_TRUE(cov);
  auto c = nlohmann::json::parse(cov->body);
  EXPECT_EQ(c["Loading"], false);
  EXPECT_EQ(c["LoadFailed"], true);

  // The page learns the outcome in plain words; the address stays stored.
  auto cfg = s.http->Get("/api/config/source");
  ASSERT_TRUE(cfg);
  auto source = nlohmann::json::parse(cfg->body);
  // Hiding the address applies to the log only. The settings page needs the real one back so that
  // it can be edited.
  EXPECT_EQ(source["m3uUrl"], src.url("/gone.m3u"));
  EXPECT_EQ(source["lastRefresh"]["ok"], false) << cfg->body;
  EXPECT_EQ(source["lastRefresh"]["reason"], "the playlist address answered 404 Not Found") << cfg->body;
  EXPECT_TRUE(core::parseRFC3339(source["lastRefresh"]["at"].get<std::string>()).has_value()) << cfg->body;
}

TEST(RefreshProcessTest, SourceChangeDuringARunningRefreshIsUsedNextTime) {
  FixtureHttpServer src;
  // The first fetch of the line-up gets no answer until the test releases it.
  src.set("/slow.m3u", {.body = kM3U, .hold = true});
  src.set("/epg.xml", {.body = kXMLTV});
  src.set("/new.m3u", {.body = kM3U});
  Running s({"-m3u", src.url("/slow.m3u"), "-xmltv", src.url("/epg.xml"), "-playlist-tick", "5s"});
  ASSERT_TRUE(s.proc->waitForLog("playlist refresh: starting"));
  // Makes sure the first refresh really is stuck in its fetch before the sources are changed;
  // otherwise the save might start a refresh of its own.
  ASSERT_TRUE(testing::waitUntil([&] { return src.held() == 1; })) << s.proc->err();

  nlohmann::json body = {{"m3uUrl", src.url("/new.m3u")}, {"xmltvUrl", src.url("/epg.xml")}};
  auto r = s.http->Post("/api/config/source", body.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(src.held(), 1);  // answered while the slow fetch still waits
  // The trigger from the save is dropped, not queued, so the new address has to wait for a later
  // tick, five seconds apart here.
  EXPECT_TRUE(s.proc->waitForLog("playlist refresh: already in progress, skipping this trigger"));

  auto get = s.http->Get("/api/config/source");
  ASSERT_TRUE(get);
  auto cfg = nlohmann::json::parse(get->body);
  EXPECT_EQ(cfg["configured"], true);
  EXPECT_EQ(cfg["m3uUrl"], src.url("/new.m3u"));
  // The key is checked first because operator[] on a non-const json adds a missing key as null,
  // and a field that was left out would then pass for one that is null.
  ASSERT_TRUE(cfg.contains("lastRefresh")) << get->body;
  EXPECT_TRUE(cfg["lastRefresh"].is_null()) << get->body;  // the first refresh has not finished

  // The next tick reads the new address.
  src.release();
  EXPECT_TRUE(testing::waitUntil([&] { return src.hits("/new.m3u") >= 1; })) << s.proc->err();
  // lastRefresh can still be null or tell of an earlier run, so it is polled until it is an object
  // that reports success.
  EXPECT_TRUE(testing::waitUntil([&] {
    auto after = s.http->Get("/api/config/source");
    if (!after) return false;
    auto last = nlohmann::json::parse(after->body)["lastRefresh"];
    return last.is_object() && last["ok"] == true;
  })) << s.proc->err();

  // A body that parses but lacks xmltvUrl gets the message about required fields, while one that
  // does not parse gets the parser's message.
  auto bad = s.http->Post("/api/config/source", R"({"m3uUrl":"x"})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "m3uUrl and xmltvUrl are required\n");
  auto garbage = s.http->Post("/api/config/source", "{", "application/json");
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->status, 400);
  // rfind with position 0 tests for a prefix. The rest of the text comes from the parser and is
  // not pinned down.
  EXPECT_EQ(garbage->body.rfind("invalid request body: ", 0), 0u);
}

}  // namespace
}  // namespace veltrano::e2e
