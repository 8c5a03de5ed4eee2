// veltrano-ocr: prints the text read from one JPEG or PNG image, optionally
// cropped to a fractional rectangle first.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "crop.h"
#include "engine.h"
#include "flags.h"
#include "image.h"
#include "temp_file.h"

namespace veltrano::ocr {
namespace {

constexpr std::string_view kUsageLine = "usage: veltrano-ocr -image <path> [-crop x0,y0,x1,y1]\n";

void writeStderr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

core::Result<TempFile> preprocess(const std::string& imagePath, const std::string& cropSpec) {
  PixPtr image = VEL_TRY(decodeImageFile(imagePath));
  std::optional<PixelRect> rect;
  if (!cropSpec.empty()) {
    CropFractions crop = VEL_TRY(parseCropSpec(cropSpec));
    rect = VEL_TRY(cropRect(crop, pixGetWidth(image.get()), pixGetHeight(image.get())));
  }
  PixPtr gray = VEL_TRY(toGray(image.get(), rect));
  image.reset();
  std::string png = VEL_TRY(encodeGrayPng(gray.get()));
  gray.reset();
  TempFile file = VEL_TRY(TempFile::create(tempDir(), "veltrano-ocr-pre-", ".png"));
  // On a failed write the file goes away with `file`.
  VEL_TRY(file.writeAndClose(png));
  return file;
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int run(int argc, char** argv, const std::string& startDir) {
  FlagSet flags("veltrano-ocr");
  flags.addString("image", "", "path to the image file to OCR");
  flags.addString("crop", "",
                  "optional crop region as fractional \"x0,y0,x1,y1\" (0-1 each) to isolate a "
                  "text column before OCR");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = flags.parse(args);
  switch (parsed.outcome) {
    case FlagSet::Outcome::Ok:
      break;
    case FlagSet::Outcome::Help:
      writeStderr(flags.usage());
      return 0;
    case FlagSet::Outcome::Error:
      writeStderr(parsed.error + "\n" + flags.usage());
      return 2;
  }
  const std::string& imagePath = flags.get("image");
  if (imagePath.empty()) {
    writeStderr(kUsageLine);
    return 1;
  }

  auto prepared = preprocess(imagePath, flags.get("crop"));
  if (!prepared) {
    writeStderr(fmt::format("veltrano-ocr: failed to preprocess image: {}\n", prepared.error()));
    return 1;
  }
  // Declared before the engine so the file outlives it and is removed last.
  TempFile tempFile = std::move(*prepared);

  Engine engine;
  auto modelDir = applicationModelDir(executablePath(argc > 0 ? argv[0] : nullptr, startDir));
  auto image = loadPreparedImage(tempFile.path());
  if (!image) {
    writeStderr(fmt::format("veltrano-ocr: failed to load image: {}\n", image.error()));
    return 1;
  }
  auto text = engine.recognise(image->get(), modelDir);
  if (!text) {
    writeStderr(fmt::format("veltrano-ocr: OCR failed: {}\n", text.error()));
    return 1;
  }
  if (!writeAll(STDOUT_FILENO, trimNewlines(std::move(*text)))) {
    writeStderr(fmt::format("veltrano-ocr: writing the text: {}\n", std::strerror(errno)));
    return 1;
  }
  return 0;
}

std::string workingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) != nullptr) return buf;
  return ".";
}

}  // namespace
}  // namespace veltrano::ocr

int main(int argc, char** argv) {
  // The engine's parallel loops cost about 2.5 times the processor time of
  // one thread and slow everything else on the machine (the server may be
  // recording meanwhile); one image per process needs no more than one
  // thread. The threading runtime reads its limit only when it loads, so set
  // it and start over once; a limit the caller chose is kept.
  if (std::getenv("OMP_THREAD_LIMIT") == nullptr && ::setenv("OMP_THREAD_LIMIT", "1", 1) == 0) {
    ::execv("/proc/self/exe", argv);
    // Not available: carry on with the runtime's default.
  }
  // A reader that goes away must not kill the process before it cleans up;
  // the failed write is reported instead.
  std::signal(SIGPIPE, SIG_IGN);
  veltrano::ocr::removeTempFileOnSignals();
  return veltrano::ocr::run(argc, argv, veltrano::ocr::workingDir());
}
