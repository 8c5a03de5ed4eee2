/*
 * Checks the XMLTV document built from a line-up snapshot, and the cache that serves it
 * compressed. Playlist and guide files are written to a temporary directory, refresh loads them
 * together with the stored edits, and the state's snapshot goes to buildGuideDocument with a time
 * window. The result is compared as exact text, counted with expat and read back with
 * epg::ExtractProgrammes. The cache test compares pointers and etags to tell a reused document
 * from a rebuilt one, and a generated line-up repeats the checks at a larger size.
 */
#include "lineup/guide_document.h"

#include <expat.h>
#include <zlib.h>

#include <fstream>
#include <optional>
#include <unordered_set>

#include <gtest/gtest.h>

#include "epg/xmltv.h"
#include "lineup/lineup_generator.h"
#include "support/log_capture.h"
#include "support/temp_store.h"
#include "support/line_up_state.h"

namespace veltrano::lineup {
namespace {

// One gzip member read with zlib, as players read it: the first member's
// end must be the end of the data.
std::optional<std::string> inflateOneMember(const std::string& gz, std::size_t expectedSize) {
  z_stream zs{};
  // 15 is the largest window size, and adding 16 makes zlib expect a gzip header and trailer
  // instead of its own format.
  if (inflateInit2(&zs, 16 + 15) != Z_OK) return std::nullopt;
  // The spare byte lets a document that is one byte too long still come out whole, so the caller
  // sees the wrong size. Anything longer fills the buffer before the stream ends and gives
  // nullopt.
  std::string out(expectedSize + 1, '\0');
  // next_in may be declared without const, depending on how zlib is built, but inflate only reads
  // from it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  // Input left over after the stream's end means trailing bytes, such as a second member, and is
  // refused.
  bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  // avail_out is the unused rest of the buffer: with an expected size of 100 the buffer holds 101
  // bytes, 1 stays unused and 100 are kept.
  out.resize(out.size() - zs.avail_out);
  // Runs before either return, so zlib's state is released on failure too.
  inflateEnd(&zs);
  if (!whole) return std::nullopt;
  return out;
}


// The quiz has no tvg-id, so its channel can be named only by its ContentID, and the angle
// brackets in its name have to be escaped in the document.
const char* kM3U =
    "#EXTM3U\n"
    "#EXTINF:-1 tvg-id=\"bbc1.uk\" tvg-logo=\"http://logo.test/bbc1.png?w=1&h=2\" group-title=\"UK\",BBC One\n"
    "http://provider.test/1.ts\n"
    "#EXTINF:-1 tvg-id=\"itv1.uk\" group-title=\"UK\",ITV 1\n"
    "http://provider.test/2.ts\n"
    "#EXTINF:-1 tvg-id=\"ch4.uk\" group-title=\"UK\",Channel 4\n"
    "http://provider.test/3.ts\n"
    "#EXTINF:-1 group-title=\"UK\",Quiz <Live>\n"
    "http://provider.test/4.ts\n"
    "#EXTINF:-1 tvg-id=\"film.uk\" group-title=\"Films\",A Film\n"
    "http://provider.test/movie/5.mkv\n";

// Programmes in several offsets; the renamed guide id keeps its programmes.
const char* kXMLTV =
    "<?xml version=\"1.0\"?><tv>"
    "<programme start=\"20261215060000 +0000\" stop=\"20261215070000 +0000\" channel=\"BBC1.uk\">"
    "<title>Breakfast &amp; News</title><sub-title>Part \"1\"</sub-title><desc>Tom &lt;3 Jerry</desc></programme>"
    "<programme start=\"20261215080000 +0100\" stop=\"20261215090000 +0100\" channel=\"itv1.uk\">"
    "<title>Hidden show</title></programme>"
    "<programme start=\"20261215063000 -0500\" stop=\"20261215073000 -0500\" channel=\"e4.uk\">"
    "<title>Re-guided</title></programme>"
    "<programme start=\"20261201060000 +0000\" stop=\"20261201070000 +0000\" channel=\"bbc1.uk\">"
    "<title>Long ago</title></programme>"
    "<programme start=\"20261230060000 +0000\" stop=\"20261230070000 +0000\" channel=\"bbc1.uk\">"
    "<title>Far ahead</title></programme>"
    "</tv>";

// Serves five entries with three edits: bbc1.uk is renamed and numbered 101, itv1.uk is hidden,
// and ch4.uk takes its programmes from the guide id e4.uk. The edits are stored before the first
// refresh, so the first view the tests see already contains them.
class GuideDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m3u = (tmp_.dir() / "list.m3u").string();
    auto xml = (tmp_.dir() / "guide.xml").string();
    std::ofstream(m3u) << kM3U;
    std::ofstream(xml) << kXMLTV;
    playlist::Delta renamed;
    renamed.DisplayName = "BBC One & Co";
    renamed.ChannelNumber = 101;
    ASSERT_TRUE(tmp_.db->UpsertDelta("bbc1.uk", renamed).has_value());
    playlist::Delta hidden;
    hidden.Hidden = true;
    ASSERT_TRUE(tmp_.db->UpsertDelta("itv1.uk", hidden).has_value());
    playlist::Delta reguided;
    reguided.EpgID = "e4.uk";
    ASSERT_TRUE(tmp_.db->UpsertDelta("ch4.uk", reguided).has_value());
    state_ = testing::makeState(m3u, xml, tmp_.db.get());
    state_->refresh();
    ASSERT_EQ(state_->snapshot().playlist->Entries.size(), 5u);
  }

