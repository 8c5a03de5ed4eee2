// Text folding used to compare channel names with catalogue terms: every name
// becomes lower-case ASCII words (a-z, 0-9) separated by single spaces.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltrano::numbering {

// Compatibility decomposition, combining marks U+0300-U+036F dropped, "&" as
// " and ", "+" as " plus ", Unicode lower case, then every run of anything but
// a-z and 0-9 becomes one space; no leading or trailing space. Invalid UTF-8
// bytes count as separators.
std::string normalize(std::string_view text);
// The same into `out` (replacing its contents), reusing its capacity.
void normalizeInto(std::string_view text, std::string& out);

// normalize() without any spaces ("Fox News" -> "foxnews").
std::string compact(std::string_view text);

// True when `term` is non-empty and `padded` (a normalized text with one space
// before and after it) contains " term ", i.e. the term's words appear whole
// and in order.
bool containsTerm(std::string_view padded, std::string_view term) noexcept;

// The words of a normalized text, as views into it (keep the text alive).
std::vector<std::string_view> splitWords(std::string_view normalized);
void splitWordsInto(std::string_view normalized, std::vector<std::string_view>& out);

}  // namespace veltrano::numbering
