// Guessing whether a playlist entry is a live channel, a movie or a series
// episode.
#pragma once

#include <optional>
#include <string_view>

#include "playlist/model.h"

namespace veltrano::playlist {

// From the entry's group, stream address, display name (the first non-empty
// of tvg name and name) and duration in seconds (-1 = unknown). The stream
// address decides first ("/live/", "/movie/" or "/movies/", "/series/", then a
// video file extension), then the group, then the duration; see the .cpp.
ContentType DetectContentType(std::string_view group, std::string_view streamURL, std::string_view name,
                              double duration);

// The kind an entry states itself with its tvg-type attribute: "live",
// "movie" (or "vod", a film on demand) or "series" in any ASCII case; none for any other value (white
// space included), which leaves the guess to DetectContentType.
std::optional<ContentType> statedContentType(std::string_view tvgType) noexcept;

// True when name holds an episode mark such as "S01E02", "s1 e2" or "S1E123".
bool hasEpisodeMark(std::string_view name) noexcept;

// The file extension of a lower-cased stream address: after the last "." of
// the last path segment, with any "?" query or "#" fragment cut first.
std::string_view streamExtension(std::string_view lowerURL) noexcept;

}  // namespace veltrano::playlist
