// What a capture is asked to do and what came of it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time_text.h"
#include "store/recordings.h"

namespace veltrano::recording {

class Clock;

// How ffmpeg reads the input: "auto" (detected) or "mpegts" (forced).
using InputMode = std::string;
inline constexpr std::string_view kModeAuto = "auto";
inline constexpr std::string_view kModeMpegts = "mpegts";

struct Options {
  std::string Container;  // "mp4" converts after capture; anything else keeps the transport stream
  int MaxHeight = 0;      // highest video height kept; 0 = no cap
  std::string AudioLanguage;  // wanted audio language tag; "" = no preference
};

// Probing and track selection are wanted only with a cap or a language.
inline bool wantsStreamSelection(const Options& o) { return o.MaxHeight > 0 || !o.AudioLanguage.empty(); }

struct Job {
  std::string StreamURL;
  std::string OutPath;  // transport stream content
  std::chrono::nanoseconds Duration{0};
  ::veltrano::recording::Options Options;
  // Once per attempt, right after ffmpeg has started.
  std::function<void(const InputMode& mode, core::Time at)> OnStarted;
  // After each attempt with ffmpeg's trimmed warning tail, when non-empty.
  std::function<void(std::string_view text)> OnDiagnostic;
  // Once, when the last capture attempt has ended and before the file is
  // converted: the provider's connection is closed by then.
  std::function<void()> OnCaptureEnded;
  // Watchdog limits; zero or negative means 30 s and 45 s.
  std::chrono::nanoseconds startupTimeout{0};
  std::chrono::nanoseconds stallTimeout{0};
  // The watchdog's time; the machine's clocks when null.
  const Clock* clock = nullptr;
};

struct CaptureResult {
  double DurationSeconds = 0;  // measured length of OutPath; 0 when unknown
  std::string OutPath;
  core::Time StartedAt;
  core::Time FinishedAt;
  InputMode Mode;                 // "" when no attempt was reached
  std::optional<core::Error> Err;  // none on success; a partial file may still be kept
  std::string Note;               // non-fatal remark from finishing

  // The ledger's view of this result.
  store::EpisodeResult ledger() const {
    return store::EpisodeResult{OutPath, StartedAt, FinishedAt, Mode, Err ? Err->message() : std::string(),
                                DurationSeconds};
  }
};

}  // namespace veltrano::recording
