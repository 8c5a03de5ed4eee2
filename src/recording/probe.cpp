/*
 * Runs ffprobe, turns its JSON into plain structs and picks one video and at most one audio stream
 * as "-map" arguments. selectMaps drives the whole path: probe runs the tool, parseProbe reads the
 * output, and chooseMaps ranks the groups made by groupsOf before pickAudio settles the sound.
 * Reading is lenient, so missing or mistyped fields become zero or empty text and later steps must
 * allow for that. Languages are compared only in their canonical form.
 */
#include "recording/probe.h"

#include <charconv>
#include <chrono>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/subprocess.h"
#include "playlist/text.h"
#include "recording/ffmpeg_tools.h"
#include "recording/stream_url.h"

namespace veltrano::recording {

namespace {

using nlohmann::json;

// A number written as a JSON string also gives 0, because only real JSON numbers are accepted.
int intOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->get<int>();
}

std::string textOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::map<std::string, std::string> tagsOf(const json& obj) {
  std::map<std::string, std::string> out;
  auto it = obj.find("tags");
  if (it == obj.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    if (v.is_string()) out.emplace(k, v.get<std::string>());
  }
  return out;
}

probeStream streamOf(const json& s) {
  probeStream st;
  // An entry that is not an object still takes a place in the list, but its empty codec type means
  // that it is chosen neither as video nor as audio.
  if (!s.is_object()) return st;
  st.Index = intOf(s, "index");
  st.CodecType = textOf(s, "codec_type");
  st.CodecName = textOf(s, "codec_name");
  st.Height = intOf(s, "height");
  st.BitRate = textOf(s, "bit_rate");
  st.Tags = tagsOf(s);
  if (auto it = s.find("disposition"); it != s.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (v.is_number()) st.Disposition.emplace(k, v.get<int>());
    }
  }
  return st;
}

std::vector<probeStream> streamsOf(const json& obj) {
  std::vector<probeStream> out;
  auto it = obj.find("streams");
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& s : *it) out.push_back(streamOf(s));
  return out;
}

// The whole text must be a number, so "N/A" or "128k" gives nothing instead of a partial value.
std::optional<long long> parseDecimal(std::string_view s) {
  // from_chars does not accept a leading plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string tag(const probeStream& s, const char* key) {
  auto it = s.Tags.find(key);
  return it == s.Tags.end() ? std::string() : it->second;
}

int disposition(const probeStream& s, const char* key) {
  auto it = s.Disposition.find(key);
  return it == s.Disposition.end() ? 0 : it->second;
}

// A candidate group: the first tallest video and every audio stream.
std::optional<streamGroup> groupFrom(const std::vector<probeStream>& streams,
                                     const std::map<std::string, std::string>& tags) {
  streamGroup g;
  bool haveVideo = false;
  for (const auto& s : streams) {
    if (s.CodecType == "audio") g.audio.push_back(s);
    // Only a strictly taller video replaces the current one, so of two at 1080 the first stays.
    if (s.CodecType == "video" && (!haveVideo || s.Height > g.video.Height)) {
      g.video = s;
      haveVideo = true;
    }
  }
  // A program without video, or whose video has no known height, cannot be ranked by height and
  // forms no group. Its audio can still be reached through the full audio list.
  if (!haveVideo || g.video.Height <= 0) return std::nullopt;
  g.bitrate = bitrateOf(tags, g.video.BitRate);
  return g;
}

}  // namespace

// Only text that is not JSON is an error. Valid JSON of another shape, such as an array, gives an
// empty result, and chooseMaps then selects nothing.
core::Result<probeResult> parseProbe(std::string_view bytes) {
  json doc;
  try {
    doc = json::parse(bytes);
  } catch (const json::exception& e) {
    return core::fail(core::Error(e.what()));
  }
  probeResult r;
  if (!doc.is_object()) return r;
  if (auto it = doc.find("programs"); it != doc.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_object()) continue;
      probeProgram prog;
      prog.ProgramID = intOf(p, "program_id");
      prog.Tags = tagsOf(p);
      prog.Streams = streamsOf(p);
      r.Programs.push_back(std::move(prog));
    }
  }
  r.Streams = streamsOf(doc);
  if (auto it = doc.find("format"); it != doc.end() && it->is_object()) {
    r.Format.FormatName = textOf(*it, "format_name");
    r.Format.Duration = textOf(*it, "duration");
  }
  return r;
}

