/*
 * Pins the exact text that GenerateM3U writes from entries and a map of edits keyed by content id,
 * and reads much of it back with ParseM3U. An edited field wins over the entry's own. Attributes
 * that came from a source line go out again in their old order, while entries built by hand get a
 * fixed order. The three switches turn on attributes, put the channel number before the name, and
 * leave out hidden entries. AppendM3U writes the same text into a buffer of the caller's.
 */
#include <gtest/gtest.h>

#include "playlist/m3u.h"

namespace veltrano::playlist {
namespace {

// A film unless a test says otherwise: the writer names live channels that
// have no tvg-id by their content id, which the tests below are not about.
Entry entry(std::string id, std::string name, std::string url) {
  // Attributes stays empty, so the writer has no source attributes to copy and sets the order
  // itself.
  Entry e;
  e.ContentType = ContentType::Movie;
  e.ContentID = std::move(id);
  e.Name = std::move(name);
  e.StreamURL = std::move(url);
  return e;
}

TEST(GenerateM3U, WritesHeaderAttributesAndNames) {
  Entry a = entry("a", "Raw A", "http://a");
  a.TvgID = "A.uk";
  a.TvgName = "Tvg A";
  a.Logo = "http://l/a.png";
  a.Group = "News & \"World\"";
  a.ChannelNumber = 7;
  Entry b = entry("b", "Raw B", "http://b");
  b.Duration = 12.5;
  DeltaMap deltas;
  // The name after the comma is the edited DisplayName if there is one, then TvgName, then Name.
  // The edit does not touch the tvg-name attribute, which still goes out as "Tvg A".
  deltas["a"].DisplayName = "Mine";
  deltas["a"].Favorite = true;
  deltas["b"].ChannelNumber = 9;
  deltas["b"].EpgID = "epg.b";
  deltas["b"].GroupTitle = "G";
  deltas["b"].LogoURL = "L";

  // A double quote would end the attribute value early, so quotes inside values become single
  // ones, in the guide address too. Fields that are empty, such as the TvgName of b, give no
  // attribute at all.
  std::string got = GenerateM3U({a, b}, deltas, true, false, true, "http://g?a=1&b=\"2\"");
  EXPECT_EQ(got,
            "#EXTM3U x-tvg-url=\"http://g?a=1&b='2'\"\n"
            "#EXTINF:-1 tvg-id=\"A.uk\" tvg-name=\"Tvg A\" tvg-logo=\"http://l/a.png\" "
            "group-title=\"News & 'World'\" veltrano-favorite=\"true\" tvg-chno=\"7\",Mine\n"
            "http://a\n"
            "#EXTINF:12.5 tvg-id=\"epg.b\" tvg-logo=\"L\" group-title=\"G\" tvg-chno=\"9\",Raw B\n"
            "http://b\n");
}

TEST(GenerateM3U, Switches) {
  Entry a = entry("a", "A", "http://a");
  a.ChannelNumber = 3;
  Entry b = entry("b", "B", "http://b");
  DeltaMap deltas;
  deltas["b"].Hidden = true;
  deltas["b"].Favorite = false;
  const std::vector<Entry> entries = {a, b};
  // With attributes off, the channel number appears only through the second switch, as "3 A". The
  // third switch drops b; the next call has it off, and b is written although it is marked hidden.
  // An empty guide address leaves the header bare.
  EXPECT_EQ(GenerateM3U(entries, deltas, false, true, true, ""), "#EXTM3U\n#EXTINF:-1,3 A\nhttp://a\n");
  EXPECT_EQ(GenerateM3U(entries, deltas, false, false, false, ""),
            "#EXTM3U\n#EXTINF:-1,A\nhttp://a\n#EXTINF:-1,B\nhttp://b\n");
  // The header is written even when there are no entries.
  EXPECT_EQ(GenerateM3U({}, {}, true, true, true, ""), "#EXTM3U\n");
}

TEST(GenerateM3U, DurationText) {
  struct Case {
    double d;
    std::string_view want;
  };
  // An edit to channel number 0 is not the same as no edit. Without an edit, "007" is copied as
  // the source had it and is not shortened to 7; with the 0, tvg-chno is removed and the
  // attributes around it stay.
  DeltaMap cleared;
  cleared["one.uk"].ChannelNumber = 0;
  Playlist numbered = ParseM3U(
      "#EXTINF:-1 tvg-id=\"one.uk\" tvg-chno=\"007\" catchup=\"shift\",One\nhttp://s/1\n");
  ASSERT_EQ(numbered.Entries.size(), 1u);
  EXPECT_EQ(GenerateM3U(numbered.Entries, {}, true, false, true, ""),
            "#EXTM3U\n#EXTINF:-1 tvg-id=\"one.uk\" tvg-chno=\"007\" catchup=\"shift\",One\nhttp://s/1\n");
  EXPECT_EQ(GenerateM3U(numbered.Entries, cleared, true, false, true, ""),
            "#EXTM3U\n#EXTINF:-1 tvg-id=\"one.uk\" catchup=\"shift\",One\nhttp://s/1\n");

  // Exponents must not appear, because the reader ends the number at an e: a duration written as
  // 1e20 would come back as 1. Negative zero loses its sign, and whole numbers get no decimal
  // point.
  const Case cases[] = {{-1, "-1"},        {0, "0"},         {-0.0, "0"},           {3600, "3600"},
                        {12.5, "12.5"},    {0.1, "0.1"},     {1e-7, "0.0000001"},   {1e20, "100000000000000000000"},
                        {2.5e-3, "0.0025"}, {-3.25, "-3.25"}, {1234567.125, "1234567.125"}};
  for (const auto& c : cases) {
    std::string s;
    appendDuration(s, c.d);
    EXPECT_EQ(s, c.want) << c.d;
    // The comparison is exact on purpose: the text must have enough digits to give back the very
    // same double.
    EXPECT_EQ(std::stod(s), c.d == 0 ? 0 : c.d) << s;
  }
}

TEST(GenerateM3U, EditedTextCannotBreakLines) {
  Entry a = entry("a", "A", "http://a");
  DeltaMap deltas;
  // Each line break in an edit becomes one space, which is why the written name ends in a space.
  // Left as it is, the break in the group would put "#EXTINF:-1,Fake" at the start of a line,
  // where the reader takes it for a new entry.
  deltas["a"].DisplayName = "Two\nLines\r";
  deltas["a"].GroupTitle = "G\n#EXTINF:-1,Fake";
  EXPECT_EQ(GenerateM3U({a}, deltas, true, false, true, ""),
            "#EXTM3U\n#EXTINF:-1 group-title=\"G #EXTINF:-1,Fake\",Two Lines \nhttp://a\n");
}

TEST(GenerateM3U, RoundTripKeepsWhatTheReaderRead) {
  std::string_view source =
      "#EXTM3U url-tvg=\"http://g\"\n"
      "#EXTINF:3600 logo=\"http://l\" group-title=\"VOD, A&B\" tvg-name=\"Film\" tvg-chno=\"12\",Shown\n"
      "http://s/movie/1.mkv\n"
      "#EXTINF:-1 tvg-id=\"X.uk\",Plain\n"
      "#EXTGRP:ignored\n"
      "http://s/live/2.ts\n"
      "#EXTINF:0.25,Short\n"
      "http://s/3\n";
  Playlist p = ParseM3U(source);
  std::string out = GenerateM3U(p.Entries, {}, true, false, true, p.EpgURL);
  // Source attributes keep their order and additions go to the end. The first entry gains tvg-logo
  // because its logo came from a plain logo attribute, but it gets no tvg-id, being a movie. The
  // last one has neither an id nor any sign of a film or series, so it is live and is given its
  // content id, the hash.
  EXPECT_EQ(out,
            "#EXTM3U x-tvg-url=\"http://g\"\n"
            "#EXTINF:3600 logo=\"http://l\" group-title=\"VOD, A&B\" tvg-name=\"Film\" tvg-chno=\"12\" "
            "tvg-logo=\"http://l\",Film\n"
            "http://s/movie/1.mkv\n"
            "#EXTINF:-1 tvg-id=\"X.uk\",Plain\n"
            "#EXTGRP:ignored\n"
            "http://s/live/2.ts\n"
            "#EXTINF:0.25 tvg-id=\"4335cfe3118e112f3cf37009742172fe\",Short\n"
            "http://s/3\n");
  // Reading the written text again gives the same entries, except that
  // names become tvg names and live channels without an id get their
  // content id; a second round changes nothing.
  Playlist again = ParseM3U(out);
  ASSERT_EQ(again.Entries.size(), p.Entries.size());
  for (std::size_t i = 0; i < p.Entries.size(); ++i) {
    Entry want = p.Entries[i];
    if (!want.TvgName.empty()) want.Name = want.TvgName;
    if (want.TvgID.empty() && want.ContentType == ContentType::Live) want.TvgID = want.ContentID;
    // The written lines carry attributes that the source lacked, so this one field is taken from
    // the entry read back and is not really compared. All the fields set above are.
    want.Attributes = again.Entries[i].Attributes;
    EXPECT_EQ(again.Entries[i], want) << i;
  }
  // After one round, names and ids have settled, so the second text must match the first byte for
  // byte.
  EXPECT_EQ(GenerateM3U(again.Entries, {}, true, false, true, again.EpgURL), out);
}

TEST(GenerateM3U, ValuesGoOutAsTheyAre) {
  // Entities are not decoded on reading, so writing must not encode them:
  // every round trip would grow the text and players would get "&amp;" in
  // addresses.
  std::string_view source =
      "#EXTM3U x-tvg-url=\"http://g/?a=1&b=2\"\n"
      "#EXTINF:-1 tvg-id=\"A&B\" tvg-name=\"A &amp; B\" tvg-logo=\"http://l/x?width=200&height=200\" "
      "group-title=\"Films & Series <new>\",A\n"
      "http://s/1?a=1&b=2\n";
  std::string out = GenerateM3U(ParseM3U(source).Entries, {}, true, false, true, ParseM3U(source).EpgURL);
  EXPECT_EQ(out,
            "#EXTM3U x-tvg-url=\"http://g/?a=1&b=2\"\n"
            "#EXTINF:-1 tvg-id=\"A&B\" tvg-name=\"A &amp; B\" tvg-logo=\"http://l/x?width=200&height=200\" "
            "group-title=\"Films & Series <new>\",A &amp; B\n"
            "http://s/1?a=1&b=2\n");
  Playlist again = ParseM3U(out);
  EXPECT_EQ(GenerateM3U(again.Entries, {}, true, false, true, again.EpgURL), out);

  // A double quote from an edit becomes a single quote and keeps the
  // attributes after it intact.
  Entry a = entry("a", "A", "http://a");
  a.ChannelNumber = 4;
  DeltaMap deltas;
  deltas["a"].GroupTitle = "Say \"hi\"";
  deltas["a"].LogoURL = "http://l/\"x\".png";
  std::string edited = GenerateM3U({a}, deltas, true, false, true, "");
  EXPECT_EQ(edited, "#EXTM3U\n#EXTINF:-1 tvg-logo=\"http://l/'x'.png\" group-title=\"Say 'hi'\" tvg-chno=\"4\",A\nhttp://a\n");
  Playlist read = ParseM3U(edited);
  ASSERT_EQ(read.Entries.size(), 1u);
  // The change of quotes is one way: the reader gets single quotes where the edit had double ones.
  // The channel number, written after the group, shows that the group's value ended in the right
  // place.
  EXPECT_EQ(read.Entries[0].Group, "Say 'hi'");
  EXPECT_EQ(read.Entries[0].ChannelNumber, 4);
}

TEST(GenerateM3U, PlayerOptionsGoBeforeTheStreamLine) {
  Entry a = entry("a", "A", "http://a");
  a.PlayerOptions = {"#EXTVLCOPT:http-user-agent=VLC/3.0", "#KODIPROP:k=v"};
  Entry b = entry("b", "B", "http://b");
  b.PlayerOptions = {"#EXTVLCOPT:hidden=1"};
  Entry c = entry("c", "C", "http://c");
  c.PlayerOptions = {"#EXTVLCOPT:x=1\nhttp://injected"};  // a line break cannot split the entry
  DeltaMap deltas;
  deltas["a"].DisplayName = "Renamed";
  deltas["b"].Hidden = true;
  std::string out = GenerateM3U({a, b, c}, deltas, true, false, true, "");
  EXPECT_EQ(out,
            "#EXTM3U\n"
            "#EXTINF:-1,Renamed\n#EXTVLCOPT:http-user-agent=VLC/3.0\n#KODIPROP:k=v\nhttp://a\n"
            "#EXTINF:-1,C\n#EXTVLCOPT:x=1 http://injected\nhttp://c\n");
  Playlist again = ParseM3U(out);
  ASSERT_EQ(again.Entries.size(), 2u);
  EXPECT_EQ(again.Entries[0].PlayerOptions, a.PlayerOptions);
}

TEST(GenerateM3U, AppendReusesTheCallersBuffer) {
  std::vector<Entry> entries = {entry("a", "A", "http://a")};
  std::string buf = "prefix|";
  // The text is added behind what the buffer already holds. Nothing is cleared, so a caller who
  // reuses a buffer for a new playlist has to empty it first.
  AppendM3U(buf, entries, {}, true, false, true, "");
  EXPECT_EQ(buf, "prefix|#EXTM3U\n#EXTINF:-1,A\nhttp://a\n");
}

}  // namespace
}  // namespace veltrano::playlist

