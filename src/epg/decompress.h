// Gzip detection and whole-buffer decompression of guide bytes.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace veltrano::epg {

// The error every decompression failure wraps.
inline const core::NamedError ErrBadGzip{"invalid gzip data"};

// True when the lower-cased hint contains "gzip", the lower-cased source name
// ends ".gz", or the bytes begin with the gzip magic 1F 8B.
bool shouldGunzip(std::string_view bytes, std::string_view encodingHint, std::string_view sourceName) noexcept;

// Returns the gzip-decoded bytes when shouldGunzip says so (consecutive
// members read as one stream, to the end; anything malformed or truncated is
// an error wrapping ErrBadGzip), else `bytes` unchanged (moved, not copied).
core::Result<std::string> Decompress(std::string bytes, std::string_view encodingHint, std::string_view sourceName);

// Decodes a whole gzip stream (one or more members).
core::Result<std::string> gunzip(std::string_view gz);

}  // namespace veltrano::epg
