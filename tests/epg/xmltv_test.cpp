/*
 * Checks the XMLTV reader from its smallest parts up to whole guides. Text decoding, attribute
 * lookup, time parsing and the truncation check are each held to a table of inputs and wanted
 * results. The channel and programme readers then run on small hand-written guides where the same
 * rules show up in context, and what programme reading skips is checked through both its report
 * and the captured log. The last tests cover how long programme texts stay readable and how a
 * gzipped guide yields channels and programmes together.
 */
#include "epg/xmltv.h"

#include <gtest/gtest.h>

#include "epg/gzip_util.h"
#include "epg/text.h"
#include "support/log_capture.h"

namespace veltrano::epg {
namespace {

// The first argument is already the UTC instant and the offset does not shift it: at(1793295000,
// 3600) is 17:30 UTC, written 18:30 +0100 in a guide.
core::Time at(std::int64_t unix, std::int32_t offset) { return core::Time::fromUnix(unix, 0, offset); }

// The steps run in a fixed order: unwrap CDATA, decode the five named entities in one pass, then
// trim. Trimming comes last, so the blank inside "<![CDATA[ a ]]>" is lost at the start of the
// text but kept before the "-". Numeric references and other names stay as written.
TEST(DecodeXMLText, EntitiesCDataAndTrim) {
  struct Case {
    std::string_view raw, want;
  };
  const Case cases[] = {
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"Tom &amp;amp; Jerry", "Tom &amp; Jerry"},  // one level only
      {"&amp;lt;b&amp;gt;", "&lt;b&gt;"},
      {"&quot;Q&quot; &apos;A&apos; &lt;x&gt;", "\"Q\" 'A' <x>"},
      {"&#39;kept&#x27; &nbsp; &AMP;", "&#39;kept&#x27; &nbsp; &AMP;"},
      {"<![CDATA[News & Weather]]>", "News & Weather"},
      {"  <![CDATA[ a ]]>-<![CDATA[b]]>  ", "a -b"},
      {"<![CDATA[a &lt; b]]>", "a < b"},  // entities are decoded after CDATA is unwrapped
      {"<![CDATA[unclosed", "<![CDATA[unclosed"},
      {"\t\n spaced \r\n", "spaced"},
      {"\xC2\xA0nbsp\xE3\x80\x80", "nbsp"},  // Unicode spaces trim too
      {"&", "&"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeXMLText(c.raw), c.want) << c.raw;
}

// The name matches in either case, blanks may surround the "=", and the value comes back decoded
// and trimmed. A match without a double-quoted value does not end the search, so id=x is passed
// over and the later id="y" is found.
TEST(ExtractAttribute, PatternRules) {
  struct Case {
    std::string_view attrs, name, want;
  };
  const Case cases[] = {
      {R"( id="bbc1.uk")", "id", "bbc1.uk"},
      {R"( ID = "  X1 " )", "id", "X1"},
      {" id='single'", "id", ""},                            // only double quotes
      {R"( tvg-id="a" id="b")", "id", "a"},                  // not anchored to a word start
      {" id\n=\n\"multi\nline\"", "id", "multi\nline"},
      {R"( id="A &amp;amp; B")", "id", "A &amp; B"},
      {R"( id="unclosed)", "id", ""},
      {R"( id=x id="y")", "id", "y"},
      {R"( channel="c" start="s")", "START", "s"},
      {"", "id", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractAttribute(c.attrs, c.name), c.want) << c.attrs;
}

// Accepts fourteen digits, then optionally a sign and four digits, with blanks allowed around
// both. A malformed offset such as "+01" or "Z" refuses the whole text instead of falling back to
// UTC, and the date must exist: 30 February fails, 29 February 2024 passes.
TEST(ParseGuideTime, FourteenDigitsAndAnOffset) {
  struct Case {
    std::string_view raw;
    bool ok;
    std::int64_t unix;
    std::int32_t offset;
  };
  // 1793295000 is 17:30 UTC on 29 October 2026, which is 18:30 at +0100. The same digits read as
  // UTC lie 3600 seconds later, and at -0530 another 19800 seconds later, at midnight UTC.
  const Case cases[] = {
      {"20261029183000 +0100", true, 1793295000, 3600},
      {"20261029183000+0100", true, 1793295000, 3600},
      {"  20261029183000 -0530 ", true, 1793295000 + 3600 + 5 * 3600 + 1800, -(5 * 3600 + 1800)},
      {"20261029183000 +0000", true, 1793295000 + 3600, 0},
      {"20261029183000", true, 1793295000 + 3600, 0},  // no offset: UTC
      {" 20261029183000 \n", true, 1793295000 + 3600, 0},
      {"2026102918300", false, 0, 0},
      {"20261029183000 ", true, 1793295000 + 3600, 0},
      {"20261029183000+01", false, 0, 0},
      {"20261329183000", false, 0, 0},
      {"20261029183000 Z", false, 0, 0},
      {"20261029183000 +01:00", false, 0, 0},
      {"2026102918300 +0100", false, 0, 0},
      {"20261329183000 +0100", false, 0, 0},
      {"20260230183000 +0100", false, 0, 0},
      {"20240229183000 +0100", true, 1709227800, 3600},
      {"20261029246000 +0100", false, 0, 0},
      {"20261029183000 +0100 x", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    core::Time t;
    ASSERT_EQ(parseGuideTime(c.raw, t), c.ok) << c.raw;
    // The zeros in the refused rows are placeholders; the value left in t after a failure is not
    // checked.
    if (!c.ok) continue;
    EXPECT_EQ(t.unix, c.unix) << c.raw;
    EXPECT_EQ(t.offset, c.offset) << c.raw;
  }
}

// Channels are found by pattern, not by a strict XML parser, so mixed-case tags match and a stray
// closing tag does no harm. An entry needs a non-empty, double-quoted id and a closing tag to be
// kept.
TEST(ExtractChannels, IdsNamesAndOrder) {
  const std::string text = R"(<?xml version="1.0"?>
<tv>
  <channel id=" X1 "><display-name>A</display-name><display-name lang="en">A</display-name>
    <display-name>  </display-name></channel>
  <CHANNEL
     ID="up"><Display-Name>Upper &amp; Co</DISPLAY-NAME><display-name><![CDATA[Second]]></display-name></Channel>
  <channel id=""><display-name>skipped</display-name></channel>
  <channel id='single'><display-name>skipped too</display-name></channel>
  <channelx id="no"></channelx>
  <channel-group id="dash"><display-name>D</display-name></channel-group></channel>
  <channel id="X1"><display-name>again</display-name></channel>
  <channel id="open">never closed
</tv>)";
  auto got = extractChannels(text);
  // Within one channel a repeated or blank name is dropped, so the first X1 has a single "A". A
  // repeated id is not merged: the second X1 stays as its own entry, in document order.
  const std::vector<GuideChannel> want = {
      {"X1", {"A"}},
      {"up", {"Upper & Co", "Second"}},
      {"dash", {"D"}},  // \b holds before '-', so the pattern matches here
      {"X1", {"again"}},
  };
  EXPECT_EQ(got, want);
}

// Of the nine programmes in the text, five are kept, three fall out over their times and one for
// want of a channel. The indexes below count only the kept ones, so list[3] is the eighth element.
TEST(ExtractProgrammes, FieldsTimesAndSkips) {
  const std::string text = R"(<tv>
<programme start="20261029183000 +0100" stop="20261029190000 +0100" channel="bbc1.uk">
  <title lang="en">News &amp;amp; Weather</title><sub-title>Episode 1</sub-title>
  <desc>Headlines.</desc><desc>second desc ignored</desc>
</programme>
<programme start="20261029190000+0100" stop="20261029193000-0500" channel="bbc1.uk"><title><![CDATA[Film & More]]></title></programme>
<programme start="20261029190000" stop="20261029193000 +0100" channel="bbc1.uk"><title>no offset</title></programme>
<programme start="2026" stop="20261029193000 +0100" channel="bbc1.uk"><title>unreadable start</title></programme>
<programme start="20261029190000 +0100" stop="20261029193000 +01" channel="bbc1.uk"><title>unreadable stop</title></programme>
<programme start="20261029190000 +0100" stop="20261029193000 +0100"><title>no channel</title></programme>
<programme start='20261029190000 +0100' stop="20261029193000 +0100" channel="x"><title>single</title></programme>
<PROGRAMME START="20261029200000 +0000" STOP="20261029210000 +0000" CHANNEL="up"><TITLE>Loud</TITLE><title>second</title></PROGRAMME>
<programme start="20261029200000 +0000" stop="20261029210000 +0000" channel="t"><title>open<sub-title>s</sub-title></programme>
</tv>)";
  veltrano::testing::LogCapture log;
  ProgrammeReadReport report;
  auto list = ExtractProgrammes(text, &report);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].ChannelID, "bbc1.uk");
  EXPECT_EQ(list[0].Start, at(1793295000, 3600));
  // Equality of times looks at the instant alone, so the offset needs its own check.
  EXPECT_EQ(list[0].Start.offset, 3600);
  EXPECT_EQ(list[0].Stop, at(1793296800, 3600));
  // Only one level of escaping is removed: "&amp;amp;" in the guide becomes "&amp;" in the title.
  EXPECT_EQ(list[0].Title, "News &amp; Weather");
  EXPECT_EQ(list[0].SubTitle, "Episode 1");
  EXPECT_EQ(list[0].Desc, "Headlines.");
  EXPECT_FALSE(list[0].Estimated);

