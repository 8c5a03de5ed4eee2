#include "image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "stderr_capture.h"

namespace veltrano::ocr {
namespace {

constexpr std::size_t kDiagnosticBytes = 512;

core::Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::fail(core::errorf("open {}: {}", path, std::strerror(errno)));
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return core::fail(core::errorf("read {}: {}", path, std::strerror(err)));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

std::string_view imageFormatName(ImageFormat f) {
  switch (f) {
    case ImageFormat::Png: return "PNG";
    case ImageFormat::Jpeg: return "JPEG";
  }
  return "?";
}

std::optional<ImageFormat> sniffImageFormat(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (bytes.starts_with("\xff\xd8")) return ImageFormat::Jpeg;
  return std::nullopt;
}

core::Result<PixPtr> decodeImageFile(const std::string& path) {
  std::string data = VEL_TRY(readWholeFile(path));
  auto format = sniffImageFormat(data);
  if (!format) {
    return core::fail(core::errorf("decoding {}: unknown image format (not JPEG or PNG)", path));
  }
  const auto* bytes = reinterpret_cast<const l_uint8*>(data.data());
  PixPtr pix;
  std::string diagnostics;
  {
    // The decoders and the image library print warnings and errors on
    // standard error by themselves; keep them for the message instead.
    StderrCapture capture(kDiagnosticBytes);
    switch (*format) {
      case ImageFormat::Png:
        pix.reset(pixReadMemPng(bytes, data.size()));
        break;
      case ImageFormat::Jpeg: {
        l_int32 warnings = 0;
        pix.reset(pixReadMemJpeg(bytes, data.size(), 0, 1, &warnings, 0));
        break;
      }
    }
    diagnostics = oneLine(capture.finish());
  }
  if (!pix) {
    if (diagnostics.empty()) diagnostics = "invalid image data";
    return core::fail(core::errorf("decoding {} image {}: {}", imageFormatName(*format), path,
                                   diagnostics));
  }
  return pix;
}

core::Result<PixPtr> toGray(PIX* image, const std::optional<PixelRect>& crop) {
  PixPtr rgba;
  {
    StderrCapture quiet(0);
    rgba.reset(pixConvertTo32(image));
  }
  if (!rgba) return core::fail(core::errorf("converting the image to colour failed"));
  const int width = pixGetWidth(rgba.get());
  const int height = pixGetHeight(rgba.get());
  const PixelRect rect = crop.value_or(PixelRect{0, 0, width, height});
  if (rect.x0 < 0 || rect.y0 < 0 || rect.x1 > width || rect.y1 > height || rect.width() <= 0 ||
      rect.height() <= 0) {
    return core::fail(core::errorf("crop rectangle outside the {}x{} image", width, height));
  }
  PixPtr gray(pixCreate(rect.width(), rect.height(), 8));
  if (!gray) {
    return core::fail(
        core::errorf("allocating a {}x{} grayscale image failed", rect.width(), rect.height()));
  }
  const bool hasAlpha = pixGetSpp(rgba.get()) == 4;
  const bool viaRgba8 = crop.has_value();
  const l_uint32* srcData = pixGetData(rgba.get());
  const l_int32 srcWpl = pixGetWpl(rgba.get());
  l_uint32* dstData = pixGetData(gray.get());
  const l_int32 dstWpl = pixGetWpl(gray.get());
  for (int y = rect.y0; y < rect.y1; ++y) {
    const l_uint32* src = srcData + static_cast<std::ptrdiff_t>(y) * srcWpl;
    l_uint32* dst = dstData + static_cast<std::ptrdiff_t>(y - rect.y0) * dstWpl;
    for (int x = rect.x0; x < rect.x1; ++x) {
      const l_uint32 word = src[x];
      const uint32_t a8 = hasAlpha ? (word & 0xff) : 0xff;
      Rgb16 c = premultiplied16(word >> 24, (word >> 16) & 0xff, (word >> 8) & 0xff, a8);
      if (viaRgba8) c = {(c.r >> 8) * 0x101, (c.g >> 8) * 0x101, (c.b >> 8) * 0x101};
      SET_DATA_BYTE(dst, x - rect.x0, grayOf(c));
    }
  }
  return gray;
}

core::Result<std::string> encodeGrayPng(PIX* gray) {
  l_uint8* out = nullptr;
  size_t size = 0;
  std::string diagnostics;
  l_ok rc = 1;
  {
    StderrCapture capture(kDiagnosticBytes);
    rc = pixWriteMemPng(&out, &size, gray, 0.0);
    diagnostics = oneLine(capture.finish());
  }
  if (rc != 0 || out == nullptr) {
    if (out != nullptr) lept_free(out);
    if (diagnostics.empty()) diagnostics = "unknown encoder error";
    return core::fail(core::errorf("encoding PNG: {}", diagnostics));
  }
  std::string bytes(reinterpret_cast<const char*>(out), size);
  lept_free(out);
  return bytes;
}

}  // namespace veltrano::ocr
