// Text helpers of the guide reader: XML value decoding and the white-space
// and case rules used for ids.
#pragma once

#include <string>
#include <string_view>

namespace veltrano::epg {

// Replaces each CDATA section by its content, then the five predefined
// entities, "&amp;" last so that "&amp;lt;" becomes "&lt;" (one level only);
// numeric references stay as written. The result is trimmed of white space.
std::string decodeXMLText(std::string_view raw);

// Like decodeXMLText, but returns a view of `raw` when nothing needs decoding
// (the common case) and otherwise writes the decoded text into `scratch` and
// returns a view of it.
std::string_view decodeXMLTextView(std::string_view raw, std::string& scratch);

// True when decodeXMLText would change more than the surrounding white space.
bool needsXMLDecoding(std::string_view raw) noexcept;

// Removes leading and trailing Unicode white space (ASCII \t \n \v \f \r and
// space, U+0085, U+00A0 and the Unicode space separators).
std::string_view trimSpace(std::string_view s) noexcept;

// Unicode simple lower-casing; invalid UTF-8 bytes become U+FFFD.
std::string lowerText(std::string_view s);

}  // namespace veltrano::epg
