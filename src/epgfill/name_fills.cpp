/*
 * Reads an event title and a start time out of channel names and turns them into guide data.
 * ComputeFills tries the pipe pattern, then the colon pattern, on each live entry, and
 * buildNameFillGuideAndProgrammes makes a channel and a programme of each resulting fill. Names
 * carry no year, and the colon form no date either, so the parsers take the missing part from the
 * caller's local date and move the start forward when it lies too far back.
 */
#include "epgfill/name_fills.h"

#include <algorithm>
#include <chrono>

#include <re2/re2.h>

namespace veltrano::epgfill::names {

namespace {

using std::chrono::hours;

constexpr std::int64_t kDay = 86400;

std::string_view trimSpace(std::string_view s) noexcept {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The civil date of `now` in its own offset.
core::CivilDate localDate(core::Time now) noexcept {
  std::int64_t local = now.unix + now.offset;
  // Rounds down before 1970, where plain division would round toward zero: -1 second gives (-1 -
  // 86399) / 86400 = -1, the day before the epoch, not day 0.
  std::int64_t days = local >= 0 ? local / kDay : (local - (kDay - 1)) / kDay;
  return core::civilFromDays(days);
}

core::Time utcAt(std::int64_t year, unsigned month, unsigned day, int hour, int minute) noexcept {
  return core::Time::fromUnix(core::daysFromCivil(year, month, day) * kDay + hour * 3600 + minute * 60);
}

const RE2& pipePattern() {
  // The match starts at the first pipe that fits, so "A | B | C 10-29 18:30" has the title "B |
  // C".
  static const RE2 re(R"(\|\s*(.+?)\s+(\d{1,2})-(\d{1,2})\s+(\d{1,2}):(\d{2})\s*(?i:UTC|GMT)?\s*$)");
  return re;
}

const RE2& colonPattern() {
  static const RE2 re(R"([A-Za-z]+\s+\d{1,3}:\s*(.+?)\s+(\d{1,2}):(\d{2})\s*$)");
  return re;
}

}  // namespace

std::optional<Fill> ParsePipeConvention(std::string_view name, core::Time now) {
  // Most names carry neither mark; they skip the pattern.
  if (name.find('|') == std::string_view::npos || name.find(':') == std::string_view::npos) return std::nullopt;
  std::string title;
  int month = 0, day = 0, hour = 0, minute = 0;
  if (!RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), pipePattern(), &title, &month, &day, &hour,
                         &minute)) {
    return std::nullopt;
  }
  // With only blanks between the pipe and the date the pattern can capture a blank as the title;
  // trimming leaves it empty and the name is refused.
  std::string_view t = trimSpace(title);
  if (t.empty() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59) return std::nullopt;
  const std::int64_t year = localDate(now).year;
  core::Time start = utcAt(year, static_cast<unsigned>(month), static_cast<unsigned>(day), hour, minute);
  // On 2025-12-20 a name with 01-05 first gives 2025-01-05, 349 days back, and so becomes
  // 2026-01-05.
  if (now.sub(start) > hours(24 * 30)) {
    start = utcAt(year + 1, static_cast<unsigned>(month), static_cast<unsigned>(day), hour, minute);
  }
  return Fill{std::string(t), start};
}

std::optional<Fill> ParseColonConvention(std::string_view name, core::Time now) {
  if (name.find(':') == std::string_view::npos) return std::nullopt;
  std::string title;
  int hour = 0, minute = 0;
  if (!RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), colonPattern(), &title, &hour, &minute)) {
    return std::nullopt;
  }
  std::string_view t = trimSpace(title);
  if (t.empty() || hour > 23 || minute > 59) return std::nullopt;
  const core::CivilDate date = localDate(now);
  core::Time start = utcAt(date.year, date.month, date.day, hour, minute);
  // At 22:00 UTC with a zero offset, 09:30 is 12.5 hours back and moves to tomorrow, while 10:00
  // is exactly 12 hours back and stays today.
  if (now.sub(start) > hours(12)) start = start.add(hours(24));
  return Fill{std::string(t), start};
}

std::unordered_map<std::string, Fill> ComputeFills(std::span<const playlist::Entry> entries, core::Time now) {
  std::unordered_map<std::string, Fill> out;
  for (const auto& e : entries) {
    if (e.ContentType != playlist::ContentType::Live) continue;
    auto fill = ParsePipeConvention(e.Name, now);
    if (!fill) fill = ParseColonConvention(e.Name, now);
    // When several entries share a content id, the last one whose name parses wins.
    if (fill) out.insert_or_assign(e.ContentID, std::move(*fill));
  }
  return out;
}

GuideData buildNameFillGuideAndProgrammes(const std::unordered_map<std::string, Fill>& fills) {
  std::vector<const std::pair<const std::string, Fill>*> ordered;
  ordered.reserve(fills.size());
  for (const auto& kv : fills) ordered.push_back(&kv);
  // The map has no order of its own; sorting makes equal fills give equal output. Pointers are
  // sorted so that no strings are copied.
  std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->first < b->first; });

  GuideData out;
  out.channels.reserve(fills.size());
  out.programmes.reserve(fills.size());
  for (const auto* kv : ordered) {
    std::string id = std::string(kGuideIDPrefix) + kv->first;
    const Fill& f = kv->second;
    epg::Programme p;
    // Must come before the id is moved into the channel at the end of the loop body.
    p.ChannelID = out.programmes.store(id);
    p.Start = f.Start;
    p.Stop = f.Start.add(hours(3));
    p.Title = out.programmes.store(f.Title);
    p.Estimated = true;
    out.programmes.addStored(p);
    out.channels.push_back(epg::GuideChannel{std::move(id), {f.Title}});
  }
  return out;
}

}  // namespace veltrano::epgfill::names
