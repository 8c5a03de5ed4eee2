// Wall-clock instants with the offset they were written in, and their text
// forms: storage (UTC "Z"), JSON (RFC 3339 with the value's own offset), and
// the log-line prefix.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veltrano::core {

// An instant (seconds + nanoseconds since the Unix epoch, UTC) plus the
// offset east of UTC it is displayed in. Comparison ignores the offset.
// The default value is the zero time 0001-01-01T00:00:00Z.
struct Time {
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  std::int64_t unix = kZeroUnix;
  std::int32_t nanos = 0;      // 0..999'999'999
  std::int32_t offset = 0;     // seconds east of UTC, display only

  static Time now();
  static Time fromUnix(std::int64_t seconds, std::int32_t nanos = 0, std::int32_t offset = 0);
  static Time fromSys(std::chrono::system_clock::time_point tp);

  bool isZero() const noexcept { return unix == kZeroUnix && nanos == 0; }
  Time utc() const noexcept { return Time{unix, nanos, 0}; }
  Time inOffset(std::int32_t seconds) const noexcept { return Time{unix, nanos, seconds}; }
  Time local() const;  // offset of the process's local zone at this instant
  Time truncatedToSeconds() const noexcept { return Time{unix, 0, offset}; }
  std::chrono::system_clock::time_point sys() const;
  std::int64_t unixNanos() const noexcept { return unix * 1'000'000'000 + nanos; }

  Time add(std::chrono::nanoseconds d) const noexcept;
  std::chrono::nanoseconds sub(const Time& other) const noexcept;

  friend bool operator==(const Time& a, const Time& b) noexcept {
    return a.unix == b.unix && a.nanos == b.nanos;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) noexcept {
    if (auto c = a.unix <=> b.unix; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
};

// "2026-12-14T19:02:13Z": UTC, whole seconds (the fraction is dropped).
std::string formatStorageTime(const Time& t);
// "2026-03-05T19:00:00.5Z": UTC, up to nine fraction digits, zeros trimmed.
std::string formatStorageTimeNano(const Time& t);
// RFC 3339 in the value's own offset with the trimmed fraction ("Z" for 0).
std::string formatRFC3339(const Time& t);
// formatRFC3339 appended to `out`, without allocating.
void appendRFC3339(std::string& out, const Time& t);
// "2026/12/15 11:25:51 " in the local zone, for log lines.
std::string formatLogPrefix(const Time& t);

// Reads RFC 3339 with an optional fraction of any length and "Z" or a
// numeric offset; the offset is kept on the value.
Result<Time> parseRFC3339(std::string_view text);

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept;
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
CivilDate civilFromDays(std::int64_t days) noexcept;

}  // namespace veltrano::core
