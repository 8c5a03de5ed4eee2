/*
 * Maps each content type to its lower-case name and back; parsing is an exact, case-sensitive
 * match, and unknown text gives nullopt, leaving the choice to the caller.
 */
#include "playlist/model.h"

namespace veltrano::playlist {

std::string_view contentTypeName(ContentType t) noexcept {
  switch (t) {
    case ContentType::Live: return "live";
    case ContentType::Movie: return "movie";
    case ContentType::Series: return "series";
  }
  return "live";
}

std::optional<ContentType> parseContentType(std::string_view s) noexcept {
  if (s == "live") return ContentType::Live;
  if (s == "movie") return ContentType::Movie;
  if (s == "series") return ContentType::Series;
  return std::nullopt;
}

}  // namespace veltrano::playlist
