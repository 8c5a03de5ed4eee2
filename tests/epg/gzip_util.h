// Test helper: gzip-compresses bytes (one member).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <libdeflate.h>

namespace veltrano::epg::testing {

// Compresses the input in a single libdeflate call, into a string first sized for the worst case.
inline std::string gzipBytes(std::string_view plain, int level = 6) {
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(libdeflate_alloc_compressor(level),
                                                                                  &libdeflate_free_compressor);
  std::string out(libdeflate_gzip_compress_bound(c.get(), plain.size()), '\0');
  // Cuts off the unused room, as leftover zero bytes after the member would make the stream
  // malformed.
  out.resize(libdeflate_gzip_compress(c.get(), plain.data(), plain.size(), out.data(), out.size()));
  return out;
}

}  // namespace veltrano::epg::testing
