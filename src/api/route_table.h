// The route table: newMux creates one handler object per API area and
// registers every route, ending with the catch-all over the embedded files.
// Adding an area means adding its object and its routes in newMux only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/signal.h"
#include "core/log.h"
#include "core/build_info.h"
#include "http/router.h"
#include "api/system.h"

namespace veltrano::store {
class Store;
}

namespace veltrano::numbering {
class Catalogue;
}

namespace veltrano::metadata {
class Lookup;
}

namespace veltrano::lineup {
class playlistState;
}

namespace veltrano::server {

// What the handlers are built from. Later areas add their store, state and
// services here.
struct MuxDeps {
  bool playlistFeatures = false;
  core::buildInfo build = core::currentBuildInfo();
  std::shared_ptr<core::serverLogs> logs;  // the process's history
  systemAPI::Checker checkFFmpeg = recording::CheckFFmpeg;
  // The store and the central state; their areas are left out when null
  // (tests of the frame alone).
  store::Store* store = nullptr;
  lineup::playlistState* state = nullptr;
  // The numbering catalogue; the shipped one when null.
  const numbering::Catalogue* numbering = nullptr;
  // The movie-database lookup for channel metadata; null when no API key is
  // configured (cached answers are still served).
  std::shared_ptr<metadata::Lookup> metadataLookup;
  // The recorder's area: the wake-up its rule and provider changes post
  // (may be null), the recordings folder, and the reveal operation (empty:
  // the desktop's file manager).
  core::Signal* recordingWake = nullptr;
  std::string recordingsDir;
  std::function<core::Result<void>(const std::string&)> revealRecording;
  // The most a recording provider's guide may take once decompressed.
  std::uint64_t maxGuideBytes = std::uint64_t{2} << 30;
};

class Mux {
 public:
  const Router& router() const { return router_; }

 private:
  friend core::Result<std::unique_ptr<Mux>> newMux(MuxDeps deps);
  Router router_;
  // Handler objects live as long as the table that calls them.
  std::vector<std::shared_ptr<void>> handlers_;
};

// Errors only for a malformed table (a repeated or bad pattern).
core::Result<std::unique_ptr<Mux>> newMux(MuxDeps deps);

}  // namespace veltrano::server
