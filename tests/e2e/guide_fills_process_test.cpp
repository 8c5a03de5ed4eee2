// Guide fills through the real server process: a guide from a stand-in of
// the sharing service, added from the catalogue over HTTP, covers a channel
// the provider's guide lacks, and an event channel's name gives its event,
// in the served M3U, XMLTV guide and sync document.
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

#include "core/time_text.h"
#include "e2e/server_process.h"
#include "epg/decompress.h"
#include "playlist/m3u.h"
#include "support/fixture_http_server.h"

namespace veltrano::e2e {
namespace {

// Runs one test against a real server process, with the provider's playlist and guide as files on
// disk and a second, gzipped guide handed out by a local HTTP server. The order matters: the
// catalogue base goes into the environment before the process starts, the first refresh is
// awaited, the source is added, and setting the config brings the refresh that reads it. The M3U,
// the XMLTV guide and the sync document are then compared. The event channel's id is read from the
// M3U and looked up in the other two, so all three have to agree on it.
std::string gzipped(std::string_view s) {
  z_stream zs{};
  // Window bits of 31 are 15 for the largest window plus 16, which makes zlib write a gzip header
  // and trailer instead of its own.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so the single Z_FINISH call below has room to
  // complete. The string is then cut to total_out.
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

// "20261218120000 +0000".
std::string xmltvTime(core::Time t) {
  // Keeping only the digits turns 2026-12-18T12:00:00Z into 20261218120000. The Z means UTC, which
  // is why a fixed +0000 can follow.
  std::string s = core::formatStorageTime(t);  // 2026-12-18T12:00:00Z
  std::string digits;
  for (char c : s) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits + " +0000";
}

// This entry gets no tvg-id, so its name is all there is to go on. The test expects the title
// "Final", the words between the bar and the date.
constexpr const char* kEventName = "Arena 4 | Final 10-29 18:30 UTC";

TEST(GuideFillsProcessTest, SecondaryGuideAndEventNameFillTheServedGuide) {
  TempDir dir;
  {
    // The unnamed stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the server starts. Only BBC One carries a tvg-id.
    std::ofstream(dir.path() / "list.m3u")
        << "#EXTM3U\n"
           "#EXTINF:-1 tvg-id=\"bbc1.uk\" group-title=\"UK\",BBC One\nhttp://p/1.ts\n"
           "#EXTINF:-1 group-title=\"UK\",Extra Drama\nhttp://p/2.ts\n"
           "#EXTINF:-1 group-title=\"Events\","
        << kEventName << "\nhttp://p/3.ts\n";
  }
  { std::ofstream(dir.path() / "epg.xml") << "<tv><channel id=\"bbc1.uk\"><display-name>BBC One</display-name></channel></tv>"; }

  // The stand-in of the sharing service, with tonight's drama.
  const core::Time now = core::Time::now();
  // The display name equals the playlist's "Extra Drama", the only link between the two. The
  // programme starts an hour from now, so it is still ahead while the test runs.
  const std::string shared =
      "<tv><channel id=\"extradrama.uk\"><display-name>Extra Drama</display-name></channel>"
      "<programme start=\"" + xmltvTime(now.add(std::chrono::hours(1))) + "\" stop=\"" +
      xmltvTime(now.add(std::chrono::hours(2))) + "\" channel=\"extradrama.uk\"><title>Drama Tonight</title></programme></tv>";
  testing::FixtureHttpServer sharing;
  sharing.set("/epgshare01/epg_ripper_UK1.xml.gz", {.body = gzipped(shared)});
  ::setenv("VELTRANO_GUIDE_CATALOGUE_BASE", ("http://127.0.0.1:" + std::to_string(sharing.port())).c_str(), 1);
  // The catalogue variable is set only around this construction. Port 0 lets the system pick a
  // free port, which is read back below.
  ServerProcess proc(dir.path(), {"-addr", "127.0.0.1:0", "-db", (dir.path() / "veltrano.db").string(), "-no-mdns",
                                  "-m3u", (dir.path() / "list.m3u").string(), "-xmltv",
                                  (dir.path() / "epg.xml").string()});
  ::unsetenv("VELTRANO_GUIDE_CATALOGUE_BASE");
  const int port = portOf(proc.waitForAddress());
  ASSERT_GT(port, 0) << proc.err();
  // Without this wait the first load could still be running when the source is added, and the
  // single download counted below would depend on timing.
  ASSERT_TRUE(proc.waitForLog("playlist refresh: finished in")) << proc.err();
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(60, 0);
  // Bodies stay as sent, because the test looks at Content-Encoding and unpacks them itself.
  http.set_decompress(false);

  auto added = http.Post("/api/epg/sources", R"({"id":"epgshare01-uk"})", "application/json");
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, 204) << added->body;
  // Setting the sources answers after the refresh that reads them.
  auto refreshed = http.Post("/api/config/source",
                             nlohmann::json{{"m3uUrl", (dir.path() / "list.m3u").string()},
                                            {"xmltvUrl", (dir.path() / "epg.xml").string()}}
                                 .dump(),
                             "application/json");
  ASSERT_TRUE(refreshed);
  ASSERT_LT(refreshed->status, 300) << refreshed->body;
  EXPECT_EQ(sharing.hits("/epgshare01/epg_ripper_UK1.xml.gz"), 1) << proc.err();

  // M3U: the drama borrows the shared guide's id, the event its own.
  auto m3u = http.Get("/api/playlist.m3u");
  ASSERT_TRUE(m3u);
  std::map<std::string, playlist::Entry> byName;
  for (auto& e : playlist::ParseM3U(m3u->body).Entries) byName[e.Name] = e;
  // Checked before the lookups, since operator[] on a missing name would insert an empty entry and
  // hide the real cause.
  ASSERT_TRUE(byName.contains("Extra Drama") && byName.contains(kEventName)) << m3u->body;
  EXPECT_EQ(byName["Extra Drama"].TvgID, "extradrama.uk");
  const std::string eventID = byName[kEventName].TvgID;
  EXPECT_TRUE(eventID.starts_with("namefill:")) << eventID;

  // XMLTV: both channels with their programmes.
  auto guide = http.Get("/api/epg.xml");
  ASSERT_TRUE(guide);
  std::string xml = guide->get_header_value("Content-Encoding") == "gzip" ? *epg::gunzip(guide->body) : guide->body;
  EXPECT_NE(xml.find("<channel id=\"extradrama.uk\">"), std::string::npos) << xml;
  EXPECT_NE(xml.find("Drama Tonight"), std::string::npos);
  EXPECT_NE(xml.find("<channel id=\"" + eventID + "\">"), std::string::npos);
  EXPECT_NE(xml.find("<title>Final</title>"), std::string::npos) << xml;

  // Sync document: the same ids and programmes.
  auto sync = http.Get("/api/sync/playlist");
  ASSERT_TRUE(sync);
  auto doc = nlohmann::json::parse(*epg::gunzip(sync->body));
  std::map<std::string, std::string> epgIDs;
  for (const auto& ch : doc["channels"]) epgIDs[ch["name"]] = ch["epgId"];
  EXPECT_EQ(epgIDs["Extra Drama"], "extradrama.uk");
  EXPECT_EQ(epgIDs[kEventName], eventID);
  std::map<std::string, std::string> titles;
  // A later programme overwrites an earlier one of the same channel, so this holds the last title
  // for each id.
  for (const auto& p : doc["programmes"]) titles[p["ChannelID"]] = p["Title"];
  EXPECT_EQ(titles["extradrama.uk"], "Drama Tonight");
  EXPECT_EQ(titles[eventID], "Final");
  // BBC One through the provider's guide, the drama through the shared one and the event through
  // its name make 3.
  EXPECT_EQ(doc["coverage"]["MatchedChannelCount"], 3);
}

}  // namespace
}  // namespace veltrano::e2e
