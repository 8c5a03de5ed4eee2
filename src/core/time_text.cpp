/*
 * Converts between instants, calendar fields and text. Formatting shifts the Unix seconds by the
 * wanted offset, splits them into days and seconds of the day, and writes the fields; parsing
 * checks the fields, turns them into local seconds and takes the offset off again. The arithmetic
 * relies on nanos lying in 0..999,999,999 with the sign carried by the seconds alone, which
 * fromUnix(), fromSys() and add() ensure through floorDiv().
 */
#include "core/time_text.h"

#include <limits>

#include <date/date.h>

#include <ctime>

#include <fmt/format.h>

#include "core/quote.h"

namespace veltrano::core {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Rounds toward negative infinity, where C++ division rounds toward zero. For -1 second and 86400
// the quotient is -1, not 0, which leaves second 86399 of the day before: 1969-12-31 23:59:59.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string fraction(std::int32_t nanos) {
  if (nanos == 0) return {};
  std::string digits = fmt::format("{:09d}", nanos);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

// Writes "YYYY<d>MM<d>DD<m>hh:mm:ss" without allocating: guide documents
// format hundreds of thousands of times per answer.
void appendDateTime(std::string& out, std::int64_t localSeconds, char sepDate, char sepMid) {
  std::int64_t days = floorDiv(localSeconds, 86400);
  std::int64_t secs = localSeconds - days * 86400;
  auto c = civilFromDays(days);
  // A date::year has at most five digits, so the longest text is a sign, the year and 15 more
  // characters, 21 in all.
  char buf[32];
  char* p = buf;
  std::int64_t y = c.year;
  if (y < 0) {
    *p++ = '-';
    y = -y;
  }
  if (y > 9999) {
    p = fmt::format_to(p, "{}", y);
  } else {
    *p++ = static_cast<char>('0' + y / 1000);
    *p++ = static_cast<char>('0' + y / 100 % 10);
    *p++ = static_cast<char>('0' + y / 10 % 10);
    *p++ = static_cast<char>('0' + y % 10);
  }
  auto two = [&p](unsigned v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  *p++ = sepDate;
  two(c.month);
  *p++ = sepDate;
  two(c.day);
  *p++ = sepMid;
  two(static_cast<unsigned>(secs / 3600));
  *p++ = ':';
  two(static_cast<unsigned>(secs / 60 % 60));
  *p++ = ':';
  two(static_cast<unsigned>(secs % 60));
  out.append(buf, static_cast<std::size_t>(p - buf));
}

void appendFraction(std::string& out, std::int32_t nanos) {
  if (nanos == 0) return;
  char digits[10];
  digits[0] = '.';
  std::int32_t v = nanos;
  for (int i = 9; i >= 1; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int len = 10;
  while (digits[len - 1] == '0') --len;
  out.append(digits, static_cast<std::size_t>(len));
}

std::string dateTime(std::int64_t localSeconds, char sepDate, char sepMid) {
  std::string out;
  appendDateTime(out, localSeconds, sepDate, sepMid);
  return out;
}

}  // namespace

// The calendar arithmetic is date's; dates beyond its year range do not
// occur in guide or stored times.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
  date::year_month_day ymd{date::year{static_cast<int>(y)}, date::month{m}, date::day{d}};
  return date::sys_days(ymd).time_since_epoch().count();
}

CivilDate civilFromDays(std::int64_t z) noexcept {
  date::year_month_day ymd{date::sys_days{date::days{static_cast<int>(z)}}};
  return {static_cast<std::int64_t>(static_cast<int>(ymd.year())), static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day())};
}

Time Time::now() { return fromSys(std::chrono::system_clock::now()); }

// Accepts nanos outside one second, negative ones too, and carries the whole seconds over: 0
// seconds with -1 nanos becomes second -1 with 999,999,999.
Time Time::fromUnix(std::int64_t seconds, std::int32_t nanos, std::int32_t offset) {
  std::int64_t extra = floorDiv(nanos, kNanosPerSecond);
  return Time{seconds + extra, static_cast<std::int32_t>(nanos - extra * kNanosPerSecond), offset};
}

Time Time::fromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  std::int64_t s = floorDiv(ns, kNanosPerSecond);
  return Time{s, static_cast<std::int32_t>(ns - s * kNanosPerSecond), 0};
}

// The instant must fit a 64-bit count of nanoseconds, roughly the years 1678 to 2261; the default
// zero time lies outside that range.
std::chrono::system_clock::time_point Time::sys() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(unixNanos())));
}

