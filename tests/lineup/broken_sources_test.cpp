// Providers that answer with garbage, too much or nothing at all never take
// the household's line-up away: every such refresh keeps what is installed,
// and a restart while the provider is down serves the saved copy.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "epg/decompress.h"
#include "lineup/gzip.h"
#include "lineup/playlist_state.h"
#include "lineup/source_fetch.h"
#include "net/http_client.h"
#include "support/fixture_http_server.h"
#include "support/log_capture.h"
#include "support/temp_store.h"
#include "support/line_up_state.h"

namespace veltrano::lineup {
namespace {

namespace fs = std::filesystem;
using testing::FixtureHttpServer;
using testing::LogCapture;

// The tests count on these three entries and on the single programme in kXMLTV; appending one more
// #EXTINF pair gives the 4 expected after a recovery.
const std::string kM3U =
    "#EXTM3U\n"
    "#EXTINF:-1 tvg-id=\"bbc1.uk\" group-title=\"UK\",BBC One\n"
    "http://provider.example/live/u/p/1.ts\n"
    "#EXTINF:-1 tvg-id=\"itv1.uk\" group-title=\"UK\",ITV 1\n"
    "http://provider.example/live/u/p/2.ts\n"
    "#EXTINF:-1 group-title=\"Sports\",Sky Sports\n"
    "http://provider.example/live/u/p/3.ts\n";

const std::string kXMLTV =
    "<?xml version=\"1.0\"?><tv>"
    "<channel id=\"bbc1.uk\"><display-name>BBC One</display-name></channel>"
    "<programme start=\"20261215060000 +0000\" stop=\"20261215070000 +0000\" channel=\"bbc1.uk\">"
    "<title>Breakfast</title></programme>"
    "</tv>";

std::string gz(std::string_view s) { return gzipCompress(s).value(); }

// The line-up a test expects to survive: entries, guide size and version.
struct Installed {
  std::size_t entries = 0;
  std::size_t programmes = 0;
  std::int64_t version = 0;
  // Comparing the version along with the counts also catches a reinstall of identical content,
  // which the counts alone would miss.
  bool operator==(const Installed&) const = default;
};
Installed installed(const playlistState& s) {
  // All three values come from one snapshot, so they describe the same installed line-up.
  auto snap = s.snapshot();
  return {snap.playlist->Entries.size(), snap.programmes->size(), snap.version};
}

// GoogleTest builds a new fixture for each test, so the store and server start fresh. The states
// are locals of the test bodies and are destroyed before these members, which keeps the raw
// database pointer they were given valid.
class BrokenSourcesTest : public ::testing::Test {
 protected:
  // A state over the fixture's /list.m3u and /epg.xml, with a good line-up
  // installed and small read limits.
  std::unique_ptr<playlistState> loadedState() {
    http_.set("/list.m3u", {.body = kM3U});
    http_.set("/epg.xml", {.body = kXMLTV});
    // The limits are 64 KiB for the playlist and 256 KiB for the guide, low enough for small
    // bodies to cross them: the "M3U past its limit" case sends 8 + 71680 = 71688 bytes against
    // 65536.
    auto s = testing::makeState({.m3uSource = http_.url("/list.m3u"),
                                 .xmltvSource = http_.url("/epg.xml"),
                                 .db = tmp_.db.get(),
                                 .limits = {.maxPlaylistBytes = 64 << 10, .maxGuideBytes = 256 << 10}});
    s->refresh();
    EXPECT_EQ(installed(*s).entries, 3u);
    return s;
  }

