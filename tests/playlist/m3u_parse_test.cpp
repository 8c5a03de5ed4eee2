/*
 * Feeds small playlists to ParseM3U and pins how lines become entries: an EXTINF line opens a
 * pending entry, option lines attach to it, and the next stream line completes it. Header lines
 * give the guide address and the logo base, which belong to the playlist as a whole. Rules with
 * many cases are tables, and each row that looks at an entry is wrapped in a minimal playlist with
 * a stream line, since an entry without one is dropped. The last test reads a generated list of
 * 20,000 entries, once with each kind of line end.
 */
#include <gtest/gtest.h>

#include <set>

#include "playlist/m3u.h"
#include "playlist/m3u_generator.h"

namespace veltrano::playlist {
namespace {

// Keeps playlist order, which matters to the caller: the numbered suffixes are handed out in that
// order.
std::vector<std::string> ids(const Playlist& p) {
  std::vector<std::string> out;
  for (const auto& e : p.Entries) out.push_back(e.ContentID);
  return out;
}

TEST(ParseM3U, ReadsEntriesWithAttributes) {
  // The group has a comma inside its quotes, so the name must be looked for behind the attributes
  // and not at the first comma of the line. ContentID is lowered while TvgID keeps the source's
  // spelling, and 007 is read as 7 into both number fields.
  auto p = ParseM3U(
      "#EXTM3U x-tvg-url=\"http://g/x.xml\"\n"
      "#EXTINF:-1 tvg-id=\"BBC1.uk\" tvg-name=\"BBC One\" tvg-logo=\"http://l/1.png\" group-title=\"News, World\" "
      "tvg-chno=\"007\",Channel One\n"
      "  http://s/live/1.ts  \n");
  EXPECT_EQ(p.EpgURL, "http://g/x.xml");
  ASSERT_EQ(p.Entries.size(), 1u);
  const Entry& e = p.Entries[0];
  EXPECT_EQ(e.ContentID, "bbc1.uk");
  EXPECT_EQ(e.Name, "Channel One");
  EXPECT_EQ(e.StreamURL, "http://s/live/1.ts");
  EXPECT_EQ(e.Duration, -1);
  EXPECT_EQ(e.Logo, "http://l/1.png");
  EXPECT_EQ(e.Group, "News, World");
  EXPECT_EQ(e.TvgID, "BBC1.uk");
  EXPECT_EQ(e.TvgName, "BBC One");
  EXPECT_EQ(e.ChannelNumber, 7);
  EXPECT_EQ(e.SourceChannelNumber, 7);
  EXPECT_EQ(e.ContentType, ContentType::Live);
}

TEST(ParseM3U, RepeatedIdsGetNumberedSuffixes) {
  // Ids are compared after trimming and lowering, so the first three entries collide although
  // their attributes are all spelled differently. The first keeps the plain id and the next two
  // get __1 and __2. The last two have no tvg id, but the same name and address give the same
  // hash, and hashed ids are numbered by the same rule.
  auto p = ParseM3U(
      "#EXTINF:-1 tvg-id=\" BBC1 \",A\nu1\n"
      "#EXTINF:-1 tvg-id=\"bbc1\",B\nu2\n"
      "#EXTINF:-1 tvg-id=\"BBC1\",C\nu3\n"
      "#EXTINF:-1 tvg-id=\"itv\",D\nu4\n"
      "#EXTINF:-1,Same\nhttp://x/s\n"
      "#EXTINF:-1,Same\nhttp://x/s\n");
  std::vector<std::string> want = {"bbc1", "bbc1__1", "bbc1__2", "itv", "", ""};
  auto got = ids(p);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[4].size(), 32u);
  EXPECT_EQ(got[5], got[4] + "__1");
  // The two hashed ids were checked by length and suffix above, so both lists are cut to the four
  // ids that can be written out.
  got.resize(4);
  want.resize(4);
  EXPECT_EQ(got, want);
}

TEST(ParseM3U, HashIdUsesTrimmedStreamLine) {
  auto p = ParseM3U("#EXTINF:-1 tvg-name=\"News\",Other\n \t http://x/s \r\n");
  ASSERT_EQ(p.Entries.size(), 1u);
  EXPECT_EQ(p.Entries[0].ContentID, "ba451094d83c242b72b92aad95941053");
}

TEST(ParseM3U, NameRule) {
  struct Case {
    std::string_view line, name;
  };
  // The name starts after the first comma behind the last attribute, or behind the duration if
  // there are no attributes. In "5,a,b" the search starts after the 5 and yields "a,b". In "1,2,3
  // tvg-id" no comma is left after the attribute, so the name is empty although the line has two
  // commas.
  const Case cases[] = {
      {R"(#EXTINF:-1 group-title="News, World",Channel One)", "Channel One"},
      {R"(#EXTINF:-1 tvg-id="x",)", ""},
      {R"(#EXTINF:-1 tvg-id="x")", ""},
      {"#EXTINF:-1,  Spaced \xC2\xA0", "Spaced"},
      {"#EXTINF:5,a,b", "a,b"},
      {"#EXTINF:,x", "x"},                     // no duration matched: search from the start
      {"#EXTINF:-1 tvg-id=\"x\" ,Late", "Late"},
      {"#EXTINF:-1,Name tail=\"v\"", ""},      // an attribute after the comma moves the search past it
      {"#EXTINF:-1,Name tail=\"v\", rest", "rest"},
      {"#EXTINF:1,2,3 tvg-id=\"x\"", ""},
  };
  for (const auto& c : cases) {
    auto p = ParseM3U(std::string(c.line) + "\nhttp://s\n");
    ASSERT_EQ(p.Entries.size(), 1u) << c.line;
    EXPECT_EQ(p.Entries[0].Name, c.name) << c.line;
  }
}

TEST(ParseM3U, Durations) {
  struct Case {
    std::string_view line;
    double want;
  };
  // The duration is the leading run of digits, dots and minus signs, and the run converts as a
  // whole or not at all: 1-2 and 1.2.3 give -1, not 1. In 1e5 the run ends at the e, which leaves
  // a valid 1. A result of -1 therefore means either a stated -1 or a value that could not be
  // used.
  const Case cases[] = {
      {"#EXTINF:-1,x", -1},       {"#EXTINF:3600,x", 3600},  {"#EXTINF:12.5 tvg-id=\"a\",x", 12.5},
      {"#EXTINF:abc,x", -1},      {"#EXTINF:1-2,x", -1},     {"#EXTINF:1.2.3,x", -1},
      {"#EXTINF:-,x", -1},        {"#EXTINF:.,x", -1},       {"#EXTINF:.5,x", 0.5},
      {"#EXTINF:7.,x", 7},        {"#EXTINF: 5,x", -1},      {"#EXTINF:0,x", 0},
      {"#EXTINF:1e5,x", 1},  // the number ends where other characters begin
  };
  for (const auto& c : cases) {
    auto p = ParseM3U(std::string(c.line) + "\nhttp://s\n");
    ASSERT_EQ(p.Entries.size(), 1u) << c.line;
    EXPECT_EQ(p.Entries[0].Duration, c.want) << c.line;
  }
  // 400 nines are beyond the range of a double, which ends near 1.8e308. The result must be the
  // usual -1 and not infinity.
  auto huge = ParseM3U("#EXTINF:" + std::string(400, '9') + ",x\nhttp://s\n");
  EXPECT_EQ(huge.Entries.at(0).Duration, -1);
}

TEST(ParseM3U, ChannelNumberTakesFirstNonEmptyCandidate) {
  struct Case {
    std::string_view attrs;
    std::int64_t want;
  };
  // Choosing and checking are separate steps. The first key with a non-empty value wins, and only
  // then is that value trimmed and checked for digits, with no way back to the next key. So a
  // tvg-chno of one space hides tvg-num 9 and gives 0, while an empty tvg-chno is passed over and
  // channel-id 3 is used. 99999 is accepted, 123456 gives 0.
  const Case cases[] = {
      {R"(tvg-chno="12a" tvg-num="5")", 0},  // chosen before it is checked
      {R"(tvg-chno="007")", 7},
      {R"(tvg-chno="123456")", 0},
      {R"(tvg-chno="99999")", 99999},
      {R"(tvg-chno="0" tvg-num="4")", 0},
      {R"(tvg-chno="" channel-id="3")", 3},
      {R"(ch-number=" 8 " tvg-num="9")", 8},
      {R"(tvg-num="9" ch-number="8")", 8},  // order of the keys, not of the line
      {R"(tvg-chno=" " tvg-num="9")", 0},
      {R"(tvg-chno="+5")", 0},
      {R"(tvg-chno="-5")", 0},
      {R"(TVG-CHNO="6")", 6},
      {R"(tvg-chno="1" tvg-chno="2")", 2},   // a later duplicate replaces the earlier
      {R"(tvg-chno="٣")", 0},                // only ASCII digits
  };
  for (const auto& c : cases) {
    auto p = ParseM3U("#EXTINF:-1 " + std::string(c.attrs) + ",x\nhttp://s\n");
    ASSERT_EQ(p.Entries.size(), 1u) << c.attrs;
    EXPECT_EQ(p.Entries[0].ChannelNumber, c.want) << c.attrs;
    EXPECT_EQ(p.Entries[0].SourceChannelNumber, c.want) << c.attrs;
  }
}

TEST(ParseM3U, LogoFallsBackToLogoAttribute) {
  // tvg-logo wins wherever it stands on the line, but an empty one counts as absent, so the second
  // entry falls back to b. The bare u1 and u2 are enough as stream lines, as the reader asks for
  // no scheme.
  auto p = ParseM3U(
      "#EXTINF:-1 logo=\"b\" tvg-logo=\"a\",x\nu1\n"
      "#EXTINF:-1 tvg-logo=\"\" logo=\"b\",x\nu2\n");
  ASSERT_EQ(p.Entries.size(), 2u);
  EXPECT_EQ(p.Entries[0].Logo, "a");
  EXPECT_EQ(p.Entries[1].Logo, "b");
}

TEST(ParseM3U, LineStructure) {
  auto p = ParseM3U(
      "#EXTINF:-1,Lost\n"          // replaced by the next EXTINF before any stream
      "#EXTINF:-1,Kept\n"
      "#EXTGRP:Movies\n"           // ignored; does not set the group
      "#EXTVLCOPT:x=1\n"
      "\n   \n"
      "http://a\n"
      "http://b\n"                 // no pending entry
      "#extinf:-1,lower case is a comment\n"
      "http://c\n"
      "#EXTINF:-1,Last\n");        // never gets a stream line
  ASSERT_EQ(p.Entries.size(), 1u);
  EXPECT_EQ(p.Entries[0].Name, "Kept");
  EXPECT_EQ(p.Entries[0].Group, "");
  EXPECT_EQ(p.Entries[0].StreamURL, "http://a");
}

TEST(ParseM3U, PlayerOptionLinesStayWithTheirEntry) {
  // Option lines are kept in source order and with their full text, less the spaces and the
  // carriage return around them. EXTGRP is kept as well, although it does not set the entry's
  // group.
  auto p = ParseM3U(
      "#EXTVLCOPT:before=any-entry\n"           // no pending entry: ignored
      "#EXTINF:-1,Dropped\n"
      "#EXTVLCOPT:lost=with-its-entry\n"
      "#EXTINF:-1,One\n"
      "#EXTVLCOPT:http-user-agent=VLC/3.0\r\n"
      "#EXTGRP:News\n"
      "  #KODIPROP:inputstream.adaptive.license_type=clearkey  \n"
      "#EXT-X-TARGETDURATION:10\n"              // a stream's tag, not the entry's
      "#EXTVLCOPT:http-referrer=http://r/\n"
      "http://a\n"
      "#EXTVLCOPT:after=the-stream\n"           // belongs to nothing
      "#EXTINF:-1,Two\n"
      "#extvlcopt:lower=case\n"                 // case matters, as for EXTINF
      "http://b\n");
  ASSERT_EQ(p.Entries.size(), 2u);
  EXPECT_EQ(p.Entries[0].Name, "One");
  EXPECT_EQ(p.Entries[0].PlayerOptions,
            (std::vector<std::string>{"#EXTVLCOPT:http-user-agent=VLC/3.0", "#EXTGRP:News",
                                      "#KODIPROP:inputstream.adaptive.license_type=clearkey",
                                      "#EXTVLCOPT:http-referrer=http://r/"}));
  EXPECT_TRUE(p.Entries[1].PlayerOptions.empty());
}

// tvg-type counts only if its value equals a known word, ignoring case but without trimming, so "
// movie" with its leading space is left to detection. The row with the group "Movies" proves the
// precedence: without the attribute, that group would make the entry a movie.
TEST(ParseM3U, StatedTypeWinsOverTheGuess) {
  struct Case {
    std::string_view attrs;
    ContentType want;
  };
  // The address alone would make every one of these a live channel.
  const Case cases[] = {
      {R"(tvg-type="movie")", ContentType::Movie},
      {R"(TVG-TYPE="SERIES")", ContentType::Series},
      {R"(tvg-type="Live" group-title="Movies")", ContentType::Live},
      {R"(tvg-type="film")", ContentType::Live},     // not a kind: guessed
      {R"(tvg-type=" movie")", ContentType::Live},   // not equal
      {R"(tvg-type="")", ContentType::Live},
  };
  for (const auto& c : cases) {
    auto p = ParseM3U("#EXTINF:-1 " + std::string(c.attrs) + ",x\nhttp://h/get.php?id=1\n");
    ASSERT_EQ(p.Entries.size(), 1u) << c.attrs;
    EXPECT_EQ(p.Entries[0].ContentType, c.want) << c.attrs;
  }
  // A stated type also overrides what the address says.
  EXPECT_EQ(ParseM3U("#EXTINF:-1 tvg-type=\"live\",x\nhttp://h/movie/1.mkv\n").Entries.at(0).ContentType,
            ContentType::Live);
}

TEST(ParseM3U, RelativeLogosJoinTheHeaderBase) {
  struct Case {
    std::string_view header, logo, want;
  };
  // Base and logo are joined with exactly one slash, whichever of them brings it, so the first
  // three rows end in the same address. A logo with its own scheme, in any case, or with a leading
  // // is left alone; the data: row shows that a scheme needs no slashes after it. An empty logo
  // stays empty and does not turn into the base, and url-logos beats url-logo.
  const Case cases[] = {
      {R"(url-logos="https://l/logos/")", "a.png", "https://l/logos/a.png"},
      {R"(url-logos="https://l/logos")", "a.png", "https://l/logos/a.png"},
      {R"(url-logos="https://l/logos/")", "/a.png", "https://l/logos/a.png"},
      {R"(url-logo="https://l/")", "sub/a.png", "https://l/sub/a.png"},
      {R"(url-logo="https://old/" url-logos="https://new/")", "a.png", "https://new/a.png"},
      {R"(url-logos="https://l/")", "http://other/a.png", "http://other/a.png"},
      {R"(url-logos="https://l/")", "HTTPS://other/a.png", "HTTPS://other/a.png"},
      {R"(url-logos="https://l/")", "//cdn/a.png", "//cdn/a.png"},
      {R"(url-logos="https://l/")", "data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
      {R"(url-logos="https://l/")", "", ""},
      {R"(url-logos="")", "a.png", "a.png"},
      {R"(x-tvg-url="g")", "a.png", "a.png"},
  };
  for (const auto& c : cases) {
    auto p = ParseM3U("#EXTM3U " + std::string(c.header) + "\n#EXTINF:-1 tvg-logo=\"" + std::string(c.logo) +
                      "\",x\nhttp://s\n");
    ASSERT_EQ(p.Entries.size(), 1u) << c.header << " " << c.logo;
    EXPECT_EQ(p.Entries[0].Logo, c.want) << c.header << " " << c.logo;
  }
  // The base of the last header line that has one applies to every entry,
  // also to a "logo" attribute.
  auto p = ParseM3U(
      "#EXTM3U url-logos=\"http://first/\"\n"
      "#EXTINF:-1 logo=\"a.png\",A\nhttp://a\n"
      "#EXTM3U url-logos=\"http://second/\"\n"
      "#EXTINF:-1 tvg-logo=\"b.png\",B\nhttp://b\n");
  ASSERT_EQ(p.Entries.size(), 2u);
  EXPECT_EQ(p.Entries[0].Logo, "http://second/a.png");
  EXPECT_EQ(p.Entries[1].Logo, "http://second/b.png");
}

TEST(ParseM3U, HeaderGuideAddress) {
  struct Case {
    std::string_view text, want;
  };
  // Within one line x-tvg-url beats url-tvg by being present, whatever its value. Between header
  // lines the later one wins, but only if it has one of the keys: a bare #EXTM3U leaves the
  // earlier address "a" in place.
  const Case cases[] = {
      {"#EXTM3U url-tvg=\"u\" x-tvg-url=\"x\"\n", "x"},
      {"#EXTM3U url-tvg=\"u\"\n", "u"},
      {"#EXTM3U X-TVG-URL=\"x\"\n", "x"},
      {"#EXTM3U x-tvg-url=\"a\"\n#EXTINF:-1,n\nu\n#EXTM3U url-tvg=\"b\"\n", "b"},
      {"#EXTM3U x-tvg-url=\"a\"\n#EXTM3U\n", "a"},
      {"#EXTM3U x-tvg-url=\"\" url-tvg=\"u\"\n", ""},  // present, even when empty
      {"#EXTM3Ux-tvg-url=\"x\"\n", ""},  // the key runs on into the header word
      {"#extm3u x-tvg-url=\"x\"\n", ""},
      {"\xEF\xBB\xBF#EXTM3U x-tvg-url=\"bom\"\r\n", "bom"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseM3U(c.text).EpgURL, c.want) << c.text;
}

TEST(ParseM3U, ReadsWindowsFilesWithByteOrderMark) {
  // The underscore is needed because GCC and Clang predefine unix as a macro on Linux in their GNU
  // modes.
  std::string_view unix_ = "#EXTM3U x-tvg-url=\"g\"\n#EXTINF:-1 tvg-id=\"a\",A\nhttp://a\n#EXTINF:-1,B\nhttp://b\n";
  std::string windows = "\xEF\xBB\xBF";
  for (char c : unix_) {
    if (c == '\n') windows += '\r';
    windows += c;
  }
  auto want = ParseM3U(unix_);
  ASSERT_EQ(want.Entries.size(), 2u);
  // Whole playlists are compared, so a carriage return left behind in a name or an address fails
  // here, not just a wrong number of entries.
  EXPECT_EQ(ParseM3U(windows), want);
  // Without a header the first entry must not be lost behind the mark.
  EXPECT_EQ(ParseM3U("\xEF\xBB\xBF#EXTINF:-1,A\nhttp://a").Entries.size(), 1u);
}

TEST(ParseM3U, LargeProviderPlaylist) {
  const std::size_t n = 20'000;
  // The same seed gives the same entries, so the two texts differ only in line ends and the byte
  // order mark and must read as equal playlists.
  auto unix_ = ParseM3U(testdata::generateM3U({.entries = n, .seed = 5}));
  auto windows = ParseM3U(testdata::generateM3U({.entries = n, .seed = 5, .crlf = true, .bom = true}));
  ASSERT_EQ(unix_.Entries.size(), n);
  EXPECT_EQ(windows, unix_);
  EXPECT_FALSE(unix_.EpgURL.empty());
  std::set<std::string> unique;
  // Indexed by the numeric value of ContentType, so this needs as many elements as there are
  // kinds, with values from 0 to 2.
  std::size_t counts[3] = {};
  for (const auto& e : unix_.Entries) {
    unique.insert(e.ContentID);
    ++counts[static_cast<int>(e.ContentType)];
  }
  EXPECT_EQ(unique.size(), n);  // backup streams of one channel get numbered ids
  // More than 2000 entries of each kind are required, so the comparison above is known to have
  // covered all three.
  for (std::size_t c : counts) EXPECT_GT(c, n / 10);
}

}  // namespace
}  // namespace veltrano::playlist