core::Result<probeResult> probe(const core::Context& ctx, std::string_view input, bool network) {
  // The address is tested before a binary is looked up or a process started. Local files skip this
  // step and the protocol list below.
  if (network) VEL_TRY(ValidateStreamURL(input));
  std::string bin = VEL_TRY(resolveBinary("ffprobe"));
  core::Command cmd;
  cmd.argv = {bin, "-v", "error", "-print_format", "json", "-show_programs", "-show_streams", "-show_format"};
  if (network) {
    cmd.argv.push_back("-protocol_whitelist");
    cmd.argv.push_back(std::string(kProtocolWhitelist));
  }
  // The input comes last, after the options that apply to it.
  cmd.argv.push_back(std::string(input));
  cmd.stdoutMode = core::StdoutMode::Capture;
  // The tool's own messages are dropped, so a failed run is described by its exit status alone.
  cmd.stderrMode = core::StderrMode::Discard;
  cmd.stopMode = core::StopMode::Kill;
  auto run = core::run(ctx, std::move(cmd));
  if (!run) return core::fail(core::wrapf(run.error(), "ffprobe: {}", run.error()));
  if (run->stopped) {
    // When the run was stopped, the context's reason (a timeout or a cancel) tells more than the
    // status of a killed process, which is used only if the context has none.
    core::Error why = ctx.err().value_or(core::Error(run->status.text()));
    return core::fail(core::wrapf(why, "ffprobe: {}", why));
  }
  if (!run->status.success()) return core::fail(core::errorf("ffprobe: {}", run->status.text()));
  return parseProbe(run->out);
}

// Every failure ends in an empty list and not in an error, so a stream that cannot be probed does
// not fail the caller.
std::vector<std::string> selectMaps(const core::Context& ctx, std::string_view streamURL, const Options& options) {
  if (!wantsStreamSelection(options)) return {};
  // The limit is put on a derived context, leaving the caller's own deadline as it was. It is
  // cancelled as soon as the probe returns.
  auto limited = ctx.withTimeout(std::chrono::seconds(25));
  auto probed = probe(limited, streamURL, true);
  limited.cancel();
  if (!probed) return {};
  return chooseMaps(*probed, options.Container, options.MaxHeight, options.AudioLanguage);
}

streamGroups groupsOf(const probeResult& probed) {
  streamGroups out;
  // When programs are listed, only they form groups, even if none of them qualifies; the flat
  // stream list is the fallback for inputs without programs. The full audio list comes from the
  // top level in both cases.
  if (!probed.Programs.empty()) {
    for (const auto& p : probed.Programs) {
      if (auto g = groupFrom(p.Streams, p.Tags)) out.groups.push_back(std::move(*g));
    }
  } else if (auto g = groupFrom(probed.Streams, {})) {
    out.groups.push_back(std::move(*g));
  }
  for (const auto& s : probed.Streams) {
    if (s.CodecType == "audio") out.allAudio.push_back(s);
  }
  return out;
}

// The program's variant_bitrate tag wins over the stream's own figure. If neither parses the
// result is 0, which loses a tie against any known positive rate.
long long bitrateOf(const std::map<std::string, std::string>& programTags, std::string_view streamBitRate) {
  if (auto it = programTags.find("variant_bitrate"); it != programTags.end()) {
    if (auto v = parseDecimal(it->second)) return *v;
  }
  if (auto v = parseDecimal(streamBitRate)) return *v;
  return 0;
}

// Without a height cap and without a language there is nothing to choose, and no arguments are
// returned. Otherwise the video is settled first, then the audio, preferably from the same group.
std::vector<std::string> chooseMaps(const probeResult& probed, std::string_view /*container*/, int maxHeight,
                                    std::string_view language) {
  if (maxHeight <= 0 && language.empty()) return {};
  streamGroups sg = groupsOf(probed);
  if (sg.groups.empty()) return {};

  auto fits = [&](const streamGroup& g) { return maxHeight <= 0 || g.video.Height <= maxHeight; };
  // Points into sg.groups, which must not grow or shrink while it is in use.
  const streamGroup* best = &sg.groups.front();
  for (std::size_t i = 1; i < sg.groups.size(); ++i) {
    const streamGroup& c = sg.groups[i];
    int ch = c.video.Height, bh = best->video.Height;
    bool better = false;
    // A group under the cap beats one over it. Among those that fit the tallest wins; if none
    // fits, the lowest does. With a cap of 720, heights 1080, 720 and 480 give 720, while 1080 and
    // 900 give 900. Bit rate decides between equal heights, and a full tie keeps the earlier
    // group.
    if (fits(c) && !fits(*best)) {
      better = true;
    } else if (fits(c) && fits(*best)) {
      better = ch > bh || (ch == bh && c.bitrate > best->bitrate);
    } else if (!fits(c) && !fits(*best)) {
      better = ch < bh || (ch == bh && c.bitrate > best->bitrate);
    }
    if (better) best = &c;
  }

  // Index is the stream's number within the whole input, so "0:3" means stream 3 of the first
  // input, whichever program it belongs to.
  std::vector<std::string> args = {"-map", "0:" + std::to_string(best->video.Index)};
  auto pick = pickAudio(best->audio, language);
  // pickAudio falls back to other languages, so its answer has to be tested again. If the group
  // has only French and English is wanted, an English track elsewhere with index 5 gives "0:5".
  // Without a real match there, the group's own track is kept.
  if (!language.empty() && (!pick || !languageMatches(tag(*pick, "language"), language))) {
    auto other = pickAudio(sg.allAudio, language);
    if (other && languageMatches(tag(*other, "language"), language)) pick = other;
  }
  // Reached when the group has no audio at all: any track of the input is better than silence.
  if (!pick) pick = pickAudio(sg.allAudio, "");
  if (pick) {
    args.push_back("-map");
    args.push_back("0:" + std::to_string(pick->Index));
  }
  return args;
}