  testing::TempStore tmp_;
  FixtureHttpServer http_;
};

TEST_F(BrokenSourcesTest, GarbageTooMuchOrNothingKeepsTheInstalledLineUp) {
  auto state = loadedState();
  const Installed before = installed(*state);
  // Three entries, one programme, and version 1 from the single install in loadedState. The cases
  // below compare against this, so a wrong start must stop the test here.
  ASSERT_EQ(before, (Installed{3, 1, 1}));

  const std::string dir = tmp_.dir().string();
  const std::string fifo = dir + "/fifo.m3u";
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here, so
  // a refresh that simply opened it would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Both streams are temporaries that close at the end of their statement, so the files are
  // complete before a refresh reads them.
  std::ofstream(dir + "/empty.m3u") << "";
  std::ofstream(dir + "/good.xml") << kXMLTV;

  using R = FixtureHttpServer::Resource;
  // Bodies holding NUL bytes pass an explicit length, since a plain literal would end at the first
  // NUL and turn "binary" into a second empty body. In the UTF-16 body, \0003 is the octal escape
  // \000 followed by the character 3. The gzip bomb is 4 MiB of spaces: compressed it fits the 256
  // KiB read limit, so it is the unpacked size that gets refused.
  struct Case {
    const char* name;
    std::optional<R> m3u, xml;    // fixture answers (unset: the good one)
    std::string m3uFile, xmlFile;  // local sources instead of the fixture
    const char* why;               // in the failure line
  } cases[] = {
      {"empty body", R{.body = ""}, {}, "", "", "not an M3U playlist"},
      {"binary", R{.body = std::string("\x00\x01\xfe\xff\x7f", 5)}, {}, "", "", "not an M3U playlist"},
      {"UTF-16", R{.body = std::string("\xff\xfe#\0E\0X\0T\0M\0003\0U\0\n\0", 18)}, {}, "", "", "not an M3U playlist"},
      {"no header, no entry", R{.body = "just a list\nhttp://x/1.ts\n"}, {}, "", "", "not an M3U playlist"},
      {"gzipped M3U", R{.body = gz(kM3U)}, {}, "", "", "not an M3U playlist"},
      {"HTML error page", R{.body = "<html><body>503 Service Unavailable</body></html>", .contentType = "text/html"},
       {}, "", "", "not an M3U playlist"},
      {"CR-only line ends", R{.body = "#EXTM3U\r#EXTINF:-1,A\rhttp://x/1.ts\r"}, {}, "", "", "no entries"},
      {"header only", R{.body = "#EXTM3U\n"}, {}, "", "", "no entries"},
      {"unsolicited 304", R{.status = 304}, {}, "", "", "unexpected HTTP status Not Modified"},
      {"server error", R{.status = 500, .body = "oops"}, {}, "", "", "Internal Server Error"},
      {"endless M3U", R{.body = "#EXTINF:-1,A\nhttp://x/1.ts\n", .endless = true}, {}, "", "", "exceeds the limit"},
      {"M3U past its limit", R{.body = "#EXTM3U\n" + std::string(70 << 10, '#')}, {}, "", "", "exceeds the limit"},
      {"guide without channels", {}, R{.body = "<tv></tv>"}, "", "", "no channel and no programme"},
      {"guide as an HTML page", {}, R{.body = "<html><p>maintenance</p></html>"}, "", "",
       "no channel and no programme"},
      {"guide empty", {}, R{.body = ""}, "", "", "no channel and no programme"},
      {"truncated gzip guide", {}, R{.body = gz(kXMLTV).substr(0, 20)}, "", "", "invalid gzip data"},
      {"gzip bomb guide", {}, R{.body = gz(std::string(4 << 20, ' '))}, "", "", "decompressed data too large"},
      {"endless guide", {}, R{.body = "<tv>", .endless = true}, "", "", "exceeds the limit"},
      {"unsolicited 304 guide", {}, R{.status = 304}, "", "", "unexpected HTTP status Not Modified"},
      {"device file", {}, {}, "/dev/zero", dir + "/good.xml", "not a regular file"},
      {"named pipe", {}, {}, fifo, dir + "/good.xml", "not a regular file"},
      {"folder", {}, {}, dir, dir + "/good.xml", "is a directory"},
      {"empty file", {}, {}, dir + "/empty.m3u", dir + "/good.xml", "not an M3U playlist"},
  };
  // One state runs through all the cases, so a bad answer that slipped in would also fail the
  // comparisons after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both resources are set again each round; otherwise the bad answer of the previous case would
    // still be served.
    http_.set("/list.m3u", c.m3u.value_or(R{.body = kM3U}));
    http_.set("/epg.xml", c.xml.value_or(R{.body = kXMLTV}));
    state->setSourcesNoRefresh(c.m3uFile.empty() ? http_.url("/list.m3u") : c.m3uFile,
                               c.xmlFile.empty() ? http_.url("/epg.xml") : c.xmlFile);
    // Created per case and before the refresh, so a line logged for an earlier case cannot satisfy
    // this one.
    LogCapture logs;
    state->refresh();
    EXPECT_EQ(installed(*state), before);
    bool logged = false;
    for (const auto& line : logs.lines()) {
      // The reason and the keeping note must stand in the same line, which ties the kept line-up
      // to this particular failure.
      logged |= line.find(c.why) != std::string::npos && line.find("(keeping last-known-good)") != std::string::npos;
    }
    EXPECT_TRUE(logged) << ::testing::PrintToString(logs.lines());
    // The page learns of it too, never as a success.
    auto report = state->lastRefresh();
    ASSERT_TRUE(report.has_value());
    EXPECT_FALSE(report->ok);
    EXPECT_FALSE(report->reason.empty());
  }

