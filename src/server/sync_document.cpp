/*
 * Turns one view snapshot and the health map into the JSON text of the sync document. Health
 * overrides are applied to the entry list first, then each entry is written with its delta laid
 * over it, followed by programmes, coverage and guide address. The overload returning a string
 * runs the same build on a buffer of its own. The snapshot's pointers are dereferenced unchecked,
 * so they must be set.
 */
#include "server/sync_document.h"

#include "core/json.h"
#include "core/memory.h"
#include "epg/json.h"
#include "playlist/overlay.h"

namespace veltrano::server {

using playlist::Entry;

namespace {
// Lives at namespace scope because deltaFor returns a reference to it for ids without a delta.
const playlist::Delta kNoDelta{};
}  // namespace

const playlist::Delta& deltaFor(const playlist::DeltaMap& deltas, const std::string& id) {
  auto it = deltas.find(id);
  return it == deltas.end() ? kNoDelta : it->second;
}

std::shared_ptr<const std::vector<Entry>> entriesOf(const ViewSnapshot& snap) {
  // Aliasing constructor: the pointer targets the Entries member but shares ownership of the whole
  // playlist, so nothing is copied.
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
  // A size estimate, not a limit: 1000 entries and 10000 programmes give 300000 + 2800000 + 4096 =
  // 3104096 bytes, and longer output still grows the string.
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
    // An override that is set but empty still wins over the entry's value. Hidden entries are
    // written too, carrying their flag.
    w.beginObject()
        .field("contentId", e.ContentID)
        .field("name", playlist::overlaidName(d, e))
        .field("streamUrl", e.StreamURL)
        .field("logo", d.LogoURL ? *d.LogoURL : e.Logo)
        .field("group", d.GroupTitle ? *d.GroupTitle : e.Group)
        .field("epgId", d.EpgID ? *d.EpgID : e.TvgID)
        .field("contentType", playlist::contentTypeName(e.ContentType))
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

}  // namespace veltrano::server
