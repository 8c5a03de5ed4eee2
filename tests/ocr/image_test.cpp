/*
 * Checks the steps around recognition that need no OCR model: decoding a picture, turning it into
 * 8-bit gray, encoding that as PNG, and tidying text output. Sources are mostly built pixel by
 * pixel so that the expected gray values can be worked out by hand, and toGray is often run both
 * with and without a crop because the two must agree. The temporary file and stderr capture tests
 * check that both helpers undo their effects when they end.
 */
#include "image.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine.h"
#include "fixtures.h"
#include "stderr_capture.h"
#include "temp_file.h"

namespace veltrano::ocr {
namespace {

using testing::PixHolder;
using testing::ScratchDir;

// Packs the channels in the library's 32-bit pixel layout, red in the top byte. Arguments must
// stay within 0 to 255, or they spill into the neighbouring channel.
l_uint32 rgba(l_uint32 r, l_uint32 g, l_uint32 b, l_uint32 a) {
  return (r << 24) | (g << 16) | (b << 8) | a;
}

int grayAt(PIX* gray, int x, int y) {
  l_uint32 v = 0;
  pixGetPixel(gray, x, y, &v);
  return static_cast<int>(v);
}

// An 8-bit value is widened by 257, weighted, and divided by 2^24. Pure red gives 255 * 257 *
// 19595 / 2^24 = 76.54 and 76 is expected, so the final step cuts off rather than rounding to
// nearest. The weights add up to 65536, which is why equal channels keep their value.
TEST(OcrGrayscale, LumaWeightsWithRounding) {
  // Hand-computed from the weights 19595, 38470, 7471 on 16-bit channels.
  struct {
    l_uint32 r, g, b;
    int want;
  } cases[] = {
      {255, 255, 255, 255}, {0, 0, 0, 0},     {255, 0, 0, 76},      {0, 255, 0, 150},
      {0, 0, 255, 29},      {128, 128, 128, 128}, {1, 1, 1, 1}, {254, 254, 254, 254},
      {200, 100, 50, 124},
  };
  PixHolder src(pixCreate(std::size(cases), 1, 32));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Alpha is 0 here, yet white must still give 255: a new 32-bit image has three samples per
    // pixel, so the fourth byte doesn't count.
    pixSetPixel(src.pix, static_cast<int>(i), 0, rgba(cases[i].r, cases[i].g, cases[i].b, 0));
  }
  auto gray = toGray(src.pix, std::nullopt);
  ASSERT_TRUE(gray.has_value()) << gray.error().message();
  ASSERT_EQ(pixGetDepth(gray->get()), 8);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(grayAt(gray->get(), static_cast<int>(i), 0), cases[i].want)
        << cases[i].r << "," << cases[i].g << "," << cases[i].b;
  }
}

TEST(OcrGrayscale, AlphaIsPremultipliedFirst) {
  // Transparent white counts as black; half-transparent white as mid gray.
  PixHolder src(pixCreate(3, 1, 32));
  // Marks the fourth byte as real alpha. Without this the three pixels would all count as opaque
  // white.
  pixSetSpp(src.pix, 4);
  pixSetPixel(src.pix, 0, 0, rgba(255, 255, 255, 0));
  pixSetPixel(src.pix, 1, 0, rgba(255, 255, 255, 128));
  pixSetPixel(src.pix, 2, 0, rgba(255, 255, 255, 255));
  // A crop covering the whole picture must give the same result as no crop, so alpha has to be
  // handled on both routes.
  for (bool cropped : {false, true}) {
    auto gray = toGray(src.pix, cropped ? std::optional(PixelRect{0, 0, 3, 1}) : std::nullopt);
    ASSERT_TRUE(gray.has_value());
    EXPECT_EQ(grayAt(gray->get(), 0, 0), 0) << cropped;
    EXPECT_EQ(grayAt(gray->get(), 1, 0), 128) << cropped;
    EXPECT_EQ(grayAt(gray->get(), 2, 0), 255) << cropped;
  }
}

// Pixel values spell out their position: column 1 of row 2 holds 21 and must land at 0,0 in the
// result. The right and bottom edges are exclusive, so the size is 4-1 by 4-2, or 3x2.
TEST(OcrGrayscale, CropCopiesTheRectangleFromItsCorner) {
  PixHolder src(pixCreate(5, 4, 8));
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 5; ++x) pixSetPixel(src.pix, x, y, static_cast<l_uint32>(10 * y + x));
  }
  auto gray = toGray(src.pix, PixelRect{1, 2, 4, 4});
  ASSERT_TRUE(gray.has_value());
  ASSERT_EQ(pixGetWidth(gray->get()), 3);
  ASSERT_EQ(pixGetHeight(gray->get()), 2);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(grayAt(gray->get(), x, y), 10 * (y + 2) + (x + 1)) << x << "," << y;
    }
  }
}

