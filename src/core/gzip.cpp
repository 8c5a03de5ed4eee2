#include "core/gzip.h"

#include <libdeflate.h>

#include <memory>

namespace veltrano::core {

namespace {

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};

// Past this size the default level costs more than a second of CPU on the
// sync document of a large line-up; the fastest level keeps the answer quick
// and the bytes still shrink about ninefold.
constexpr std::size_t kFastLevelAbove = std::size_t{16} << 20;

}  // namespace

Result<std::string> gzipCompress(std::string_view data) {
  int level = data.size() > kFastLevelAbove ? 1 : 6;
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(libdeflate_alloc_compressor(level));
  if (!c) return fail(errorf("gzip: libdeflate_alloc_compressor failed"));
  // The bound is about the input's size, but only the compressed bytes are
  // ever written: an uninitialised block leaves the rest of its pages untouched.
  std::size_t bound = libdeflate_gzip_compress_bound(c.get(), data.size());
  std::unique_ptr<char[]> buf(new char[bound]);
  std::size_t n = libdeflate_gzip_compress(c.get(), data.data(), data.size(), buf.get(), bound);
  if (n == 0) return fail(errorf("gzip: output does not fit the computed bound"));
  std::string out(buf.get(), n);
  return out;
}

}  // namespace veltrano::core
