// Reading the playlist and guide sources: a local file read whole, or an
// http(s) address fetched with an overall limit and conditional validators.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veltrano::lineup {

struct FetchResult {
  std::string body;
  bool notModified = false;
  std::string etag;
  std::string lastModified;
};

// True for addresses beginning exactly "http://" or "https://".
bool isHTTPSource(std::string_view address) noexcept;

// "unexpected HTTP status <reason> fetching <address>".
core::Error httpStatusError(std::string_view source, int status);

// The body of a local file or of a 200 answer; any other status is an
// httpStatusError.
core::Result<std::string> fetchSource(const std::string& address,
                                      const std::function<bool()>& cancelled = {});

// As fetchSource, sending If-None-Match / If-Modified-Since when given. A 304
// answer reports notModified with no body and empty validators; local files
// never report either.
core::Result<FetchResult> fetchSourceConditional(const std::string& address, const std::string& etag,
                                                 const std::string& lastModified,
                                                 const std::function<bool()>& cancelled = {});

// Reads a whole local file; errors read "open <path>: <reason>" or
// "read <path>: <reason>".
core::Result<std::string> readWholeFile(const std::string& path);

}  // namespace veltrano::lineup
