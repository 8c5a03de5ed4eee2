// Reading the playlist and guide sources: a local file read whole, or an
// http(s) address fetched with an overall limit and conditional validators.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time_text.h"

namespace veltrano::lineup {

struct FetchResult {
  std::string body;
  bool notModified = false;
  std::string etag;
  std::string lastModified;
};

// True for addresses beginning exactly "http://" or "https://".
bool isHTTPSource(std::string_view address) noexcept;

// "unexpected HTTP status <reason> fetching <address>"; its cause reads
// "<code> <reason>" for plainFetchFailure.
core::Error httpStatusError(std::string_view source, int status);

// A fetch failure in a household's words, for the page: `what` is "playlist"
// or "guide" ("the playlist address answered 404 Not Found", "the guide file
// /x.xml does not exist").
std::string plainFetchFailure(std::string_view what, std::string_view address, const core::Error& e);

// What a fetch may read by default: a provider that sends more is broken or
// hostile, and the body is held in memory whole.
inline constexpr std::uint64_t kDefaultMaxPlaylistBytes = std::uint64_t{1} << 30;
// The guide's limit applies to its decompressed text; the body as fetched
// may take half of it.
inline constexpr std::uint64_t kDefaultMaxGuideBytes = std::uint64_t{2} << 30;

// The body of a local file or of a 200 answer; any other status is an
// httpStatusError. A body longer than maxBytes (zero = no limit) is an error
// wrapping net::ErrBodyTooLarge, found before the excess is read.
core::Result<std::string> fetchSource(const std::string& address,
                                      const std::function<bool()>& cancelled = {}, std::uint64_t maxBytes = 0);

// As fetchSource, sending If-None-Match / If-Modified-Since when given. A 304
// answer to a request that sent a validator reports notModified with no body
// and empty validators; a 304 to one that sent none is an httpStatusError
// (it would stand for a body we never had). Local files never report either.
core::Result<FetchResult> fetchSourceConditional(const std::string& address, const std::string& etag,
                                                 const std::string& lastModified,
                                                 const std::function<bool()>& cancelled = {},
                                                 std::uint64_t maxBytes = 0);

// Reads a whole regular local file of at most maxBytes (zero = no limit);
// errors read "open <path>: <reason>" or "read <path>: <reason>". Devices,
// pipes and folders are refused: they may never end.
core::Result<std::string> readWholeFile(const std::string& path, std::uint64_t maxBytes = 0);

// The limits of one refresh's reads.
struct SourceLimits {
  std::uint64_t maxPlaylistBytes = kDefaultMaxPlaylistBytes;
  // The decompressed guide; the fetched body may take half of it.
  std::uint64_t maxGuideBytes = kDefaultMaxGuideBytes;
  std::uint64_t maxFetchedGuideBytes() const noexcept { return maxGuideBytes / 2 > 0 ? maxGuideBytes / 2 : 1; }
};

// True when the text can be a playlist: an #EXTM3U header (after an optional
// byte-order mark and white space) or at least one #EXTINF line. Error pages,
// binary data and other encodings are not.
bool looksLikeM3U(std::string_view body) noexcept;

// The last good source bodies, kept beside the database so a restart while
// the provider is down still serves the household's line-up.
struct SavedSources {
  std::string m3u;
  std::string xmltv;  // gzip
  core::Time savedAt;
};

// A body ready to be saved: gzip-compressed, unless it already is gzip.
core::Result<std::string> packSavedBody(std::string_view body);

// Identifies the source pair a saved copy belongs to, without holding the
// addresses (and their credentials) in clear.
std::string savedSourcesKey(std::string_view m3uAddress, std::string_view xmltvAddress);

// Writes both packed bodies to `path` (mode 0600) through a temporary file
// and a rename, so a crash leaves the old copy or the new one.
core::Result<void> writeSavedSources(const std::string& path, std::string_view key, std::string_view packedM3U,
                                     std::string_view packedXMLTV);

// True when `path` holds a saved copy for `key`.
bool hasSavedSources(const std::string& path, std::string_view key);

// The saved copy for `key`, unpacked within the limits; nullopt when there
// is none for this pair.
core::Result<std::optional<SavedSources>> readSavedSources(const std::string& path, std::string_view key,
                                                            const SourceLimits& limits);

}  // namespace veltrano::lineup
