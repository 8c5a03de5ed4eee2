// Guessing whether a playlist entry is a live channel, a movie or a series
// episode.
#pragma once

#include <string_view>

#include "playlist/model.h"

namespace veltrano::playlist {

// From the entry's group, stream address, display name (the first non-empty
// of tvg name and name) and duration in seconds (-1 = unknown). The stream
// address decides first ("/live/", "/movie/" or "/movies/", "/series/", then a
// video file extension), then the group, then the duration; see the .cpp.
ContentType DetectContentType(std::string_view group, std::string_view streamURL, std::string_view name,
                              double duration);

// True when name holds an episode mark such as "S01E02", "s1 e2" or "S1E123".
bool hasEpisodeMark(std::string_view name) noexcept;

// The file extension of a lower-cased stream address: after the last "." of
// the last path segment, with any "?" query or "#" fragment cut first.
std::string_view streamExtension(std::string_view lowerURL) noexcept;

}  // namespace veltrano::playlist
