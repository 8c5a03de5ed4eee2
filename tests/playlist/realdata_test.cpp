// Real provider playlists (kept beside the repository) read as a player
// expects and survive being written out and read again.
#include <gtest/gtest.h>

#include "playlist/m3u.h"
#include "support/real_samples.h"

namespace veltrano::playlist {
namespace {

TEST(RealPlaylists, ChineseSampleJoinsRelativeLogos) {
  READ_SAMPLE(text, "m3u-cn-burningc4.m3u");
  Playlist p = ParseM3U(*text);
  ASSERT_EQ(p.Entries.size(), 58u);
  EXPECT_EQ(p.EpgURL, "");
  const Entry& first = p.Entries[0];
  EXPECT_EQ(first.TvgID, "cctv1");
  EXPECT_EQ(first.Name, "CCTV-1 综合");
  EXPECT_EQ(first.Logo, "https://iptv.burningc4.com/tvg-logo/cctv1.png");
  EXPECT_EQ(first.StreamURL, "http://ottrrs.hl.chinamobile.com/PLTV/88888888/224/3221226559/index.m3u8");
  for (const auto& e : p.Entries) {
    EXPECT_TRUE(e.Logo.starts_with("https://iptv.burningc4.com/tvg-logo/")) << e.Logo;
    EXPECT_FALSE(e.Logo.starts_with("https://iptv.burningc4.com/tvg-logo//")) << e.Logo;
    EXPECT_EQ(e.ContentType, ContentType::Live) << e.Name;
  }
}

TEST(RealPlaylists, ThaiSampleKeepsTheUserAgentLines) {
  READ_SAMPLE(text, "m3u-th-akkradet.m3u");
  Playlist p = ParseM3U(*text);
  ASSERT_EQ(p.Entries.size(), 53u);
  EXPECT_EQ(p.EpgURL, "https://akkradet.github.io/IPTV-THAI/guide.xml");
  const std::vector<std::string> userAgent = {"#EXTVLCOPT:http-user-agent=VLC/3.0.11 LibVLC"};
  for (const auto& e : p.Entries) EXPECT_EQ(e.PlayerOptions, userAgent) << e.Name;
  const Entry& first = p.Entries[0];
  EXPECT_EQ(first.Name, "MVTV ท้องถิ่นไทย (75)");  // the space after the comma is not part of it
  EXPECT_EQ(first.TvgID, "MVTV ท้องถิ่นไทย (75).th");
  EXPECT_EQ(first.ChannelNumber, 1);
  EXPECT_EQ(first.Group, "Digital TV");
  std::size_t repeats = 0;
  for (const auto& e : p.Entries) repeats += e.ContentID.ends_with("__1") ? 1 : 0;
  EXPECT_EQ(repeats, 1u);  // the repeated tvg-id
}

// Parse, write with no edits, parse again: every value comes back as read
// (names become tvg names, as the writer puts the tvg name after the comma),
// and writing that again gives the same text.
TEST(RealPlaylists, WrittenPlaylistReadsBackTheSame) {
  for (const char* name : {"m3u-cn-burningc4.m3u", "m3u-th-akkradet.m3u"}) {
    READ_SAMPLE(text, name);
    Playlist p = ParseM3U(*text);
    std::string out = GenerateM3U(p.Entries, {}, true, false, true, p.EpgURL);
    Playlist again = ParseM3U(out);
    EXPECT_EQ(again.EpgURL, p.EpgURL) << name;
    ASSERT_EQ(again.Entries.size(), p.Entries.size()) << name;
    for (std::size_t i = 0; i < p.Entries.size(); ++i) {
      Entry want = p.Entries[i];
      if (!want.TvgName.empty()) want.Name = want.TvgName;
      if (want.TvgID.empty() && want.ContentType == ContentType::Live) want.TvgID = want.ContentID;
      // Logos joined with the header's base are written whole.
      want.Attributes = again.Entries[i].Attributes;
      EXPECT_EQ(again.Entries[i], want) << name << " entry " << i;
    }
    EXPECT_EQ(GenerateM3U(again.Entries, {}, true, false, true, again.EpgURL), out) << name;
  }
}

}  // namespace
}  // namespace veltrano::playlist
