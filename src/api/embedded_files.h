// The admin page's files, compiled into the binary from web/.
#pragma once

#include <span>
#include <string_view>

namespace veltrano::server {

struct EmbeddedFile {
  std::string_view name;  // path below the root, e.g. "index.html"
  std::string_view data;
};

std::span<const EmbeddedFile> embeddedFiles();

}  // namespace veltrano::server
