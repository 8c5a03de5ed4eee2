// Gzip detection and whole-buffer decompression of guide bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veltrano::epg {

// The error every decompression failure wraps.
inline const core::NamedError ErrBadGzip{"invalid gzip data"};

// The error of a stream that inflates past its limit.
inline const core::NamedError ErrTooLarge{"decompressed data too large"};

// What a guide may inflate to unless the caller says otherwise.
inline constexpr std::uint64_t kDefaultMaxDecompressed = std::uint64_t{2} << 30;

// True when the lower-cased hint contains "gzip", the lower-cased source name
// ends ".gz", or the bytes begin with the gzip magic 1F 8B.
bool shouldGunzip(std::string_view bytes, std::string_view encodingHint, std::string_view sourceName) noexcept;

// Returns the gzip-decoded bytes when shouldGunzip says so (consecutive
// members read as one stream, to the end; anything malformed or truncated is
// an error wrapping ErrBadGzip), else `bytes` unchanged (moved, not copied).
// Output beyond maxOutput bytes is refused while inflating (ErrTooLarge), so
// a bomb never takes more memory than the limit.
core::Result<std::string> Decompress(std::string bytes, std::string_view encodingHint, std::string_view sourceName,
                                     std::uint64_t maxOutput = kDefaultMaxDecompressed);

// Decodes a whole gzip stream (one or more members) of at most maxOutput
// bytes.
core::Result<std::string> gunzip(std::string_view gz, std::uint64_t maxOutput = kDefaultMaxDecompressed);

}  // namespace veltrano::epg
