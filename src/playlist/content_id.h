// Stable content ids for playlist entries.
#pragma once

#include <string>
#include <string_view>

namespace veltrano::playlist {

// The trimmed tvg id in lower case when it is not blank; otherwise the first
// 32 lower-case hexadecimal digits of the SHA-256 of the trimmed first
// non-empty of tvgName and name, "|", and the trimmed stream address.
std::string GenerateContentID(std::string_view tvgID, std::string_view tvgName, std::string_view name,
                              std::string_view streamURL);

// The same, appended to out (no allocation beyond out's growth).
void appendContentID(std::string& out, std::string_view tvgID, std::string_view tvgName, std::string_view name,
                     std::string_view streamURL);

// The content id without its last "__n" duplicate suffix; duplicates of one
// channel share it.
std::string_view baseContentID(std::string_view contentID) noexcept;

}  // namespace veltrano::playlist
