/*
 * Pins how GenerateContentID derives an id: a tvg id that is not blank goes out trimmed and
 * lowered, otherwise the chosen name and the trimmed address are hashed to 32 hex digits. The
 * hashes are literals, so a change to the hash or to what goes into it fails here.
 */
#include "playlist/content_id.h"

#include <gtest/gtest.h>

namespace veltrano::playlist {
namespace {

TEST(GenerateContentID, PrefersTrimmedLowerCaseTvgID) {
  EXPECT_EQ(GenerateContentID("  BBC1.uk ", "x", "y", "u"), "bbc1.uk");
  // U+00A0 is trimmed and Ö is lowered, so both steps work on Unicode and not on ASCII alone.
  EXPECT_EQ(GenerateContentID("\xC2\xA0ÖRF1\t", "", "", ""), "örf1");
}

TEST(GenerateContentID, HashesNameAndStreamWithoutTvgID) {
  struct Case {
    std::string_view tvgID, tvgName, name, url, want;
  };
  // The first three rows share one hash: outer spaces, and which field gave the name, leave no
  // trace.
  const Case cases[] = {
      {"", "News", "Other", "  http://x/s ", "ba451094d83c242b72b92aad95941053"},
      {"   ", " News ", "", "http://x/s", "ba451094d83c242b72b92aad95941053"},
      {"", "", "News", "http://x/s", "ba451094d83c242b72b92aad95941053"},
      // The tvg name is chosen before trimming, so a blank one hides the name.
      {"", "  ", "News", "http://x/s", "8a260b19acd7482ed40acf1a25fa1724"},
      {"", "", "Chan", "u", "0c77eb26279b60e91d7cae4efecc85dc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GenerateContentID(c.tvgID, c.tvgName, c.name, c.url), c.want)
        << c.tvgID << "|" << c.tvgName << "|" << c.name << "|" << c.url;
  }
}

TEST(GenerateContentID, LongLabelsHashWhole) {
  // The labels differ only in byte 5001, so cutting them at 5000 bytes would make the ids equal.
  std::string longName(5000, 'n');
  EXPECT_NE(GenerateContentID("", longName, "", "u"), GenerateContentID("", longName + "x", "", "u"));
}

TEST(BaseContentID, DropsOnlyTheLastSuffix) {
  EXPECT_EQ(baseContentID("bbc1__2"), "bbc1");
  EXPECT_EQ(baseContentID("bbc1"), "bbc1");
  EXPECT_EQ(baseContentID("a__b__1"), "a__b");
}

}  // namespace
}  // namespace veltrano::playlist
