/*
 * Reads channels and programmes from XMLTV text by scanning for elements instead of building a
 * tree. ExtractGuide decompresses once into a shared string, reads the channels, then passes the
 * same string to ExtractProgrammes, whose list keeps it alive because programme texts point into
 * it. Both readers step through scan::nextElement and decode values into one reused scratch
 * string, so a decoded value must be stored before the next decode. Entries without an id or
 * channel, and programmes with bad times, are skipped rather than reported as errors.
 */
#include "epg/xmltv.h"

#include <algorithm>

#include "core/log.h"
#include "epg/decompress.h"
#include "epg/scan.h"
#include "epg/text.h"

namespace veltrano::epg {
namespace scan {

namespace {
// Vertical tab is not in this set, although trimSpace does strip it.
bool isRegexSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// A cheap first-byte filter ahead of matchName. It has to accept each byte matchName can start on,
// including 0xC5 and 0xE2, which lead the long s and the Kelvin sign; matchName then checks the
// remaining bytes.
bool mayStartName(unsigned char b, char first) noexcept {
  if (first >= 'a' && first <= 'z') {
    if ((b | 0x20) == static_cast<unsigned char>(first)) return true;
    return (first == 's' && b == 0xC5) || (first == 'k' && b == 0xE2);
  }
  return b == static_cast<unsigned char>(first);
}
}  // namespace

bool rawAttribute(std::string_view attrs, std::string_view lowerName, std::string_view& value) noexcept {
  if (lowerName.empty()) return false;
  const std::size_t n = attrs.size();
  const char first = lowerName[0];
  for (std::size_t i = 0; i < n; ++i) {
    if (!mayStartName(static_cast<unsigned char>(attrs[i]), first)) continue;
    std::size_t j = matchName(attrs, i, lowerName);
    if (j == npos) continue;
    while (j < n && isRegexSpace(attrs[j])) ++j;
    // A failed candidate only moves the search on by one byte. For "id" in idid="7", the first
    // "id" is followed by "i" and fails, then the one at index 2 matches and yields 7.
    if (j >= n || attrs[j] != '=') continue;
    ++j;
    while (j < n && isRegexSpace(attrs[j])) ++j;
    if (j >= n || attrs[j] != '"') continue;
    std::size_t close = findByte(attrs, j + 1, '"');
    // No closing quote here means none for any later opening quote either.
    if (close == npos) return false;
    value = attrs.substr(j + 1, close - j - 1);
    return true;
  }
  return false;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace scan

namespace {

// The result views attrs when nothing needed decoding and scratch otherwise. A missing attribute
// and a blank one both come back empty, so callers cannot tell them apart.
std::string_view attributeView(std::string_view attrs, std::string_view lowerName, std::string& scratch) {
  std::string_view raw;
  if (!scan::rawAttribute(attrs, lowerName, raw)) return {};
  return decodeXMLTextView(raw, scratch);
}

// The caller must ensure that from + count lies within s. On failure out is left unset; the counts
// used here, at most 4, cannot overflow an int.
bool digits(std::string_view s, std::size_t from, std::size_t count, int& out) noexcept {
  int v = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool isLeap(int y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table.
int daysInMonth(int y, int m) noexcept {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::string extractAttribute(std::string_view attrs, std::string_view name) {
  std::string scratch;
  return std::string(attributeView(attrs, scan::lowerAscii(name), scratch));
}

bool parseGuideTime(std::string_view raw, core::Time& out) noexcept {
  std::string_view s = trimSpace(raw);
  // "YYYYMMDDhhmmss +hhmm" is the full form; the space before the offset is
  // often left out, and a time without an offset is in UTC.
  char buf[20];
  // Each branch brings the value to the same 20-byte layout, so one set of fixed positions serves
  // all forms: "20240101120000" gains " +0000", and "20240101120000+0100" gains a space at index
  // 14.
  if (s.size() == 14) {
    std::copy_n(s.data(), 14, buf);
    std::copy_n(" +0000", 6, buf + 14);
  } else if (s.size() >= 15 && s[14] != ' ') {
    if (s.size() != 19) return false;
    std::copy_n(s.data(), 14, buf);
    buf[14] = ' ';
    std::copy_n(s.data() + 14, 5, buf + 15);
  } else {
    // Text shorter than 14 bytes also lands here, and the exact length test rejects it before the
    // copy into buf.
    if (s.size() != 20) return false;
    std::copy_n(s.data(), 20, buf);
  }
  std::string_view t(buf, 20);
  int y, mo, d, h, mi, se, oh, om;
  if (!digits(t, 0, 4, y) || !digits(t, 4, 2, mo) || !digits(t, 6, 2, d) || !digits(t, 8, 2, h) ||
      !digits(t, 10, 2, mi) || !digits(t, 12, 2, se) || t[14] != ' ' || (t[15] != '+' && t[15] != '-') ||
      !digits(t, 16, 2, oh) || !digits(t, 18, 2, om)) {
    return false;
  }
  // The month range is tested before daysInMonth is called, which keeps its table index valid. A
  // seconds value of 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || se > 59 || oh > 23 || om > 59) {
    return false;
  }
  std::int32_t offset = (oh * 3600 + om * 60) * (t[15] == '-' ? -1 : 1);
  std::int64_t days = core::daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The written time is local, so the offset is subtracted to reach UTC: "20240101000000 +0100"
  // has offset 3600 and becomes 23:00 UTC on 31 December 2023. The offset is passed along as well,
  // so the original zone is kept.
  out = core::Time::fromUnix(days * 86400 + h * 3600 + mi * 60 + se - offset, 0, offset);
  return true;
}

std::vector<GuideChannel> extractChannels(std::string_view text) {
  std::vector<GuideChannel> out;
  std::string scratch;
  std::size_t from = 0;
  scan::Element el;
  while (scan::nextElement(text, from, "channel", el)) {
    std::string_view id = attributeView(el.attrs, "id", scratch);
    if (id.empty()) continue;
    GuideChannel ch;
    // id may point into scratch, which the display-name loop below overwrites, so it is copied
    // first.
    ch.ID = std::string(id);
    std::size_t inner = 0;
    scan::Element dn;
    while (scan::nextElement(el.body, inner, "display-name", dn)) {
      std::string_view name = decodeXMLTextView(dn.body, scratch);
      if (name.empty()) continue;
      // Names are compared after decoding and trimming, so "A &amp; B" and " A & B " count as one;
      // the first occurrence keeps its place.
      if (std::find(ch.DisplayNames.begin(), ch.DisplayNames.end(), name) != ch.DisplayNames.end()) continue;
      ch.DisplayNames.emplace_back(name);
    }
    out.push_back(std::move(ch));
  }
  return out;
}

core::Result<std::vector<GuideChannel>> ExtractXmlTVChannels(std::string_view bytes, std::string_view encodingHint,
                                                             std::string_view sourceName) {
  if (!shouldGunzip(bytes, encodingHint, sourceName)) return extractChannels(bytes);
  std::string text = VEL_TRY(gunzip(bytes));
  return extractChannels(text);
}

bool guideLooksTruncated(std::string_view text) noexcept {
  // The closing tag, allowing white space, comments or padding after it.
  constexpr std::size_t kTail = 4096;
  const std::size_t from = text.size() > kTail ? text.size() - kTail : 0;
  // Each "</" in the tail is tried, because other closing tags may come before or after the one
  // sought.
  for (std::size_t at = scan::findPair(text, from, '<', '/', false); at != scan::npos;
       at = scan::findPair(text, at + 1, '<', '/', false)) {
    std::size_t e = scan::matchName(text, at + 2, "tv");
    if (e == scan::npos) continue;
    while (e < text.size() && scan::isRegexSpace(text[e])) ++e;
    if (e < text.size() && text[e] == '>') return false;
  }
  // No closing tag: a cut-off guide when it opened one.
  for (std::size_t at = scan::findPair(text, 0, '<', 't', true); at != scan::npos;
       at = scan::findPair(text, at + 1, '<', 't', true)) {
    // Tags such as "<title" also pass the pair search and are dropped here or by the tests on the
    // following byte.
    std::size_t e = scan::matchName(text, at + 1, "tv");
    if (e == scan::npos || e >= text.size()) continue;
    if (scan::isRegexSpace(text[e]) || text[e] == '>') return true;
    if (text[e] == '/') return false;  // <tv/>: an empty guide, complete
  }
  return false;
}

ProgrammeList ExtractProgrammes(std::shared_ptr<const std::string> text, ProgrammeReadReport* report) {
  ProgrammeList list(text);
  ProgrammeReadReport local;
  ProgrammeReadReport& r = report != nullptr ? *report : local;
  // The report is reset before the null check, so a reused one never carries old counts.
  r = ProgrammeReadReport{};
  if (!text) return list;
  const std::string_view t = *text;
  // Typical programmes take 200-400 bytes; reserving up front avoids copying
  // a large vector while it grows.
  list.reserve(t.size() / 200 + 16);
  std::string scratch;
  // Decoded texts live in scratch until stored; undecoded ones stay views.
  auto keep = [&](std::string_view v) -> std::string_view {
    if (v.empty()) return {};
    // The address range tells the two kinds of view apart: one inside the guide text is already
    // kept alive by the list, while one in scratch must be copied.
    if (v.data() >= t.data() && v.data() + v.size() <= t.data() + t.size()) return v;
    return list.store(v);
  };
  std::size_t from = 0;
  scan::Element el;
  while (scan::nextElement(t, from, "programme", el)) {
    Programme p;
    // Stored at once, since decoding start and stop may overwrite scratch.
    p.ChannelID = keep(attributeView(el.attrs, "channel", scratch));
    if (p.ChannelID.empty()) continue;
    // A missing attribute arrives as empty text, fails to parse and so counts as unreadable. A
    // programme with both times bad is counted once.
    if (!parseGuideTime(attributeView(el.attrs, "start", scratch), p.Start) ||
        !parseGuideTime(attributeView(el.attrs, "stop", scratch), p.Stop)) {
      ++r.UnreadableTimes;
      continue;
    }
    static constexpr std::string_view kTexts[] = {"title", "sub-title", "desc"};
    std::string_view raw[3];
    // Only names that match are written, so an absent sub-element leaves an empty view and ends as
    // an empty text.
    scan::firstElements(el.body, kTexts, raw);
    p.Title = keep(decodeXMLTextView(raw[0], scratch));
    p.SubTitle = keep(decodeXMLTextView(raw[1], scratch));
    p.Desc = keep(decodeXMLTextView(raw[2], scratch));
    // The body stays undecoded and lies within the shared text, as addStored requires.
    p.Elements = el.body;
    list.addStored(p);
  }
  // Without these lines a guide that yields nothing would not say why.
  if (r.UnreadableTimes > 0) core::logf("xmltv: skipped {} programmes with unreadable times", r.UnreadableTimes);
  r.Truncated = guideLooksTruncated(t);
  if (r.Truncated) {
    core::logf("xmltv: the guide looks truncated (no closing </tv>); read {} programmes up to where it stops",
               list.size());
  }
  return list;
}

ProgrammeList ExtractProgrammes(std::string text, ProgrammeReadReport* report) {
  return ExtractProgrammes(std::make_shared<const std::string>(std::move(text)), report);
}

core::Result<Guide> ExtractGuide(std::string bytes, std::string_view encodingHint, std::string_view sourceName) {
  auto text = std::make_shared<const std::string>(VEL_TRY(Decompress(std::move(bytes), encodingHint, sourceName)));
  Guide g;
  // Channels must be read first: the next statement moves text away and leaves the pointer null.
  g.Channels = extractChannels(*text);
  g.Programmes = ExtractProgrammes(std::move(text));
  return g;
}

}  // namespace veltrano::epg
