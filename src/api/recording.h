// The recorder's HTTP area: recording rules, the recordings list with its
// live capture state, file download, reveal, delete and stop, the recording
// providers, and the capture and retention settings. Every rule or provider
// change posts the recording wake-up so the scheduler sees it at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/signal.h"
#include "core/time_text.h"
#include "lineup/playlist_state.h"
#include "lineup/source_fetch.h"
#include "http/http.h"
#include "http/router.h"
#include "store/store.h"

namespace veltrano::server {

// Shows a file on the server's desktop; an error answers 503.
using RevealFunc = std::function<core::Result<void>(const std::string& absPath)>;

std::string ruleJson(const store::Rule& r);

class rulesAPI {
 public:
  rulesAPI(store::Store& db, lineup::playlistState& state, core::Signal* wake) : db_(db), state_(state), wake_(wake) {}
  void handleRules(const Request& req, Response& res) const;
  void handleRuleByID(const Request& req, Response& res) const;

 private:
  void list(Response& res) const;
  void create(const Request& req, Response& res) const;
  void update(const Request& req, Response& res, const std::string& id) const;
  void remove(Response& res, const std::string& id) const;
  void wake() const {
    if (wake_ != nullptr) wake_->post();
  }
  store::Store& db_;
  lineup::playlistState& state_;
  core::Signal* wake_;
};

class recordingsAPI {
 public:
  // `folder` is the recordings folder: files are served only from inside it.
  recordingsAPI(store::Store& db, std::string folder, RevealFunc reveal = {})
      : db_(db), folder_(std::move(folder)), reveal_(std::move(reveal)) {}
  void handleRecordings(const Request& req, Response& res) const;
  void handleRecordingFile(const Request& req, Response& res) const;
  void handleRevealRecording(const Request& req, Response& res) const;
  void handleStopRecording(const Request& req, Response& res) const;

 private:
  store::Store& db_;
  std::string folder_;
  RevealFunc reveal_;
};

class recordingProvidersAPI {
 public:
  // `maxGuideBytes` limits a guide read by "Refresh now", as the recorder's
  // own reads are limited.
  recordingProvidersAPI(store::Store& db, lineup::playlistState& state, core::Signal* wake,
                        std::uint64_t maxGuideBytes)
      : db_(db), state_(state), wake_(wake), maxGuideBytes_(maxGuideBytes) {}
  // Every provider, with when the guide its recordings use was read.
  void handleList(const Request& req, Response& res) const;
  void handleProvider(const Request& req, Response& res) const;
  // POST: reads the provider's guide again now (the playlist's refresh for
  // one that follows the playlist's guide) and answers the provider as
  // listed; 502 with the household's text when the guide cannot be read.
  void handleRefresh(const Request& req, Response& res) const;

 private:
  store::Store& db_;
  lineup::playlistState& state_;
  core::Signal* wake_;
  std::uint64_t maxGuideBytes_;
};

// Both settings handlers.
class recordingSettingsAPI {
 public:
  recordingSettingsAPI(store::Store& db, std::string recordingsDir)
      : db_(db), recordingsDir_(std::move(recordingsDir)) {}
  void handleRecordingConfig(const Request& req, Response& res) const;
  // GET: the quota and, when one is set, the bytes in use and whether new
  // recordings are paused by it. POST {"storageQuotaBytes"}: stores it.
  void handleRetentionConfig(const Request& req, Response& res) const;

 private:
  store::Store& db_;
  std::string recordingsDir_;
};

struct RecordingRoutesDeps {
  store::Store* store = nullptr;
  lineup::playlistState* state = nullptr;
  core::Signal* wake = nullptr;
  std::string recordingsDir;
  RevealFunc reveal;  // empty: the desktop's file manager
  // The most a provider's guide may take once decompressed (-max-guide-bytes).
  std::uint64_t maxGuideBytes = lineup::kDefaultMaxGuideBytes;
};

void registerRecordingRoutes(Router& router, std::vector<std::shared_ptr<void>>& owners,
                             const RecordingRoutesDeps& deps);

}  // namespace veltrano::server
