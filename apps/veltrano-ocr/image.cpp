/*
 * Takes an image file through decoding, grayscale conversion and PNG encoding. decodeImageFile
 * reads the whole file into memory, picks the Leptonica decoder by the leading bytes and returns
 * an owned image. toGray brings that image to 32 bits per pixel and writes the chosen rectangle
 * into a new 8-bit image. encodeGrayPng accepts only such an 8-bit image and assembles the PNG
 * chunks itself, with zlib doing the compression and checksums.
 */
#include "image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "stderr_capture.h"

namespace veltrano::ocr {
namespace {

constexpr std::size_t kDiagnosticBytes = 512;

struct ImageFile {
  ImageFormat format;
  std::string data;
};

// Reads the file, giving up after the first bytes when they name neither
// format, so a large or endless non-image input is not read in full.
core::Result<ImageFile> readImageFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::fail(core::errorf("open {}: {}", path, std::strerror(errno)));
  std::string data;
  struct stat st {};
  // The size serves only to reserve memory; the loop reads until end of file, so a pipe or a file
  // that grows works too.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  // Eight bytes cover the full PNG signature, so more data cannot change the verdict.
  constexpr std::size_t kSniffBytes = 8;
  std::optional<ImageFormat> format;
  bool sniffed = false;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return core::fail(core::errorf("read {}: {}", path, std::strerror(err)));
    }
    data.append(buf, static_cast<std::size_t>(n));
    if (!sniffed && data.size() >= kSniffBytes) {
      sniffed = true;
      format = sniffImageFormat(data);
      if (!format) break;
    }
  }
  ::close(fd);
  // Input shorter than eight bytes never reached the check in the loop. It may still name a JPEG,
  // which needs only two bytes.
  if (!sniffed) format = sniffImageFormat(data);
  if (!format) {
    return core::fail(core::errorf("decoding {}: unknown image format (not JPEG or PNG)", path));
  }
  return ImageFile{*format, std::move(data)};
}

// A width of 640 is 0x00000280 and is written as the bytes 00 00 02 80.
void appendBigEndian(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void appendChunk(std::string& out, std::string_view type, std::string_view body) {
  appendBigEndian(out, static_cast<uint32_t>(body.size()));
  // The length field counts the body alone, while the checksum covers type and body, so the
  // checksum starts from this offset.
  std::size_t typeAt = out.size();
  out += type;
  out += body;
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data() + typeAt),
              static_cast<uInt>(out.size() - typeAt));
  appendBigEndian(out, static_cast<uint32_t>(crc));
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
  auto [format, data] = VEL_TRY(readImageFile(path));
  const auto* bytes = reinterpret_cast<const l_uint8*>(data.data());
  PixPtr pix;
  std::string diagnostics;
  {
    // The decoders and the image library print warnings and errors on
    // standard error by themselves; keep them for the message instead.
    StderrCapture capture(kDiagnosticBytes);
    switch (format) {
      case ImageFormat::Png:
        pix.reset(pixReadMemPng(bytes, data.size()));
        break;
      case ImageFormat::Jpeg: {
        l_int32 warnings = 0;
        // Asks for full size (reduction 1) and no colour map (0).
        pix.reset(pixReadMemJpeg(bytes, data.size(), 0, 1, &warnings, 0));
        break;
      }
    }
    diagnostics = oneLine(capture.finish());
  }
  if (!pix) {
    if (diagnostics.empty()) diagnostics = "invalid image data";
    return core::fail(core::errorf("decoding {} image {}: {}", imageFormatName(format), path,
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
  // The pixel loop indexes rows and columns without further checks, so a rectangle from any caller
  // must be proved inside the image here.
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
    // Widened before multiplying, since row times words per line could overflow an int on a large
    // image.
    const l_uint32* src = srcData + static_cast<std::ptrdiff_t>(y) * srcWpl;
    l_uint32* dst = dstData + static_cast<std::ptrdiff_t>(y - rect.y0) * dstWpl;
    for (int x = rect.x0; x < rect.x1; ++x) {
      const l_uint32 word = src[x];
      // Leptonica keeps red in the top byte of the word and alpha in the lowest.
      const uint32_t r8 = word >> 24, g8 = (word >> 16) & 0xff, b8 = (word >> 8) & 0xff;
      // Opaque colour needs no premultiplying and loses nothing in the
      // 8-bit copy; this skips three divisions per pixel.
      Rgb16 c{r8 * 0x101, g8 * 0x101, b8 * 0x101};
      if (hasAlpha && (word & 0xff) != 0xff) {
        // Red 200 with alpha 128 becomes 200 * 257 * 128 / 255 = 25800. The 8-bit step below cuts
        // that to 100 and widens it again to 25700.
        c = premultiplied16(r8, g8, b8, word & 0xff);
        if (viaRgba8) c = {(c.r >> 8) * 0x101, (c.g >> 8) * 0x101, (c.b >> 8) * 0x101};
      }
      // The luma weights sum to 65536, so white gives 65536 * 65535 + 32768, which still fits 32
      // bits and shifts down to 255. The macro hides the byte order within a word.
      SET_DATA_BYTE(dst, x - rect.x0, grayOf(c));
    }
  }
  return gray;
}

core::Result<std::string> encodeGrayPng(PIX* gray) {
  // With a colour map the bytes would be palette indexes, not gray levels.
  if (gray == nullptr || pixGetDepth(gray) != 8 || pixGetColormap(gray) != nullptr) {
    return core::fail(core::errorf("encoding PNG: not an 8-bit grayscale image"));
  }
  const auto width = static_cast<uint32_t>(pixGetWidth(gray));
  const auto height = static_cast<uint32_t>(pixGetHeight(gray));

  // Rows with a leading filter byte (0, none), as the format stores them.
  std::string raw;
  // One extra byte per row for the filter: a 3x2 image takes 8 bytes.
  raw.resize(static_cast<std::size_t>(height) * (width + 1));
  const l_uint32* data = pixGetData(gray);
  const l_int32 wpl = pixGetWpl(gray);
  char* out = raw.data();
  for (uint32_t y = 0; y < height; ++y) {
    const l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * wpl;
    *out++ = 0;
    for (uint32_t x = 0; x < width; ++x) {
      *out++ = static_cast<char>(GET_DATA_BYTE(line, x));
    }
  }
  // packedSize goes into compress2 as the capacity, here the worst case, and comes out as the
  // length used, to which the buffer is then cut.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  int zrc = compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                      reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                      Z_DEFAULT_COMPRESSION);
  if (zrc != Z_OK) return core::fail(core::errorf("encoding PNG: zlib error {}", zrc));
  packed.resize(packedSize);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  appendBigEndian(header, width);
  appendBigEndian(header, height);
  // The explicit length keeps the zero bytes; without it the string would end after the first
  // byte. Together with the two sizes this makes the 13 bytes of the header.
  header += std::string("\x08\x00\x00\x00\x00", 5);  // depth 8, gray, deflate, no interlace
  // PNG requires IHDR first and IEND last.
  appendChunk(png, "IHDR", header);
  appendChunk(png, "IDAT", packed);
  appendChunk(png, "IEND", {});
  return png;
}

}  // namespace veltrano::ocr
