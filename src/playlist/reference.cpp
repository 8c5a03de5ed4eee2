/*
 * Reads an M3U playlist into entries by matching regular expressions line by line. ParseM3U walks
 * the trimmed lines in order: an EXTINF line opens a pending entry, option lines add to it, and
 * the next line that does not start with "#" closes it as the stream address. The content id and
 * content type are worked out only then, because both need the address. Logo paths are completed
 * in a last pass, after the headers have been read.
 */
#include "playlist/reference.h"

#include <re2/re2.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "playlist/content_id.h"
#include "playlist/text.h"

namespace veltrano::playlist::reference {
namespace {

// Latin-1 so that bytes which are not valid UTF-8 still count as characters
// of a value; \w is ASCII either way.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

// A value may be empty but cannot hold a double quote, and no space is allowed around the equals
// sign.
const RE2& attributePattern() {
  static const RE2 re(R"re((\w+(?:-\w+)*)="([^"]*)")re", latin1());
  return re;
}

// Keys are stored in lower case, so look them up that way. firstStart and lastEnd are byte offsets
// into the line and mean something only when any is true.
struct Attributes {
  std::map<std::string, std::string> values;
  std::size_t lastEnd = 0;
  std::size_t firstStart = 0;
  bool any = false;

  // Null means the attribute is absent, while a present but empty one gives an empty string;
  // value() merges the two cases.
  const std::string* get(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
  }
  std::string value(const std::string& key) const {
    auto v = get(key);
    return v ? *v : std::string();
  }
};

Attributes readAttributes(std::string_view line) {
  Attributes a;
  re2::StringPiece in(line.data(), line.size());
  std::string key, value;
  while (RE2::FindAndConsume(&in, attributePattern(), &key, &value)) {
    // Only the first match sets firstStart. For #EXTINF:-1 tvg-id="a" the match ends at offset 21,
    // and 21 - 6 - 1 - 3 = 11 is where the key begins.
    if (!a.any) {
      // The match ends where `in` now starts; its length is the key, `="`,
      // the value and the closing quote.
      a.firstStart = static_cast<std::size_t>(in.data() - line.data()) - key.size() - value.size() - 3;
    }
    // A repeated key, in whatever case, keeps its last value.
    a.values[toLower(key)] = value;
    a.lastEnd = static_cast<std::size_t>(in.data() - line.data());
    a.any = true;
  }
  return a;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

// An entry waiting for its stream line. stated stays empty unless tvg-type names a known type, and
// then the type is detected from the address and other fields.
struct Pending {
  Entry entry;
  std::optional<ContentType> stated;
};

Pending readExtinf(std::string_view line) {
  static const RE2 duration(R"re(^#EXTINF:([-0-9.]+))re", latin1());
  static const RE2 number(R"re(^\d{1,5}$)re", latin1());
  static const RE2 stated(R"re((?i)(live|movie|series|vod))re", latin1());
  Pending p;
  Entry& e = p.entry;
  std::size_t durationEnd = 0;
  re2::StringPiece in(line.data(), line.size());
  std::string digits;
  if (RE2::Consume(&in, duration, &digits)) {
    durationEnd = static_cast<std::size_t>(in.data() - line.data());
    char* endp = nullptr;
    errno = 0;
    double v = std::strtod(digits.c_str(), &endp);
    // strtod must use up the whole match: "1.2.3" stops after 1.2, so the duration becomes -1.
    // Overflow also gives -1, but a value too small to represent is kept.
    bool whole = endp == digits.c_str() + digits.size() && !digits.empty();
    e.Duration = (whole && !(errno == ERANGE && std::abs(v) > 1)) ? v : -1;
  }
  Attributes a = readAttributes(line);
  e.TvgID = a.value("tvg-id");
  e.Logo = a.value("tvg-logo");
  if (e.Logo.empty()) e.Logo = a.value("logo");
  e.Group = a.value("group-title");
  e.TvgName = a.value("tvg-name");
  e.TvgCountry = a.value("tvg-country");
  std::string kind;
  if (RE2::FullMatch(a.value("tvg-type"), stated, &kind)) {
    kind = toLower(kind);
    p.stated = parseContentType(kind == "vod" ? "movie" : kind);
  }
  if (a.any) e.Attributes = std::string(line.substr(a.firstStart, a.lastEnd - a.firstStart));
  // The first key with a non-empty value decides, even when that value is not a number:
  // tvg-chno="abc" with channel-id="7" leaves the number 0. Zero and numbers of more than five
  // digits are ignored as well.
  for (const char* key : {"tvg-chno", "channel-id", "ch-number", "tvg-num"}) {
    std::string raw = a.value(key);
    if (raw.empty()) continue;
    std::string t(trimSpace(raw));
    if (RE2::FullMatch(t, number)) {
      long v = std::strtol(t.c_str(), nullptr, 10);
      if (v > 0) e.ChannelNumber = e.SourceChannelNumber = v;
    }
    break;
  }
  // Searching after the last attribute keeps commas inside quoted values out of the name:
  // tvg-name="A, B",News gives "News".
  std::size_t from = std::max(durationEnd, a.any ? a.lastEnd : std::size_t{0});
  auto comma = line.find(',', from);
  if (comma != std::string_view::npos) e.Name = std::string(trimSpace(line.substr(comma + 1)));
  return p;
}

bool absoluteAddress(const std::string& s) {
  static const RE2 absolute(R"re(^(?:[A-Za-z][A-Za-z0-9+.\-]*:|//))re", latin1());
  return RE2::PartialMatch(s, absolute);
}

}  // namespace

Playlist ParseM3U(std::string_view text) {
  Playlist pl;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::optional<Pending> pending;
  std::unordered_map<std::string, int> seen;
  std::string logoBase;
  for (std::string_view rawLine : splitLines(text)) {
    std::string_view line = trimSpace(rawLine);
    if (line.empty()) continue;
    if (line.starts_with("#EXTM3U")) {
      Attributes a = readAttributes(line);
      // The test is for presence, so an empty x-tvg-url still wins over url-tvg. A later header
      // replaces what an earlier one set.
      if (auto v = a.get("x-tvg-url")) pl.EpgURL = *v;
      else if (auto u = a.get("url-tvg")) pl.EpgURL = *u;
      if (auto v = a.get("url-logos")) logoBase = *v;
      else if (auto u = a.get("url-logo")) logoBase = *u;
      continue;
    }
    if (line.starts_with("#EXTINF:")) {
      // A second EXTINF line before any stream line replaces the first, whose entry is dropped.
      pending = readExtinf(line);
      continue;
    }
    if (line.starts_with("#")) {
      bool option = line.starts_with("#KODIPROP:") || (line.starts_with("#EXT") && !line.starts_with("#EXT-X-"));
      if (pending && option) {
        pending->entry.PlayerOptions.emplace_back(line);
      }
      continue;
    }
    if (!pending) continue;
    Entry e = std::move(pending->entry);
    std::optional<ContentType> stated = pending->stated;
    pending.reset();
    e.StreamURL = std::string(line);
    std::string id = GenerateContentID(e.TvgID, e.TvgName, e.Name, e.StreamURL);
    // Repeated ids get a counter so that entries stay apart: the first keeps "x", the next become
    // "x__1" and "x__2".
    int n = seen[id]++;
    e.ContentID = n > 0 ? id + "__" + std::to_string(n) : id;
    e.ContentType = stated ? *stated
                           : DetectContentType(e.Group, e.StreamURL, !e.TvgName.empty() ? e.TvgName : e.Name, e.Duration);
    pl.Entries.push_back(std::move(e));
  }
  // The last header's logo base applies to every entry.
  if (!logoBase.empty()) {
    for (Entry& e : pl.Entries) {
      if (e.Logo.empty() || absoluteAddress(e.Logo)) continue;
      std::string path = e.Logo;
      // Exactly one slash joins the two parts: "logos/" and "/a.png", or "logos" and "a.png", both
      // give "logos/a.png". Empty logos were skipped above, so front() has a character to read.
      if (logoBase.back() == '/' && path.front() == '/') path.erase(0, 1);
      e.Logo = logoBase + (logoBase.back() != '/' && path.front() != '/' ? "/" : "") + path;
    }
  }
  return pl;
}

// The first rule that applies wins, from strongest hint to weakest: directory names in the
// address, file extension, a live-looking address without duration, the group title, and last the
// duration.
ContentType DetectContentType(std::string_view group, std::string_view streamURL, std::string_view name,
                              double duration) {
  static const RE2 movies(R"re(/movies?/)re");
  static const RE2 extension(R"re(^(mp4|mkv|avi|mov|wmv|flv|webm|m4v|mpg|mpeg)$)re");
  // Only this pattern meets raw input; the others run on toLower output, where invalid bytes have
  // already been replaced.
  static const RE2 episodeMark(R"re([Ss]\d{1,2} ?[Ee]\d{1,2})re", latin1());
  static const RE2 movieGroup(R"re(movie|film)re");
  static const RE2 liveGroup(R"re(live|channel|broadcast)re");

  std::string u = toLower(streamURL);
  if (u.find("/live/") != std::string::npos) return ContentType::Live;
  if (RE2::PartialMatch(u, movies)) return ContentType::Movie;
  if (u.find("/series/") != std::string::npos) return ContentType::Series;

  bool episode = RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), episodeMark);
  // The query and fragment are cut off first, so "a/film.MKV?x=1.ts" has the extension "mkv".
  std::string path = u.substr(0, u.find_first_of("?#"));
  std::string last = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  std::string ext = last.rfind('.') == std::string::npos ? "" : last.substr(last.rfind('.') + 1);
  if (RE2::FullMatch(ext, extension)) return episode ? ContentType::Series : ContentType::Movie;

  // This comes before the group test, so such a channel is live even in a group called "Movies".
  if (duration == -1 && (ext.empty() || ext == "ts" || ext == "m3u8") && !episode) return ContentType::Live;
  if (!group.empty()) {
    std::string g = toLower(group);
    if (RE2::PartialMatch(g, movieGroup)) return ContentType::Movie;
    if (RE2::PartialMatch(g, liveGroup)) return ContentType::Live;
    if (g.find("vod") != std::string::npos) return ContentType::Movie;
  }
  // Without an episode mark, more than 7200 seconds is a movie and up to 1200 is live; 3600 falls
  // between and becomes a series, as does anything with an episode mark.
  if (!episode) {
    if (duration == -1) return ContentType::Live;
    if (duration > 7200) return ContentType::Movie;
    if (duration <= 1200) return ContentType::Live;
  }
  return ContentType::Series;
}

}  // namespace veltrano::playlist::reference