// Bit values run opposite to gray levels: a set bit has to come out as 0 and a clear one as 255.
TEST(OcrGrayscale, OneBitImagesKeepBlackOnWhite) {
  PixHolder src(pixCreate(2, 1, 1));
  pixSetPixel(src.pix, 1, 0, 1);  // 1 is black in this library's convention
  auto gray = toGray(src.pix, std::nullopt);
  ASSERT_TRUE(gray.has_value());
  EXPECT_EQ(grayAt(gray->get(), 0, 0), 255);
  EXPECT_EQ(grayAt(gray->get(), 1, 0), 0);
}

// Every PNG colour type with transparency reaches the grayscale step as
// premultiplied colour; see fixtures/make_fixtures.py.
TEST(OcrGrayscale, PngTransparencyFromEveryColourType) {
  const std::filesystem::path fixtures = OCR_FIXTURES_DIR;
  const std::pair<const char*, std::vector<int>> cases[] = {
      {"alpha-gray.png", {0, 128, 76}},
      {"alpha-rgba.png", {0, 128, 76}},
      {"alpha-palette.png", {0, 128, 76}},
      {"bilevel.png", {0, 255, 0, 255, 0, 255, 0, 255}},
  };
  for (const auto& [name, want] : cases) {
    auto pix = decodeImageFile((fixtures / name).string());
    ASSERT_TRUE(pix.has_value()) << name << ": " << pix.error().message();
    for (bool cropped : {false, true}) {
      int width = pixGetWidth(pix->get());
      auto gray = toGray(pix->get(), cropped ? std::optional(PixelRect{0, 0, width, 1}) : std::nullopt);
      ASSERT_TRUE(gray.has_value()) << name;
      std::vector<int> got;
      // One value is collected per column, so the vector comparison also checks the width of the
      // decoded picture.
      for (int x = 0; x < width; ++x) got.push_back(grayAt(gray->get(), x, 0));
      EXPECT_EQ(got, want) << name << (cropped ? " cropped" : "");
    }
  }
}

TEST(OcrGrayPng, EightBitGrayWithoutResolutionChunk) {
  PixHolder src(pixCreate(3, 2, 8));
  pixSetPixel(src.pix, 2, 1, 77);
  // Gives the source a resolution on purpose. The absence of a pHYs chunk below would prove little
  // if there were none to drop.
  pixSetResolution(src.pix, 300, 300);
  auto gray = toGray(src.pix, std::nullopt);
  ASSERT_TRUE(gray.has_value());
  auto png = encodeGrayPng(gray->get());
  ASSERT_TRUE(png.has_value());
  ASSERT_EQ(sniffImageFormat(*png), ImageFormat::Png);
  // IHDR: bit depth 8, colour type 0 (grayscale).
  EXPECT_EQ(static_cast<unsigned char>((*png)[24]), 8);
  // The PNG signature takes 8 bytes, the chunk length and type 8 more, and width and height
  // another 8, so the bit depth is at offset 24 and the colour type at 25.
  EXPECT_EQ(static_cast<unsigned char>((*png)[25]), 0);
  EXPECT_EQ(png->find("pHYs"), std::string::npos);
  PixHolder back(pixReadMemPng(reinterpret_cast<const l_uint8*>(png->data()), png->size()));
  ASSERT_NE(back.pix, nullptr);
  EXPECT_EQ(grayAt(back.pix, 2, 1), 77);
  EXPECT_EQ(pixGetYRes(back.pix), 0);
}

// File names carry the wrong extension, so decoding works here only if the format is taken from
// the leading bytes.
TEST(OcrDecode, FormatComesFromContentAndFailuresAreExplained) {
  ScratchDir dir;
  PixHolder page(testing::whitePage(20, 10));
  testing::writePng(page.pix, dir / "png-named.jpg");
  testing::writeJpeg(page.pix, dir / "jpeg-named.png");
  for (const char* name : {"png-named.jpg", "jpeg-named.png"}) {
    auto pix = decodeImageFile((dir / name).string());
    ASSERT_TRUE(pix.has_value()) << name << ": " << pix.error().message();
    EXPECT_EQ(pixGetWidth(pix->get()), 20);
  }

  // The unnamed stream closes at the end of the statement, so the text is on disk before the file
  // is decoded.
  std::ofstream(dir / "text.png") << "hello";
  {
    std::ifstream full(dir / "png-named.jpg", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(full)), {});
    // The signature and header chunk take 33 bytes, so 40 bytes still pass as a PNG and break off
    // in the following chunk. This reaches the decoder's own error instead of the unknown format
    // one.
    std::ofstream(dir / "cut.png", std::ios::binary) << bytes.substr(0, 40);
  }
  const std::pair<std::string, std::string> failures[] = {
      {"missing.png", "open " + (dir / "missing.png").string() + ": No such file or directory"},
      {"text.png", "decoding " + (dir / "text.png").string() + ": unknown image format (not JPEG or PNG)"},
      {"cut.png", "decoding PNG image " + (dir / "cut.png").string() + ": "},
  };
  // Prefixes are compared because the decoder's detail after "cut.png: " is not fixed here.
  // Messages must also stay on one line.
  for (const auto& [name, prefix] : failures) {
    auto pix = decodeImageFile((dir / name).string());
    ASSERT_FALSE(pix.has_value()) << name;
    EXPECT_TRUE(pix.error().message().starts_with(prefix)) << pix.error().message();
    EXPECT_EQ(pix.error().message().find('\n'), std::string::npos) << pix.error().message();
  }
}

