// The text-recognition engine: model folder lookup, loading the prepared
// image, recognising its text.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "image.h"

namespace tesseract {
class TessBaseAPI;
}

namespace veltrano::ocr {

// Absolute path of the running program: the system's record of it when
// available, else argv0 resolved against startDir (the working folder at
// start).
std::string executablePath(const char* argv0, const std::string& startDir);

// <folder of the executable>/../Resources/tessdata when that is a folder.
std::optional<std::string> applicationModelDir(const std::string& executablePath);

// Reads the prepared image. Fails only when the file does not exist or
// cannot be opened; a file that cannot be decoded gives a null image, which
// recognise() reports.
core::Result<PixPtr> loadPreparedImage(const std::string& path);

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Initialises with the English model from modelDir (or the engine's own
  // lookup when absent), hands over the image (declaring 70 dpi when it
  // declares less) and returns the UTF-8 text. The engine's diagnostics
  // while initialising stay off standard error; up to 512 bytes of them
  // make up the error text on failure.
  core::Result<std::string> recognise(PIX* image, const std::optional<std::string>& modelDir);

 private:
  std::unique_ptr<tesseract::TessBaseAPI> api_;
};

// The text without leading and trailing "\n"; other white space is kept.
std::string trimNewlines(std::string text);

}  // namespace veltrano::ocr
