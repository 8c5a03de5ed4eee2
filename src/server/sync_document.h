// The versioned sync document apps download: every installed entry with its
// effective delta and failed-over stream, the served programmes, the coverage
// report and the guide address.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/playlist_state.h"
#include "server/view_layers.h"

namespace veltrano::server {

// The delta of `id`, or an empty one.
const playlist::Delta& deltaFor(const playlist::DeltaMap& deltas, const std::string& id);

// The snapshot's entries as a shared vector that lives as long as the playlist.
std::shared_ptr<const std::vector<playlist::Entry>> entriesOf(const ViewSnapshot& snap);

// Buffers reused from one build to the next: a large document written into
// memory that is already mapped costs a fraction of one written into fresh
// pages.
struct SyncBuffers {
  std::string json;
};

// The document as compact JSON (no trailing line break), into buffers.json.
void buildSyncDocument(const ViewSnapshot& snap, const HealthMap& health, SyncBuffers& buffers);
std::string buildSyncDocument(const ViewSnapshot& snap, const HealthMap& health);

}  // namespace veltrano::server
