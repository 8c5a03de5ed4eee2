// Debian's VLC opens the served M3U by its address, as sent with its content
// type, and plays every entry with the headers the provider asked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lineup/served_playlist.h"
#include "support/fixture_http_server.h"
#include "support/log_capture.h"
#include "support/temp_store.h"
#include "support/vlc_player.h"
#include "support/line_up_state.h"

namespace veltrano::lineup {
namespace {

// The whole chain runs here: refresh() reads the two source files, servedM3U() turns the snapshot
// into text, the fixture server hands that text out, and VLC opens it by URL. The recording stream
// server then shows which headers each entry's request carried.
TEST(ServedM3UPlayer, VlcPlaysEveryEntryWithItsHeaders) {
  ASSERT_TRUE(std::filesystem::exists(testing::kCvlc)) << "scripts/install-deps installs vlc";
  testing::LogCapture logs;
  testing::TempStore tmp;
  testing::RecordingStreams streams;
  std::string m3u = (tmp.dir() / "list.m3u").string();
  std::string xml = (tmp.dir() / "guide.xml").string();
  // Entry A carries two option lines and entry B none, so B shows whether A's options leak into
  // the entry that follows.
  std::ofstream(m3u) << "#EXTM3U url-tvg=\"http://provider.test/guide.xml\"\n"
                        "#EXTINF:-1 tvg-id=\"a.uk\" catchup=\"shift\",A\n"
                        "#EXTVLCOPT:http-user-agent=ProviderBox/2.1\n"
                        "#EXTVLCOPT:http-referrer=http://provider.test/portal\n"
                     << streams.url("/live/a.ts") << "\n"
                     << "#EXTINF:-1 tvg-id=\"b.uk\",B\n" << streams.url("/live/b.ts") << "\n";
  std::ofstream(xml) << "<tv></tv>";
  auto stateOwner = testing::makeState(m3u, xml, tmp.db.get());
  playlistState& state = *stateOwner;
  state.refresh();
  auto snap = state.snapshot();
  ASSERT_EQ(snap.playlist->Entries.size(), 2u);
  testing::FixtureHttpServer served;
  served.set("/api/playlist.m3u", {.body = servedM3U(snap, {}, false, ownGuideURL("", "127.0.0.1", served.port())),
                                   .contentType = std::string(kServedM3UContentType)});

  auto run = testing::playWithVlc(tmp.dir(), served.url("/api/playlist.m3u"));
  ASSERT_TRUE(run.has_value()) << run.error().message();
  // This is an EXPECT, so a bad exit still lets the checks below report which entries were
  // requested.
  EXPECT_TRUE(run->status.success()) << run->status.text() << "\n" << run->out.substr(0, 4000);

  auto a = streams.first("/live/a.ts");
  auto b = streams.first("/live/b.ts");
  ASSERT_TRUE(a.has_value()) << "VLC never asked for the first entry:\n" << run->out.substr(0, 4000);
  ASSERT_TRUE(b.has_value()) << "VLC never asked for the second entry";
  EXPECT_EQ(a->userAgent, "ProviderBox/2.1");
  EXPECT_EQ(a->referer, "http://provider.test/portal");
  EXPECT_TRUE(b->userAgent.starts_with("VLC/")) << b->userAgent;  // the options belong to their entry only
  EXPECT_EQ(b->referer, "");
}

}  // namespace
}  // namespace veltrano::lineup
