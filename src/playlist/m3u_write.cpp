#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "playlist/m3u.h"
#include "playlist/attributes.h"
#include "playlist/overlay.h"
#include "playlist/text.h"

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

enum Managed : unsigned { kTvgID = 1, kTvgName = 2, kTvgLogo = 4, kGroup = 8, kChno = 16, kFavorite = 32 };

unsigned managedKey(std::string_view key) noexcept {
  if (equalsAsciiLower(key, "tvg-id")) return kTvgID;
  if (equalsAsciiLower(key, "tvg-name")) return kTvgName;
  if (equalsAsciiLower(key, "tvg-logo")) return kTvgLogo;
  if (equalsAsciiLower(key, "group-title")) return kGroup;
  if (equalsAsciiLower(key, "tvg-chno")) return kChno;
  if (equalsAsciiLower(key, "veltrano-favorite")) return kFavorite;
  return 0;
}

// The source's attributes in their order, as written, except the ones an
// edit can change: those carry the value in force, once, where the source
// had them first. The ones the source lacks follow in a fixed order.
void appendAttributes(std::string& out, const Entry& e, std::string_view tvgID, std::string_view logo,
                      std::string_view group, std::int64_t number, bool favorite, bool numberAttr) {
  // A number the household set, cleared or took from a preset replaces the
  // source's text; otherwise that text stays, even one we cannot read
  // ("22.1").
  const bool numberEdited = number != e.SourceChannelNumber;
  unsigned done = 0;
  auto managed = [&](unsigned which) {
    switch (which) {
      case kTvgID:
        if (!tvgID.empty()) appendAttribute(out, "tvg-id", tvgID);
        break;
      case kTvgName:
        if (!e.TvgName.empty()) appendAttribute(out, "tvg-name", e.TvgName);
        break;
      case kTvgLogo:
        if (!logo.empty()) appendAttribute(out, "tvg-logo", logo);
        break;
      case kGroup:
        if (!group.empty()) appendAttribute(out, "group-title", group);
        break;
      case kFavorite:
        if (favorite) out.append(" veltrano-favorite=\"true\"");
        break;
      case kChno:
        if (numberAttr && number > 0) {
          out.append(" tvg-chno=\"");
          appendInt(out, number);
          out.push_back('"');
        }
        break;
      default:
        break;
    }
  };
  forEachAttribute(e.Attributes, [&](std::string_view key, std::string_view value, std::size_t) {
    const unsigned which = managedKey(key);
    if (which == 0 || which == kTvgName || (which == kChno && !numberEdited)) {
      out.push_back(' ');
      out.append(key);
      out.append("=\"");
      out.append(value);
      out.push_back('"');
      done |= which;
      return;
    }
    if (done & which) return;
    done |= which;
    managed(which);
  });
  for (unsigned which : {kTvgID, kTvgName, kTvgLogo, kGroup, kFavorite, kChno}) {
    if (!(done & which)) managed(which);
  }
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

    // Without an id a player could not find the entry's channel in our
    // guide, which names such a channel by its content id.
    const std::string& guideID =
        trimSpace(tvgID).empty() && e.ContentType == ContentType::Live ? e.ContentID : tvgID;

    out.append("#EXTINF:");
    appendDuration(out, e.Duration);
    appendAttributes(out, e, guideID, logo, group, number, d->Favorite.value_or(false), numberAttr);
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
            e.StreamURL.size() + e.Attributes.size() + e.ContentID.size();
    for (const std::string& option : e.PlayerOptions) size += option.size() + 1;
  }
  std::string out;
  out.reserve(size);
  AppendM3U(out, entries, deltas, numberAttr, numberPrefix, skipHidden, guideURL);
  return out;
}

}  // namespace veltrano::playlist
