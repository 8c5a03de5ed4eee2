// Programmes derived from channel names. Event channels often carry what
// they show in their name: "Sports 4 | Final 10-29 18:30 UTC" (the pipe
// convention: a title, month-day and a UTC time at the end) or
// "PPV 12: Big Fight 21:00" (the colon convention: a word, a number, a
// colon, a title and a UTC time at the end). Each such live entry gets a
// guide channel "namefill:" + its content id with one estimated programme.
//
// Everything here is pure: `now` is the caller's clock, and its offset is
// the local zone whose year (pipe) or date (colon) the times fall in.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/time_text.h"
#include "epg/model.h"
#include "epg/programmes.h"
#include "playlist/model.h"

namespace veltrano::epgfill::names {

inline constexpr std::string_view kGuideIDPrefix = "namefill:";

struct Fill {
  std::string Title;
  core::Time Start;  // UTC

  bool operator==(const Fill&) const = default;
};

// Pipe convention. The start is that month, day and time in UTC in `now`'s
// local year, a year later when that lies more than 30 days before now. A
// day past the month's end rolls into the next month. None when the name
// does not match or a number is out of range (month 1-12, day 1-31, hour
// 0-23, minute 0-59) or the title is empty.
std::optional<Fill> ParsePipeConvention(std::string_view name, core::Time now);

// Colon convention. The start is that time in UTC on `now`'s local date, a
// day later when that lies more than 12 hours before now.
std::optional<Fill> ParseColonConvention(std::string_view name, core::Time now);

// Per live entry (by content id) the first convention its name follows.
std::unordered_map<std::string, Fill> ComputeFills(std::span<const playlist::Entry> entries, core::Time now);

struct GuideData {
  std::vector<epg::GuideChannel> channels;
  epg::ProgrammeList programmes;
};

// Per fill a channel "namefill:" + content id named by the title, and one
// estimated programme of 3 hours from the start; ordered by content id.
GuideData buildNameFillGuideAndProgrammes(const std::unordered_map<std::string, Fill>& fills);

}  // namespace veltrano::epgfill::names
