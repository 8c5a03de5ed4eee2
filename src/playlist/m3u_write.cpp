#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "playlist/m3u.h"
#include "playlist/overlay.h"

namespace veltrano::playlist {
namespace {

bool hasLineBreak(std::string_view s) noexcept {
  return std::memchr(s.data(), '\n', s.size()) != nullptr || std::memchr(s.data(), '\r', s.size()) != nullptr;
}

// A line break inside a field would split an entry in two and shift every
// later line, so breaks (which only edits can bring in) become spaces.
void appendOneLine(std::string& out, std::string_view s) {
  if (!hasLineBreak(s)) {
    out.append(s);
    return;
  }
  for (char c : s) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
}

// Attribute values go out as they are: players do not decode entities and
// neither does the reader, so escaping would corrupt addresses and names. A
// double quote (only an edit can bring one in) would end the value early, so
// it becomes a single quote.
void appendValue(std::string& out, std::string_view s) {
  if (std::memchr(s.data(), '"', s.size()) == nullptr) {
    appendOneLine(out, s);
    return;
  }
  for (char c : s) {
    switch (c) {
      case '"': out.push_back('\''); break;
      case '\n':
      case '\r': out.push_back(' '); break;
      default: out.push_back(c);
    }
  }
}

void appendAttribute(std::string& out, std::string_view key, std::string_view value) {
  out.push_back(' ');
  out.append(key);
  out.append("=\"");
  appendValue(out, value);
  out.push_back('"');
}

void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, p);
}

const Delta& noDelta() {
  static const Delta empty;
  return empty;
}

}  // namespace

void appendDuration(std::string& out, double seconds) {
  // Every double that is a whole number of at most 2^53 prints as that
  // integer; -0 prints as 0.
  if (seconds == 0) {
    out.push_back('0');
    return;
  }
  if (std::trunc(seconds) == seconds && std::fabs(seconds) < 9.2e18) {
    appendInt(out, static_cast<std::int64_t>(seconds));
    return;
  }
  // Shortest round-trip digits in plain notation (never an exponent).
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  if (ec != std::errc{}) {
    out.append("-1");
    return;
  }
  out.append(buf, p);
}

void AppendM3U(std::string& out, const std::vector<Entry>& entries, const DeltaMap& deltas, bool numberAttr,
               bool numberPrefix, bool skipHidden, std::string_view guideURL) {
  out.append("#EXTM3U");
  if (!guideURL.empty()) {
    out.append(" x-tvg-url=\"");
    appendValue(out, guideURL);
    out.push_back('"');
  }
  out.push_back('\n');

  for (const Entry& e : entries) {
    const Delta* d = &noDelta();
    if (!deltas.empty()) {
      auto it = deltas.find(e.ContentID);
      if (it != deltas.end()) d = &it->second;
    }
    if (skipHidden && d->Hidden.value_or(false)) continue;

    const std::string& tvgID = d->EpgID ? *d->EpgID : e.TvgID;
    const std::string& logo = d->LogoURL ? *d->LogoURL : e.Logo;
    const std::string& group = d->GroupTitle ? *d->GroupTitle : e.Group;
    const std::int64_t number = d->ChannelNumber ? *d->ChannelNumber : e.ChannelNumber;

    out.append("#EXTINF:");
    appendDuration(out, e.Duration);
    if (!tvgID.empty()) appendAttribute(out, "tvg-id", tvgID);
    if (!e.TvgName.empty()) appendAttribute(out, "tvg-name", e.TvgName);
    if (!logo.empty()) appendAttribute(out, "tvg-logo", logo);
    if (!group.empty()) appendAttribute(out, "group-title", group);
    if (d->Favorite.value_or(false)) out.append(" veltrano-favorite=\"true\"");
    if (numberAttr && number > 0) {
      out.append(" tvg-chno=\"");
      appendInt(out, number);
      out.push_back('"');
    }
    out.push_back(',');
    if (numberPrefix && number > 0) {
      appendInt(out, number);
      out.push_back(' ');
    }
    appendOneLine(out, overlaidName(*d, e));
    out.push_back('\n');
    for (const std::string& option : e.PlayerOptions) {
      appendOneLine(out, option);
      out.push_back('\n');
    }
    appendOneLine(out, e.StreamURL);
    out.push_back('\n');
  }
}

std::string GenerateM3U(const std::vector<Entry>& entries, const DeltaMap& deltas, bool numberAttr,
                        bool numberPrefix, bool skipHidden, std::string_view guideURL) {
  // Sizing the text up front writes it once into memory touched once.
  std::size_t size = 64 + guideURL.size();
  for (const Entry& e : entries) {
    size += 96 + e.TvgID.size() + e.TvgName.size() + e.Logo.size() + e.Group.size() + e.Name.size() +
            e.StreamURL.size();
    for (const std::string& option : e.PlayerOptions) size += option.size() + 1;
  }
  std::string out;
  out.reserve(size);
  AppendM3U(out, entries, deltas, numberAttr, numberPrefix, skipHidden, guideURL);
  return out;
}

}  // namespace veltrano::playlist
