/*
 * Compresses a whole buffer with one deflate call into an output that is sized in advance and
 * trimmed afterwards.
 */
#include "server/gzip.h"

#include <zlib.h>

namespace veltrano::server {

core::Result<std::string> gzipCompress(std::string_view data) {
  z_stream zs{};
  // 15 window bits + 16 selects the gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return core::fail(core::errorf("gzip: deflateInit2 failed"));
  }
  std::string out;
  // The bound is zlib's worst case for this stream, so a single Z_FINISH call has room to
  // complete.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  std::size_t produced = zs.total_out;
  deflateEnd(&zs);
  // Only Z_STREAM_END means the trailer was written; the stream is already released by now.
  if (rc != Z_STREAM_END) return core::fail(core::errorf("gzip: deflate failed ({})", rc));
  out.resize(produced);
  return out;
}

}  // namespace veltrano::server
