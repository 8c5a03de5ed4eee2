// Whole-buffer gzip compression for answers that are always sent compressed.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace veltrano::server {

// A single gzip member at the default compression level.
core::Result<std::string> gzipCompress(std::string_view data);

}  // namespace veltrano::server
