#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "playlist/attributes.h"
#include "playlist/content_id.h"
#include "playlist/content_type.h"
#include "playlist/m3u.h"
#include "playlist/text.h"

namespace veltrano::playlist {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kExtinf = "#EXTINF:";
constexpr std::string_view kHeader = "#EXTM3U";
constexpr std::string_view kVlcOption = "#EXTVLCOPT:";
constexpr std::string_view kKodiProperty = "#KODIPROP:";

// Every "#EXT" tag but the header, EXTINF and the HLS tags, which belong to
// a stream rather than to a playlist entry.
bool isPlayerOption(std::string_view line) noexcept {
  if (line.starts_with(kVlcOption) || line.starts_with(kKodiProperty)) return true;
  return line.starts_with("#EXT") && !line.starts_with(kHeader) && !line.starts_with("#EXT-X-");
}

struct ExtinfFields {
  double duration = -1;
  std::string_view tvgID, tvgLogo, logo, group, tvgName, tvgType, tvgCountry;
  std::string_view numbers[4];  // tvg-chno, channel-id, ch-number, tvg-num
  std::string_view name;
  std::string_view attributes;  // first key to the end of the last value
};

// A run of [-0-9.] read as a decimal float; -1 when it is not one number or
// lies beyond the range of a double.
double parseDuration(std::string_view s) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ptr != s.data() + s.size()) return -1;
  if (ec == std::errc::result_out_of_range) {
    // Too small a value reads as (nearly) zero, too large a one is unreadable.
    std::string copy(s);
    v = std::strtod(copy.c_str(), nullptr);
    return std::isinf(v) ? -1 : v;
  }
  return ec == std::errc{} ? v : -1;
}

bool isDurationChar(char c) noexcept { return (c >= '0' && c <= '9') || c == '-' || c == '.'; }

ExtinfFields readExtinf(std::string_view line) {
  ExtinfFields f;
  std::size_t nameFrom = 0;
  std::size_t i = kExtinf.size();
  while (i < line.size() && isDurationChar(line[i])) ++i;
  if (i > kExtinf.size()) {
    nameFrom = i;
    f.duration = parseDuration(line.substr(kExtinf.size(), i - kExtinf.size()));
  }
  std::size_t lastEnd = 0;
  std::size_t firstStart = std::string_view::npos;
  forEachAttribute(line, [&](std::string_view key, std::string_view value, std::size_t end) {
    if (firstStart == std::string_view::npos) firstStart = static_cast<std::size_t>(key.data() - line.data());
    lastEnd = end;
    switch (key.size()) {
      case 4:
        if (equalsAsciiLower(key, "logo")) f.logo = value;
        break;
      case 6:
        if (equalsAsciiLower(key, "tvg-id")) f.tvgID = value;
        break;
      case 7:
        if (equalsAsciiLower(key, "tvg-num")) f.numbers[3] = value;
        break;
      case 8:
        if (equalsAsciiLower(key, "tvg-logo")) f.tvgLogo = value;
        else if (equalsAsciiLower(key, "tvg-name")) f.tvgName = value;
        else if (equalsAsciiLower(key, "tvg-chno")) f.numbers[0] = value;
        else if (equalsAsciiLower(key, "tvg-type")) f.tvgType = value;
        break;
      case 9:
        if (equalsAsciiLower(key, "ch-number")) f.numbers[2] = value;
        break;
      case 10:
        if (equalsAsciiLower(key, "channel-id")) f.numbers[1] = value;
        break;
      case 11:
        if (equalsAsciiLower(key, "group-title")) f.group = value;
        else if (equalsAsciiLower(key, "tvg-country")) f.tvgCountry = value;
        break;
      default:
        break;
    }
  });
  // The name follows the first comma after the attributes, so commas inside
  // quoted values never split it.
  if (firstStart != std::string_view::npos) f.attributes = line.substr(firstStart, lastEnd - firstStart);
  nameFrom = std::max(nameFrom, lastEnd);
  auto comma = line.find(',', nameFrom);
  if (comma != std::string_view::npos) f.name = trimSpace(line.substr(comma + 1));
  return f;
}

// The first non-empty candidate decides, even when it is not a valid number.
std::int64_t channelNumber(const std::string_view (&candidates)[4]) {
  for (auto raw : candidates) {
    if (raw.empty()) continue;
    std::string_view t = trimSpace(raw);
    if (t.empty() || t.size() > 5) return 0;
    std::int64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return 0;
      v = v * 10 + (c - '0');
    }
    return v;
  }
  return 0;
}

