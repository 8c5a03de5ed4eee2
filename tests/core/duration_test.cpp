/*
 * Checks that durations are written and read as text without loss. formatDuration() and
 * parseDuration() are tested first on fixed tables, then against each other, over signed 64-bit
 * nanoseconds.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace veltrano::core {
namespace {

using namespace std::chrono_literals;
using ns = std::chrono::nanoseconds;

// From one second up, units below the largest are written even when zero, so 1h gives "1h0m0s".
// Below a second one unit with a fraction is used: 1234us gives "1.234ms". The smallest value is
// the hard case, since its magnitude, 9223372036854775808, does not fit the signed type.
TEST(DurationTest, Format) {
  struct Case {
    ns in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1h, "1h0m0s"},
      {90min, "1h30m0s"},
      {24h, "24h0m0s"},
      {1min, "1m0s"},
      {90s, "1m30s"},
      {45s, "45s"},
      {1500ms, "1.5s"},
      {2345ms, "2.345s"},
      {67s, "1m7s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {250ms, "250ms"},
      {1234us, "1.234ms"},
      {15us, "15\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {800ns, "800ns"},
      {1ns, "1ns"},
      {-90s, "-1m30s"},
      {-800ns, "-800ns"},
      {ns(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
      {ns(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(c.in), c.want) << c.in.count() << "ns";
  }
}

// A bare "0" needs no unit, digits may be missing on one side of the point, and parts add up:
// "2h45m" is 165 minutes.
TEST(DurationTest, ParseValid) {
  struct Case {
    const char* in;
    ns want;
  } cases[] = {
      {"0", 0ns},        {"0s", 0ns},          {"90s", 90s},       {"1m30s", 90s},
      {"24h", 24h},      {"20m", 20min},       {"1.5h", 90min},    {"1h0m0s", 1h},
      {"250ms", 250ms},  {"1.234ms", 1234us},  {"15us", 15us},     {"15\u00b5s", 15us},
      {"800ns", 800ns},  {"-2m", -2min},       {"+5s", 5s},        {".5s", 500ms},
      {"1.s", 1s},       {"2h45m", 165min},    {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.000000001s", 1ns},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(DurationTest, ParseRejects) {
  // 3000000h is 1.08e19 ns: over the signed limit of about 9.22e18 but still within an unsigned
  // 64-bit number, so a check for unsigned overflow alone would let it pass.
  for (const char* in : {"", "-", "s", "10", "1x", "1.5", "h1", "1h-1m", "..5s", "1e3s",
                         "9999999999999h", "3000000h"}) {
    auto got = parseDuration(in);
    EXPECT_FALSE(got.has_value()) << in;
    // EXPECT_FALSE does not stop the test, and error() may be read only when there is no value.
    if (!got) {
      EXPECT_NE(got.error().message().find("duration"), std::string::npos) << in;
    }
  }
}

TEST(DurationTest, RoundTrips) {
  // The values reach each style of output, such as 1001 ns as "1.001µs" and -61.5 s as "-1m1.5s".
  for (ns d : {ns(1), ns(999), ns(1'001), ns(123'456'789), ns(3'600'000'000'001LL), ns(-61'500'000'000LL)}) {
    auto back = parseDuration(formatDuration(d));
    ASSERT_TRUE(back.has_value()) << formatDuration(d);
    EXPECT_EQ(*back, d) << formatDuration(d);
  }
}

}  // namespace
}  // namespace veltrano::core
