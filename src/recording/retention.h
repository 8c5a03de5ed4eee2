// Retention: keep only the latest N complete recordings of a rule, and the
// storage quota that stops new claims while the recordings folder is too
// large (nothing is deleted for the quota).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/recordings.h"

namespace veltrano::store {
class Store;
}

namespace veltrano::recording {

struct RecordingRef {
  std::string EpisodeKey;
  std::string OutPath;
  std::vector<std::string> Parts;  // earlier files of a resumed capture not joined
};

// Removes a recording's file and its parts, each only when inside `folder`;
// files already gone are fine.
core::Result<void> removeRecordingFiles(std::string_view folder, const std::string& outPath,
                                        const std::vector<std::string>& parts);

// The two ledger operations retention needs.
class RecordingsStore {
 public:
  virtual ~RecordingsStore() = default;
  // Complete recordings of the rule, newest first.
  virtual core::Result<std::vector<RecordingRef>> ListRecordingsForRule(std::string_view ruleID) = 0;
  virtual core::Result<void> DeleteRecording(std::string_view ruleID, std::string_view episodeKey) = 0;
};

class storeRecordingsAdapter final : public RecordingsStore {
 public:
  explicit storeRecordingsAdapter(store::Store& db) : db_(db) {}
  core::Result<std::vector<RecordingRef>> ListRecordingsForRule(std::string_view ruleID) override;
  core::Result<void> DeleteRecording(std::string_view ruleID, std::string_view episodeKey) override;

 private:
  store::Store& db_;
};

// Deletes the files and rows of the rule's complete recordings beyond the
// newest KeepLatestN. Only files inside `folder` are removed; a ledger path
// elsewhere loses its row but its file is left alone. The first failure
// stops the pass.
core::Result<void> EnforceKeepLatestN(RecordingsStore& recordings, const store::Rule& rule, std::string_view folder);

// Bytes of every non-folder entry under folder (files, links, anything
// else it holds; a file with several names once), symbolic links not
// followed. Entries that vanish during the walk are skipped; a missing
// folder is 0.
core::Result<std::int64_t> DirSize(const std::string& folder);

struct QuotaCheck {
  std::int64_t used = 0;
  std::int64_t quota = 0;
  bool exceeded = false;
};
core::Result<QuotaCheck> CheckQuota(const std::string& folder, std::int64_t quotaBytes);

}  // namespace veltrano::recording
