/*
 * Derives a recording's visible state from its ledger row, its file on disk and the current time,
 * using the capture watchdog's default limits.
 */
#include "recording/library.h"

#include <sys/stat.h>

#include "recording/capture.h"
#include "recording/paths.h"

namespace veltrano::recording {

CaptureView captureState(const store::Recording& r, const FileFacts& file, core::Time now) {
  CaptureView v{r.Status, false};
  if (r.Status != store::kStatusPending) return v;
  // A pending row without a path has not started capturing and keeps its plain status. With an
  // empty file, 20 s after the start is "connecting" and 31 s is "stalled".
  if (!r.OutPath.empty()) {
    if (file.size == 0) {
      v.state = now.sub(r.StartedAt) > kStartupTimeout ? "stalled" : "connecting";
    } else {
      v.state = file.modified && now.sub(*file.modified) > kStallTimeout ? "stalled" : "recording";
    }
    v.isRecording = v.state == "recording";
  }
  // Comes last so that a stop request overrides whatever the file suggests.
  if (r.StopRequested) v = {"stopping", false};
  return v;
}

void describeRecording(store::Recording& r, std::string_view folder, core::Time now) {
  FileFacts file;
  if (!r.OutPath.empty()) {
    if (auto inside = insideRecordingsFolder(folder, r.OutPath); !inside) {
      r.Error = inside.error().message();
    } else {
      struct stat st {};
      // On failure the size stays 0, so a missing file is treated like an empty one.
      if (::stat(inside->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        file.size = st.st_size;
        file.modified = core::Time::fromUnix(st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec));
      }
    }
  }
  r.FileSizeBytes = file.size;
  auto view = captureState(r, file, now);
  r.CaptureState = std::move(view.state);
  r.IsRecording = view.isRecording;
}

}  // namespace veltrano::recording
