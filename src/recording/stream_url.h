// Which stream addresses the recorder hands to ffmpeg. A rule's address
// comes from the LAN without a login, and ffmpeg would otherwise read local
// files and every protocol it knows, so only network stream schemes pass,
// and ffmpeg itself is limited to the protocols an IPTV stream uses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace veltrano::recording {

inline const core::NamedError ErrStreamURLNotAllowed{"stream address not allowed"};

// Passed to ffmpeg and ffprobe as "-protocol_whitelist" before the input.
inline constexpr std::string_view kProtocolWhitelist = "http,https,tcp,tls,udp,rtp,rtmp,rtsp,hls,crypto";

// OK for http, https, tcp, tls, udp, rtp, rtmp and rtsp addresses (scheme
// in any case). Anything else, including a plain path, fails wrapping
// ErrStreamURLNotAllowed: "stream address not allowed: scheme \"file\" (use
// http, https, tcp, tls, udp, rtp, rtmp or rtsp)". A host that opens "["
// without closing it fails the same way ("unterminated IPv6 host").
core::Result<void> ValidateStreamURL(std::string_view url);

}  // namespace veltrano::recording
