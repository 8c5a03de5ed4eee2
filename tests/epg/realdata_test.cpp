// Real guides and their playlists (kept beside the repository): every
// programme read, in UTC when the guide gives no offset, and coverage that
// tells matched channels from channels with programmes.
#include <gtest/gtest.h>

#include "epg/coverage.h"
#include "epg/xmltv.h"
#include "playlist/m3u.h"
#include "support/log_capture.h"
#include "support/real_samples.h"

namespace veltrano::epg {
namespace {

core::Time utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0) {
  return core::Time::fromUnix(core::daysFromCivil(y, m, d) * 86400 + h * 3600 + mi * 60);
}

TEST(RealGuides, EveryProgrammeIsRead) {
  struct Case {
    const char* file;
    std::size_t channels, programmes;
    std::int32_t offset;  // of the first programme
    core::Time firstStart;
  };
  const Case cases[] = {
      {"xmltv-cn-burningc4.xml", 60, 5341, 0, utc(2026, 8, 22, 16, 31)},  // no offsets: UTC
      {"xmltv-th-akkradet.xml", 142, 4056, 7 * 3600, utc(2026, 8, 21, 17)},
      {"xmltv-ie-freeview.xml", 9, 2070, 3600, utc(2026, 8, 22, 15)},
  };
  for (const auto& c : cases) {
    READ_SAMPLE(text, c.file);
    veltrano::testing::LogCapture log;
    auto guide = ExtractGuide(*text, "", c.file);
    ASSERT_TRUE(guide.has_value()) << c.file;
    EXPECT_EQ(guide->Channels.size(), c.channels) << c.file;
    ProgrammeReadReport report;
    auto list = ExtractProgrammes(*text, &report);
    EXPECT_EQ(list.size(), c.programmes) << c.file;
    EXPECT_EQ(guide->Programmes.size(), c.programmes) << c.file;
    EXPECT_EQ(report.UnreadableTimes, 0u) << c.file;
    EXPECT_FALSE(report.Truncated) << c.file;
    EXPECT_TRUE(log.lines().empty()) << c.file;
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].Start, c.firstStart) << c.file;
    EXPECT_EQ(list[0].Start.offset, c.offset) << c.file;
    for (const auto& p : list) ASSERT_LE(p.Start, p.Stop) << c.file << " " << p.ChannelID;
  }
}

TEST(RealGuides, CutOffGuideKeepsWhatCameBeforeTheCut) {
  READ_SAMPLE(text, "xmltv-th-akkradet.xml");
  veltrano::testing::LogCapture log;
  ProgrammeReadReport report;
  std::string half = text->substr(0, text->size() / 2);
  auto list = ExtractProgrammes(half, &report);
  EXPECT_TRUE(report.Truncated);
  EXPECT_GT(list.size(), 1000u);
  EXPECT_LT(list.size(), 4056u);
  EXPECT_EQ(log.count("xmltv: the guide looks truncated"), 1u);
}

// Matched is not the same as covered: the Chinese guide has programmes for
// every matched channel, but only in August; of the Thai channels only a few
// matched ids have programmes at all.
TEST(RealGuides, CoverageCountsChannelsWithProgrammes) {
  struct Case {
    const char* playlist;
    const char* guide;
    std::int64_t live, matched, programmeChannels, withProgrammesInAugust;
  };
  const Case cases[] = {
      {"m3u-cn-burningc4.m3u", "xmltv-cn-burningc4.xml", 58, 58, 60, 58},
      {"m3u-th-akkradet.m3u", "xmltv-th-akkradet.xml", 52, 7, 48, 4},  // one entry is an .mp4 intro
  };
  for (const auto& c : cases) {
    READ_SAMPLE(m3u, c.playlist);
    READ_SAMPLE(xml, c.guide);
    veltrano::testing::LogCapture log;
    playlist::Playlist pl = playlist::ParseM3U(*m3u);
    std::vector<playlist::Entry> live;
    for (const auto& e : pl.Entries) {
      if (e.ContentType == playlist::ContentType::Live) live.push_back(e);
    }
    auto guide = ExtractGuide(*xml, "", c.guide);
    ASSERT_TRUE(guide.has_value());
    auto august = AnalyzeEpgCoverage(live, guide->Channels, {}, guide->Programmes.items(), utc(2026, 8, 22));
    EXPECT_EQ(august.VisibleChannelCount, c.live) << c.playlist;
    EXPECT_EQ(august.MatchedChannelCount, c.matched) << c.playlist;
    EXPECT_EQ(august.ProgrammeChannelCount, c.programmeChannels) << c.playlist;
    EXPECT_EQ(august.WithProgrammesCount, c.withProgrammesInAugust) << c.playlist;
    auto december = AnalyzeEpgCoverage(live, guide->Channels, {}, guide->Programmes.items(), utc(2026, 12, 15));
    EXPECT_EQ(december.MatchedChannelCount, c.matched) << c.playlist;
    EXPECT_EQ(december.WithProgrammesCount, 0) << c.playlist;
  }
}

}  // namespace
}  // namespace veltrano::epg
