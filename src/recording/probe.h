// Stream probing with ffprobe and the choice of tracks to record: the best
// video under a height cap, grouped with its own audio, and the best audio
// track in the wanted language, as ffmpeg "-map" arguments.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "recording/job.h"

namespace veltrano::recording {

// Mirrors ffprobe's JSON document; unknown keys are ignored.
struct probeStream {
  int Index = 0;
  std::string CodecType;  // "video", "audio", ...
  std::string CodecName;
  int Height = 0;
  std::string BitRate;  // decimal digits
  std::map<std::string, std::string> Tags;
  std::map<std::string, int> Disposition;
};

struct probeProgram {
  int ProgramID = 0;
  std::map<std::string, std::string> Tags;
  std::vector<probeStream> Streams;
};

struct probeFormat {
  std::string FormatName;
  std::string Duration;  // seconds as decimal text
};

struct probeResult {
  std::vector<probeProgram> Programs;
  std::vector<probeStream> Streams;
  probeFormat Format;
};

struct streamGroup {
  probeStream video;
  std::vector<probeStream> audio;
  long long bitrate = 0;
};

core::Result<probeResult> parseProbe(std::string_view bytes);

// Runs ffprobe on a file of ours (network = false) or on a stream address
// (network = true: the address must pass ValidateStreamURL and ffprobe is
// limited to the stream protocols). Run failures read "ffprobe: <cause>".
core::Result<probeResult> probe(const core::Context& ctx, std::string_view input, bool network);

// "-map" arguments for the stream, or none when no selection is wanted or
// probing fails (25-second limit).
std::vector<std::string> selectMaps(const core::Context& ctx, std::string_view streamURL, const Options& options);

std::vector<std::string> chooseMaps(const probeResult& probed, std::string_view container, int maxHeight,
                                    std::string_view language);

struct streamGroups {
  std::vector<streamGroup> groups;
  std::vector<probeStream> allAudio;
};
streamGroups groupsOf(const probeResult& probed);

long long bitrateOf(const std::map<std::string, std::string>& programTags, std::string_view streamBitRate);

std::optional<probeStream> pickAudio(const std::vector<probeStream>& streams, std::string_view language);

std::string canonicalLanguage(std::string_view tag);
bool languageMatches(std::string_view a, std::string_view b);

}  // namespace veltrano::recording
