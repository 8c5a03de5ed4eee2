// The versioned sync document apps download: every installed entry with its
// effective delta and failed-over stream, the served programmes, the coverage
// report and the guide address.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "lineup/playlist_state.h"
#include "lineup/view_layers.h"

namespace veltrano::lineup {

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

// The gzip-compressed sync document of the installed view, built once per
// view and health state and shared by every request until either changes.
// The view is remembered by identity only, so the cache never keeps a
// replaced view alive. Thread-safe; one build at a time, and a request that
// waited for a build finds its result.
class SyncDocumentCache {
 public:
  struct Document {
    std::int64_t version = 0;
    std::string gz;
  };
  core::Result<std::shared_ptr<const Document>> get(const ViewSnapshot& snap, const HealthMap& health);

 private:
  struct Cached;
  std::shared_ptr<const Cached> lookup(const ViewSnapshot& snap, const HealthMap& health);
  std::mutex mu_;
  std::shared_ptr<const Cached> cached_;  // guarded by mu_
  std::mutex buildMu_;
  SyncBuffers buffers_;  // guarded by buildMu_
};

}  // namespace veltrano::lineup