  // Member order matters: the log capture outlives the store and the state, and the state is
  // destroyed before the store whose raw pointer it was given.
  testing::LogCapture logs_;
  testing::TempStore tmp_;
  std::unique_ptr<playlistState> state_;
};

// The window starts from 06:30Z. "Re-guided" begins at 06:30 -0500, which is 11:30Z and still
// inside, while "Far ahead" on 30 December is outside.
TEST_F(GuideDocumentTest, ServesTheEditedChannelsAndTheirProgrammes) {
  auto at = core::parseRFC3339("2026-12-15T06:30:00Z");
  ASSERT_TRUE(at.has_value());
  // The entry has no tvg-id to write out here, so its id is taken from the loaded playlist by
  // position.
  auto quiz = state_->snapshot().playlist->Entries[3].ContentID;
  std::string doc = buildGuideDocument(state_->snapshot(), {}, false, guideWindow(*at, 1));
  std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<tv generator-info-name=\"Veltrano Server\">\n"
      "  <channel id=\"bbc1.uk\">\n"
      "    <display-name>BBC One &amp; Co</display-name>\n"
      "    <display-name>101</display-name>\n"
      "    <icon src=\"http://logo.test/bbc1.png?w=1&amp;h=2\"/>\n"
      "  </channel>\n"
      "  <channel id=\"e4.uk\">\n"
      "    <display-name>Channel 4</display-name>\n"
      "  </channel>\n"
      "  <programme start=\"20261215060000 +0000\" stop=\"20261215070000 +0000\" channel=\"bbc1.uk\">\n"
      "    <title>Breakfast &amp; News</title>\n"
      "    <sub-title>Part \"1\"</sub-title>\n"
      "    <desc>Tom &lt;3 Jerry</desc>\n"
      "  </programme>\n"
      "  <programme start=\"20261215063000 -0500\" stop=\"20261215073000 -0500\" channel=\"e4.uk\">\n"
      "    <title>Re-guided</title>\n"
      "  </programme>\n"
      "</tv>\n";
  // The exact text also fixes that the guide's "BBC1.uk" is matched without regard to case and
  // written as the playlist's "bbc1.uk", that ch4.uk appears under its new guide id, and that
  // times keep their source offset instead of being turned into UTC.
  EXPECT_EQ(doc, want);

  // A channel without programmes in the window is left out, unless asked for.
  std::string every = buildGuideDocument(state_->snapshot(), {}, false, guideWindow(*at, 1), true);
  EXPECT_NE(every.find("  <channel id=\"" + quiz + "\">\n    <display-name>Quiz &lt;Live&gt;</display-name>\n"),
            std::string::npos);
  // The document may grow by exactly one channel element. The literal has an empty id, so the
  // length of the quiz's id is added. Any further channel, such as the hidden ITV 1 or the film,
  // would break the sum.
  EXPECT_EQ(every.size(), doc.size() + std::string("  <channel id=\"\">\n    <display-name>Quiz &lt;Live&gt;"
                                                   "</display-name>\n  </channel>\n").size() + quiz.size());

  // Without a window length: everything from an hour ago on.
  std::string all = buildGuideDocument(state_->snapshot(), {}, false, guideWindow(*at, std::nullopt));
  EXPECT_NE(all.find("Far ahead"), std::string::npos);
  // The cut-off is 05:30Z on 15 December, and this programme ended on 1 December.
  EXPECT_EQ(all.find("Long ago"), std::string::npos);
  EXPECT_EQ(all.find("Hidden show"), std::string::npos);
  EXPECT_EQ(all.find("A Film"), std::string::npos);
}

