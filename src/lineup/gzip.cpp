#include "lineup/gzip.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

namespace veltrano::lineup {

namespace {

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};

// Past this size the default level costs more than a second of CPU on the
// sync document of a large line-up; the fastest level keeps the answer quick
// and the bytes still shrink about ninefold.
constexpr std::size_t kFastLevelAbove = std::size_t{16} << 20;

}  // namespace

core::Result<std::string> gzipCompress(std::string_view data) {
  int level = data.size() > kFastLevelAbove ? 1 : 6;
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(libdeflate_alloc_compressor(level));
  if (!c) return core::fail(core::errorf("gzip: libdeflate_alloc_compressor failed"));
  // The bound is about the input's size, but only the compressed bytes are
  // ever written: an uninitialised block leaves the rest of its pages untouched.
  std::size_t bound = libdeflate_gzip_compress_bound(c.get(), data.size());
  std::unique_ptr<char[]> buf(new char[bound]);
  std::size_t n = libdeflate_gzip_compress(c.get(), data.data(), data.size(), buf.get(), bound);
  if (n == 0) return core::fail(core::errorf("gzip: output does not fit the computed bound"));
  std::string out(buf.get(), n);
  return out;
}

core::Result<DeflatePiece> deflatePiece(std::string_view data, bool last) {
  z_stream zs{};
  // Raw deflate (negative window bits): the gzip frame is written once around all pieces.
  if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return core::fail(core::errorf("gzip: deflateInit2 failed"));
  }
  DeflatePiece piece;
  piece.size = data.size();
  piece.crc = crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size());
  // The bound covers the stream's end; a sync flush adds at most a few bytes.
  // Left uninitialised: only the compressed bytes are touched.
  const std::size_t bound = deflateBound(&zs, data.size()) + 16;
  if (bound > std::numeric_limits<uInt>::max()) {
    deflateEnd(&zs);
    return core::fail(core::errorf("gzip: piece of %zu bytes is too large", data.size()));
  }
  std::unique_ptr<char[]> buf(new char[bound]);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.next_out = reinterpret_cast<Bytef*>(buf.get());
  zs.avail_out = static_cast<uInt>(bound);
  int rc = Z_OK;
  // avail_in is 32 bits wide: feed large pieces in parts.
  std::size_t left = data.size();
  do {
    auto chunk = static_cast<uInt>(std::min<std::size_t>(left, std::size_t{1} << 30));
    zs.avail_in = chunk;
    left -= chunk;
    int flush = left > 0 ? Z_NO_FLUSH : (last ? Z_FINISH : Z_SYNC_FLUSH);
    rc = deflate(&zs, flush);
  } while (left > 0 && rc == Z_OK);
  const std::size_t written = bound - zs.avail_out;
  const bool finished = rc == (last ? Z_STREAM_END : Z_OK) && zs.avail_in == 0;
  deflateEnd(&zs);
  if (!finished) return core::fail(core::errorf("gzip: deflate did not finish (%d)", rc));
  piece.deflated.assign(buf.get(), written);
  return piece;
}

std::string joinGzipPieces(const std::vector<DeflatePiece>& pieces) {
  std::size_t total = 18;
  for (const auto& p : pieces) total += p.deflated.size();
  std::string out;
  out.reserve(total);
  // Magic, deflate, no flags, no time, no extra flags, unknown system.
  static constexpr unsigned char kHeader[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};
  out.append(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
  uLong crc = 0;
  std::uint64_t size = 0;
  for (const auto& p : pieces) {
    out.append(p.deflated);
    crc = crc32_combine(crc, p.crc, static_cast<z_off_t>(p.size));
    size += p.size;
  }
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put32(static_cast<std::uint32_t>(crc));
  put32(static_cast<std::uint32_t>(size));  // the length modulo 2^32, as gzip stores it
  return out;
}

}  // namespace veltrano::lineup
