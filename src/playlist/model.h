// The channel records every part of the server shares: playlist entries, the
// user's per-channel overlay, and the playlist itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace veltrano::playlist {

enum class ContentType { Live, Movie, Series };

// "live", "movie", "series".
std::string_view contentTypeName(ContentType t) noexcept;
std::optional<ContentType> parseContentType(std::string_view s) noexcept;

// One playlist item. Field names are also the JSON keys.
struct Entry {
  std::string ContentID;
  std::string Name;
  std::string StreamURL;
  double Duration = -1;
  std::string Logo;
  std::string Group;
  std::string TvgID;
  std::string TvgName;
  std::int64_t ChannelNumber = 0;
  std::int64_t SourceChannelNumber = 0;
  playlist::ContentType ContentType = playlist::ContentType::Live;
  // The option lines between the EXTINF line and the stream line
  // ("#EXTVLCOPT:", "#KODIPROP:", "#EXTGRP:" and the other "#EXT" tags),
  // whole and in order: players need them (user agent, referrer, stream keys)
  // to play the stream.
  std::vector<std::string> PlayerOptions;
  // The EXTINF line's attributes as written, from the first key to the quote
  // closing the last value: every attribute a provider sets (catch-up,
  // headers, ones we do not know) reaches players and apps unchanged. Read
  // it with forEachAttribute (playlist/attributes.h).
  std::string Attributes;
  // The tvg-country attribute as written (one or more codes); numbering reads
  // it to keep a foreign channel out of a platform's home numbers.
  std::string TvgCountry;

  bool operator==(const Entry&) const = default;
};

// A user's per-channel overlay; an absent field overrides nothing.
struct Delta {
  std::optional<std::string> DisplayName;
  std::optional<std::string> GroupTitle;
  std::optional<std::int64_t> ChannelNumber;
  std::optional<bool> Hidden;
  std::optional<bool> Favorite;
  std::optional<std::string> LogoURL;
  std::optional<std::string> EpgID;

  bool operator==(const Delta&) const = default;
};

// Deltas keyed by ContentID; a missing key means no overrides.
using DeltaMap = std::unordered_map<std::string, Delta>;

struct Playlist {
  std::vector<Entry> Entries;
  std::string EpgURL;

  bool operator==(const Playlist&) const = default;
};

}  // namespace veltrano::playlist
