// XMLTV reading without an XML parser: `channel` and `programme` elements are
// found the way the case-insensitive patterns
//   (?is)<channel\b([^>]*)>(.*?)</channel>
//   (?is)<programme\b([^>]*)>(.*?)</programme>
// find them (leftmost, shortest body, non-overlapping; Unicode case folding,
// so a long s matches "s"), by a hand-written scanner that is linear in the
// text even when closing tags are missing. epg/xmltv_reference.h holds the
// pattern-based reference the scanner is tested against.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "epg/model.h"
#include "epg/programmes.h"

namespace veltrano::epg {

// The first match of (?i)<name>\s*=\s*"([^"]*)" in an element's attribute
// text, decoded and trimmed; empty when there is none. Only double-quoted
// values are read and the name is not anchored to a word start.
std::string extractAttribute(std::string_view attrs, std::string_view name);

// Channels of an already decompressed guide text, in document order; a
// channel without id is skipped, display names are distinct and non-empty.
std::vector<GuideChannel> extractChannels(std::string_view text);

// Decompress, then extractChannels. The only error is a decompression error.
core::Result<std::vector<GuideChannel>> ExtractXmlTVChannels(std::string_view bytes, std::string_view encodingHint,
                                                             std::string_view sourceName);

// Programmes of a decompressed guide text, in document order, each keeping
// the offset it was written with. Never fails: a programme without channel
// or with an unreadable start or stop is skipped. The result shares `text`.
ProgrammeList ExtractProgrammes(std::shared_ptr<const std::string> text);
// Convenience for small texts: takes the text over.
ProgrammeList ExtractProgrammes(std::string text);

// Reads an XMLTV start/stop value: 14 digits (year to second, no
// separators), a space (inserted when missing), a numeric offset "+hhmm".
bool parseGuideTime(std::string_view raw, core::Time& out) noexcept;

// A whole guide read once: its channels and its programmes (which share the
// decompressed text; see ProgrammeList).
struct Guide {
  std::vector<GuideChannel> Channels;
  ProgrammeList Programmes;
};

// Decompress (once), then channels and programmes. The only error is a
// decompression error. `bytes` is taken over so plain text is never copied.
core::Result<Guide> ExtractGuide(std::string bytes, std::string_view encodingHint, std::string_view sourceName);

}  // namespace veltrano::epg