struct RawEntry {
  std::string_view extinf;
  std::string_view url;
  std::uint32_t firstOption;  // index into Scratch::options
  std::uint32_t optionCount;
};

// Working memory of one parse, kept per thread so that a refresh every few
// minutes reuses warm pages instead of faulting in fresh ones. It holds about
// 72 bytes per entry of the largest playlist the thread has read.
struct Scratch {
  std::vector<RawEntry> raw;
  std::vector<std::string_view> options;
  std::vector<std::size_t> hashes;
  struct Slot {
    std::size_t hash;
    std::uint32_t first;  // index of the first entry with the id, whose ContentID is the id itself
    std::uint32_t count;  // 0 = free slot
  };
  std::vector<Slot> slots;
};

// Gives every repeat of a generated id the suffix "__n", n = how often the id
// was seen before, in source order.
void numberRepeatedIds(std::vector<Entry>& entries, Scratch& s) {
  std::size_t cap = 16;
  while (cap < entries.size() * 2) cap *= 2;
  s.slots.assign(cap, Scratch::Slot{0, 0, 0});
  const std::size_t mask = cap - 1;
  const std::size_t n = entries.size();
  constexpr std::size_t kAhead = 16;  // slots are touched at random; fetch them early
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(&s.slots[s.hashes[i + kAhead] & mask], 1);
    const std::size_t h = s.hashes[i];
    for (std::size_t k = h & mask;; k = (k + 1) & mask) {
      Scratch::Slot& slot = s.slots[k];
      if (slot.count == 0) {
        slot = Scratch::Slot{h, static_cast<std::uint32_t>(i), 1};
        break;
      }
      if (slot.hash == h && entries[slot.first].ContentID == entries[i].ContentID) {
        std::uint32_t seen = slot.count++;
        char buf[16];
        auto [q, ec] = std::to_chars(buf, buf + sizeof buf, seen);
        (void)ec;
        entries[i].ContentID.append("__").append(buf, q);
        break;
      }
    }
  }
}

// The entry's strings start empty, so a plain copy does; assign's general
// replace would be called out of line for each field.
inline void setText(std::string& s, std::string_view v) {
  if (v.empty()) return;
  s.resize_and_overwrite(v.size(), [v](char* p, std::size_t) {
    std::memcpy(p, v.data(), v.size());
    return v.size();
  });
}

// A header line: its guide address (x-tvg-url, else url-tvg) and logo base
// (url-logos, else url-logo) replace earlier ones when present. Out of line:
// headers are rare, and the reading loop stays small enough to inline its
// string copies.
[[gnu::noinline]] void readHeader(std::string_view line, std::string& epgURL, std::string_view& logoBase) {
  std::string_view xTvgURL, urlTvg, urlLogos, urlLogo;
  bool hasX = false, hasURL = false, hasLogos = false, hasLogo = false;
  forEachAttribute(line, [&](std::string_view key, std::string_view value, std::size_t) {
    if (equalsAsciiLower(key, "x-tvg-url")) {
      xTvgURL = value;
      hasX = true;
    } else if (equalsAsciiLower(key, "url-tvg")) {
      urlTvg = value;
      hasURL = true;
    } else if (equalsAsciiLower(key, "url-logos")) {
      urlLogos = value;
      hasLogos = true;
    } else if (equalsAsciiLower(key, "url-logo")) {
      urlLogo = value;
      hasLogo = true;
    }
  });
  if (hasX) epgURL.assign(xTvgURL);
  else if (hasURL) epgURL.assign(urlTvg);
  if (hasLogos) logoBase = urlLogos;
  else if (hasLogo) logoBase = urlLogo;
}

// Rare next to the plain fields; kept out of line like the header.
[[gnu::noinline]] void setPlayerOptions(Entry& e, const std::vector<std::string_view>& options, const RawEntry& r) {
  e.PlayerOptions.reserve(r.optionCount);
  for (std::uint32_t k = 0; k < r.optionCount; ++k) e.PlayerOptions.emplace_back(options[r.firstOption + k]);
}

[[gnu::noinline]] void setLogo(Entry& e, std::string_view base, std::string_view logo);

}  // namespace

