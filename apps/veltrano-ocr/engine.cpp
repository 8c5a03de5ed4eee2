/*
 * Wraps Tesseract for one image: it locates the model folder from the executable's path, loads the
 * image with Leptonica and returns the recognised text. loadPreparedImage lets a null image
 * through, and recognise reports it once the model has loaded. Library output on standard error is
 * held back by StderrCapture during image loading and model initialisation.
 */
#include "engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <tesseract/baseapi.h>

#include "stderr_capture.h"

namespace veltrano::ocr {
namespace {

constexpr std::size_t kInitDiagnosticBytes = 512;
constexpr int kMinResolution = 70;

std::string parentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string executablePath(const char* argv0, const std::string& startDir) {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
  std::string arg = argv0 != nullptr ? argv0 : "";
  if (!arg.empty() && arg.front() == '/') return arg;
  return startDir + "/" + arg;
}

std::optional<std::string> applicationModelDir(const std::string& executablePath) {
  std::string bundle = parentDir(parentDir(executablePath));
  // /opt/app/bin/tool gives /opt/app/Resources/tessdata. A root bundle becomes empty text so that
  // the path does not start with two slashes.
  std::string dir = (bundle == "/" ? "" : bundle) + "/Resources/tessdata";
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  return std::nullopt;
}

core::Result<PixPtr> loadPreparedImage(const std::string& path) {
  struct stat st {};
  // pixRead returns null both for a missing file and for bad data, so stat is what supplies the
  // system's reason for a missing one.
  if (::stat(path.c_str(), &st) != 0) {
    return core::fail(core::errorf("open {}: {}", path, std::strerror(errno)));
  }
  StderrCapture quiet(0);
  return PixPtr(pixRead(path.c_str()));
}

// Defined here because the header only forward-declares TessBaseAPI, and unique_ptr needs the
// complete type to delete it.
Engine::Engine() : api_(std::make_unique<tesseract::TessBaseAPI>()) {}

Engine::~Engine() {
  if (api_) api_->End();
}

core::Result<std::string> Engine::recognise(PIX* image,
                                            const std::optional<std::string>& modelDir) {
  int rc = 0;
  std::string diagnostics;
  {
    StderrCapture capture(kInitDiagnosticBytes);
    rc = api_->Init(modelDir ? modelDir->c_str() : nullptr, "eng");
    diagnostics = oneLine(capture.finish());
  }
  if (rc != 0) {
    std::string where = modelDir ? " from " + *modelDir : std::string();
    if (diagnostics.empty()) diagnostics = "no further detail";
    return core::fail(core::errorf("loading the \"eng\" model{} failed: {}", where, diagnostics));
  }
  if (image == nullptr) {
    return core::fail(core::errorf("the prepared image could not be decoded"));
  }
  api_->SetImage(image);
  // Must follow SetImage, as the resolution belongs to the current image. An image that declares
  // none reports 0 and gets the minimum.
  if (pixGetYRes(image) < kMinResolution) api_->SetSourceResolution(kMinResolution);
  // Tesseract allocates the text with new[] and leaves it to the caller, hence the array form of
  // unique_ptr.
  std::unique_ptr<char[]> text(api_->GetUTF8Text());
  if (!text) return core::fail(core::errorf("recognition failed"));
  return std::string(text.get());
}

std::string trimNewlines(std::string text) {
  auto last = text.find_last_not_of('\n');
  if (last == std::string::npos) return {};
  text.erase(last + 1);
  text.erase(0, text.find_first_not_of('\n'));
  return text;
}

}  // namespace veltrano::ocr
