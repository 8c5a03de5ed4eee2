// Finishing a capture: the optional MP4 conversion (stream copy, only when
// every stream fits and the result is verified), the measured playing time,
// and single-frame grabs from a live stream.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "recording/job.h"
#include "recording/probe.h"

namespace veltrano::recording {

// After a successful attempt: converts when the container is "mp4" (a
// failed conversion becomes a "kept .ts: " note, never a failure), then
// measures the final file.
CaptureResult finishRecording(const core::Context& ctx, const Job& job, core::Time started, const InputMode& mode);

struct RemuxOutcome {
  std::string mp4Path;
  bool converted = false;
  std::string note;  // the reason when not converted, or a remark
};
core::Result<RemuxOutcome> remuxToMP4(const core::Context& ctx, const std::string& tsPath);

// The ffmpeg arguments of the conversion.
std::vector<std::string> remuxArgs(const std::string& tsPath, const std::string& partialPath,
                                   const std::vector<probeStream>& streams);

// (true, "") when every audio and video stream can live in MP4 and there is
// at least one; otherwise false and the reason.
std::pair<bool, std::string> mp4Compatibility(const std::vector<probeStream>& streams);

// Joins the files of a resumed capture, oldest first, into `parts.back()`
// (ffmpeg's concat demuxer, stream copy) and removes the earlier ones. On
// failure every file is left as it was.
core::Result<void> joinParts(const core::Context& ctx, const std::vector<std::string>& parts);

// The ffmpeg arguments of a join (the list file names the parts).
std::vector<std::string> joinArgs(const std::string& listPath, const std::string& outPath, bool mp4);

// The concat demuxer's list naming `parts`.
std::string concatList(const std::vector<std::string>& parts);

// Playing time of a regular file, read with ffprobe (10-second limit).
core::Result<std::chrono::nanoseconds> FileDuration(const core::Context& ctx, const std::string& path);

// The last line of the trimmed text, trimmed.
std::string lastLine(std::string_view text);

// One still picture of a live stream into imagePath (format from its
// extension): detected input first, then forced transport stream.
core::Result<void> GrabFrame(const core::Context& ctx, const std::string& streamURL, const std::string& imagePath);
core::Result<void> grabFrameAttempt(const core::Context& ctx, const std::string& streamURL,
                                    const std::string& imagePath, const InputMode& mode);

}  // namespace veltrano::recording
