// The catch-all: serves the embedded files. "/" is index.html; any path
// that names no file answers 404 in plain text.
#pragma once

#include <span>

#include "api/embedded_files.h"
#include "http/http.h"

namespace veltrano::server {

class staticFiles {
 public:
  explicit staticFiles(std::span<const EmbeddedFile> files) : files_(files) {}
  void handle(const Request& req, Response& res) const;

 private:
  std::span<const EmbeddedFile> files_;
};

}  // namespace veltrano::server
