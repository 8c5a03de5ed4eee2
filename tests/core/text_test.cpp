#include "core/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace veltrano::core {
namespace {

TEST(PercentEncode, KeepsTheUnreservedSetAndWhatTheCallerAllows) {
  struct Case {
    std::string in;
    std::string alsoKeep;
    std::string want;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Az09-._~", "", "Az09-._~"},
      {"a b/c?d=e&f+g%h", "", "a%20b%2Fc%3Fd%3De%26f%2Bg%25h"},
      {"/home/me/My Show.ts", "/", "/home/me/My%20Show.ts"},
      {"Amélie", "", "Am%C3%A9lie"},  // bytes, not characters
      {std::string("\0\xff", 2), "", "%00%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(percentEncode(c.in, c.alsoKeep), c.want) << c.in;
}

// Numbers in requests, headers and options: a wrong acceptance here lets
// junk through as a number, a wrong refusal turns a good value into a 400.
TEST(DecimalNumbers, WholeTextOrNothing) {
  struct Case {
    std::string in;
    std::optional<std::int64_t> digits, decimal;  // parseDigits, parseDecimal (int64)
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"42", 42, 42},
      {"007", 7, 7},
      {"+5", {}, 5},
      {"-5", {}, -5},
      {"-9223372036854775808", {}, INT64_MIN},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"9223372036854775808", {}, {}},  // overflow
      {"", {}, {}},
      {"+", {}, {}},
      {"-", {}, {}},
      {"+-5", {}, {}},
      {"--5", {}, {}},
      {" 5", {}, {}},
      {"5 ", {}, {}},
      {"5x", {}, {}},
      {"1.5", {}, {}},
      {"0x10", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseDigits<std::int64_t>(c.in), c.digits) << '"' << c.in << '"';
    EXPECT_EQ(parseDecimal<std::int64_t>(c.in), c.decimal) << '"' << c.in << '"';
  }
  // Unsigned types take no minus and keep their whole range.
  EXPECT_EQ(parseDecimal<std::uint64_t>("-1"), std::nullopt);
  EXPECT_EQ(parseDigits<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parseDigits<std::uint64_t>("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parseDecimal<int>("2147483648"), std::nullopt);
}

}  // namespace
}  // namespace veltrano::core
