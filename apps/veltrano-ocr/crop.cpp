/*
 * Turns crop text of four comma-separated fractions into whole pixel edges for an image of a given
 * size. parseCropSpec splits the text and passes each trimmed part to parseDouble, which judges
 * syntax and double range only. Whether the values make sense as a crop is decided in cropRect,
 * which scales and truncates them and rejects a rectangle that is empty or leaves the image.
 * formatShortest turns the fractions back into text for that rejection.
 */
#include "crop.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/quote.h"

namespace veltrano::ocr {
namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// Truncates toward zero; values that do not fit an int (or NaN) come back
// as nullopt so the bounds check rejects them instead of hitting undefined
// behaviour in the conversion.
std::optional<long long> truncToInt(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  double t = std::trunc(v);
  // These limits lie inside the long long range of about 9.22e18 either way, so the cast below is
  // defined.
  if (t < -9.0e18 || t > 9.0e18) return std::nullopt;
  return static_cast<long long>(t);
}

}  // namespace

core::Result<double> parseDouble(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // from_chars takes neither a sign before the digits nor a second sign.
  if (body.empty() || body[0] == '+' || body[0] == '-') {
    // from_chars accepts a leading minus: "--5" would leave "-5" here, and the negation at the end
    // would turn it into 5.
    return core::fail(core::errorf("parsing {}: invalid syntax", core::quote(s)));
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                   std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    return core::fail(core::errorf("parsing {}: value out of range", core::quote(s)));
  }
  // Trailing characters are refused: for "0.5x" the parse succeeds but ptr stops at the x.
  if (ec != std::errc() || ptr != body.data() + body.size()) {
    return core::fail(core::errorf("parsing {}: invalid syntax", core::quote(s)));
  }
  return negative ? -value : value;
}

core::Result<CropFractions> parseCropSpec(std::string_view spec) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Yields one part more than there are commas: empty text gives one empty part and "0,0,1,1,"
  // gives five, so both fail the count check.
  while (true) {
    auto comma = spec.find(',', start);
    if (comma == std::string_view::npos) {
      parts.push_back(spec.substr(start));
      break;
    }
    parts.push_back(spec.substr(start, comma - start));
    start = comma + 1;
  }
  if (parts.size() != 4) {
    return core::fail(
        core::errorf("expected crop spec \"x0,y0,x1,y1\", got {}", core::quote(spec)));
  }
  CropFractions crop;
  for (std::size_t i = 0; i < 4; ++i) {
    // Only the parser sees the trimmed part; the error quotes it untrimmed.
    auto value = parseDouble(trimSpace(parts[i]));
    if (!value) {
      return core::fail(core::wrapf(value.error(), "invalid crop fraction {}: {}",
                                    core::quote(parts[i]), value.error()));
    }
    crop.v[i] = *value;
  }
  return crop;
}

core::Result<PixelRect> cropRect(const CropFractions& crop, int width, int height) {
  // For a 1001x500 image, fractions 0.1,0,0.5,1 scale to 100.1,0,500.5,500 and become the edges
  // 100,0,500,500.
  auto x0 = truncToInt(crop.v[0] * width);
  auto y0 = truncToInt(crop.v[1] * height);
  auto x1 = truncToInt(crop.v[2] * width);
  auto y1 = truncToInt(crop.v[3] * height);
  // x1 and y1 are exclusive, so they may equal the size. Truncation can empty a thin crop: 0.5 to
  // 0.504 of 100 pixels gives 50 and 50, which is rejected.
  bool inside = x0 && y0 && x1 && y1 && *x0 >= 0 && *y0 >= 0 && *x1 <= width &&
                *y1 <= height && *x0 < *x1 && *y0 < *y1;
  if (!inside) {
    return core::fail(core::errorf("crop region [{} {} {} {}] out of bounds for image {}x{}",
                                   formatShortest(crop.v[0]), formatShortest(crop.v[1]),
                                   formatShortest(crop.v[2]), formatShortest(crop.v[3]),
                                   width, height));
  }
  return PixelRect{static_cast<int>(*x0), static_cast<int>(*y0), static_cast<int>(*x1),
                   static_cast<int>(*y1)};
}

std::string formatShortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits in scientific form, e.g. "-1.25e-05".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;  // 64 bytes always suffice for a double
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exp = std::stoi(std::string(sci.substr(e + 1)));
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // Plain notation for decimal exponents -4..5, scientific with at least two
  // exponent digits beyond, so fractions print as users typed them.
  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += "0";
    out += std::to_string(a);
    return out;
  }
  // 0.025 arrives as digits "25" with exponent -2, so one zero goes between the point and the
  // digits.
  if (exp < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  auto intLen = static_cast<std::size_t>(exp) + 1;
  // 1500 has digits "15" and exponent 3: four integer places, two of them filled with zeros.
  if (digits.size() <= intLen) return sign + digits + std::string(intLen - digits.size(), '0');
  return sign + digits.substr(0, intLen) + "." + digits.substr(intLen);
}

}  // namespace veltrano::ocr
