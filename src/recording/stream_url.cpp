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
  if (sep != std::string_view::npos && sep > 0) {
    for (char c : url.substr(0, sep)) scheme += core::lowerAscii(c);
    for (auto s : kSchemes) {
      if (scheme != s) continue;
      // ffmpeg and the players disagree on where a host with an open "["
      // ends; such an address is refused rather than guessed.
      std::string_view authority = url.substr(sep + 3);
      authority = authority.substr(0, authority.find_first_of("/?#"));
      if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
      if (authority.starts_with('[') && authority.find(']') == std::string_view::npos) {
        return core::fail(core::wrapf(core::Error(ErrStreamURLNotAllowed), "{}: unterminated IPv6 host {}",
                                      ErrStreamURLNotAllowed.text, core::quote(authority)));
      }
      return {};
    }
  }
  std::string what = sep == std::string_view::npos ? std::string("no scheme") : "scheme " + core::quote(scheme);
  return core::fail(core::wrapf(core::Error(ErrStreamURLNotAllowed),
                                "{}: {} (use http, https, tcp, tls, udp, rtp, rtmp or rtsp)",
                                ErrStreamURLNotAllowed.text, what));
}

}  // namespace veltrano::recording
