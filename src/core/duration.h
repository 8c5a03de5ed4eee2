// The text form of durations shared by log lines, messages and options:
// "1h30m0s", "1m30s", "1.5s", "250ms", "1.234ms", "15µs", "800ns", "0s".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veltrano::core {

// Largest unit first; seconds carry a trimmed fraction; below one second the
// unit becomes ms, µs (U+00B5) or ns; negative values get a leading "-".
std::string formatDuration(std::chrono::nanoseconds d);

// Reads one or more number+unit parts ("90s", "1m30s", "1.5h", "-2m"), units
// ns, us, µs, ms, s, m, h; a bare "0" is zero. Errors name the input (%q).
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace veltrano::core
