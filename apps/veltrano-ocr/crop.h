// The crop region text "x0,y0,x1,y1" (fractions of the image size) and the
// pixel rectangle it selects.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veltrano::ocr {

struct CropFractions {
  std::array<double, 4> v{};  // left, top, right, bottom
};

// Columns x0..x1-1 and rows y0..y1-1.
struct PixelRect {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
  bool operator==(const PixelRect&) const = default;
};

// Splits on ",", trims each part and reads it as a double. Fails with
// "expected crop spec ..." or "invalid crop fraction ...".
core::Result<CropFractions> parseCropSpec(std::string_view spec);

// Each edge is fraction times size, truncated toward zero; the rectangle must
// be non-empty and inside width x height, else "crop region ... out of bounds".
core::Result<PixelRect> cropRect(const CropFractions& crop, int width, int height);

// A double in its shortest round-trip decimal form: "0.25", "1", "-0.0001",
// "1e-05", "1.5e+06", "NaN", "+Inf".
std::string formatShortest(double v);

// Reads a whole string as a double ("1", "-0.5", ".5", "1e-3", "inf", "nan");
// the error text names the input, e.g. `parsing "a": invalid syntax`.
core::Result<double> parseDouble(std::string_view s);

}  // namespace veltrano::ocr
