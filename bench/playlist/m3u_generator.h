// Generated provider playlists for benchmarks and differential tests: live
// channels, VOD movies and series episodes as IPTV providers serve them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltrano::playlist::testdata {

struct M3UShape {
  std::size_t entries = 10'000;
  std::uint64_t seed = 1;
  bool crlf = false;  // "\r\n" line ends
  bool bom = false;   // UTF-8 byte-order mark before the header
};

// A deterministic playlist of about 245 bytes per entry: live channels with
// tvg-id, tvg-name, logo, group and tvg-chno (some without tvg-id, some in odd
// attribute orders or upper-case keys, some repeated as backup streams), VOD
// movies and series episodes with long addresses, comment lines between
// EXTINF and stream lines, and a few names in other scripts.
std::string generateM3U(const M3UShape& shape);

// text with `count` random edits at random places: stray quotes, "=" without
// quotes, dashes around keys, non-ASCII letters beside keys, Unicode spaces,
// invalid bytes, line breaks, extra commas, EXTINF and header fragments,
// player option lines, stated types and logo bases.
std::string mutateM3U(std::string_view text, std::uint64_t seed, std::size_t count);

}  // namespace veltrano::playlist::testdata
