/*
 * Converts between nanosecond counts and a compact text with unit suffixes. Both directions work
 * on an unsigned magnitude and handle the sign separately. Formatting picks the units by size,
 * while parsing consumes one number and unit at a time and adds it to a running total that may not
 * pass the int64 maximum. Parts may come in any order, so "30s1m" reads as 90 seconds.
 */
#include "core/duration.h"

#include <cstdint>
#include <limits>

#include "core/quote.h"

namespace veltrano::core {
namespace {

// Writes v / 10^prec with the fraction's trailing zeros (and a lone dot)
// dropped.
void appendFraction(std::string& out, std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac == 0) return;
  // Filled from the right to keep leading zeros: v = 1050 with prec 3 leaves frac 50, digits
  // "050", and the result "1.05".
  std::string digits(prec, '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  // Unsigned so that the most negative value still has a magnitude.
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (n < 0) {
    out += '-';
    u = 0 - u;
  }
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out += std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      appendFraction(out, u, 3);
      out += "\u00b5s";
    } else {
      appendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  // 90.5 s splits into 1 minute and 30'500'000'000 ns, giving "1m30.5s".
  std::uint64_t secNanos = u % 60'000'000'000ULL;
  std::uint64_t minutes = u / 60'000'000'000ULL;
  std::uint64_t hours = minutes / 60;
  minutes %= 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Zero minutes are still written after hours, so one hour is "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  appendFraction(out, secNanos, 9);
  out += 's';
  return out;
}

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  auto bad = [&] { return fail(errorf("invalid duration {}", quote(text))); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();

  // Accumulated in nanoseconds as unsigned, checked against the int64 range.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t total = 0;
  while (!s.empty()) {
    std::uint64_t whole = 0;
    bool haveDigits = false, overflow = false;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      haveDigits = true;
      // Tested before multiplying, so an unflagged whole stays within kMax; the flag is never
      // cleared within a part, so later wrapping does no harm.
      if (whole > (kMax - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
    }
    // Fraction digits beyond what nanoseconds can hold are ignored.
    std::uint64_t frac = 0, fracScale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        haveDigits = true;
        if (fracScale < 1'000'000'000'000'000ULL) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
          fracScale *= 10;
        }
      }
    }
    // Digits on one side of the dot are enough: ".5s" and "1.s" pass, ".s" does not.
    if (!haveDigits || overflow) return bad();
    s.remove_prefix(i);

    // The unit runs to the next digit or dot, so "1m-30s" fails on the unknown unit "m-".
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") mult = 1'000;
    else if (unit == "ms") mult = 1'000'000;
    else if (unit == "s") mult = 1'000'000'000ULL;
    else if (unit == "m") mult = 60'000'000'000ULL;
    else if (unit == "h") mult = 3'600'000'000'000ULL;
    else if (unit.empty()) return fail(errorf("missing unit in duration {}", quote(text)));
    else return fail(errorf("unknown unit {} in duration {}", quote(unit), quote(text)));

    // Dividing avoids overflow in the product: 2562047h passes, 2562048h is rejected.
    if (whole > kMax / mult) return bad();
    std::uint64_t v = whole * mult;
    // For "1.5h", frac 5 and fracScale 10 add 1'800'000'000'000 ns; anything below a nanosecond is
    // cut off.
    if (frac > 0) {
      // frac/fracScale of a unit, computed without overflowing.
      long double f = static_cast<long double>(frac) * static_cast<long double>(mult) /
                      static_cast<long double>(fracScale);
      v += static_cast<std::uint64_t>(f);
    }
    // v is tested first because kMax - v would wrap if v were larger.
    if (v > kMax || total > kMax - v) return bad();
    total += v;
  }
  auto n = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(neg ? -n : n);
}

}  // namespace veltrano::core