// error is filled only when parsing fails, with expat's message and the line it stopped at.
struct ExpatCount {
  int channels = 0;
  int programmes = 0;
  bool parsed = false;
  std::string error;
};

// Parses the document with expat, counting channels and programmes.
ExpatCount parseWithExpat(const std::string& doc) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  ExpatCount count;
  // The handler has to convert to a plain function pointer and so cannot capture anything; the
  // counter reaches it as user data.
  XML_SetUserData(parser, &count);
  XML_SetStartElementHandler(parser, [](void* data, const XML_Char* name, const XML_Char**) {
    auto* c = static_cast<ExpatCount*>(data);
    if (std::string_view(name) == "channel") ++c->channels;
    if (std::string_view(name) == "programme") ++c->programmes;
  });
  // XML_TRUE marks this as the last piece of input, so an element left open is reported as an
  // error instead of being taken as unfinished.
  count.parsed = XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), XML_TRUE) == XML_STATUS_OK;
  if (!count.parsed) {
    // The error details belong to the parser and have to be read before it is freed.
    count.error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
                  std::to_string(XML_GetCurrentLineNumber(parser));
  }
  XML_ParserFree(parser);
  return count;
}

TEST_F(GuideDocumentTest, ParsesAsXmlAndReadsBackToTheSameProgrammes) {
  // Early enough that "Long ago", at 06:00Z on the same day, is inside the window as well.
  auto at = core::parseRFC3339("2026-12-01T05:00:00Z");
  ASSERT_TRUE(at.has_value());
  auto snap = state_->snapshot();
  std::string doc = buildGuideDocument(snap, {}, false, guideWindow(*at, std::nullopt));

  ExpatCount count = parseWithExpat(doc);
  EXPECT_TRUE(count.parsed) << count.error;
  EXPECT_EQ(count.channels, 2);  // the quiz has no programmes
  // The guide has five programmes and the hidden channel owns one of them: three remain for
  // bbc1.uk and one for e4.uk.
  EXPECT_EQ(count.programmes, 4);

  // Our own reader gets back the served programmes, texts and offsets alike.
  auto back = epg::ExtractProgrammes(doc);
  std::vector<epg::Programme> expected;
  for (const auto& p : *snap.programmes) {
    if (p.ChannelID == "itv1.uk") continue;  // hidden
    expected.push_back(p);
  }
  ASSERT_EQ(back.size(), expected.size());
  // Comparing by position requires the document to keep the order of the snapshot's programmes.
  for (std::size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].Title, expected[i].Title);
    EXPECT_EQ(back[i].SubTitle, expected[i].SubTitle);
    EXPECT_EQ(back[i].Desc, expected[i].Desc);
    EXPECT_EQ(back[i].Start, expected[i].Start);
    // Checked by itself so that a time rewritten to another zone, such as 06:30 -0500 as 11:30
    // +0000, is noticed even if the two starts compare as the same instant.
    EXPECT_EQ(back[i].Start.offset, expected[i].Start.offset);
    EXPECT_EQ(back[i].Stop, expected[i].Stop);
  }
}

