// The guide of the effective view as XMLTV, for players that take a playlist
// address and a guide address: the channels of the served M3U (visible live
// ones, in its order, under the tvg-id it writes) with their edited names,
// numbers and logos, and their programmes from every programme layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/guarded.h"
#include "core/time_text.h"
#include "lineup/playlist_state.h"
#include "lineup/view_layers.h"

namespace veltrano::lineup {

struct GuideWindow {
  core::Time from;                  // programmes that end after this
  std::optional<core::Time> until;  // and start before this, when set
};

// The window of a request at `now`: from one hour ago, and with `days` the
// next `days` days from now.
GuideWindow guideWindow(core::Time now, std::optional<int> days);

// "20261215060000 +0100": XMLTV's time form in the value's own offset.
std::string formatXMLTVTime(const core::Time& t);

// The whole document. Channels without a programme in the window are left
// out unless `allChannels`; programmes read from a guide carry every element
// it gave them, in XMLTV's order.
std::string buildGuideDocument(const ViewSnapshot& snap, const HealthMap& health, bool orderByNumber,
                               const GuideWindow& window, bool allChannels = false);

// One built document per view, order, window length and channel choice, shared by every
// request until the view changes or the document is an hour old (its window
// moves with the clock). One build at a time; a request that waited for a
// build finds its result.
class GuideDocumentCache {
 public:
  struct Document {
    std::int64_t version = 0;
    core::Time builtAt;
    std::string etag;  // quoted
    std::string gz;    // the document, gzip-compressed (kept only so)
    // The document itself, inflated from gz for clients that take no gzip.
    core::Result<std::string> plain() const;
    // The same, inflated on first use and then kept beside gz, so every
    // plain reader of this document shares one copy.
    core::Result<std::shared_ptr<const std::string>> sharedPlain() const;

   private:
    mutable core::Guarded<std::shared_ptr<const std::string>> plainCache_;
  };
  core::Result<std::shared_ptr<const Document>> get(const ViewSnapshot& snap, const HealthMap& health,
                                                    bool orderByNumber, std::optional<int> days, core::Time now,
                                                    bool allChannels = false);

 private:
  struct Cached;
  std::mutex mu_;
  std::vector<std::shared_ptr<const Cached>> cached_;  // guarded by mu_; one per (order, days)
  std::mutex buildMu_;
};

}  // namespace veltrano::lineup