namespace veltrano::playlist {
namespace {

// What a provider writes and players rely on must come back out; only the
// fields an edit changes are replaced, where the source had them.
TEST(GenerateM3U, SourceAttributesAndOptionsPassThrough) {
  // 22.1 is not all digits, so the reader gets no channel number from it. It can come out again
  // only if the writer copies the source attribute and does not rebuild it from ChannelNumber.
  const std::string source =
      "#EXTM3U\n"
      "#EXTINF:-1 tvg-id=\"one.uk\" tvg-name=\"One\" tvg-logo=\"http://l/1.png\" group-title=\"News\" "
      "catchup=\"shift\" catchup-days=\"7\" tvg-chno=\"22.1\" x-made-up=\"a b\" user-agent=\"Box/1\",One\n"
      "#EXTGRP:News\n"
      "#EXTVLCOPT:http-referrer=http://ref/\n"
      "#KODIPROP:inputstream=adaptive\n"
      "http://s/1\n"
      "#EXTINF:-1 tvg-name=\"Two\" tvg-type=\"vod\",Two\n"
      "http://s/2\n";
  Playlist pl = ParseM3U(source);
  ASSERT_EQ(pl.Entries.size(), 2u);
  EXPECT_EQ(pl.Entries[1].ContentType, ContentType::Movie);  // tvg-type="vod" is a film

  struct Case {
    std::string name;
    DeltaMap deltas;
    std::string firstExtinf;
  };
  // The key is the content id, which here is the tvg id itself. Group, number and guide id have an
  // attribute on the source line and are replaced where they stand; the favorite mark has none and
  // is added at the end.
  DeltaMap edited;
  edited["one.uk"].GroupTitle = "Mine";
  edited["one.uk"].ChannelNumber = 5;
  edited["one.uk"].EpgID = "other.id";
  edited["one.uk"].Favorite = true;
  const Case cases[] = {
      {"unedited: as written, a number we cannot read included",
       {},
       "#EXTINF:-1 tvg-id=\"one.uk\" tvg-name=\"One\" tvg-logo=\"http://l/1.png\" group-title=\"News\" "
       "catchup=\"shift\" catchup-days=\"7\" tvg-chno=\"22.1\" x-made-up=\"a b\" user-agent=\"Box/1\",One"},
      {"edited: replaced in place, the rest untouched",
       edited,
       "#EXTINF:-1 tvg-id=\"other.id\" tvg-name=\"One\" tvg-logo=\"http://l/1.png\" group-title=\"Mine\" "
       "catchup=\"shift\" catchup-days=\"7\" tvg-chno=\"5\" x-made-up=\"a b\" user-agent=\"Box/1\" "
       "veltrano-favorite=\"true\",One"},
  };
  for (const auto& c : cases) {
    std::string out = GenerateM3U(pl.Entries, c.deltas, true, false, true, "");
    // The text is cut before the first address, so each case compares only the header and the
    // first entry with its options.
    EXPECT_EQ(out.substr(0, out.find("\nhttp://s/1")),
              "#EXTM3U\n" + c.firstExtinf +
                  "\n#EXTGRP:News\n#EXTVLCOPT:http-referrer=http://ref/\n#KODIPROP:inputstream=adaptive")
        << c.name;
    // In the edited case tvg-id was replaced, so the first entry now reads back with the content
    // id "other.id", and edits keyed by "one.uk" would no longer find it. That is why only its
    // options are compared with the source.
    Playlist again = ParseM3U(out);
    ASSERT_EQ(again.Entries.size(), 2u) << c.name;
    EXPECT_EQ(again.Entries[0].PlayerOptions, pl.Entries[0].PlayerOptions) << c.name;
  }
}

TEST(GenerateM3U, LiveEntryWithoutIDIsNamedByItsContentID) {
  // The content id is written as the entry holds it and is not computed again: "0123abcd" is no
  // hash of this name and address.
  Entry live = entry("0123abcd", "Live", "http://a");
  live.ContentType = ContentType::Live;
  Entry blank = entry("feed", "Blank id", "http://b");
  blank.ContentType = ContentType::Live;
  // An id of spaces only counts as missing, just as it does when content ids are generated, so
  // "feed" is written in its place.
  blank.TvgID = "  ";
  Entry film = entry("film1", "Film", "http://c.mp4");
  std::string out = GenerateM3U({live, blank, film}, {}, true, false, true, "http://me/api/epg.xml");
  EXPECT_EQ(out,
            "#EXTM3U x-tvg-url=\"http://me/api/epg.xml\"\n"
            "#EXTINF:-1 tvg-id=\"0123abcd\",Live\nhttp://a\n"
            "#EXTINF:-1 tvg-id=\"feed\",Blank id\nhttp://b\n"
            "#EXTINF:-1,Film\nhttp://c.mp4\n");
}

}  // namespace
}  // namespace veltrano::playlist