bool isAbsoluteAddress(std::string_view s) noexcept {
  if (s.starts_with("//")) return true;
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  if (s.empty() || asciiLower(s[0]) < 'a' || asciiLower(s[0]) > 'z') return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = asciiLower(s[i]);
    if (c == ':') return true;
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  }
  return false;
}

std::string joinLogoAddress(std::string_view base, std::string_view address) {
  if (base.empty() || address.empty() || isAbsoluteAddress(address)) return std::string(address);
  std::string out;
  out.reserve(base.size() + address.size() + 1);
  out.append(base);
  const bool baseSlash = base.back() == '/';
  const bool addressSlash = address.front() == '/';
  if (baseSlash && addressSlash) {
    address.remove_prefix(1);
  } else if (!baseSlash && !addressSlash) {
    out.push_back('/');
  }
  out.append(address);
  return out;
}

namespace {

void setLogo(Entry& e, std::string_view base, std::string_view logo) {
  if (isAbsoluteAddress(logo)) {
    e.Logo.assign(logo);
  } else {
    e.Logo = joinLogoAddress(base, logo);
  }
}

}  // namespace

Playlist ParseM3U(std::string_view text) {
  Playlist pl;
  // Editors on Windows put a byte-order mark before the header; without this
  // the header (or a first EXTINF line) would be lost.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());

  // First find which lines make entries, so the entries can be allocated
  // once and in place.
  thread_local Scratch scratch;
  std::vector<RawEntry>& raw = scratch.raw;
  raw.clear();
  std::vector<std::string_view>& options = scratch.options;
  options.clear();
  std::string_view pending;
  bool hasPending = false;
  std::size_t pendingOptions = 0;  // where the pending entry's option lines start
  std::string_view logoBase;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    auto nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* lineEnd = nl != nullptr ? nl : end;
    std::string_view line = trimSpace(std::string_view(p, static_cast<std::size_t>(lineEnd - p)));
    p = nl != nullptr ? nl + 1 : end;
    if (line.empty()) continue;
    if (line.front() == '#') {
      if (line.starts_with(kExtinf)) {
        // A new EXTINF line drops the pending entry, options and all.
        options.resize(pendingOptions);
        pending = line;
        hasPending = true;
      } else if (hasPending && isPlayerOption(line)) {
        options.push_back(line);
      } else if (line.starts_with(kHeader)) {
        readHeader(line, pl.EpgURL, logoBase);
      }
      continue;
    }
    if (!hasPending) continue;
    raw.push_back({pending, line, static_cast<std::uint32_t>(pendingOptions),
                   static_cast<std::uint32_t>(options.size() - pendingOptions)});
    pendingOptions = options.size();
    hasPending = false;
  }
  options.resize(pendingOptions);

  auto& entries = pl.Entries;
  entries.reserve(raw.size());
  scratch.hashes.resize(raw.size());
  for (const RawEntry& r : raw) {
    ExtinfFields f = readExtinf(r.extinf);
    Entry& e = entries.emplace_back();
    setText(e.Name, f.name);
    setText(e.StreamURL, r.url);
    e.Duration = f.duration;
    std::string_view logo = !f.tvgLogo.empty() ? f.tvgLogo : f.logo;
    if (logoBase.empty() || logo.empty()) {
      setText(e.Logo, logo);
    } else {
      setLogo(e, logoBase, logo);
    }
    setText(e.Group, f.group);
    setText(e.TvgID, f.tvgID);
    setText(e.TvgName, f.tvgName);
    setText(e.Attributes, f.attributes);
    setText(e.TvgCountry, f.tvgCountry);
    e.ChannelNumber = e.SourceChannelNumber = channelNumber(f.numbers);
    appendContentID(e.ContentID, f.tvgID, f.tvgName, f.name, r.url);
    scratch.hashes[entries.size() - 1] = std::hash<std::string_view>{}(e.ContentID);
    auto stated = f.tvgType.empty() ? std::nullopt : statedContentType(f.tvgType);
    e.ContentType = stated ? *stated
                           : DetectContentType(f.group, r.url, !f.tvgName.empty() ? f.tvgName : f.name, f.duration);
    if (r.optionCount > 0) setPlayerOptions(e, options, r);
  }
  numberRepeatedIds(entries, scratch);
  return pl;
}

}  // namespace veltrano::playlist
