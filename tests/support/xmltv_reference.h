// The pattern-based reading of guide text, kept as the reference the fast
// scanner in epg/xmltv.h is checked against (tests and benchmarks only; it
// is far slower). It differs from the scanner on invalid UTF-8 only: the
// patterns' "." does not cross an invalid byte here, while the scanner treats
// every byte as text, so a stray byte never drops a programme.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "epg/model.h"
#include "epg/programmes.h"

namespace veltrano::epg::reference {

std::string decodeXMLText(std::string_view raw);
std::string extractAttribute(std::string_view attrs, std::string_view name);
std::vector<GuideChannel> extractChannels(std::string_view text);
ProgrammeList extractProgrammes(std::string_view text);
bool parseGuideTime(std::string_view raw, core::Time& out);

}  // namespace veltrano::epg::reference
