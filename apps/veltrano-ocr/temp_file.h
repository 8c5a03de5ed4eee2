// A uniquely named file in the temporary folder that is removed when its
// owner goes away, on success and failure paths alike.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace veltrano::ocr {

// $TMPDIR when set and non-empty, else "/tmp".
std::string tempDir();

class TempFile {
 public:
  // Creates dir/<prefix><random decimal><suffix> exclusively (mode 0600) and
  // keeps it open for writing.
  static core::Result<TempFile> create(const std::string& dir, std::string_view prefix,
                                       std::string_view suffix);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }

  // Writes all bytes and closes the descriptor; the file stays until the
  // object is destroyed.
  core::Result<> writeAndClose(std::string_view bytes);

 private:
  TempFile(std::string path, int fd);
  void release() noexcept;

  std::string path_;
  int fd_ = -1;
};

// Removes the current temporary file when the process is stopped (SIGINT,
// SIGTERM, SIGHUP) or crashes inside a library (SIGABRT, SIGSEGV, SIGBUS),
// then lets the signal take its usual effect.
void removeTempFileOnSignals();

}  // namespace veltrano::ocr
