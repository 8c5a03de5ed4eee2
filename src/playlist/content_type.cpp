/*
 * Sorts playlist entries into live, movie or series by running tests in a fixed order, where the
 * first one that matches decides. Address tests work on a lower-cased view, and the episode mark
 * in the name settles cases the address path leaves open. The lower-casing helper may return a
 * view into a per-thread buffer, so such a view lasts only until that buffer is filled again.
 */
#include "playlist/content_type.h"

#include <array>
#include <string>

#include "playlist/text.h"

namespace veltrano::playlist {
namespace {

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

bool contains(std::string_view s, std::string_view part) noexcept { return s.find(part) != std::string_view::npos; }

bool isVideoFileExtension(std::string_view ext) noexcept {
  static constexpr std::array<std::string_view, 10> kinds = {"mp4", "mkv", "avi",  "mov", "wmv",
                                                             "flv", "webm", "m4v", "mpg", "mpeg"};
  for (auto k : kinds) {
    if (ext == k) return true;
  }
  return false;
}

// Lower-case text of s, copied into buf only when s has capitals or non-ASCII
// bytes (most stream addresses have neither).
std::string_view lowered(std::string_view s, std::string& buf) {
  unsigned char mark = 0;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // The unsigned cast makes bytes below 'A' wrap to huge values, so one comparison covers 'A' to
    // 'Z'. Results are gathered without leaving the loop early.
    mark |= static_cast<unsigned char>((static_cast<unsigned>(u - 'A') < 26u) | (u & 0x80));
  }
  if (mark == 0) return s;
  buf.clear();
  appendLower(buf, s);
  return buf;
}

}  // namespace

bool hasEpisodeMark(std::string_view s) noexcept {
  const std::size_t n = s.size();
  // The shortest mark, "S1E1", has four characters, so later starts cannot match.
  for (std::size_t i = 0; i + 3 < n; ++i) {
    if (s[i] != 'S' && s[i] != 's') continue;
    std::size_t j = i + 1;
    while (j < n && j - i <= 3 && isDigit(s[j])) ++j;
    // The scan takes up to three digits so that a third one shows: "S123E1" counts 3 and is
    // rejected instead of being read as "S12".
    std::size_t digits = j - i - 1;
    // One or two digits, then the "E" (with at most one space before it).
    if (digits < 1 || digits > 2) continue;
    if (j < n && s[j] == ' ') ++j;
    if (j + 1 < n && (s[j] == 'E' || s[j] == 'e') && isDigit(s[j + 1])) return true;
  }
  return false;
}

std::string_view streamExtension(std::string_view u) noexcept {
  // The query goes first because it may hold slashes and dots of its own: "a/b.ts?f=x/y.mp4"
  // yields "ts". With neither mark present, npos keeps the whole text.
  u = u.substr(0, u.find_first_of("?#"));
  auto slash = u.rfind('/');
  if (slash != std::string_view::npos) u.remove_prefix(slash + 1);
  auto dot = u.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : u.substr(dot + 1);
}

std::optional<ContentType> statedContentType(std::string_view tvgType) noexcept {
  std::string_view t = tvgType;
  if (equalsAsciiLower(t, "live")) return ContentType::Live;
  if (equalsAsciiLower(t, "movie") || equalsAsciiLower(t, "vod")) return ContentType::Movie;
  if (equalsAsciiLower(t, "series")) return ContentType::Series;
  return std::nullopt;
}

ContentType DetectContentType(std::string_view group, std::string_view streamURL, std::string_view name,
                              double duration) {
  // Reused so that reading a large playlist does not allocate per entry.
  thread_local std::string buf;
  std::string_view u = lowered(streamURL, buf);

  // Path markers outrank the extension, so "/live/x.mp4" is Live.
  if (contains(u, "/live/")) return ContentType::Live;
  if (contains(u, "/movie/") || contains(u, "/movies/")) return ContentType::Movie;
  if (contains(u, "/series/")) return ContentType::Series;

  const bool episode = hasEpisodeMark(name);
  std::string_view ext = streamExtension(u);
  if (isVideoFileExtension(ext)) return episode ? ContentType::Series : ContentType::Movie;

  if (duration == -1 && (ext.empty() || ext == "ts" || ext == "m3u8") && !episode) return ContentType::Live;

  if (!group.empty()) {
    // Refilling buf can invalidate u and ext, so neither may be read from here on.
    std::string_view g = lowered(group, buf);
    // The order matters for mixed names: "Live Movies" is Movie, while "VOD Channel" is Live.
    if (contains(g, "movie") || contains(g, "film")) return ContentType::Movie;
    if (contains(g, "live") || contains(g, "channel") || contains(g, "broadcast")) return ContentType::Live;
    if (contains(g, "vod")) return ContentType::Movie;
  }

  // Without a mark, 900 s gives Live, 7201 s gives Movie, and 5400 s falls through to Series. With
  // a mark, the duration is not consulted.
  if (!episode) {
    if (duration == -1) return ContentType::Live;
    if (duration > 7200) return ContentType::Movie;
    if (duration <= 1200) return ContentType::Live;
  }
  return ContentType::Series;
}

}  // namespace veltrano::playlist
