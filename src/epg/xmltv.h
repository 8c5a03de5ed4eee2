// XMLTV reading without an XML parser: `channel` and `programme` elements are
// found the way the case-insensitive patterns
//   (?is)<channel\b([^>]*)>(.*?)</channel>
//   (?is)<programme\b([^>]*)>(.*?)</programme>
// find them (leftmost, shortest body, non-overlapping; Unicode case folding,
// so a long s matches "s"), by a hand-written scanner that is linear in the
// text even when closing tags are missing. The tests keep the
// pattern-based reference the scanner is checked against.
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

// What reading a guide's programmes met besides the programmes.
struct ProgrammeReadReport {
  // Programmes skipped because their start or stop is not a readable time.
  std::size_t UnreadableTimes = 0;
  // The text stops before the guide's closing "</tv>" (see guideLooksTruncated).
  bool Truncated = false;
};

// Programmes of a decompressed guide text, in document order, each keeping
// the offset it was written with. Never fails: a programme without channel
// or with an unreadable start or stop is skipped. The result shares `text`.
// A guide is read once per refresh, so this also logs, once per call, how
// many programmes were skipped for unreadable times ("xmltv: skipped N
// programmes with unreadable times") and that the guide looks truncated when
// it does; `report`, when given, receives the same facts.
ProgrammeList ExtractProgrammes(std::shared_ptr<const std::string> text, ProgrammeReadReport* report = nullptr);
// Convenience for small texts: takes the text over.
ProgrammeList ExtractProgrammes(std::string text, ProgrammeReadReport* report = nullptr);

// True when the text opens a "<tv" element but has no "</tv>" near its end,
// as when a download was cut off. Texts without a guide element are not
// judged. Looks at the end of the text only, unless that test fails.
bool guideLooksTruncated(std::string_view text) noexcept;

// Reads an XMLTV start/stop value: 14 digits (year to second, no
// separators), then a numeric offset "+hhmm" after an optional space. A time
// without an offset is in UTC (offset +0000).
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
