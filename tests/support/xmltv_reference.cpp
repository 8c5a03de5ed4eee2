/*
 * Reads guide text with regular expressions, slowly but plainly. extractChannels and
 * extractProgrammes step through the text with FindAndConsume, which moves the input past each
 * match, and take attributes and child texts out of the captured pieces. Those texts go through
 * decodeXMLText, while a programme's raw body is handed on undecoded. An element without an id, a
 * channel or a readable time is skipped and the walk goes on. The captured pieces are views into
 * the caller's text, which must outlive the walk.
 */
#include "support/xmltv_reference.h"

#include <algorithm>
#include <memory>

#include <re2/re2.h>

#include "epg/text.h"
#include "epg/xmltv.h"

namespace veltrano::epg::reference {
namespace {

re2::StringPiece sp(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }
std::string_view sv(re2::StringPiece s) { return std::string_view(s.data(), s.size()); }

// Scans once from left to right and does not look again at what it inserted. `from` must not be
// empty: it would match at `pos` without moving on.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos);
  return out;
}

const RE2& channelRE() {
  static const RE2 re(R"((?is)<channel\b([^>]*)>(.*?)</channel>)");
  return re;
}
const RE2& programmeRE() {
  static const RE2 re(R"((?is)<programme\b([^>]*)>(.*?)</programme>)");
  return re;
}
const RE2& displayNameRE() {
  static const RE2 re(R"((?is)<display-name\b[^>]*>(.*?)</display-name>)");
  return re;
}

std::string firstMatch(std::string_view body, std::string_view name) {
  // The name enters the pattern unquoted, so it must hold no regex metacharacters. An absent
  // element yields an empty string, the same as an empty one.
  RE2 re("(?is)<" + std::string(name) + R"(\b[^>]*>(.*?)</)" + std::string(name) + ">");
  re2::StringPiece inner;
  if (!RE2::PartialMatch(sp(body), re, &inner)) return {};
  return decodeXMLText(sv(inner));
}

}  // namespace

std::string decodeXMLText(std::string_view raw) {
  static const RE2 cdata(R"((?s)<!\[CDATA\[(.*?)\]\]>)");
  std::string s(raw);
  // The wrappers go first, so entities inside a CDATA section are decoded like the rest.
  RE2::GlobalReplace(&s, cdata, R"(\1)");
  s = replaceAll(std::move(s), "&quot;", "\"");
  s = replaceAll(std::move(s), "&apos;", "'");
  s = replaceAll(std::move(s), "&lt;", "<");
  s = replaceAll(std::move(s), "&gt;", ">");
  // Ampersands come last: "&amp;lt;" must end as "&lt;". Decoded earlier, it would turn into "<".
  s = replaceAll(std::move(s), "&amp;", "&");
  return std::string(trimSpace(s));
}

std::string extractAttribute(std::string_view attrs, std::string_view name) {
  // Matches double-quoted values, whatever the case of the name. A missing attribute and an empty
  // one both give an empty string.
  RE2 re("(?i)" + RE2::QuoteMeta(re2::StringPiece(name.data(), name.size())) + R"re(\s*=\s*"([^"]*)")re");
  re2::StringPiece value;
  if (!RE2::PartialMatch(sp(attrs), re, &value)) return {};
  return decodeXMLText(sv(value));
}

std::vector<GuideChannel> extractChannels(std::string_view text) {
  std::vector<GuideChannel> out;
  re2::StringPiece input = sp(text), attrs, body;
  while (RE2::FindAndConsume(&input, channelRE(), &attrs, &body)) {
    GuideChannel ch;
    ch.ID = extractAttribute(sv(attrs), "id");
    if (ch.ID.empty()) continue;
    re2::StringPiece names = body, inner;
    while (RE2::FindAndConsume(&names, displayNameRE(), &inner)) {
      std::string name = decodeXMLText(sv(inner));
      if (name.empty()) continue;
      // A repeated name is dropped, so the names stay in order of first appearance.
      if (std::find(ch.DisplayNames.begin(), ch.DisplayNames.end(), name) != ch.DisplayNames.end()) continue;
      ch.DisplayNames.push_back(std::move(name));
    }
    out.push_back(std::move(ch));
  }
  return out;
}

bool parseGuideTime(std::string_view raw, core::Time& out) {
  static const RE2 time(R"(^(\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})(?: ?([+-])(\d{2})(\d{2}))?$)");
  std::string s(trimSpace(raw));
  int y, mo, d, h, mi, se, oh = 0, om = 0;
  std::string sign;
  // Taken as text because the offset is optional: RE2 fails the whole match when it has to parse
  // an absent group as an int.
  re2::StringPiece ohText, omText;
  if (!RE2::FullMatch(s, time, &y, &mo, &d, &h, &mi, &se, &sign, &ohText, &omText)) return false;
  if (!sign.empty()) {
    oh = std::stoi(std::string(sv(ohText)));
    om = std::stoi(std::string(sv(omText)));
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // For month 2 of a leap year the limit is 28 + 1 = 29.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return false;
  if (h > 23 || mi > 59 || se > 59 || oh > 23 || om > 59) return false;
  int offset = (oh * 3600 + om * 60) * (sign == "-" ? -1 : 1);
  std::int64_t days = core::daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The fields are local time, so the offset is subtracted: 12:00:00 with +0200 gives offset 7200
  // and the instant 10:00 UTC. Without a sign the offset is 0.
  out = core::Time::fromUnix(days * 86400 + h * 3600 + mi * 60 + se - offset, 0, offset);
  return true;
}

ProgrammeList extractProgrammes(std::string_view text) {
  ProgrammeList list;
  re2::StringPiece input = sp(text), attrs, body;
  while (RE2::FindAndConsume(&input, programmeRE(), &attrs, &body)) {
    std::string channel = extractAttribute(sv(attrs), "channel");
    if (channel.empty()) continue;
    Programme p;
    // A missing attribute arrives here as an empty string, which does not parse, so the programme
    // is dropped.
    if (!reference::parseGuideTime(extractAttribute(sv(attrs), "start"), p.Start)) continue;
    if (!reference::parseGuideTime(extractAttribute(sv(attrs), "stop"), p.Stop)) continue;
    std::string title = firstMatch(sv(body), "title");
    std::string subTitle = firstMatch(sv(body), "sub-title");
    std::string desc = firstMatch(sv(body), "desc");
    p.ChannelID = channel;
    p.Title = title;
    p.SubTitle = subTitle;
    p.Desc = desc;
    p.Elements = sv(body);
    list.addCopy(p);
  }
  return list;
}

}  // namespace veltrano::epg::reference