std::optional<probeStream> pickAudio(const std::vector<probeStream>& streams, std::string_view language) {
  auto score = [](const probeStream& s) {
    // Avoiding a track for the visually impaired weighs more than the default flag: a plain track
    // scores 2, a described default track 1, and a plain default track 3. Equal scores keep the
    // earlier track.
    return (disposition(s, "visual_impaired") == 0 ? 2 : 0) + (disposition(s, "default") == 1 ? 1 : 0);
  };
  const probeStream* best = nullptr;
  for (const auto& s : streams) {
    if (!language.empty() && !languageMatches(tag(s, "language"), language)) continue;
    if (best == nullptr || score(s) > score(*best)) best = &s;
  }
  if (best != nullptr) return *best;
  // The second call has an empty language, so it cannot recurse again. It returns nothing only for
  // an empty list.
  if (!language.empty()) return pickAudio(streams, "");
  return std::nullopt;
}

// Maps the two- and three-letter codes of a language to the first code in its row: "en-US" is cut
// to "en" and becomes "eng", and "ger" becomes "deu". A code outside the table is returned as cut,
// so it can still match itself.
std::string canonicalLanguage(std::string_view tag) {
  // Built once, on first use, and only read afterwards. A code added to two rows would keep the
  // earlier one, since emplace does not overwrite.
  static const std::unordered_map<std::string, std::string> aliases = [] {
    const std::vector<std::vector<std::string>> rows = {
        {"eng", "en"},        {"spa", "es"},        {"fra", "fre", "fr"}, {"deu", "ger", "de"},
        {"ita", "it"},        {"por", "pt"},        {"nld", "dut", "nl"}, {"swe", "sv"},
        {"dan", "da"},        {"nor", "no", "nob", "nb"},                 {"fin", "fi"},
        {"pol", "pl"},        {"ces", "cze", "cs"}, {"slk", "slo", "sk"}, {"hun", "hu"},
        {"ron", "rum", "ro"}, {"tur", "tr"},        {"rus", "ru"},        {"ara", "ar"},
        {"jpn", "ja"},        {"kor", "ko"},        {"zho", "chi", "zh"}, {"ell", "gre", "el"},
        {"heb", "he"},        {"hin", "hi"},        {"ukr", "uk"},        {"bul", "bg"},
        {"hrv", "hr"},        {"srp", "sr"},        {"slv", "sl"},        {"cat", "ca"},
        {"vie", "vi"},        {"tha", "th"},        {"ind", "id"},        {"fas", "per", "fa"},
        {"sqi", "alb", "sq"}, {"isl", "ice", "is"}, {"lit", "lt"},        {"lav", "lv"},
        {"est", "et"},
    };
    std::unordered_map<std::string, std::string> m;
    for (const auto& row : rows) {
      for (const auto& code : row) m.emplace(code, row.front());
    }
    return m;
  }();
  std::string t = playlist::toLower(playlist::trimSpace(tag));
  auto cut = t.find_first_of("-_");
  // A tag that begins with a separator is left whole, as cutting it would leave nothing.
  if (cut != std::string::npos && cut > 0) t.resize(cut);
  auto it = aliases.find(t);
  return it == aliases.end() ? t : it->second;
}

bool languageMatches(std::string_view a, std::string_view b) {
  std::string ca = canonicalLanguage(a);
  // An empty tag matches nothing, not even another empty one, so unlabelled tracks do not pass for
  // the wanted language.
  return !ca.empty() && ca == canonicalLanguage(b);
}

}  // namespace veltrano::recording
