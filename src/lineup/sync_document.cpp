/*
 * Writes the installed view as one JSON document and keeps its gzip form for later requests.
 * SyncDocumentCache::get compares the remembered view and health map with the caller's; on a
 * mismatch it builds into the shared buffer, compresses and swaps in a fresh cache entry. mu_
 * covers just the cached pointer and buildMu_ the whole build, so a hit need not wait for a build
 * in progress. buildMu_ is taken before mu_; taking them the other way round could deadlock.
 */
#include "lineup/sync_document.h"

#include "core/json.h"
#include "core/memory.h"
#include "epg/json.h"
#include "lineup/gzip.h"
#include "lineup/playlist_json.h"
#include "playlist/overlay.h"

namespace veltrano::lineup {

using playlist::Entry;

namespace {
// Has static lifetime, so deltaFor can return a reference to it when an id has no delta.
const playlist::Delta kNoDelta{};
}  // namespace

// The result may point into `deltas`, so the map must outlive the reference.
const playlist::Delta& deltaFor(const playlist::DeltaMap& deltas, const std::string& id) {
  auto it = deltas.find(id);
  return it == deltas.end() ? kNoDelta : it->second;
}

std::shared_ptr<const std::vector<Entry>> entriesOf(const ViewSnapshot& snap) {
  // The aliasing constructor shares ownership of the playlist while pointing at its Entries, so no
  // entry is copied.
  return std::shared_ptr<const std::vector<Entry>>(snap.playlist, &snap.playlist->Entries);
}

std::string buildSyncDocument(const ViewSnapshot& snap, const HealthMap& health) {
  SyncBuffers buffers;
  buildSyncDocument(snap, health, buffers);
  return std::move(buffers.json);
}

void buildSyncDocument(const ViewSnapshot& snap, const HealthMap& health, SyncBuffers& buffers) {
  auto entries = applyHealthOverrides(entriesOf(snap), health);
  std::string& out = buffers.json;
  out.clear();
  // A rough size: 1,000 entries and 10,000 programmes give 300,000 + 2,800,000 + 4,096 = 3,104,096
  // bytes. A low guess costs regrowth, not correctness.
  std::size_t want = entries->size() * 300 + snap.programmes->size() * 280 + 4096;
  if (out.capacity() < want) {
    out.reserve(want);
    core::adviseHugePages(out);
  }
  core::JsonWriter w(out);
  w.beginObject().field("version", snap.version).key("channels").beginArray();
  for (const auto& e : *entries) {
    // The overlay of ApplyDelta, field by field, without copying the entry.
    const auto& d = deltaFor(*snap.deltas, e.ContentID);
    w.beginObject()
        .field("contentId", e.ContentID)
        .field("name", playlist::overlaidName(d, e))
        .field("streamUrl", e.StreamURL)
        .field("logo", d.LogoURL ? *d.LogoURL : e.Logo)
        .field("group", d.GroupTitle ? *d.GroupTitle : e.Group)
        .field("epgId", d.EpgID ? *d.EpgID : e.TvgID)
        .field("contentType", playlist::contentTypeName(e.ContentType));
    w.key("playerOptions");
    writePlayerOptionsJson(w, e);
    w.key("attributes");
    writeAttributesJson(w, e);
    w
        .field("channelNumber", d.ChannelNumber ? *d.ChannelNumber : e.ChannelNumber)
        .field("favorite", d.Favorite.value_or(false))
        .field("hidden", d.Hidden.value_or(false))
        .endObject();
  }
  w.endArray().key("programmes").beginArray();
  for (const auto& p : *snap.programmes) epg::writeJson(w, p);
  w.endArray();
  w.key("coverage");
  epg::writeJson(w, *snap.analysis);
  w.field("epgUrl", snap.playlist->EpgURL).endObject();
}

struct SyncDocumentCache::Cached {
  // Weak pointers let a replaced view be freed. Once it is gone, lock() gives null and no longer
  // equals the pointer of a live snapshot.
  std::weak_ptr<const playlist::Playlist> playlist;
  std::weak_ptr<const playlist::DeltaMap> deltas;
  std::weak_ptr<const epg::ProgrammeList> programmes;
  std::weak_ptr<const epg::CoverageAnalysis> analysis;
  HealthMap health;
  std::shared_ptr<const Document> document;

  bool matches(const ViewSnapshot& snap, const HealthMap& h) const {
    // The health maps are compared by content and last, after the cheaper version and pointer
    // checks.
    return document->version == snap.version && playlist.lock() == snap.playlist && deltas.lock() == snap.deltas &&
           programmes.lock() == snap.programmes && analysis.lock() == snap.analysis && health == h;
  }
};

// The returned pointer keeps the entry alive after mu_ is released, even if another build replaces
// it meanwhile.
std::shared_ptr<const SyncDocumentCache::Cached> SyncDocumentCache::lookup(const ViewSnapshot& snap,
                                                                           const HealthMap& health) {
  std::lock_guard lock(mu_);
  if (cached_ && cached_->matches(snap, health)) return cached_;
  return nullptr;
}

core::Result<std::shared_ptr<const SyncDocumentCache::Document>> SyncDocumentCache::get(const ViewSnapshot& snap,
                                                                                        const HealthMap& health) {
  if (auto hit = lookup(snap, health)) return hit->document;
  std::lock_guard build(buildMu_);
  if (auto hit = lookup(snap, health)) return hit->document;  // built by the request this one waited for
  buildSyncDocument(snap, health, buffers_);
  // A compression error returns here and leaves cached_ as it was, so the next request that misses
  // builds again.
  auto gz = VEL_TRY(gzipCompress(buffers_.json));
  auto document = std::make_shared<const Document>(Document{snap.version, std::move(gz)});
  auto fresh = std::make_shared<const Cached>(
      Cached{snap.playlist, snap.deltas, snap.programmes, snap.analysis, health, document});
  std::lock_guard lock(mu_);
  cached_ = fresh;
  return document;
}

}  // namespace veltrano::lineup
