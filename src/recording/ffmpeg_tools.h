// Finding the media tools (ffmpeg, ffprobe) and checking that ffmpeg runs.
// The lookup runs before every use and is never cached, so installing
// ffmpeg while the server runs takes effect at the next recording.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"

namespace veltrano::recording {

inline const core::NamedError ErrFFmpegNotFound{"ffmpeg not found"};

// Stores the configured ffmpeg path ("" = unset). Thread-safe.
void SetFFmpegPath(std::string path);
std::string FFmpegPath();

// Where a tool may be found; resolveBinary fills it from the process.
struct LookupPlaces {
  std::string configured;  // the configured ffmpeg path
  std::string envFFmpeg;   // $VELTRANO_FFMPEG
  std::string exeDir;      // folder of the running executable
  std::string pathVar;     // $PATH
};

// "ffmpeg": a configured path, else a non-empty VELTRANO_FFMPEG, is used
// alone. Other names: with a configured ffmpeg, only the file of that name
// beside it. Otherwise the file beside the executable, then PATH. A
// candidate must exist and not be a folder. Errors wrap ErrFFmpegNotFound.
core::Result<std::string> resolveBinaryIn(std::string_view name, const LookupPlaces& places);
core::Result<std::string> resolveBinary(std::string_view name);

struct FFmpegStatus {
  bool Available = false;
  std::string Path;
  std::string Version;
  std::string Error;

  // {"available":..,"path":..,"version":..,"error":..}, empty texts left out.
  nlohmann::ordered_json toJson() const;
};

// Runs "ffmpeg -version" (10 s limit, bounded by ctx too). Version is the
// first output line, trimmed. A lookup failure gives only Error; a failed run
// gives Path and "ffmpeg found at <path> but failed to run: <cause>".
FFmpegStatus CheckFFmpeg(const core::Context& ctx);

}  // namespace veltrano::recording