  // The provider recovers: the next good answer installs as usual.
  http_.set("/list.m3u", {.body = kM3U + "#EXTINF:-1,New\nhttp://provider.example/live/u/p/4.ts\n"});
  http_.set("/epg.xml", {.body = kXMLTV});
  // The last case left local files as the sources, so the fixture addresses have to be put back
  // before the refresh.
  state->setSourcesNoRefresh(http_.url("/list.m3u"), http_.url("/epg.xml"));
  state->refresh();
  // The version moves from 1 to 2: the failed refreshes in between used up no version numbers.
  EXPECT_EQ(installed(*state), (Installed{4, 1, 2}));
  ASSERT_TRUE(state->lastRefresh().has_value());
  EXPECT_TRUE(state->lastRefresh()->ok);
  EXPECT_EQ(state->lastRefresh()->reason, "");
}

// Before anything is installed an empty answer is still a line-up: a new
// provider may start with none.
TEST_F(BrokenSourcesTest, AnEmptyPlaylistInstallsWhenNothingIsInstalled) {
  // The loop above expects these same two bodies to be refused. The difference is that no line-up
  // is installed here and no saved copy is configured.
  http_.set("/list.m3u", {.body = "#EXTM3U\n"});
  http_.set("/epg.xml", {.body = "<tv></tv>"});
  auto stateOwner = testing::makeState(http_.url("/list.m3u"), http_.url("/epg.xml"), tmp_.db.get());
  playlistState& state = *stateOwner;
  state.refresh();
  EXPECT_FALSE(state.initialLoadState().loadFailed);
  // Version 1 with zero entries shows that an empty line-up was really installed.
  EXPECT_EQ(installed(state), (Installed{0, 0, 1}));
}

TEST_F(BrokenSourcesTest, ARestartWhileTheProviderIsDownServesTheSavedCopy) {
  const std::string saved = (tmp_.dir() / "test.db-saved-sources").string();
  // A state as start-up builds it: keeping its last good sources beside the
  // database.
  auto savingState = [&](std::string list) {
    // Each call builds a new state over the same database and saved path, which is how this test
    // plays a restart.
    return testing::makeState({.m3uSource = std::move(list),
                               .xmltvSource = http_.url("/epg.xml"),
                               .db = tmp_.db.get(),
                               .savedSourcesPath = saved});
  };
  http_.set("/list.m3u", {.body = kM3U});
  // The guide is served gzipped here, so the saved copy has to bring a compressed guide back as
  // well; the programme count after the restart checks that.
  http_.set("/epg.xml", {.body = gz(kXMLTV)});
  {
    // The inner scope destroys this state before the restarts, so nothing held in its memory can
    // help them.
    auto firstOwner = savingState(http_.url("/list.m3u"));
    playlistState& first = *firstOwner;
    first.refresh();
    ASSERT_EQ(installed(first).entries, 3u);
  }
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // stream addresses carry credentials
  EXPECT_FALSE(fs::exists(saved + ".tmp"));

  // The provider is down at the next start; so are the other ways it fails.
  for (auto down : {FixtureHttpServer::Resource{.status = 503},
                    FixtureHttpServer::Resource{.body = "<html>maintenance</html>"},
                    FixtureHttpServer::Resource{.body = "#EXTM3U\n"}}) {
    // Only the playlist goes bad; the guide address still answers well. The header-only body would
    // install as an empty line-up on a fresh state without a copy, as the previous test shows, but
    // here the saved copy wins over it.
    http_.set("/list.m3u", down);
    LogCapture logs;
    auto restartedOwner = savingState(http_.url("/list.m3u"));
    playlistState& restarted = *restartedOwner;
    restarted.refresh();
    auto snap = restarted.snapshot();
    EXPECT_EQ(snap.playlist->Entries.size(), 3u) << down.status << " " << down.body;
    EXPECT_EQ(snap.programmes->size(), 1u);
    EXPECT_FALSE(restarted.initialLoadState().loadFailed);
    EXPECT_TRUE(logs.has("playlist refresh: sources unavailable; using the saved copy of the last good sources"))
        << ::testing::PrintToString(logs.lines());

    // A later failure keeps it; the next good fetch replaces it and the copy.
    restarted.refresh();
    // This second failure meets an installed line-up, unlike the first, which found the new state
    // empty.
    EXPECT_EQ(restarted.snapshot().playlist->Entries.size(), 3u);
  }

  http_.set("/list.m3u", {.body = kM3U + "#EXTINF:-1,New\nhttp://provider.example/live/u/p/4.ts\n"});
  {
    auto recoveredOwner = savingState(http_.url("/list.m3u"));
    playlistState& recovered = *recoveredOwner;
    recovered.refresh();
    // Four entries can only come from the fetch, as the saved copy still held three.
    EXPECT_EQ(installed(recovered).entries, 4u);
  }
  http_.set("/list.m3u", {.status = 503});
  auto againOwner = savingState(http_.url("/list.m3u"));
  playlistState& again = *againOwner;
  again.refresh();
  // With the playlist answering 503, the fourth entry shows that the recovered state replaced the
  // saved copy.
  EXPECT_EQ(installed(again).entries, 4u);

  // A copy of other sources is never served for these.
  auto otherOwner = savingState(http_.url("/other.m3u"));
  // The saved path is the same but the playlist address differs, and the fixture was given nothing
  // under /other.m3u. With the copy ruled out, the load fails; zero entries alone would look like
  // the empty line-up of the earlier test, so loadFailed is checked too.
  playlistState& other = *otherOwner;
  other.refresh();
  EXPECT_EQ(installed(other).entries, 0u);
  EXPECT_TRUE(other.initialLoadState().loadFailed);
}

TEST(SourceLimitsTest, ReadsStopAtTheLimit) {
  FixtureHttpServer http;
  http.set("/endless", {.endless = true});
  http.set("/big", {.body = std::string(100 << 10, 'x')});
  http.set("/fits", {.body = std::string(1000, 'x')});
  // The limit is inclusive: 1000 bytes pass a limit of 1000.
  struct Case {
    std::string address;
    std::uint64_t limit;
    bool fits;
  } cases[] = {
      {http.url("/endless"), 1 << 20, false},
      {http.url("/big"), 64 << 10, false},  // refused on its announced length
      {http.url("/fits"), 1000, true},
      {"/dev/zero", 1 << 20, false},
      {"/proc/self/status", 100, false},  // its size reads 0: the read itself stops
  };
  for (const auto& c : cases) {
    auto r = fetchSource(c.address, {}, c.limit);
    EXPECT_EQ(r.has_value(), c.fits) << c.address;
    if (r) {
      // This holds because the one case that fits is exactly as long as its limit; a shorter
      // fitting case would need its own expected size.
      EXPECT_EQ(r->size(), c.limit);
    }
  }
  auto endless = fetchSourceConditional(http.url("/endless"), "", "", {}, 1 << 20);
  ASSERT_FALSE(endless.has_value());
  // The error is matched by kind, so a failed connection or a bad status would not pass for the
  // limit being reached.
  EXPECT_TRUE(endless.error().is(net::ErrBodyTooLarge)) << endless.error().message();
}

TEST(SavedSourcesTest, DamagedCopiesAreErrorsNotLineUps) {
  testing::TempDir dir("veltrano-saved");
  const std::string path = (dir.path() / "saved").string();
  // The key is built from both addresses, so changing either one makes an existing copy count as
  // someone else's.
  const std::string key = savedSourcesKey("a.m3u", "b.xml");
  ASSERT_TRUE(writeSavedSources(path, key, packSavedBody(kM3U).value(), packSavedBody(kXMLTV).value()));
  // The result has two layers: an error for a damaged copy, an empty optional for an intact copy
  // under another key, and otherwise the sources.
  auto back = readSavedSources(path, key, {});
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->m3u, kM3U);
  // The playlist comes back as plain text but the guide is still compressed, so a caller has to
  // gunzip it.
  EXPECT_EQ(epg::gunzip((*back)->xmltv).value(), kXMLTV);
  // Only the guide address differs. The outer value() expects success, so a mismatch reads as "no
  // copy" and not as damage.
  EXPECT_FALSE(readSavedSources(path, savedSourcesKey("a.m3u", "c.xml"), {}).value().has_value());

