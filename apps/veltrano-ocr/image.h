// Image decoding (JPEG and PNG, told apart by content), the grayscale
// conversion with optional crop, and PNG encoding of the result.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <leptonica/allheaders.h>

#include "core/error.h"
#include "crop.h"

namespace veltrano::ocr {

struct PixDeleter {
  void operator()(PIX* p) const noexcept { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<PIX, PixDeleter>;

enum class ImageFormat { Png, Jpeg };
std::string_view imageFormatName(ImageFormat f);

// The format named by the file's first bytes, or nullopt for anything else.
std::optional<ImageFormat> sniffImageFormat(std::string_view bytes);

// Reads and decodes a JPEG or PNG file. Decoder diagnostics never reach
// standard error; when decoding fails they become part of the error text.
core::Result<PixPtr> decodeImageFile(const std::string& path);

// Colour of one pixel as 16-bit premultiplied RGB, from 8-bit straight
// (non-premultiplied) channels and alpha.
struct Rgb16 {
  uint32_t r, g, b;
};
constexpr Rgb16 premultiplied16(uint32_t r8, uint32_t g8, uint32_t b8, uint32_t a8) {
  return {r8 * 0x101 * a8 / 0xff, g8 * 0x101 * a8 / 0xff, b8 * 0x101 * a8 / 0xff};
}

// BT.601 luma with rounding on 16-bit channels, giving 0..255.
constexpr uint8_t grayOf(Rgb16 c) {
  return static_cast<uint8_t>((19595 * c.r + 38470 * c.g + 7471 * c.b + 32768) >> 24);
}

// The image (or the rectangle `crop` of it) as an 8-bit grayscale image with
// no resolution. A cropped image passes through an 8-bit RGBA copy first, so
// its colour is reduced to 8 bits per premultiplied channel before the
// grayscale step.
core::Result<PixPtr> toGray(PIX* image, const std::optional<PixelRect>& crop);

// PNG bytes of an 8-bit grayscale image: default compression, no resolution
// chunk (the engine then assumes its own minimum resolution).
core::Result<std::string> encodeGrayPng(PIX* gray);

}  // namespace veltrano::ocr
