// Keeps what libraries print on standard error (file descriptor 2) away from
// the real standard error for a while, and keeps the first bytes of it.
#pragma once

#include <cstddef>
#include <string>

namespace veltrano::ocr {

class StderrCapture {
 public:
  // Starts capturing at once. When no pipe can be made, output goes to
  // /dev/null instead (nothing is captured, nothing leaks either).
  explicit StderrCapture(std::size_t keepBytes);
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Restores standard error and returns up to keepBytes of what was written
  // (cut at a character boundary). Later calls return the same text.
  const std::string& finish();

 private:
  std::size_t keep_;
  int saved_ = -1;
  int readEnd_ = -1;
  bool finished_ = false;
  std::string text_;
};

// Captured diagnostics folded into one line for an error message: line
// breaks become "; " and surrounding white space is dropped.
std::string oneLine(const std::string& text);

}  // namespace veltrano::ocr