  // Cut short (a crash mid-write never renames, but a disk may still lie).
  auto size = fs::file_size(path);
  // Losing the last 10 bytes must give the outer error, not a shortened playlist or guide and not
  // "no copy".
  fs::resize_file(path, size - 10);
  EXPECT_FALSE(readSavedSources(path, key, {}).has_value());
}

// What the household reads when its addresses fail: plain words naming the
// address and what went wrong.
TEST_F(BrokenSourcesTest, RefreshOutcomeIsToldInPlainWords) {
  auto state = loadedState();
  // This file is never created; only its path is used, and the expected reason repeats that path
  // in full.
  const std::string missing = (tmp_.dir() / "no-such-guide.xml").string();
  using R = FixtureHttpServer::Resource;
  struct Case {
    const char* name;
    R m3u;
    std::string xmltv;  // empty: the fixture's good guide
    std::string reason;
  } cases[] = {
      {"404", R{.status = 404, .body = "gone"}, "", "the playlist address answered 404 Not Found"},
      {"HTML page", R{.body = "<html>login</html>", .contentType = "text/html"}, "",
       "the playlist address gave something that is not an M3U playlist"},
      {"missing guide file", R{.body = kM3U}, missing, "the guide file " + missing + " does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_.set("/list.m3u", c.m3u);
    state->setSourcesNoRefresh(http_.url("/list.m3u"), c.xmltv.empty() ? http_.url("/epg.xml") : c.xmltv);
    // In the missing guide case the playlist itself is good, yet the refresh as a whole still
    // reports failure.
    state->refresh();
    auto report = state->lastRefresh();
    ASSERT_TRUE(report.has_value());
    EXPECT_FALSE(report->ok);
    // The whole sentence is compared, unlike the log check above that looks for a fragment, so any
    // change of wording has to be made here too.
    EXPECT_EQ(report->reason, c.reason);
    // A failed refresh carries its time as well.
    EXPECT_FALSE(report->at.isZero());
  }
}

}  // namespace
}  // namespace veltrano::lineup
