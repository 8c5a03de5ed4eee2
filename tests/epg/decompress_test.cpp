#include "epg/decompress.h"

#include <gtest/gtest.h>

#include "epg/gzip_util.h"
#include "epg/xmltv.h"

namespace veltrano::epg {
namespace {

using testing::gzipBytes;

TEST(ShouldGunzip, HintNameOrMagic) {
  struct Case {
    std::string_view bytes, hint, name;
    bool want;
  };
  const Case cases[] = {
      {"<tv/>", "application/x-GZIP", "guide.xml", true},
      {"<tv/>", "", "http://host/epg.XML.GZ", true},
      {"\x1f\x8b\x08", "", "guide.xml", true},
      {"<tv/>", "text/xml", "guide.xml", false},
      {"<tv/>", "", "guide.gz.xml", false},
      {"\x1f", "", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldGunzip(c.bytes, c.hint, c.name), c.want) << c.hint << " " << c.name;
  }
}

TEST(Decompress, PlainBytesComeBackUnchanged) {
  auto r = Decompress("<tv>plain</tv>", "", "guide.xml");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "<tv>plain</tv>");
}

TEST(Decompress, MagicBytesWithoutGzName) {
  std::string text = "<tv><channel id=\"a\"></channel></tv>";
  auto r = Decompress(gzipBytes(text), "", "guide.xml");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, text);
}

TEST(Decompress, ConsecutiveMembersReadAsOneStream) {
  std::string a(100000, 'a'), b = "middle", c(3000, 'c');
  auto r = Decompress(gzipBytes(a) + gzipBytes(b) + gzipBytes(c), "gzip", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, a + b + c);
}

TEST(Decompress, BufferGrowsBeyondTheLastTrailerSize) {
  // A wrong size in the trailer is corruption; a small last member after a
  // big one makes the first size guess too small, which must not truncate.
  std::string text(1 << 20, 'x');
  std::string gz = gzipBytes(text);
  gz.replace(gz.size() - 4, 4, std::string("\x10\x00\x00\x00", 4));
  auto r = gunzip(gz);
  // The trailer's size check fails, which is corruption.
  EXPECT_FALSE(r);
  std::string two = gzipBytes(text) + gzipBytes("tail");
  auto r2 = gunzip(two);
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(r2->size(), text.size() + 4);
}

TEST(Decompress, MalformedInputIsAnError) {
  std::string gz = gzipBytes(std::string(50000, 'z') + "<channel id=\"x\"></channel>");
  const std::string cases[] = {
      "",                                  // empty with a gzip hint
      gz.substr(0, gz.size() / 2),         // truncated stream
      gz.substr(0, gz.size() - 3),         // truncated trailer
      "\x1f\x8b garbage that is not deflate",
      gz + "trailing junk",                // not a second member
      gz + std::string(16, '\0'),          // zero padding is not a member either
  };
  for (const auto& c : cases) {
    auto r = Decompress(c, "gzip", "");
    ASSERT_FALSE(r) << c.size();
    EXPECT_TRUE(r.error().is(ErrBadGzip)) << r.error().message();
  }
  auto channels = ExtractXmlTVChannels(gz.substr(0, 20), "", "g.xml.gz");
  EXPECT_FALSE(channels);
}

}  // namespace
}  // namespace veltrano::epg
