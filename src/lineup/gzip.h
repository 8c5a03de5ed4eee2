// The compression helper lives in core; the line-up's documents use it by
// its old name.
#pragma once

#include "core/gzip.h"

namespace veltrano::lineup {

using core::gzipCompress;

}  // namespace veltrano::lineup
