#include "lineup/served_playlist.h"

#include "core/json.h"
#include "lineup/playlist_json.h"
#include "lineup/sync_document.h"
#include "playlist/m3u.h"
#include "playlist/overlay.h"

namespace veltrano::lineup {

HealthMap storedHealth(store::Store* db) {
  if (db == nullptr) return {};
  auto h = db->GetChannelHealth();
  if (!h) return {};
  return std::move(*h);
}

std::string servedM3U(const ViewSnapshot& snap, const HealthMap& health, bool orderByNumber) {
  auto entries = applyHealthOverrides(entriesOf(snap), health);
  if (orderByNumber) {
    auto sorted = sortEntriesByChannelNumber(*entries, *snap.deltas);
    return playlist::GenerateM3U(sorted, *snap.deltas, true, false, true, snap.playlist->EpgURL);
  }
  return playlist::GenerateM3U(*entries, *snap.deltas, true, false, true, snap.playlist->EpgURL);
}

std::string servedPlaylistJson(const ViewSnapshot& snap, const HealthMap& health) {
  auto entries = applyHealthOverrides(entriesOf(snap), health);
  std::string out;
  out.reserve(entries->size() * 320 + 64);
  core::JsonWriter w(out);
  w.beginObject().key("Entries").beginArray();
  for (const auto& e : *entries) writeEntryJson(w, playlist::ApplyDelta(deltaFor(*snap.deltas, e.ContentID), e));
  w.endArray().field("EpgURL", snap.playlist->EpgURL).endObject();
  return out;
}

}  // namespace veltrano::lineup
