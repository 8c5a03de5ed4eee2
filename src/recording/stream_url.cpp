/*
 * Lower-cases the text before the first "://" of an address and passes it only if it is in a fixed
 * list of network schemes.
 */
#include "recording/stream_url.h"

#include <array>

#include "core/quote.h"
#include "core/text.h"

namespace veltrano::recording {

core::Result<void> ValidateStreamURL(std::string_view url) {
  static constexpr std::array<std::string_view, 8> kSchemes = {"http", "https", "tcp", "tls",
                                                               "udp",  "rtp",   "rtmp", "rtsp"};
  auto sep = url.find("://");
  std::string scheme;
  // An address that begins with "://" skips the lookup and is reported with an empty scheme, not
  // as "no scheme", which is kept for addresses without the separator.
  if (sep != std::string_view::npos && sep > 0) {
    for (char c : url.substr(0, sep)) scheme += core::lowerAscii(c);
    for (auto s : kSchemes) {
      if (scheme == s) return {};
    }
  }
  std::string what = sep == std::string_view::npos ? std::string("no scheme") : "scheme " + core::quote(scheme);
  return core::fail(core::wrapf(core::Error(ErrStreamURLNotAllowed),
                                "{}: {} (use http, https, tcp, tls, udp, rtp, rtmp or rtsp)",
                                ErrStreamURLNotAllowed.text, what));
}

}  // namespace veltrano::recording
