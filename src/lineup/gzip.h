// Whole-buffer gzip compression for answers that are always sent compressed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace veltrano::lineup {

// A single gzip member: the default level (6), or the fastest for answers
// above 16 MiB.
core::Result<std::string> gzipCompress(std::string_view data);

// A large answer compressed in pieces on several threads, yet sent as one
// gzip member (some players read only the first member of a gzip file):
// each piece is a raw deflate run that starts afresh and ends on a byte
// boundary, and the runs are joined under one header and trailer.
struct DeflatePiece {
  std::string deflated;
  unsigned long crc = 0;  // CRC-32 of the piece's text
  std::size_t size = 0;   // the piece's text length
};
// The fastest level; `last` closes the stream.
core::Result<DeflatePiece> deflatePiece(std::string_view data, bool last);
// The pieces in order; the last one must have been made with `last`.
std::string joinGzipPieces(const std::vector<DeflatePiece>& pieces);

}  // namespace veltrano::lineup