TEST(OcrTempFile, UniqueNameInFolderAndRemovedWithOwner) {
  ScratchDir dir;
  std::string first, second;
  {
    auto a = TempFile::create(dir.path().string(), "veltrano-ocr-pre-", ".png");
    auto b = TempFile::create(dir.path().string(), "veltrano-ocr-pre-", ".png");
    ASSERT_TRUE(a && b);
    first = a->path();
    second = b->path();
    EXPECT_NE(first, second);
    std::string name = std::filesystem::path(first).filename();
    ASSERT_TRUE(name.starts_with("veltrano-ocr-pre-") && name.ends_with(".png")) << name;
    // The prefix is 17 characters long and ".png" is 4, so taking 21 off the length leaves the
    // part between them.
    std::string digits = name.substr(17, name.size() - 21);
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
    ASSERT_TRUE(a->writeAndClose("data").has_value());
    EXPECT_EQ(std::filesystem::file_size(first), 4u);
    // After the move just one object may own the file. The count of 2 shows that moving neither
    // deletes nor copies it, and the empty folder after the block shows that the new owner removes
    // it.
    TempFile moved = std::move(*a);
    EXPECT_EQ(moved.path(), first);
    EXPECT_EQ(dir.list().size(), 2u);
  }
  EXPECT_TRUE(dir.list().empty());

  auto missing = TempFile::create((dir / "nope").string(), "x-", ".png");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "creating temporary file in " + (dir / "nope").string() + ": No such file or directory");
}

TEST(OcrStderrCapture, KeepsFirstBytesAndRestoresStderr) {
  ScratchDir dir;
  // Point stderr at a file first so the test can see what leaks through.
  std::fflush(stderr);
  // Keeps the real stderr so that it can be put back at the end; otherwise later tests would write
  // into a file whose folder is gone.
  int saved = ::dup(2);
  std::FILE* sink = std::fopen((dir / "err").c_str(), "w");
  ::dup2(::fileno(sink), 2);
  std::string captured, big;
  {
    StderrCapture capture(512);
    std::fputs("first line\nsecond line\n", stderr);
    // More than a pipe holds must neither block nor leak.
    std::string chunk(100000, 'x');
    std::fputs(chunk.c_str(), stderr);
    captured = capture.finish();
  }
  // Written once the capture is over, so it must reach the sink. Together with the exact
  // comparison below, this shows that stderr was restored and that nothing captured got through.
  std::fputs("after\n", stderr);
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  // Closing the sink before reading makes sure the file is complete.
  std::fclose(sink);
  std::ifstream in(dir / "err");
  std::string leaked((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(leaked, "after\n");
  // Well over 100000 bytes were written, so exactly 512 shows that the limit holds and that the
  // start is what is kept.
  ASSERT_EQ(captured.size(), 512u);
  EXPECT_TRUE(captured.starts_with("first line\nsecond line\nxxx"));
  // Line breaks between texts become "; ", while the carriage return and the blanks at both ends
  // disappear.
  EXPECT_EQ(oneLine("  Error one\nError two\r\n\n"), "Error one; Error two");
}

// Spaces and tabs survive at the ends, and blank lines inside the text are kept. A form feed stops
// the trimming, so the newline before the last one stays.
TEST(OcrOutput, OnlyNewlinesAreTrimmed) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"\n\n", ""},
      {"PLUS 1\n", "PLUS 1"},
      {"\nPLUS 1\n\nPLUS 2\n\n", "PLUS 1\n\nPLUS 2"},
      {" indented \t\n", " indented \t"},
      {"\fpage\n\f", "\fpage\n\f"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimNewlines(in), want);
}

}  // namespace
}  // namespace veltrano::ocr
