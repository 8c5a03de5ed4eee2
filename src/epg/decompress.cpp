/*
 * Decides whether input is gzip and inflates it whole into one string under an output limit.
 * Decompress() asks shouldGunzip() and hands gzip data to gunzip(), which guesses a buffer size,
 * inflates member after member and grows the buffer when one does not fit. Malformed data comes
 * back as ErrBadGzip, output beyond the limit as ErrTooLarge.
 */
#include "epg/decompress.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include <libdeflate.h>

#include "epg/huge_pages.h"

namespace veltrano::epg {
namespace {

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};

// Only s is folded, so suffix must be given in lower case.
bool endsWithNoCase(std::string_view s, std::string_view suffix) noexcept {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != suffix[i]) return false;
  }
  return true;
}

bool containsNoCase(std::string_view s, std::string_view needle) noexcept {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  auto it = std::search(s.begin(), s.end(), needle.begin(), needle.end(),
                        [&](char a, char b) { return lower(a) == lower(b); });
  return it != s.end() || needle.empty();
}

// Assembled byte by byte, so neither alignment nor host byte order matters: 00 10 00 00 reads as
// 4096.
std::uint32_t readLE32(const unsigned char* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// First guess of the output size: the trailer's ISIZE (exact for a single
// member under 4 GiB), never less than the input, never beyond what deflate
// can expand to.
std::size_t initialCapacity(std::string_view gz, std::size_t maxOutput) noexcept {
  std::size_t guess = gz.size() * 4;
  if (gz.size() >= 18) {
    std::size_t isize = readLE32(reinterpret_cast<const unsigned char*>(gz.data() + gz.size() - 4));
    // The trailer covers only the last member and wraps at 4 GiB, so it is used only when
    // plausible: for 1,000,000 input bytes, from 500,000 up to about 1.1 billion. Otherwise the
    // guess stays at four times the input.
    if (isize >= gz.size() / 2 && isize / 1100 <= gz.size()) guess = isize;
  }
  if (guess < 4096) guess = 4096;
  return std::min(guess, maxOutput);
}

core::Error badGzip(std::string_view why) { return core::wrapf(ErrBadGzip, "{}: {}", ErrBadGzip.text, why); }

}  // namespace

// A gzip hint or a .gz name settles it without a look at the bytes, so plain data under such a
// name goes to gunzip() and fails there as bad gzip.
bool shouldGunzip(std::string_view bytes, std::string_view encodingHint, std::string_view sourceName) noexcept {
  if (containsNoCase(encodingHint, "gzip")) return true;
  if (endsWithNoCase(sourceName, ".gz")) return true;
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
         static_cast<unsigned char>(bytes[1]) == 0x8B;
}

core::Result<std::string> gunzip(std::string_view gz, std::uint64_t maxOutput) {
  const std::size_t limit = maxOutput > 0 ? static_cast<std::size_t>(maxOutput) : SIZE_MAX;
  std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(libdeflate_alloc_decompressor());
  if (!d) return core::fail(core::errorf("allocating gzip decompressor"));
  if (gz.empty()) return core::fail(badGzip("empty input"));

  // Inflate straight into the result; a member that does not fit grows the
  // buffer and is inflated again.
  std::string out;
  std::size_t capacity = initialCapacity(gz, limit);
  // Both cover finished members only. If two members of 3000 output bytes each meet a capacity of
  // 4096, the first stays in place and only the second is inflated again after growth.
  std::size_t in = 0, used = 0;
  libdeflate_result r = LIBDEFLATE_SUCCESS;
  while (true) {
    out.resize_and_overwrite(capacity, [&](char* p, std::size_t given) {
      // The standard library may hand over more than was asked for (its
      // growth policy); the limit holds against what was asked.
      const std::size_t n = std::min(given, capacity);
      if (used == 0) adviseHugePages(p, n);
      while (in < gz.size()) {
        std::size_t consumed = 0, produced = 0;
        r = libdeflate_gzip_decompress_ex(d.get(), gz.data() + in, gz.size() - in, p + used, n - used, &consumed,
                                          &produced);
        if (r != LIBDEFLATE_SUCCESS) break;
        in += consumed;
        used += produced;
      }
      return used;
    });
    if (in == gz.size()) return out;
    switch (r) {
      case LIBDEFLATE_INSUFFICIENT_SPACE:
        if (capacity >= limit) {
          return core::fail(core::wrapf(ErrTooLarge, "{}: more than the limit of {} bytes", ErrTooLarge.text, limit));
        }
        // Comparing with half the limit keeps the doubling from overflowing and lands on the limit
        // itself: with a limit of 10000, 4096 grows to 8192 and then 10000.
        capacity = capacity > limit / 2 ? limit : capacity * 2;
        continue;
      case LIBDEFLATE_SUCCESS:
      case LIBDEFLATE_SHORT_OUTPUT:
      case LIBDEFLATE_BAD_DATA:
        break;
    }
    return core::fail(badGzip(in == 0 ? "malformed or truncated stream" : "malformed data after a complete member"));
  }
}

core::Result<std::string> Decompress(std::string bytes, std::string_view encodingHint, std::string_view sourceName,
                                     std::uint64_t maxOutput) {
  // Bytes not taken for gzip come back as they are, and maxOutput is not applied to them.
  if (!shouldGunzip(bytes, encodingHint, sourceName)) return bytes;
  return gunzip(bytes, maxOutput);
}

}  // namespace veltrano::epg
