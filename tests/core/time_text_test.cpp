#include "core/time_text.h"

#include <gtest/gtest.h>

namespace veltrano::core {
namespace {

TEST(TimeTextTest, RoundTripsEveryForm) {
  struct Case {
    std::string in, rfc, storage, storageNano;
  } cases[] = {
      {"2026-12-14T19:02:13Z", "2026-12-14T19:02:13Z", "2026-12-14T19:02:13Z", "2026-12-14T19:02:13Z"},
      {"2026-03-05T19:00:00.500Z", "2026-03-05T19:00:00.5Z", "2026-03-05T19:00:00Z", "2026-03-05T19:00:00.5Z"},
      {"2026-03-05T20:00:00.123456789+01:00", "2026-03-05T20:00:00.123456789+01:00", "2026-03-05T19:00:00Z",
       "2026-03-05T19:00:00.123456789Z"},
      {"2024-02-29T00:30:00-05:30", "2024-02-29T00:30:00-05:30", "2024-02-29T06:00:00Z", "2024-02-29T06:00:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.25Z"},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().message();
    EXPECT_EQ(formatRFC3339(*t), c.rfc) << c.in;
    EXPECT_EQ(formatStorageTime(*t), c.storage) << c.in;
    EXPECT_EQ(formatStorageTimeNano(*t), c.storageNano) << c.in;
  }
}

TEST(TimeTextTest, RejectsMalformedText) {
  for (const char* in : {"", "2026-12-14", "2026-12-14T19:02:13", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
                         "2026-12-14T19:02:13.Z", "2026-12-14T19:02:13+0100", "2026-12-14T19:02:13Zjunk",
                         "2025-02-29T00:00:00Z"}) {
    EXPECT_FALSE(parseRFC3339(in).has_value()) << in;
  }
}

TEST(TimeTextTest, ZeroTimeAndOrdering) {
  Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(formatRFC3339(zero), "0001-01-01T00:00:00Z");
  auto a = *parseRFC3339("2026-01-01T01:00:00+01:00");
  auto b = *parseRFC3339("2026-01-01T00:00:00Z");
  EXPECT_EQ(a, b);  // same instant, different offsets
  EXPECT_LT(b, b.add(std::chrono::nanoseconds(1)));
  EXPECT_EQ(b.add(std::chrono::seconds(-1)).sub(b), std::chrono::seconds(-1));
  EXPECT_EQ(formatStorageTimeNano(b.add(std::chrono::milliseconds(-500))), "2025-12-31T23:59:59.5Z");
}

TEST(TimeTextTest, DifferencesSaturateInsteadOfWrapping) {
  Time y2026 = Time::fromUnix(1'780'000'000);
  Time y2400 = *parseRFC3339("2400-01-01T00:00:00Z");
  Time y2611 = *parseRFC3339("2611-01-01T00:00:00Z");
  EXPECT_GT(y2400.sub(y2026).count(), 0);  // 374 years: past the range
  EXPECT_EQ(y2400.sub(y2026), std::chrono::nanoseconds::max());
  EXPECT_EQ(y2611.sub(y2026), std::chrono::nanoseconds::max());
  EXPECT_EQ(y2026.sub(y2611), std::chrono::nanoseconds::min());
  EXPECT_EQ(Time().sub(y2026), std::chrono::nanoseconds::min());
  EXPECT_EQ(y2026.add(std::chrono::seconds(90)).sub(y2026), std::chrono::seconds(90));
}

}  // namespace
}  // namespace veltrano::core