  // Start and stop are parsed separately, each with its own offset.
  EXPECT_EQ(list[1].Start.offset, 3600);
  EXPECT_EQ(list[1].Stop.offset, -5 * 3600);
  EXPECT_EQ(list[1].Title, "Film & More");
  EXPECT_EQ(list[1].SubTitle, "");

  // Without an offset the time is UTC, start and stop alike.
  EXPECT_EQ(list[2].Title, "no offset");
  EXPECT_EQ(list[2].Start, at(1793300400, 0));
  EXPECT_EQ(list[2].Start.offset, 0);
  // The start is 19:00 UTC but the stop, 19:30 at +0100, is 18:30 UTC. The programme is kept all
  // the same: the reader does not require the stop to follow the start.
  EXPECT_EQ(list[2].Stop.offset, 3600);

  EXPECT_EQ(list[3].ChannelID, "up");
  EXPECT_EQ(list[3].Title, "Loud");

  // A title without its closing tag is no title; the sub-title inside it is.
  EXPECT_EQ(list[4].Title, "");
  EXPECT_EQ(list[4].SubTitle, "s");

  // Unreadable start, unreadable stop, and the single-quoted times (which
  // are not read at all); the programme without channel is not a time fault.
  EXPECT_EQ(report.UnreadableTimes, 3u);
  EXPECT_FALSE(report.Truncated);
  // The skips are logged as one line with a total, not one line per programme.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"xmltv: skipped 3 programmes with unreadable times"});
}

