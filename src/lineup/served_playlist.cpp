/*
 * Turns one view snapshot and its health records into what clients read: M3U text, a JSON
 * playlist, and the guide address named in the M3U header. Both renderers first apply the health
 * overrides, so they agree on stream addresses. ServedM3UCache wraps the M3U renderer: get tries
 * lookup, then builds under buildMu_ and publishes under mu_. The two mutexes are separate so that
 * cache hits go on while a build runs.
 */
#include "lineup/served_playlist.h"

#include <cctype>
#include <functional>

#include "core/json.h"
#include "lineup/gzip.h"
#include "lineup/playlist_json.h"
#include "lineup/sync_document.h"
#include "playlist/m3u.h"
#include "playlist/overlay.h"

namespace veltrano::lineup {

std::string servedM3U(const ViewSnapshot& snap, const HealthMap& health, bool orderByNumber,
                      std::optional<std::string_view> guideURL) {
  auto entries = applyHealthOverrides(entriesOf(snap), health);
  // The provider's address is the fallback for an absent guideURL; a given value is used as it
  // stands.
  std::string_view guide = guideURL ? *guideURL : std::string_view(snap.playlist->EpgURL);
  if (orderByNumber) {
    auto sorted = sortEntriesByChannelNumber(*entries, *snap.deltas);
    return playlist::GenerateM3U(sorted, *snap.deltas, true, false, true, guide);
  }
  return playlist::GenerateM3U(*entries, *snap.deltas, true, false, true, guide);
}

namespace {

bool plainHost(std::string_view host) noexcept {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    // isalnum is undefined for negative values, which a plain char above 0x7F can be, hence the
    // cast.
    auto u = static_cast<unsigned char>(c);
    // Brackets and colons admit "[::1]:8080" as well as "tv.local:8080". A slash, space, quote or
    // control character rejects the whole header, so none of these reaches the playlist's header
    // line.
    if (!(std::isalnum(u) != 0 || c == '.' || c == '-' || c == ':' || c == '[' || c == ']')) return false;
  }
  return true;
}

}  // namespace

std::string ownGuideURL(std::string_view hostHeader, std::string_view localAddress, int localPort) {
  std::string out = "http://";
  if (plainHost(hostHeader)) {
    out.append(hostHeader);
  } else {
    const bool v6 = localAddress.find(':') != std::string_view::npos;
    if (v6) out.push_back('[');
    out.append(localAddress);
    if (v6) out.push_back(']');
    out.append(":").append(std::to_string(localPort));
  }
  out.append("/api/epg.xml");
  return out;
}

std::string servedPlaylistJson(const ViewSnapshot& snap, const HealthMap& health) {
  auto entries = applyHealthOverrides(entriesOf(snap), health);
  std::string out;
  // A size estimate that avoids repeated regrowth: 1,000 entries reserve 320,064 bytes. Longer
  // output still fits, as the string grows.
  out.reserve(entries->size() * 320 + 64);
  core::JsonWriter w(out);
  w.beginObject().key("Entries").beginArray();
  for (const auto& e : *entries) writeEntryJson(w, playlist::ApplyDelta(deltaFor(*snap.deltas, e.ContentID), e));
  w.endArray().field("EpgURL", snap.playlist->EpgURL).endObject();
  return out;
}

struct ServedM3UCache::Cached {
  std::weak_ptr<const playlist::Playlist> playlist;
  std::weak_ptr<const playlist::DeltaMap> deltas;
  HealthMap health;
  bool orderByNumber = false;
  std::optional<std::string> guideURL;
  std::shared_ptr<const Document> document;

  bool matches(const ViewSnapshot& snap, const HealthMap& h, bool byNumber,
               const std::optional<std::string_view>& guide) const {
    // The cheap comparisons come first and the health map later. An expired weak pointer locks to
    // null, so a new playlist placed at a freed one's address is not mistaken for it.
    return document->version == snap.version && orderByNumber == byNumber && playlist.lock() == snap.playlist &&
           deltas.lock() == snap.deltas && health == h && guideURL.has_value() == guide.has_value() &&
           (!guide || *guideURL == *guide);
  }
};

std::shared_ptr<const ServedM3UCache::Document> ServedM3UCache::lookup(
    const ViewSnapshot& snap, const HealthMap& health, bool orderByNumber,
    const std::optional<std::string_view>& guideURL) {
  std::lock_guard lock(mu_);
  if (cached_ && cached_->matches(snap, health, orderByNumber, guideURL)) return cached_->document;
  return nullptr;
}

core::Result<std::shared_ptr<const ServedM3UCache::Document>> ServedM3UCache::get(const ViewSnapshot& snap,
                                                                                  const HealthMap& health,
                                                                                  bool orderByNumber,
                                                                                  std::optional<std::string_view> guideURL) {
  if (auto hit = lookup(snap, health, orderByNumber, guideURL)) return hit;
  std::unique_lock build(buildMu_, std::try_to_lock);
  if (!build.owns_lock()) {
    // Another request is building the new document: the previous one
    // answers meanwhile, so players polling during a rebuild do not each
    // hold a worker. Their next poll gets the new one.
    {
      // This lock must end before build.lock() below: the builder needs mu_ to publish, so waiting
      // for it with mu_ held would deadlock.
      std::lock_guard lock(mu_);
      if (cached_ && cached_->orderByNumber == orderByNumber && cached_->guideURL == guideURL) return cached_->document;
    }
    build.lock();
  }
  if (auto hit = lookup(snap, health, orderByNumber, guideURL)) return hit;  // built by the request this one waited for
  auto doc = std::make_shared<Document>();
  doc->version = snap.version;
  doc->plain = servedM3U(snap, health, orderByNumber, guideURL);
  // A compression error returns here, before cached_ is touched, so the previous document stays
  // available.
  doc->gz = VEL_TRY(gzipCompress(doc->plain));
  // From the content itself: a view rebuilt with the same channels keeps
  // its tag, and any change to the text changes it.
  doc->etag = fmt::format("\"m3u-{:016x}-{}\"", std::hash<std::string_view>{}(doc->plain), doc->plain.size());
  std::shared_ptr<const Document> document = doc;
  // The guide address is copied into an owned string because the caller's view may end with the
  // call, while the cache entry lives on.
  auto fresh = std::make_shared<const Cached>(Cached{snap.playlist, snap.deltas, health, orderByNumber,
                                                           guideURL ? std::optional<std::string>(*guideURL) : std::nullopt,
                                                           document});
  std::lock_guard lock(mu_);
  cached_ = std::move(fresh);
  return document;
}

}  // namespace veltrano::lineup
