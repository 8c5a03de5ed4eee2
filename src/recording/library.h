// What the household sees of a recording: the file's size and the state of
// a capture in progress, worked out from the ledger row and the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/time_text.h"
#include "store/recordings.h"

namespace veltrano::recording {

// What is known of a recording's file.
struct FileFacts {
  std::int64_t size = 0;                // 0 when missing or empty
  std::optional<core::Time> modified;   // unknown when missing
};

struct CaptureView {
  std::string state;  // Status, or for a pending row "connecting", "recording", "stalled" or "stopping"
  bool isRecording = false;
};

// The capture state of a row: a pending row whose capture has started is
// "connecting" until data arrives ("stalled" after the watchdog's start-up
// limit), then "recording" ("stalled" when the file has not grown for the
// watchdog's stall limit); a stop request makes it "stopping".
CaptureView captureState(const store::Recording& r, const FileFacts& file, core::Time now);

// Fills FileSizeBytes, CaptureState and IsRecording. A path outside the
// recordings folder is never looked at: its row keeps no size and says
// "file outside the recordings folder" in Error.
void describeRecording(store::Recording& r, std::string_view folder, core::Time now);

}  // namespace veltrano::recording
