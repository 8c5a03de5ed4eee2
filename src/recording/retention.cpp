#include "recording/retention.h"

#include <filesystem>
#include <system_error>

#include "recording/paths.h"
#include "store/store.h"

namespace veltrano::recording {

namespace fs = std::filesystem;

core::Result<std::vector<RecordingRef>> storeRecordingsAdapter::ListRecordingsForRule(std::string_view ruleID) {
  auto rows = VEL_TRY(db_.ListRecordingsForRule(ruleID));
  std::vector<RecordingRef> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(RecordingRef{std::move(r.EpisodeKey), std::move(r.OutPath)});
  return out;
}

core::Result<void> storeRecordingsAdapter::DeleteRecording(std::string_view ruleID, std::string_view episodeKey) {
  return db_.DeleteRecording(ruleID, episodeKey);
}

core::Result<void> EnforceKeepLatestN(RecordingsStore& recordings, const store::Rule& rule, std::string_view folder) {
  if (rule.KeepLatestN <= 0) return {};
  auto list = VEL_TRY(recordings.ListRecordingsForRule(rule.ID));
  if (list.size() <= static_cast<std::size_t>(rule.KeepLatestN)) return {};
  for (std::size_t i = static_cast<std::size_t>(rule.KeepLatestN); i < list.size(); ++i) {
    const auto& rec = list[i];
    // The ledger can be written by other processes; never delete a file
    // outside the recordings folder on its word.
    if (!rec.OutPath.empty() && checkRecordingPath(folder, rec.OutPath)) {
      std::error_code ec;
      if (!fs::remove(rec.OutPath, ec) && ec && ec != std::errc::no_such_file_or_directory) {
        return core::fail(core::errorf("remove {}: {}", rec.OutPath, ec.message()));
      }
    }
    VEL_TRY(recordings.DeleteRecording(rule.ID, rec.EpisodeKey));
  }
  return {};
}

core::Result<std::int64_t> DirSize(const std::string& folder) {
  std::int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return 0;
    return core::fail(core::errorf("walk {}: {}", folder, ec.message()));
  }
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) {
      if (sec == std::errc::no_such_file_or_directory) continue;
      return core::fail(core::errorf("stat {}: {}", it->path().string(), sec.message()));
    }
    if (fs::is_directory(st)) continue;
    if (fs::is_regular_file(st)) {
      auto n = it->file_size(sec);
      if (sec) {
        if (sec == std::errc::no_such_file_or_directory) continue;
        return core::fail(core::errorf("stat {}: {}", it->path().string(), sec.message()));
      }
      total += static_cast<std::int64_t>(n);
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return core::fail(core::errorf("walk {}: {}", folder, ec.message()));
  }
  return total;
}

core::Result<QuotaCheck> CheckQuota(const std::string& folder, std::int64_t quotaBytes) {
  std::int64_t used = VEL_TRY(DirSize(folder));
  return QuotaCheck{used, quotaBytes, quotaBytes > 0 && used > quotaBytes};
}

}  // namespace veltrano::recording
