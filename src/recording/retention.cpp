/*
 * Trims a rule's recordings to its keep count and measures the recordings folder against a quota.
 * EnforceKeepLatestN lists a rule's recordings through the RecordingsStore interface and, for
 * those past the count, removes the files and then the ledger row. storeRecordingsAdapter forwards
 * that interface to a database it holds by reference, so the database must outlive it. CheckQuota
 * sums the folder with DirSize and reports the outcome without deleting anything.
 */
#include "recording/retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

#include "recording/paths.h"
#include "store/store.h"

namespace veltrano::recording {

namespace fs = std::filesystem;

core::Result<std::vector<RecordingRef>> storeRecordingsAdapter::ListRecordingsForRule(std::string_view ruleID) {
  auto rows = VEL_TRY(db_.ListRecordingsForRule(ruleID));
  std::vector<RecordingRef> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(RecordingRef{std::move(r.EpisodeKey), std::move(r.OutPath), std::move(r.Parts)});
  return out;
}

core::Result<void> storeRecordingsAdapter::DeleteRecording(std::string_view ruleID, std::string_view episodeKey) {
  return db_.DeleteRecording(ruleID, episodeKey);
}

core::Result<void> removeRecordingFiles(std::string_view folder, const std::string& outPath,
                                        const std::vector<std::string>& parts) {
  std::vector<std::string> all = parts;
  all.push_back(outPath);
  for (const auto& path : all) {
    if (path.empty()) continue;
    // The ledger can be written by other processes; never delete a file
    // outside the recordings folder on its word.
    auto inside = insideRecordingsFolder(folder, path);
    if (!inside) continue;
    std::error_code ec;
    // fs::remove returns false without an error for a missing path, so a repeated pass gets
    // through a half-removed recording. A real error leaves the remaining paths in place.
    if (!fs::remove(*inside, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      return core::fail(core::errorf("remove {}: {}", path, ec.message()));
    }
  }
  return {};
}

core::Result<void> EnforceKeepLatestN(RecordingsStore& recordings, const store::Rule& rule, std::string_view folder) {
  if (rule.KeepLatestN <= 0) return {};
  auto list = VEL_TRY(recordings.ListRecordingsForRule(rule.ID));
  if (list.size() <= static_cast<std::size_t>(rule.KeepLatestN)) return {};
  // The list is newest first, so index KeepLatestN is the first surplus entry: keeping 3 of 5
  // removes entries 3 and 4.
  for (std::size_t i = static_cast<std::size_t>(rule.KeepLatestN); i < list.size(); ++i) {
    const auto& rec = list[i];
    // Files go before the row: if a removal fails, the row stays and a later pass finds the
    // recording again.
    VEL_TRY(removeRecordingFiles(folder, rec.OutPath, rec.Parts));
    VEL_TRY(recordings.DeleteRecording(rule.ID, rec.EpisodeKey));
  }
  return {};
}

core::Result<std::int64_t> DirSize(const std::string& folder) {
  std::int64_t total = 0;
  std::set<std::pair<dev_t, ino_t>> linked;  // files with several names, counted once
  std::vector<std::string> dirs{folder};
  bool top = true;
  while (!dirs.empty()) {
    std::string dir = std::move(dirs.back());
    dirs.pop_back();
    struct CloseDir {
      void operator()(DIR* d) const noexcept { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
    if (!d) {
      int err = errno;
      // Gone since it was listed (or not made yet, for the folder itself).
      if (err == ENOENT || (!top && err == ENOTDIR)) continue;
      return core::fail(core::errorf("walk {}: {}", dir, std::strerror(err)));
    }
    top = false;
    for (;;) {
      // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
      // cleared before the call.
      errno = 0;
      const dirent* e = ::readdir(d.get());
      if (e == nullptr) {
        if (errno != 0) return core::fail(core::errorf("walk {}: {}", dir, std::strerror(errno)));
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // vanished during the walk
        return core::fail(core::errorf("stat {}/{}: {}", dir, name, std::strerror(errno)));
      }
      if (S_ISDIR(st.st_mode)) {
        dirs.push_back(dir + "/" + std::string(name));
        continue;
      }
      // The first name of a multiply linked file enters its device and inode and is counted; later
      // names fail the insert.
      if (st.st_nlink > 1 && !linked.emplace(st.st_dev, st.st_ino).second) continue;
      total += static_cast<std::int64_t>(st.st_size);
    }
  }
  return total;
}

core::Result<QuotaCheck> CheckQuota(const std::string& folder, std::int64_t quotaBytes) {
  std::int64_t used = VEL_TRY(DirSize(folder));
  // A folder exactly at the quota is not over it, and a quota of zero or less means no limit.
  return QuotaCheck{used, quotaBytes, quotaBytes > 0 && used > quotaBytes};
}

}  // namespace veltrano::recording
