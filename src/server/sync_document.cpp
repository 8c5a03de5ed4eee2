#include "server/sync_document.h"

#include <algorithm>
#include <thread>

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

void appendProgrammesJson(std::string& out, const epg::ProgrammeList& programmes) {
  // Large guides are written by several threads, each into its own buffer,
  // then joined in order: the text is the same as one writer's.
  const std::size_t n = programmes.size();
  const std::size_t threads =
      n < 20'000 ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  auto writeRange = [&programmes](std::string& buf, std::size_t from, std::size_t to) {
    core::JsonWriter w(buf);
    w.beginArray();
    for (std::size_t i = from; i < to; ++i) epg::writeJson(w, programmes[i]);
    w.endArray();
  };
  if (threads == 1) {
    writeRange(out, 0, n);
    return;
  }
  std::vector<std::string> parts(threads);
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    std::size_t from = n * t / threads, to = n * (t + 1) / threads;
    parts[t].reserve((to - from) * 280);
    workers.emplace_back([&, t, from, to] { writeRange(parts[t], from, to); });
  }
  for (auto& th : workers) th.join();
  // Each part is a complete array; splice them into one.
  out.push_back('[');
  bool first = true;
  for (auto& part : parts) {
    std::string_view items(part.data() + 1, part.size() - 2);
    if (items.empty()) continue;
    if (!first) out.push_back(',');
    out.append(items);
    first = false;
  }
  out.push_back(']');
}

std::string buildSyncDocument(const ViewSnapshot& snap, const HealthMap& health) {
  auto entries = applyHealthOverrides(entriesOf(snap), health);
  std::string out;
  out.reserve(entries->size() * 300 + snap.programmes->size() * 260 + 4096);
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
        .field("contentType", playlist::contentTypeName(e.ContentType))
        .field("channelNumber", d.ChannelNumber ? *d.ChannelNumber : e.ChannelNumber)
        .field("favorite", d.Favorite.value_or(false))
        .field("hidden", d.Hidden.value_or(false))
        .endObject();
  }
  // The programmes are appended straight to the buffer; an empty raw value
  // tells the writer that the member's value is written.
  w.endArray().key("programmes").raw("");
  appendProgrammesJson(out, *snap.programmes);
  w.key("coverage");
  epg::writeJson(w, *snap.analysis);
  w.field("epgUrl", snap.playlist->EpgURL).endObject();
  return out;
}

}  // namespace veltrano::server