// What a guide says about a programme beyond its texts reaches players, in
// the order XMLTV prescribes, and the document stays valid where the source
// was not.
TEST(GuideDocumentElements, KeepsEveryElementInXmltvOrder) {
  testing::LogCapture logs;
  testing::TempStore tmp;
  auto m3u = (tmp.dir() / "list.m3u").string();
  auto xml = (tmp.dir() / "guide.xml").string();
  // The second entry has no name after the comma, so its display name must fall back to the id
  // c.uk.
  std::ofstream(m3u) << "#EXTM3U\n"
                        "#EXTINF:-1 tvg-id=\"a.uk\",A\nhttp://p/a.ts\n"
                        "#EXTINF:-1 tvg-id=\"c.uk\",\nhttp://p/c.ts\n";
  // The elements are deliberately out of order and mixed with an unknown element, a comment
  // containing ">" and a second date. &nbsp; is not defined in plain XML, and the control
  // character \x01 is not allowed in it; the escape ends before "peas" because p is not a hex
  // digit.
  std::ofstream(xml)
      << "<tv><programme start=\"20261215060000 +0000\" stop=\"20261215070000 +0000\" channel=\"a.uk\">\n"
         "<episode-num system=\"xmltv_ns\">0.1.</episode-num><category lang=\"en\">News</category>"
         "<title lang=\"en\">T1</title><title lang=\"ga\">T2</title><x-own>dropped</x-own><!-- a > note -->"
         "<new/><date>2026</date><date>2027</date>"
         "<rating system=\"VCHIP\">\n<value>TV-G</value></rating><desc>Fish &nbsp; chips &amp; \x01peas</desc>"
         "<credits><actor role=\"Q\">A &lt;B&gt;</actor></credits><icon src=\"http://i/1.png?a=1&amp;b=2\" />"
         "</programme>\n"
         "<programme start=\"20261215060000 +0000\" stop=\"20261215070000 +0000\" channel=\"c.uk\">"
         "<category>Film</category></programme></tv>";
  auto stateOwner = testing::makeState(m3u, xml, tmp.db.get());
  playlistState& state = *stateOwner;
  state.refresh();
  auto at = core::parseRFC3339("2026-12-15T06:30:00Z");
  ASSERT_TRUE(at.has_value());
  std::string doc = buildGuideDocument(state.snapshot(), {}, false, guideWindow(*at, 1));
  // Both titles stay but only the first date does, and the unknown element and the comment are
  // gone. The undefined entity survives as literal text, &amp;nbsp;, and the control character is
  // dropped. The programme without a title gets a placeholder, since XMLTV requires one.
  EXPECT_EQ(doc,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<tv generator-info-name=\"Veltrano Server\">\n"
            "  <channel id=\"a.uk\">\n    <display-name>A</display-name>\n  </channel>\n"
            "  <channel id=\"c.uk\">\n    <display-name>c.uk</display-name>\n  </channel>\n"
            "  <programme start=\"20261215060000 +0000\" stop=\"20261215070000 +0000\" channel=\"a.uk\">\n"
            "    <title lang=\"en\">T1</title>\n"
            "    <title lang=\"ga\">T2</title>\n"
            "    <desc>Fish &amp;nbsp; chips &amp; peas</desc>\n"
            "    <credits><actor role=\"Q\">A &lt;B&gt;</actor></credits>\n"
            "    <date>2026</date>\n"
            "    <category lang=\"en\">News</category>\n"
            "    <icon src=\"http://i/1.png?a=1&amp;b=2\" />\n"
            "    <episode-num system=\"xmltv_ns\">0.1.</episode-num>\n"
            "    <new/>\n"
            "    <rating system=\"VCHIP\">\n<value>TV-G</value></rating>\n"
            "  </programme>\n"
            "  <programme start=\"20261215060000 +0000\" stop=\"20261215070000 +0000\" channel=\"c.uk\">\n"
            "    <title>(untitled)</title>\n"
            "    <category>Film</category>\n"
            "  </programme>\n"
            "</tv>\n");
  // The source itself would not parse, so this shows that its errors were not copied through.
  ExpatCount count = parseWithExpat(doc);
  EXPECT_TRUE(count.parsed) << count.error;
}

TEST_F(GuideDocumentTest, CacheBuildsOncePerViewAndWindow) {
  GuideDocumentCache cache;
  auto at = core::parseRFC3339("2026-12-15T06:30:00Z");
  ASSERT_TRUE(at.has_value());
  auto snap = state_->snapshot();
  // All results stay in scope to the end of the test, so a new document cannot reuse an old one's
  // address and the pointer comparisons remain meaningful.
  auto a = cache.get(snap, {}, false, 2, *at);
  auto b = cache.get(snap, {}, false, 2, at->add(std::chrono::minutes(10)));
  ASSERT_TRUE(a && b);
  // Ten minutes later, at 06:40Z, the request must be answered with the very same object, not
  // merely an equal document.
  EXPECT_EQ(a->get(), b->get());
  auto c = cache.get(snap, {}, false, 3, *at);
  ASSERT_TRUE(c);
  EXPECT_NE(c->get(), a->get());
  // A different window length needs its own etag, or a client could take one document for the
  // other.
  EXPECT_NE((*c)->etag, (*a)->etag);
  auto plain = (*a)->plain();
  ASSERT_TRUE(plain);
  // The decompressed answer must equal a document built directly for the same view and window.
  EXPECT_EQ(*plain, buildGuideDocument(snap, {}, false, guideWindow(*at, 2)));

  // An edit installs a new view: the next request gets a new document.
  playlist::Delta d;
  d.DisplayName = "Renamed again";
  ASSERT_TRUE(tmp_.db->UpsertDelta("bbc1.uk", d).has_value());
  // UpsertDelta writes to the store alone; the state serves the edit only once recomputeDeltas has
  // installed a new view.
  ASSERT_TRUE(state_->recomputeDeltas().has_value());
  // Time and window length are the same as for a, so only the changed view can be the reason for a
  // new document.
  auto fresh = cache.get(state_->snapshot(), {}, false, 2, *at);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), a->get());
  EXPECT_NE((*fresh)->etag, (*a)->etag);
  // An hour later the window has moved: rebuilt too.
  auto later = cache.get(state_->snapshot(), {}, false, 2, at->add(std::chrono::minutes(61)));
  ASSERT_TRUE(later);
  EXPECT_NE(later->get(), fresh->get());
}

}  // namespace
}  // namespace veltrano::lineup

