// A matching playlist and guide of realistic size for the refresh and
// serving benchmarks: live channels whose ids the guide partly knows, VOD
// entries, and a guide with several programmes a day per channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace veltrano::bench {

struct LineupShape {
  std::size_t entries = 100'000;       // playlist entries in all
  std::size_t liveEntries = 20'000;    // of which live
  std::size_t guideChannels = 20'000;  // guide channels; half the live ids are among them
  std::size_t programmesPerChannel = 20;
  // Hourly programmes from this hour of firstDay (UTC or +01:00) on.
  std::chrono::sys_days firstDay = std::chrono::year{2026} / 12 / 15;
  int firstHour = 0;
};

// The current day (UTC), for a guide whose programmes a server still serves.
inline std::chrono::sys_days todayUTC() {
  return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
}

std::string generatePlaylist(const LineupShape& shape);
std::string generateGuide(const LineupShape& shape);

}  // namespace veltrano::bench
