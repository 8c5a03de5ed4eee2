/*
 * Turns a captured transport stream into its final file and measures it, joins the parts of a
 * resumed capture, and grabs single frames from live streams. The conversion and the join write to
 * a temporary name beside the target, check the result and only then rename it into place, so the
 * source files survive a failed run. Scope guards remove the temporary files on every return. Each
 * ffmpeg run and each probe has its own time limit derived from the caller's context.
 */
#include "core/text.h"
#include "recording/finish.h"

#include <sys/stat.h>

#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "core/quote.h"
#include "core/subprocess.h"
#include "recording/ffmpeg_tools.h"
#include "recording/stream_url.h"

namespace veltrano::recording {

namespace {

std::string trimmedText(std::string_view s) { return std::string(core::trimAscii(s)); }

using namespace std::chrono_literals;


// The whole text must be a number: "12.5" parses, while "", "N/A" and "12.5s" give nullopt.
// Infinity and NaN do parse, so a caller that needs a finite value must check for it.
std::optional<double> parseSeconds(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

template <std::size_t N>
bool oneOf(std::string_view v, const std::array<std::string_view, N>& set) {
  for (auto s : set) {
    if (s == v) return true;
  }
  return false;
}

// Removes a path when the scope ends, whatever happened.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

}  // namespace

// Trimming first keeps a trailing newline from yielding an empty line: "a\nb\n" gives "b".
std::string lastLine(std::string_view text) {
  std::string t = trimmedText(text);
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : trimmedText(std::string_view(t).substr(nl + 1));
}

// Stops at the first audio or video stream that does not fit. Streams of other types are ignored,
// which matches remuxArgs, where they are not mapped.
std::pair<bool, std::string> mp4Compatibility(const std::vector<probeStream>& streams) {
  static constexpr std::array<std::string_view, 5> kVideo = {"h264", "hevc", "mpeg4", "av1", "vp9"};
  static constexpr std::array<std::string_view, 5> kAudio = {"aac", "ac3", "eac3", "mp3", "opus"};
  bool any = false;
  for (const auto& s : streams) {
    if (s.CodecType == "audio") {
      if (!oneOf(s.CodecName, kAudio)) return {false, fmt::format("audio codec {} can't be stored in MP4", core::quote(s.CodecName))};
      any = true;
    } else if (s.CodecType == "video") {
      if (!oneOf(s.CodecName, kVideo)) return {false, fmt::format("video codec {} can't be stored in MP4", core::quote(s.CodecName))};
      any = true;
    }
  }
  if (!any) return {false, "no audio or video streams found"};
  return {true, ""};
}

std::vector<std::string> remuxArgs(const std::string& tsPath, const std::string& partialPath,
                                   const std::vector<probeStream>& streams) {
  // The question marks make each mapping optional, so a recording with only audio or only video
  // still converts.
  std::vector<std::string> args = {"-y", "-i", tsPath, "-map", "0:v?", "-map", "0:a?", "-c", "copy"};
  for (const auto& s : streams) {
    if (s.CodecType == "video" && s.CodecName == "hevc") {
      // Apple players want HEVC tagged hvc1 in MP4.
      args.insert(args.end(), {"-tag:v", "hvc1"});
      break;
    }
  }
  // The format is named explicitly because ffmpeg cannot infer it from the .partial ending. The
  // faststart flag moves the index to the front, so playback can begin before the whole file is
  // loaded.
  args.insert(args.end(), {"-movflags", "+faststart", "-f", "mp4", partialPath});
  return args;
}

// Unsuitable codecs are a normal outcome with converted false and a reason, while a failed probe,
// run or check is an error. In both cases the .ts stays, because it is removed only after the
// verified file has its final name.
core::Result<RemuxOutcome> remuxToMP4(const core::Context& ctx, const std::string& tsPath) {
  auto probeCtx = ctx.withTimeout(30s);
  auto source = probe(probeCtx, tsPath, false);
  probeCtx.cancel();
  if (!source) return core::fail(core::wrapf(source.error(), "probing recording: {}", source.error()));
  auto [ok, reason] = mp4Compatibility(source->Streams);
  if (!ok) return RemuxOutcome{"", false, reason};
  std::string bin = VEL_TRY(resolveBinary("ffmpeg"));

  std::string base = tsPath;
  // "show.ts" becomes "show.mp4"; a name without that ending just gets .mp4 appended.
  if (base.ends_with(".ts")) base.resize(base.size() - 3);
  std::string mp4Path = base + ".mp4";
  // After a successful rename nothing is left under this name, so the guard's removal does
  // nothing.
  RemoveOnExit partial{mp4Path + ".partial"};

  core::Command cmd;
  cmd.argv = remuxArgs(tsPath, partial.path, source->Streams);
  cmd.argv.insert(cmd.argv.begin(), bin);
  cmd.stdoutMode = core::StdoutMode::Capture;
  cmd.stderrMode = core::StderrMode::Combined;
  cmd.captureLimit = 64 * 1024;
  // Output beyond the limit loses its beginning and not its end, since the error text below quotes
  // the last line.
  cmd.keepTail = true;
  auto runCtx = ctx.withTimeout(30min);
  auto run = core::run(runCtx, std::move(cmd));
  runCtx.cancel();
  if (!run) return core::fail(core::wrapf(run.error(), "ffmpeg remux failed: {}: ", run.error()));
  if (!run->status.success()) {
    // When the caller's own context ended the run, its reason is reported in place of the exit
    // status.
    std::string why = run->stopped && ctx.err() ? ctx.err()->message() : run->status.text();
    return core::fail(core::errorf("ffmpeg remux failed: {}: {}", why, lastLine(run->out)));
  }
  std::error_code ec;
  auto size = std::filesystem::file_size(partial.path, ec);
  if (ec || size == 0) return core::fail(core::Error("remux produced no output"));

  auto verifyCtx = ctx.withTimeout(30s);
  auto converted = probe(verifyCtx, partial.path, false);
  verifyCtx.cancel();
  if (!converted) return core::fail(core::wrapf(converted.error(), "verifying remuxed file: {}", converted.error()));
  auto sourceSeconds = parseSeconds(source->Format.Duration);
  // An unknown or zero source length skips the comparison. Otherwise at least 90% must remain: a
  // 3600 s source needs 3240 s, and a result without a readable duration counts as 0 and is
  // refused.
  if (sourceSeconds && *sourceSeconds > 0) {
    double got = parseSeconds(converted->Format.Duration).value_or(0);
    if (got < 0.9 * *sourceSeconds) {
      return core::fail(core::errorf("remuxed file is {:.0f}s, source was {:.0f}s — keeping the original", got,
                                     *sourceSeconds));
    }
  }
  std::filesystem::rename(partial.path, mp4Path, ec);
  if (ec) return core::fail(core::errorf("renaming {}: {}", partial.path, ec.message()));
  // remove also returns false when the file was already gone, but then without an error code, so
  // only a real failure adds the remark.
  if (!std::filesystem::remove(tsPath, ec) && ec) {
    return RemuxOutcome{mp4Path, true, "converted, but the original .ts could not be removed: " + ec.message()};
  }
  return RemuxOutcome{mp4Path, true, ""};
}

// A part named it's.ts is written as file 'it'\''s.ts'.
std::string concatList(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += "file '";
    for (char c : p) {
      // A quote ends the quoted name: close, escape it, reopen.
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    out += "'\n";
  }
  return out;
}

// The concat demuxer refuses absolute paths unless safe is 0. The output format is forced because
// the .joining name does not reveal it.
std::vector<std::string> joinArgs(const std::string& listPath, const std::string& outPath, bool mp4) {
  // Only the listed local files are read.
  std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "concat", "-safe",
                                   "0", "-protocol_whitelist", "file", "-i", listPath, "-map", "0", "-c", "copy"};
  if (mp4) {
    args.insert(args.end(), {"-movflags", "+faststart", "-f", "mp4"});
  } else {
    args.insert(args.end(), {"-f", "mpegts"});
  }
  args.push_back(outPath);
  return args;
}

// The last part is both an input and the destination, so ffmpeg must not write to it directly; the
// result replaces it by rename once it is known to be non-empty. Fewer than two parts need no
// work.
core::Result<void> joinParts(const core::Context& ctx, const std::vector<std::string>& parts) {
  if (parts.size() < 2) return {};
  const std::string& target = parts.back();
  std::string bin = VEL_TRY(resolveBinary("ffmpeg"));
  RemoveOnExit list{target + ".parts.txt"};
  RemoveOnExit partial{target + ".joining"};
  {
    // The inner block closes the list before ffmpeg opens it.
    std::ofstream out(list.path, std::ios::binary | std::ios::trunc);
    out << concatList(parts);
    if (!out.flush()) return core::fail(core::errorf("writing {}: failed", list.path));
  }
  core::Command cmd;
  std::string lower = core::lowerAscii(target);
  cmd.argv = joinArgs(list.path, partial.path, lower.ends_with(".mp4"));
  cmd.argv.insert(cmd.argv.begin(), bin);
  cmd.stdoutMode = core::StdoutMode::Capture;
  cmd.stderrMode = core::StderrMode::Combined;
  cmd.captureLimit = 64 * 1024;
  cmd.keepTail = true;
  auto runCtx = ctx.withTimeout(30min);
  auto run = core::run(runCtx, std::move(cmd));
  runCtx.cancel();
  if (!run) return core::fail(core::wrapf(run.error(), "ffmpeg join failed: {}", run.error()));
  if (!run->status.success()) {
    return core::fail(core::errorf("ffmpeg join failed: {}: {}", run->status.text(), lastLine(run->out)));
  }
  std::error_code ec;
  auto size = std::filesystem::file_size(partial.path, ec);
  if (ec || size == 0) return core::fail(core::Error("ffmpeg join produced no output"));
  std::filesystem::rename(partial.path, target, ec);
  if (ec) return core::fail(core::errorf("renaming {}: {}", partial.path, ec.message()));
  // Stops before the last entry, which now holds the joined recording. A part that cannot be
  // removed does not fail the join.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) std::filesystem::remove(parts[i], ec);
  return {};
}

core::Result<std::chrono::nanoseconds> FileDuration(const core::Context& ctx, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return core::fail(core::Error("recording file unavailable"));
  }
  auto limited = ctx.withTimeout(10s);
  auto probed = probe(limited, path, false);
  limited.cancel();
  if (!probed) return core::fail(probed.error());
  auto seconds = parseSeconds(probed->Format.Duration);
  // The negated comparison also rejects NaN, and the upper bound keeps the nanosecond count within
  // 64 bits. 12.5 s becomes 12500000000.
  if (!seconds || !(*seconds > 0) || !std::isfinite(*seconds) || *seconds * 1e9 >= 9223372036854775807.0) {
    return core::fail(core::Error("recording duration unavailable"));
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(*seconds * 1e9)));
}

