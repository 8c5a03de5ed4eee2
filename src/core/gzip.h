// Whole-buffer gzip compression for answers that are sent compressed.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace veltrano::core {

// A single gzip member: the default level (6), or the fastest for answers
// above 16 MiB.
Result<std::string> gzipCompress(std::string_view data);

}  // namespace veltrano::core
