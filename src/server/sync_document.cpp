#include "server/sync_document.h"

#include "core/json.h"
#include "epg/json.h"
#include "playlist/overlay.h"

namespace veltrano::server {

using playlist::Entry;

namespace {
const playlist::Delta kNoDelta{};
}  // namespace

const playlist::Delta& deltaFor(const playlist::DeltaMap& deltas, const std::string& id) {
  auto it = deltas.find(id);
  return it == deltas.end() ? kNoDelta : it->second;
}

std::shared_ptr<const std::vector<Entry>> entriesOf(const ViewSnapshot& snap) {
  return std::shared_ptr<const std::vector<Entry>>(snap.playlist, &snap.playlist->Entries);
}

std::string buildSyncDocument(const ViewSnapshot& snap, const HealthMap& health) {
  auto entries = applyHealthOverrides(entriesOf(snap), health);
  std::string out;
  out.reserve(entries->size() * 300 + snap.programmes->size() * 260 + 4096);
  core::JsonWriter w(out);
  w.beginObject().field("version", snap.version).key("channels").beginArray();
  for (const auto& raw : *entries) {
    const auto& d = deltaFor(*snap.deltas, raw.ContentID);
    Entry e = playlist::ApplyDelta(d, raw);
    w.beginObject()
        .field("contentId", e.ContentID)
        .field("name", e.Name)
        .field("streamUrl", e.StreamURL)
        .field("logo", e.Logo)
        .field("group", e.Group)
        .field("epgId", e.TvgID)
        .field("contentType", playlist::contentTypeName(e.ContentType))
        .field("channelNumber", e.ChannelNumber)
        .field("favorite", d.Favorite.value_or(false))
        .field("hidden", d.Hidden.value_or(false))
        .endObject();
  }
  w.endArray().key("programmes").beginArray();
  for (const auto& p : *snap.programmes) epg::writeJson(w, p);
  w.endArray().key("coverage");
  epg::writeJson(w, *snap.analysis);
  w.field("epgUrl", snap.playlist->EpgURL).endObject();
  return out;
}

}  // namespace veltrano::server
