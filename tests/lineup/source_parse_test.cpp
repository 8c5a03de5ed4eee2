// Parsing both source texts: what is usable comes back whole, what must not
// replace the household's line-up comes back as an error naming the source,
// and a stop ends the parse early.
#include "lineup/source_parse.h"

#include <gtest/gtest.h>

#include "epg/decompress.h"
#include "lineup/gzip.h"

namespace veltrano::lineup {
namespace {

// Two entries, of which only the first has a tvg-id. Together with the guide below, this gives the
// counts 2, 1 and 1 (entries, channels, programmes) in the table.
const std::string kM3U =
    "#EXTM3U\n"
    "#EXTINF:-1 tvg-id=\"bbc1.uk\" group-title=\"UK\",BBC One\n"
    "http://provider.example/live/u/p/1.ts\n"
    "#EXTINF:-1 group-title=\"Sports\",Sky Sports\n"
    "http://provider.example/live/u/p/2.ts\n";

const std::string kXMLTV =
    "<?xml version=\"1.0\"?><tv>"
    "<channel id=\"bbc1.uk\"><display-name>BBC One</display-name></channel>"
    "<programme start=\"20261215060000 +0000\" stop=\"20261215070000 +0000\" channel=\"bbc1.uk\">"
    "<title>Breakfast</title></programme>"
    "</tv>";

std::string gz(std::string_view s) { return gzipCompress(s).value(); }

// By default nothing is installed and nothing is packed. The guide limit of 1 << 20 is 1,048,576
// bytes, far above these samples, so no case here fails on size.
ParseOptions options(InstalledCounts installed = {}, bool pack = false) {
  return {.m3uAddress = "http://p.example/list.m3u",
          .xmltvAddress = "http://p.example/epg.xml",
          .maxGuideBytes = 1 << 20,
          .installed = installed,
          .pack = pack};
}

TEST(ParseSources, UsableOrRefusedWithTheSourceNamed) {
  const InstalledCounts none;
  const InstalledCounts some{.entries = 3, .channels = 1, .programmes = 2};
  struct Case {
    const char* name;
    std::string m3u, xmltv;
    InstalledCounts installed;
    // It is matched as a substring of the message, so a case may give only the part it cares
    // about, as the saved copy case does.
    const char* error;  // empty: parses; counts below
    std::size_t entries = 0, channels = 0, programmes = 0;
  };
  // An empty source is refused only when it would replace something: "#EXTM3U" alone parses with
  // nothing installed but fails over 3 installed entries. With savedStandsIn the installed counts
  // are all zero, yet the empty playlist is still refused. The truncated guide keeps 20 bytes,
  // enough for the 10-byte gzip header but not the whole stream. Its expected text stops after the
  // address, leaving the decompressor's own wording open.
  const Case cases[] = {
      {"plain", kM3U, kXMLTV, some, "", 2, 1, 1},
      {"gzip guide", kM3U, gz(kXMLTV), some, "", 2, 1, 1},
      {"header only, nothing installed", "#EXTM3U\n", "<tv></tv>", none, "", 0, 0, 0},
      {"an error page", "<html>maintenance</html>", kXMLTV, none,
       "failed to parse m3u from http://p.example/list.m3u: not an M3U playlist"},
      {"no entries over an installed line-up", "#EXTM3U\n", kXMLTV, some,
       "failed to parse m3u from http://p.example/list.m3u: the playlist has no entries, the installed one has 3"},
      {"no entries while a saved copy stands in", "#EXTM3U\n", kXMLTV, {.savedStandsIn = true},
       "the playlist has no entries, the saved copy has some"},
      {"truncated gzip guide", kM3U, gz(kXMLTV).substr(0, 20), some,
       "failed to parse xmltv from http://p.example/epg.xml: "},
      {"empty guide over an installed one", kM3U, "<tv></tv>", some,
       "failed to parse xmltv from http://p.example/epg.xml: the guide has no channel and no programme, the "
       "installed one has 1 channel(s) and 2 programme(s)"},
      {"empty guide, nothing installed", kM3U, "<tv></tv>", none, "", 2, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseSources({.m3u = c.m3u, .xmltv = c.xmltv}, options(c.installed), core::Context::background());
    if (*c.error != '\0') {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_NE(parsed.error().message().find(c.error), std::string::npos) << parsed.error().message();
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->playlist->Entries.size(), c.entries);
    EXPECT_EQ(parsed->guide->size(), c.channels);
    EXPECT_EQ(parsed->programmes.size(), c.programmes);
    EXPECT_TRUE(parsed->packedM3U.empty() && parsed->packedXMLTV.empty());  // not asked to pack
  }
}

// The saved copy must read back as the bodies that were parsed, and a gzip
// guide is kept as fetched.
TEST(ParseSources, PackedBodiesUnpackToWhatWasParsed) {
  // The same guide goes in once as plain text and once as gzip, and both must unpack to the same
  // XML.
  for (const auto& guide : {kXMLTV, gz(kXMLTV)}) {
    auto parsed = parseSources({.m3u = kM3U, .xmltv = guide}, options({}, /*pack=*/true), core::Context::background());
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    ASSERT_FALSE(parsed->packedM3U.empty());
    ASSERT_FALSE(parsed->packedXMLTV.empty());
    EXPECT_EQ(epg::gunzip(parsed->packedM3U, 1 << 20).value(), kM3U);
    EXPECT_EQ(epg::gunzip(parsed->packedXMLTV, 1 << 20).value(), kXMLTV);
    // Only the gzip guide is compared byte for byte. The plain one is compressed during the parse,
    // so what counts there is the text it unpacks to.
    if (guide != kXMLTV) {
      EXPECT_EQ(parsed->packedXMLTV, guide);  // a gzip guide is kept as fetched
    }
  }
}

TEST(ParseSources, AStoppedContextEndsTheParse) {
  auto ctx = core::Context::background().withCancel();
  // Cancelling before the call makes the outcome independent of timing, since both sources are
  // valid and would parse otherwise.
  ctx.cancel();
  auto parsed = parseSources({.m3u = kM3U, .xmltv = kXMLTV}, options(), ctx);
  ASSERT_FALSE(parsed.has_value());
  // The error can be recognised as ErrCanceled, which lets a caller tell a stop from a bad source.
  EXPECT_TRUE(parsed.error().is(core::ErrCanceled));
}

}  // namespace
}  // namespace veltrano::lineup
