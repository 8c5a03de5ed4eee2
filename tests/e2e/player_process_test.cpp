// Real consumers of the real server: Debian's VLC plays the served playlist
// by its address with each entry's headers, and the served guide holds to
// the XMLTV DTD that media servers read it by.
#include <gtest/gtest.h>
#include <httplib.h>

#include <time.h>

#include <chrono>
#include <fstream>

#include "core/subprocess.h"
#include "e2e/server_process.h"
#include "support/vlc_player.h"

namespace veltrano::e2e {
namespace {

using namespace std::chrono_literals;

// Feeds the server a playlist and a guide from disk, then lets two outside programs judge what it
// serves. VLC opens the served playlist while a local stream server records the headers of each
// request, which are compared with the options given for that entry. The guide is fetched in two
// forms, its elements are counted, and xmllint validates each against this DTD. The playlist
// refresh has to finish before either program is used.
constexpr const char* kDTD = "/usr/share/xmltv/xmltv.dtd";

// An XMLTV time `offset` from now, in UTC.
std::string xmltvTime(std::chrono::minutes offset) {
  // A negative offset gives a past time, so -30min to 30min makes a programme that is on air now.
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  // The fixed +0000 is right only because gmtime_r broke the time down as UTC.
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S +0000", &tm);
  return buf;
}

// The search resumes one character on, so overlapping matches would count. The tags passed here
// start with "<" and can't overlap themselves.
std::size_t countOf(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PlayerProcessTest, VlcPlaysTheServedPlaylistByItsAddressAndTheGuideIsValidXmltv) {
  ASSERT_TRUE(fs::exists(testing::kCvlc)) << "scripts/install-deps installs vlc";
  ASSERT_TRUE(fs::exists(kDTD)) << "scripts/install-deps installs xmltv-util";
  TempDir t("veltrano-e2e-player");
  testing::RecordingStreams streams;
  const auto m3u = t.path() / "list.m3u";
  const auto xml = t.path() / "guide.xml";
  // A provider's entries: one asking for a user agent and a referrer, one
  // for another user agent, and one with neither a name nor a tvg-id.
  std::ofstream(m3u) << "#EXTM3U url-tvg=\"http://provider.test/guide.xml\"\n"
                        "#EXTINF:-1 tvg-id=\"news.test\" tvg-name=\"News\" catchup=\"shift\" group-title=\"News\",News\n"
                        "#EXTVLCOPT:http-user-agent=ProviderBox/2.1\n"
                        "#EXTVLCOPT:http-referrer=http://provider.test/portal\n"
                     << streams.url("/live/news.ts") << "\n"
                     << "#EXTINF:-1 tvg-id=\"films.test\" group-title=\"Films\",Films\n"
                        "#EXTVLCOPT:http-user-agent=OtherBox/1.0\n"
                     << streams.url("/live/films.ts") << "\n"
                     << "#EXTINF:-1,\n"
                     << streams.url("/live/unnamed.ts") << "\n";
  // The first programme gives episode-num before icon, while the XMLTV DTD wants icon first.
  // Copying the elements through in their incoming order would therefore fail validation below.
  std::ofstream(xml) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>"
                        "<channel id=\"news.test\"><display-name>News</display-name></channel>"
                        "<channel id=\"films.test\"><display-name>Films</display-name></channel>"
                        "<programme start=\"" << xmltvTime(-30min) << "\" stop=\"" << xmltvTime(30min)
                     << "\" channel=\"news.test\"><title>Headlines</title><sub-title>Morning</sub-title>"
                        "<desc>The news.</desc><category>News</category>"
                        "<episode-num system=\"xmltv_ns\">3.11.</episode-num><icon src=\"http://provider.test/h.png\"/>"
                        "<rating system=\"UK\"><value>U</value></rating></programme>"
                        "<programme start=\"" << xmltvTime(-30min) << "\" stop=\"" << xmltvTime(90min)
                     << "\" channel=\"films.test\"><title>A Film</title><date>1999</date>"
                        "<category>Movie</category><new/></programme></tv>\n";

  ServerProcess server(t.path(), {"-addr", "127.0.0.1:0", "-db", (t.path() / "db" / "veltrano.db").string(), "-no-mdns",
                                  "-m3u", m3u.string(), "-xmltv", xml.string()});
  const int port = portOf(server.waitForAddress());
  ASSERT_GT(port, 0) << server.err();
  ASSERT_TRUE(server.waitForLog("playlist refresh: finished in")) << server.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Unlike a client that reads bodies as sent, this one keeps the default decompression, so the
  // guide can be searched as plain text.
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(30, 0);

  // Players read these as a playlist, not as one HLS stream.
  for (const char* path : {"/api/playlist.m3u", "/api/playlist.m3u8"}) {
    auto served = http.Get(path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->status, 200) << path;
    EXPECT_EQ(served->get_header_value("Content-Type"), "audio/x-mpegurl") << path;
  }

  // VLC gets the address and not a file, so the playlist passes through HTTP as it would for a
  // real player.
  auto run = testing::playWithVlc(t.path(), base + "/api/playlist.m3u");
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_TRUE(run->status.success()) << run->status.text() << "\n" << run->out.substr(0, 4000);
  // An empty referer means the request must carry none, while a null userAgent asks for a prefix
  // check instead of an exact match.
  struct Want {
    const char* path;
    const char* userAgent;  // null: VLC's own
    const char* referer;
  };
  // The entries without a referrer come after the one that has it, so a header carried over from
  // News would show up here.
  for (const Want& w : {Want{"/live/news.ts", "ProviderBox/2.1", "http://provider.test/portal"},
                        Want{"/live/films.ts", "OtherBox/1.0", ""}, Want{"/live/unnamed.ts", nullptr, ""}}) {
    SCOPED_TRACE(w.path);
    auto seen = streams.first(w.path);
    // Stops the test when nothing was recorded, since the lines below read through the optional.
    ASSERT_TRUE(seen.has_value()) << "VLC never asked for this entry:\n" << run->out.substr(0, 4000);
    // The null case needs its own branch, because comparing a string with a null pointer is
    // undefined.
    if (w.userAgent != nullptr) {
      EXPECT_EQ(seen->userAgent, w.userAgent);
    } else {
      EXPECT_TRUE(seen->userAgent.starts_with("VLC/")) << seen->userAgent;  // options belong to their entry only
    }
    EXPECT_EQ(seen->referer, w.referer);
  }

  // The guide as served, with and without the channels that have no
  // programmes (the nameless entry among them), holds to the DTD.
  struct GuideWant {
    const char* path;
    std::size_t channels;
  };
  // News and Films have programmes and make 2. Asking for all channels adds the nameless entry and
  // makes 3.
  for (const GuideWant& g : {GuideWant{"/api/epg.xml", 2}, GuideWant{"/api/epg.xml?all-channels=1", 3}}) {
    SCOPED_TRACE(g.path);
    auto guide = http.Get(g.path);
    ASSERT_TRUE(guide);
    ASSERT_EQ(guide->status, 200) << guide->body;
    EXPECT_EQ(countOf(guide->body, "<channel "), g.channels) << guide->body;
    // Both forms carry the same two programmes, so the extra channel must not bring any with it.
    // Each programme has one category, and only Headlines has an episode number.
    EXPECT_EQ(countOf(guide->body, "<programme "), 2u) << guide->body;
    EXPECT_EQ(countOf(guide->body, "<category"), 2u) << guide->body;
    EXPECT_EQ(countOf(guide->body, "<episode-num"), 1u) << guide->body;
    auto file = t.path() / "served.xml";
    // The stream closes at the end of the statement, so xmllint reads a complete file. Truncating
    // matters because the second round reuses the name.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << guide->body;
    core::Command cmd;
    // --dtdvalid checks against the local DTD whatever the document itself declares, and --noout
    // keeps the parsed document out of the output.
    cmd.argv = {"xmllint", "--noout", "--dtdvalid", kDTD, file.string()};
    // xmllint reports errors on stderr. Combining the streams puts them in check->out, which the
    // failure message prints.
    cmd.stderrMode = core::StderrMode::Combined;
    // The time limit turns a hanging xmllint into a test failure instead of a stuck run.
    auto check = core::run(core::Context::background().withTimeout(120s), std::move(cmd));
    ASSERT_TRUE(check.has_value()) << check.error().message();
    EXPECT_TRUE(check->status.success()) << check->out.substr(0, 4000) << "\n" << guide->body.substr(0, 4000);
  }

  // A clean exit is part of the test: after SIGTERM the server must end with status 0.
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.err();
}

}  // namespace
}  // namespace veltrano::e2e
