/*
 * Builds the file name of a new recording and decides whether a path may be used.
 * recordingFilePath takes a title and a start from the episode key or the rule, passes the title
 * through cleanRecordingName, adds local time and a random suffix, and hands the result to
 * checkRecordingPath before returning it. That check works on the text of the path alone.
 * insideRecordingsFolder asks the file system instead, so it also sees where links lead.
 */
#include "recording/paths.h"

#include <date/date.h>
#include <date/tz.h>
#include <utf8proc.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "core/quote.h"
#include "playlist/text.h"

namespace veltrano::recording {

namespace {

// The zone lookup throws for an unknown name. Here that becomes null, so callers can try the next
// source.
const date::time_zone* zoneNamed(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The machine's zone: TZ when it names a zone, else the system setting.
const date::time_zone* machineZone() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view name = tz;
    // TZ may be written with a leading colon, as in ":Europe/Paris", which the zone database would
    // not recognise.
    if (name.front() == ':') name.remove_prefix(1);
    if (auto* z = zoneNamed(name)) return z;
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Slashes, backslashes, colons, control characters and symbols fall through to false, and
// cleanRecordingName then writes a space for them.
bool keptCharacter(char32_t cp) {
  switch (cp) {
    case ' ': case '.': case '_': case '-': case '\'': case '(': case ')': case '&':
      return true;
    default:
      break;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// Keeps two recordings with the same name and the same start second apart: twelve hex digits carry
// 48 bits.
std::string randomSuffix() {
  std::random_device rd;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 12; ++i) out += kHex[rd() % 16];
  return out;
}

}  // namespace

// Works in passes whose order matters: replace, collapse spaces, strip the ends, then shorten runs
// of dots. "News: At... Ten!" becomes "News  At... Ten ", then "News At... Ten " with single
// spaces, loses its last space, and ends as "News At. Ten".
std::string cleanRecordingName(std::string_view name) {
  std::string cleaned;
  for (std::size_t i = 0; i < name.size();) {
    auto d = core::decodeUtf8(name, i);
    std::string_view piece = " ";
    if (d.valid && keptCharacter(d.cp)) piece = name.substr(i, static_cast<std::size_t>(d.len));
    i += static_cast<std::size_t>(d.len);
    // The limit counts bytes, and is tested before a whole character is added, so a multi-byte
    // character is never cut in half. At 119 bytes a two-byte letter ends the name.
    if (cleaned.size() + piece.size() > 120) break;
    cleaned += piece;
  }
  // Kept characters include no white space but the plain space.
  std::string collapsed;
  for (char c : cleaned) {
    if (c == ' ' && (collapsed.empty() || collapsed.back() == ' ')) continue;
    collapsed += c;
  }
  auto strip = [](char c) { return c == ' ' || c == '.' || c == '_' || c == '-'; };
  std::size_t b = 0, e = collapsed.size();
  while (b < e && strip(collapsed[b])) ++b;
  while (e > b && strip(collapsed[e - 1])) --e;
  std::string out;
  for (char c : std::string_view(collapsed).substr(b, e - b)) {
    // A run of dots becomes one, so no ".." reaches a file name.
    if (c == '.' && !out.empty() && out.back() == '.') continue;
    out += c;
  }
  return out.empty() ? std::string("Recording") : out;
}

core::Result<std::string> recordingFilePath(std::string_view folder, const store::EpisodeRef& ref, core::Time start,
                                            const store::Rule& rule) {
  std::string name = rule.Name;
  // The last "@" is the divider, since a title may hold one itself: "Live @ Home@<start>" splits
  // before <start>. If what follows is not a time, the rule's name and the caller's start both
  // stand.
  if (auto at = ref.EpisodeKey.rfind('@'); at != std::string::npos) {
    if (auto parsed = core::parseRFC3339(std::string_view(ref.EpisodeKey).substr(at + 1))) {
      start = *parsed;
      std::string_view title = std::string_view(ref.EpisodeKey).substr(0, at);
      // A one-off rule keeps its name but still takes the start from the key. A blank title also
      // leaves the rule's name in place.
      if (rule.Type != store::kRuleOnce && !playlist::trimSpace(title).empty()) name = std::string(title);
    }
  }
  const date::time_zone* zone = zoneNamed(rule.TimezoneID);
  if (zone == nullptr) zone = machineZone();
  date::sys_seconds instant{std::chrono::seconds{start.unix}};
  // With no zone to be found at all, the time is written in UTC.
  std::string when = zone != nullptr ? date::format("%Y-%m-%d %H-%M-%S", date::make_zoned(zone, instant))
                                     : date::format("%Y-%m-%d %H-%M-%S", instant);
  std::string file = cleanRecordingName(name) + " - " + when + " - " + randomSuffix() + ".ts";
  std::string path = (std::filesystem::path(folder) / file).string();
  VEL_TRY(checkRecordingPath(folder, path));
  return path;
}

core::Result<void> checkRecordingPath(std::string_view folder, std::string_view path) {
  namespace fs = std::filesystem;
  fs::path p(path);
  std::string file = p.filename().string();
  // Appending "x" to the folder lets both sides drop one last component, so "/rec" and "/rec/"
  // compare alike. "/rec/a.ts" has the parent "/rec" and passes; "/rec/sub/a.ts" has "/rec/sub"
  // and fails.
  bool bad = file.empty() || file == "." || file == ".." || file.find("..") != std::string::npos ||
             file.find('/') != std::string::npos ||
             p.lexically_normal().parent_path() != (fs::path(folder) / "x").lexically_normal().parent_path();
  // The bytes must be unsigned: as signed values, those of a multi-byte UTF-8 letter would be
  // negative and look like control characters.
  for (unsigned char c : file) {
    if (c < 0x20 || c == 0x7f) bad = true;
  }
  if (bad) {
    return core::fail(core::wrapf(core::Error(ErrUnsafeRecordingPath), "{}: {}", ErrUnsafeRecordingPath.text,
                                  core::quote(path)));
  }
  return {};
}

core::Result<std::string> insideRecordingsFolder(std::string_view folder, std::string_view path) {
  namespace fs = std::filesystem;
  auto outside = [&] { return core::fail(core::Error(ErrOutsideRecordingsFolder)); };
  if (folder.empty() || path.empty()) return outside();
  std::error_code ec;
  // Links are resolved in the part of the path that exists and the rest is only normalised, which
  // is why the file itself may be absent.
  fs::path base = fs::weakly_canonical(fs::absolute(fs::path(folder), ec), ec);
  if (ec) return outside();
  fs::path file = fs::weakly_canonical(fs::absolute(fs::path(path), ec), ec);
  if (ec) return outside();
  auto rel = file.lexically_relative(base);
  // Compared by components, not by text prefix. With the folder "/rec", "/rec/a/b.ts" gives
  // "a/b.ts" and passes, while "/rec-old/b.ts" gives "../rec-old/b.ts" and is refused. The folder
  // itself gives "." and is refused too.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return outside();
  // This is the resolved path, which can differ from the one passed in.
  return file.string();
}

}  // namespace veltrano::recording