namespace veltrano::lineup {
namespace {

// Works out the expected counts from the snapshot itself, apart from the code that writes the
// document, and then compares them with what expat finds.
TEST(GuideDocumentLarge, AFullSizeLineupParsesWithEveryProgrammeOfItsChannels) {
  testing::LogCapture logs;
  testing::TempStore tmp;
  bench::LineupShape shape;
  shape.programmesPerChannel = 6;
  auto m3u = (tmp.dir() / "list.m3u").string();
  auto xml = (tmp.dir() / "guide.xml").string();
  std::ofstream(m3u) << bench::generatePlaylist(shape);
  std::ofstream(xml) << bench::generateGuide(shape);
  auto stateOwner = testing::makeState(m3u, xml, tmp.db.get());
  playlistState& state = *stateOwner;
  state.refresh();
  auto snap = state.snapshot();
  // Confirms that the whole generated playlist was loaded before anything is derived from it.
  ASSERT_EQ(snap.playlist->Entries.size(), shape.entries);

  // A set, so a guide id shared by several entries does not count its programmes more than once.
  std::unordered_set<std::string> liveIDs;
  for (const auto& e : snap.playlist->Entries) {
    if (e.ContentType == playlist::ContentType::Live && !e.TvgID.empty()) liveIDs.insert(e.TvgID);
  }
  std::size_t expected = 0;
  std::unordered_set<std::string> withProgrammes;
  for (const auto& p : *snap.programmes) {
    // The set has no transparent hash, so the lookup needs a real std::string.
    if (!liveIDs.contains(std::string(p.ChannelID))) continue;
    ++expected;
    // A channel without programmes is left out of the document, so the size of this set is the
    // expected number of channels.
    withProgrammes.emplace(p.ChannelID);
  }
  // Without this, an empty guide would satisfy the comparisons below with zero on both sides.
  ASSERT_GT(expected, 0u);

  auto from = core::parseRFC3339("2026-12-01T00:00:00Z");
  ASSERT_TRUE(from.has_value());
  // The expected count ignores times, so the window has to begin before the first generated
  // programme and stay open at the end.
  std::string doc = buildGuideDocument(snap, {}, false, guideWindow(*from, std::nullopt));
  ExpatCount count = parseWithExpat(doc);
  EXPECT_TRUE(count.parsed) << count.error;
  EXPECT_EQ(static_cast<std::size_t>(count.programmes), expected);
  EXPECT_EQ(static_cast<std::size_t>(count.channels), withProgrammes.size());

  // The cached answer is that document as one gzip member.
  GuideDocumentCache cache;
  // Asked for an hour later than doc was built for. The two can be equal only if no programme
  // falls between the two window starts.
  auto built = cache.get(snap, {}, false, std::nullopt, from->add(std::chrono::hours(1)));
  ASSERT_TRUE(built.has_value()) << built.error().message();
  auto plain = inflateOneMember((*built)->gz, doc.size());
  ASSERT_TRUE(plain.has_value()) << "not one gzip member";
  // Compared with EXPECT_TRUE so that a failure prints the two sizes instead of two very large
  // documents.
  EXPECT_TRUE(*plain == doc) << "inflated " << plain->size() << " bytes, expected " << doc.size();
}

}  // namespace
}  // namespace veltrano::lineup
