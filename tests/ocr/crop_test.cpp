/*
 * Checks the path from a crop text such as "0,0,0.5,1" to a pixel rectangle: parseCropSpec reads
 * four fractions, and cropRect scales them to the image size and checks the bounds. Both stages
 * report failures through a Result, so one table covers wrong field counts, bad numbers and
 * rectangles outside the image. The error texts print the fractions in a shortest decimal form,
 * which has its own test at the end.
 */
#include "crop.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace veltrano::ocr {
namespace {

struct CropCase {
  std::string spec;
  int width, height;
  PixelRect rect;     // expected when error is empty
  std::string error;  // expected message otherwise
};

// For a 101x51 image, 0.25 and 0.75 of the width are 25.25 and 75.75, which become 25 and 75.
// Bounds are checked after truncation: -0.0001 of 9999 pixels becomes 0 and passes, while of 10000
// pixels it is -1 and fails. A rectangle that truncates to nothing is refused too, as with 0.01 of
// 50 rows.
TEST(OcrCrop, SpecToPixelRectangle) {
  const CropCase cases[] = {
      {"0,0,1,1", 640, 480, {0, 0, 640, 480}, ""},
      {"0,0,0.5,1", 640, 480, {0, 0, 320, 480}, ""},
      {"0 , 0 , 0.5 , 1", 640, 480, {0, 0, 320, 480}, ""},
      {"\t0.25,0.5 ,0.75, 1\n", 101, 51, {25, 25, 75, 51}, ""},
      // Edges truncate toward zero, so a tiny negative left edge is 0.
      {"-0.0001,0,1,1", 9999, 10, {0, 0, 9999, 10}, ""},
      {"0.999,0.999,1,1", 1000, 1000, {999, 999, 1000, 1000}, ""},
      {"+.5,0,1e0,1", 10, 10, {5, 0, 10, 10}, ""},
      {"-0.0001,0,1,1", 10000, 10, {}, "crop region [-0.0001 0 1 1] out of bounds for image 10000x10"},
      {"0.5,0,0.5,1", 100, 50, {}, "crop region [0.5 0 0.5 1] out of bounds for image 100x50"},
      {"0,0,1.2,1", 100, 50, {}, "crop region [0 0 1.2 1] out of bounds for image 100x50"},
      {"0.6,0,0.4,1", 100, 50, {}, "crop region [0.6 0 0.4 1] out of bounds for image 100x50"},
      {"0,0.00,1,0.01", 100, 50, {}, "crop region [0 0 1 0.01] out of bounds for image 100x50"},
      {"0,0,1,1.00001", 100, 100000, {}, "crop region [0 0 1 1.00001] out of bounds for image 100x100000"},
      {"nan,0,1,1", 100, 50, {}, "crop region [NaN 0 1 1] out of bounds for image 100x50"},
      {"0,0,inf,1", 100, 50, {}, "crop region [0 0 +Inf 1] out of bounds for image 100x50"},
      {"-1e300,0,1e300,1", 100, 50, {}, "crop region [-1e+300 0 1e+300 1] out of bounds for image 100x50"},
      {"0,0,1", 100, 50, {}, R"(expected crop spec "x0,y0,x1,y1", got "0,0,1")"},
      {"0,0,1,1,", 100, 50, {}, R"(expected crop spec "x0,y0,x1,y1", got "0,0,1,1,")"},
      {"0;0;1;1", 100, 50, {}, R"(expected crop spec "x0,y0,x1,y1", got "0;0;1;1")"},
      {"0,0,a,1", 100, 50, {}, R"(invalid crop fraction "a": parsing "a": invalid syntax)"},
      {"0, ,1,1", 100, 50, {}, R"(invalid crop fraction " ": parsing "": invalid syntax)"},
      {"0,0,1 1,1", 100, 50, {}, R"(invalid crop fraction "1 1": parsing "1 1": invalid syntax)"},
      {"0,0,--1,1", 100, 50, {}, R"(invalid crop fraction "--1": parsing "--1": invalid syntax)"},
      {"0,0,1e400,1", 100, 50, {}, R"(invalid crop fraction "1e400": parsing "1e400": value out of range)"},
  };
  for (const auto& c : cases) {
    auto fractions = parseCropSpec(c.spec);
    // A parse error is carried over into the rectangle's Result type, so the checks below needn't
    // know which stage failed.
    core::Result<PixelRect> rect = fractions ? cropRect(*fractions, c.width, c.height)
                                             : core::Result<PixelRect>(core::fail(fractions.error()));
    if (c.error.empty()) {
      // Must be an ASSERT, because the next line dereferences the result.
      ASSERT_TRUE(rect.has_value()) << c.spec << ": " << rect.error().message();
      EXPECT_EQ(*rect, c.rect) << c.spec;
    } else {
      ASSERT_FALSE(rect.has_value()) << c.spec;
      EXPECT_EQ(rect.error().message(), c.error) << c.spec;
    }
  }
}

// The outer message names the fraction, and the parser's own message stays reachable through
// cause(). The null check has to come before the dereference.
TEST(OcrCrop, InvalidFractionKeepsParserErrorAsCause) {
  auto r = parseCropSpec("0,0,x,1");
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), R"(parsing "x": invalid syntax)");
}

// The exponent form starts between 0.0001 and 0.00001 at the small end, and between 123456 and
// 1234567 at the large end. Exponents have at least two digits, as in 1e-05.
TEST(OcrCrop, ShortestDecimalForm) {
  const std::pair<double, std::string> cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {-0.0001, "-0.0001"},
      {0.00001, "1e-05"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {2.5e-300, "2.5e-300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // Comparing text rather than numbers lets NaN be checked, since it never equals itself, and
  // tells -0 from 0.
  for (const auto& [v, want] : cases) EXPECT_EQ(formatShortest(v), want) << want;
}

}  // namespace
}  // namespace veltrano::ocr