// Conversion comes first because it may change OutPath, and the measurement must describe the file
// that is kept. FinishedAt is taken again afterwards so that it includes the conversion time. If
// measuring fails, DurationSeconds stays 0.
CaptureResult finishRecording(const core::Context& ctx, const Job& job, core::Time started, const InputMode& mode) {
  CaptureResult r;
  r.OutPath = job.OutPath;
  r.StartedAt = started;
  r.FinishedAt = core::Time::now();
  r.Mode = mode;
  if (job.Options.Container == "mp4") {
    auto remux = remuxToMP4(ctx, r.OutPath);
    if (!remux) {
      r.Note = "kept .ts: " + remux.error().message();
    } else if (remux->converted) {
      r.OutPath = remux->mp4Path;
      r.Note = remux->note;
    } else {
      r.Note = "kept .ts: " + remux->note;
    }
    r.FinishedAt = core::Time::now();
  }
  if (auto d = FileDuration(ctx, r.OutPath)) r.DurationSeconds = static_cast<double>(d->count()) / 1e9;
  return r;
}

core::Result<void> grabFrameAttempt(const core::Context& ctx, const std::string& streamURL,
                                    const std::string& imagePath, const InputMode& mode) {
  VEL_TRY(ValidateStreamURL(streamURL));
  std::string bin = VEL_TRY(resolveBinary("ffmpeg"));
  core::Command cmd;
  cmd.argv = {bin, "-y"};
  // Options placed before -i apply to the input, so this forces how the stream is read, not how
  // the picture is written.
  if (mode == kModeMpegts) cmd.argv.insert(cmd.argv.end(), {"-f", "mpegts"});
  cmd.argv.insert(cmd.argv.end(), {"-protocol_whitelist", std::string(kProtocolWhitelist), "-i", streamURL,
                                   "-vframes", "1", "-q:v", "2", imagePath});
  cmd.stdoutMode = core::StdoutMode::Discard;
  cmd.stderrMode = core::StderrMode::Discard;
  auto limited = ctx.withTimeout(20s);
  auto run = core::run(limited, std::move(cmd));
  limited.cancel();
  if (!run) return core::fail(run.error());
  if (!run->status.success()) {
    // limited was cancelled above whatever the outcome, so stopped is tested first to tell a run
    // that was cut short from one that failed by itself.
    if (run->stopped && limited.err()) return core::fail(*limited.err());
    return core::fail(core::Error(run->status.text()));
  }
  std::error_code ec;
  auto size = std::filesystem::file_size(imagePath, ec);
  if (ec) return core::fail(core::errorf("{}: {}", imagePath, ec.message()));
  if (size == 0) return core::fail(core::Error("ffmpeg exited cleanly but wrote an empty frame"));
  return {};
}

// The first attempt's error is dropped and its leftover image removed, so the caller sees only the
// second attempt's result. Each attempt has its own 20 s limit, so a dead stream can take about 40
// s.
core::Result<void> GrabFrame(const core::Context& ctx, const std::string& streamURL, const std::string& imagePath) {
  if (grabFrameAttempt(ctx, streamURL, imagePath, std::string(kModeAuto))) return {};
  std::error_code ec;
  std::filesystem::remove(imagePath, ec);
  return grabFrameAttempt(ctx, streamURL, imagePath, std::string(kModeMpegts));
}

}  // namespace veltrano::recording
