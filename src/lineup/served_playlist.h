// The served forms of the effective view's line-up: the M3U players read
// and the JSON playlist.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "lineup/playlist_state.h"
#include "lineup/view_layers.h"

namespace veltrano::lineup {

// The M3U: stream failover applied, hidden entries left out, edits written
// over the provider's values, and ordered by channel number when
// `orderByNumber` (a numbering preset is chosen). Its header names
// `guideURL` (our own guide, as the client reaches it); without one, the
// provider's guide address.
std::string servedM3U(const ViewSnapshot& snap, const HealthMap& health, bool orderByNumber,
                      std::optional<std::string_view> guideURL = std::nullopt);

// The served M3U built once per view, health state and order, and kept
// both plain and gzip-compressed: a large line-up is tens of megabytes and
// players poll it. The ETag follows the content, so a player that holds the
// current document is told so without a transfer. The view is remembered by
// identity only, so the cache never keeps a replaced view alive.
// Thread-safe; one build at a time. While it runs, other requests get the
// previous document (players poll; a build of a large line-up takes
// seconds); with none cached they wait for the build and find its result.
class ServedM3UCache {
 public:
  struct Document {
    std::int64_t version = 0;
    std::string etag;  // quoted
    std::string plain;
    std::string gz;
  };
  core::Result<std::shared_ptr<const Document>> get(const ViewSnapshot& snap, const HealthMap& health,
                                                    bool orderByNumber,
                                                    std::optional<std::string_view> guideURL = std::nullopt);

 private:
  struct Cached;
  std::shared_ptr<const Document> lookup(const ViewSnapshot& snap, const HealthMap& health, bool orderByNumber,
                                         const std::optional<std::string_view>& guideURL);
  std::mutex mu_;
  std::shared_ptr<const Cached> cached_;  // guarded by mu_
  std::mutex buildMu_;
};

// The content type of the served M3U: the one players read as a playlist
// (given application/vnd.apple.mpegurl, VLC takes the list for an HLS stream
// and plays none of its entries).
inline constexpr std::string_view kServedM3UContentType = "audio/x-mpegurl";

// This server's guide as the client reached the server, for the M3U header:
// "http://" + host + "/api/epg.xml". The host is the request's Host when it
// is a plain host name or address with an optional port, else the local
// address and port the request came in on.
std::string ownGuideURL(std::string_view hostHeader, std::string_view localAddress, int localPort);

// {"Entries":[…],"EpgURL":"…"} with every entry's delta applied.
std::string servedPlaylistJson(const ViewSnapshot& snap, const HealthMap& health);

}  // namespace veltrano::lineup