// A text counts as cut off only if it opens a tv element and has no closing tag close to its end.
// Text without such an element, like an HTML error page, is not reported, and <tvx> does not pass
// for <tv>.
TEST(GuideLooksTruncated, ClosingTagNearTheEnd) {
  struct Case {
    std::string_view text;
    bool truncated;
  };
  const Case cases[] = {
      {"<tv><programme></programme></tv>", false},
      {"<?xml version=\"1.0\"?>\n<tv generator=\"x\">\n</tv>\n\n", false},
      {"<TV>\n</TV >", false},
      {"<tv></tv>\n<!-- written by a tool -->\n", false},
      {"<tv/>", false},
      {"", false},
      {"<html><title>Not found</title></html>", false},  // not a guide at all
      {"<tv>", true},
      {"<tv generator=\"x\">\n<programme start=\"2026", true},
      {"<tv>\n<channel id=\"a\"></channel>\n</t", true},
      {"<title>x</title><tv\n>", true},
      {"<tvx></tvx>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(guideLooksTruncated(c.text), c.truncated) << c.text;
  // The closing tag must be near the end, not just anywhere.
  std::string far = "<tv></tv><!--" + std::string(10'000, 'x') + "-->";
  // Here 10007 characters follow the closing tag, while the short trailing comment in the table is
  // tolerated.
  EXPECT_TRUE(guideLooksTruncated(far));
}

TEST(ExtractProgrammes, CutOffGuideIsReadAsFarAsItGoes) {
  const std::string whole =
      "<tv>\n"
      "<programme start=\"20261029183000 +0100\" stop=\"20261029190000 +0100\" channel=\"a\"><title>1</title></programme>\n"
      "<programme start=\"20261029190000 +0100\" stop=\"20261029193000 +0100\" channel=\"a\"><title>2</title></programme>\n"
      "</tv>\n";
  veltrano::testing::LogCapture log;
  ProgrammeReadReport report;
  EXPECT_EQ(ExtractProgrammes(whole, &report).size(), 2u);
  EXPECT_FALSE(report.Truncated);
  EXPECT_TRUE(log.lines().empty());

  // The cut falls inside the second programme, after its complete start tag. Its times are
  // readable but the element never closes, so it is neither returned nor counted as unreadable.
  std::string cut = whole.substr(0, whole.find("<title>2"));
  // The same report is passed again, so this read must replace the Truncated value left by the
  // first one.
  auto list = ExtractProgrammes(cut, &report);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Title, "1");
  EXPECT_TRUE(report.Truncated);
  EXPECT_EQ(report.UnreadableTimes, 0u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "xmltv: the guide looks truncated (no closing </tv>); read 1 programmes up to where it stops"});
}

// The scanner reads the text in 16-byte blocks; tags at every alignment and
// at the very end of the text must be found the same way.
TEST(ExtractProgrammes, TagsAtEveryAlignment) {
  const std::string element =
      R"(<programme start="20261029183000 +0100" stop="20261029190000 +0100" channel="c"><title>T</title></programme>)";
  // Pads 0 to 39 put the start tag at each of the 16 positions in a block at least twice.
  for (std::size_t pad = 0; pad < 40; ++pad) {
    // All fillers but the blank are false starts of a tag, so the scanner must give up on them
    // without losing the real "<" that follows.
    for (const char* filler : {" ", "<", "</", "<p"}) {
      std::string text;
      while (text.size() < pad) text += filler;
      // Two-character fillers can overshoot an odd pad: for 3, "</</" is cut back to "</<".
      text.resize(pad);
      auto list = ExtractProgrammes(text + element);
      ASSERT_EQ(list.size(), 1u) << pad << filler;
      EXPECT_EQ(list[0].Title, "T");
      auto channels = extractChannels(text + "<channel id=\"a\"></channel>");
      ASSERT_EQ(channels.size(), 1u) << pad << filler;
    }
    // Truncated just before the closing tag ends: nothing is found.
    std::string cut = std::string(pad, ' ') + element;
    // Only the final ">" goes, which is enough to leave the element unclosed.
    cut.pop_back();
    EXPECT_TRUE(ExtractProgrammes(cut).empty()) << pad;
  }
}

TEST(ExtractProgrammes, TextsOutliveTheOriginalList) {
  std::vector<Programme> copies;
  // Declared outside the block so that it outlives both lists filled inside; its texts are
  // compared only after those are destroyed.
  ProgrammeList kept;
  {
    auto list = ExtractProgrammes(std::string(
        R"(<programme start="20261029183000 +0100" stop="20261029190000 +0100" channel="c"><title>A &amp; B</title><desc>plain</desc></programme>)"));
    ProgrammeList copy = list;
    EXPECT_EQ(copy.text(), list.text());
    // The temporary string dies at the end of this statement, so addCopy has to keep characters of
    // its own.
    copy.addCopy(Programme{"own", {}, {}, std::string("temporary"), {}, {}, {}, true});
    kept.append(copy);
  }
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Title, "A & B");
  EXPECT_EQ(kept[0].Desc, "plain");
  EXPECT_EQ(kept[1].Title, "temporary");
  // Appending a list to itself must not be upset by its growing while it is read; the order
  // becomes 0, 1, 0, 1, so index 3 is "own" again.
  kept.append(kept);
  EXPECT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[3].ChannelID, "own");
}

TEST(ExtractGuide, GzipReadOnce) {
  std::string text = R"(<tv><channel id="a"><display-name>A</display-name></channel>
<programme start="20261029183000 +0100" stop="20261029190000 +0100" channel="a"><title>T</title></programme></tv>)";
  auto g = ExtractGuide(testing::gzipBytes(text), "", "guide.xml");
  ASSERT_TRUE(g) << g.error().message();
  ASSERT_EQ(g->Channels.size(), 1u);
  ASSERT_EQ(g->Programmes.size(), 1u);
  EXPECT_EQ(g->Programmes[0].Title, "T");
  // The list holds the unpacked text, not the gzip bytes it was given.
  EXPECT_EQ(*g->Programmes.text(), text);

  // Reading the channels alone must unpack gzip too and agree with the full read.
  auto channels = ExtractXmlTVChannels(testing::gzipBytes(text), "", "");
  ASSERT_TRUE(channels);
  EXPECT_EQ(*channels, g->Channels);
}

}  // namespace
}  // namespace veltrano::epg