Time Time::local() const {
  std::time_t tt = static_cast<std::time_t>(unix);
  std::tm tm{};
  // A time the C library cannot convert is given in UTC instead of failing.
  if (localtime_r(&tt, &tm) == nullptr) return utc();
  return Time{unix, nanos, static_cast<std::int32_t>(tm.tm_gmtoff)};
}

Time Time::add(std::chrono::nanoseconds d) const noexcept {
  // Only the part of d below a second joins nanos, so the sum stays under two seconds. Taking 500
  // ms from nanos 200,000,000 gives -300,000,000, which floorDiv() turns into one second less and
  // nanos 700,000,000.
  std::int64_t total = static_cast<std::int64_t>(nanos) + d.count() % kNanosPerSecond;
  std::int64_t secs = unix + d.count() / kNanosPerSecond + floorDiv(total, kNanosPerSecond);
  return Time{secs, static_cast<std::int32_t>(total - floorDiv(total, kNanosPerSecond) * kNanosPerSecond), offset};
}

std::chrono::nanoseconds Time::sub(const Time& other) const noexcept {
  // Instants more than 292 years apart do not fit: the difference stops at
  // the largest duration instead of wrapping to the other sign.
  __int128 d = static_cast<__int128>(unix - other.unix) * kNanosPerSecond + (nanos - other.nanos);
  using Rep = std::chrono::nanoseconds::rep;
  if (d > std::numeric_limits<Rep>::max()) return std::chrono::nanoseconds::max();
  if (d < std::numeric_limits<Rep>::min()) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(static_cast<Rep>(d));
}

std::string formatStorageTime(const Time& t) { return dateTime(t.unix, '-', 'T') + "Z"; }

std::string formatStorageTimeNano(const Time& t) { return dateTime(t.unix, '-', 'T') + fraction(t.nanos) + "Z"; }

void appendRFC3339(std::string& out, const Time& t) {
  // Adding the offset first makes the UTC field split yield local fields: unix 0 with offset 3600
  // prints 1970-01-01T01:00:00+01:00.
  appendDateTime(out, t.unix + t.offset, '-', 'T');
  appendFraction(out, t.nanos);
  if (t.offset == 0) {
    out.push_back('Z');
    return;
  }
  int off = t.offset;
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  // Taken digit by digit, 19800 seconds gives 0, 5, 3 and 0, hence 05:30. Seconds of the offset
  // beyond whole minutes are not written.
  char buf[5] = {static_cast<char>('0' + off / 36000), static_cast<char>('0' + off / 3600 % 10), ':',
                 static_cast<char>('0' + off / 600 % 6), static_cast<char>('0' + off / 60 % 10)};
  out.append(buf, 5);
}

std::string formatRFC3339(const Time& t) {
  std::string out;
  appendRFC3339(out, t);
  return out;
}

std::string formatLogPrefix(const Time& t) {
  Time l = t.local();
  return dateTime(l.unix + l.offset, '/', ' ') + " ";
}

Result<Time> parseRFC3339(std::string_view text) {
  auto bad = [&]() { return fail(errorf("parsing time {} as RFC 3339: invalid format", quote(text))); };
  // Accepts exactly n decimal digits, so signs and spaces are refused, and checks the length
  // itself; out is written only on success.
  auto digits = [&](std::size_t pos, std::size_t n, int& out) -> bool {
    if (pos + n > text.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    out = v;
    return true;
  };
  int year, month, day, hour, minute, second;
  // The length test has to precede the direct indexing: 19 characters of date and time plus at
  // least one for the zone.
  if (!digits(0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' ||
      !digits(8, 2, day) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(11, 2, hour) ||
      text[13] != ':' || !digits(14, 2, minute) || text[16] != ':' || !digits(17, 2, second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) {
    return fail(errorf("parsing time {}: value out of range", quote(text)));
  }
  // February counts 29 here and the leap test takes the day back: 2000 has it, 1900 does not.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) {
    return fail(errorf("parsing time {}: day out of range", quote(text)));
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The first digit is worth 100,000,000 nanoseconds. After nine digits scale is 0, so further
    // digits are consumed but add nothing, which truncates instead of rounding.
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  if (pos >= text.size()) return bad();
  int offset = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' || !digits(pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    // The sign covers hours and minutes alike: -05:30 gives -19800.
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  // Counts the fields as if they were UTC, then subtracts the offset: 01:00:00+01:00 on 1970-01-01
  // is 3600 - 3600 = 0.
  std::int64_t local = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return Time{local - offset, static_cast<std::int32_t>(nanos), offset};
}

}  // namespace veltrano::core
