/*
 * Checks how a stream is inspected with ffprobe and how the ffmpeg "-map" arguments are picked
 * from the answer. The first tests build probe results by hand and feed them to chooseMaps and
 * pickAudio, so each rule on height, bit rate and language is seen alone. Others cover language
 * tags, JSON reading and the accepted stream addresses. The last test runs selectMaps and probe
 * against a local HTTP relay, so it needs ffmpeg and ffprobe on the PATH.
 */
#include "recording/probe.h"

#include <gtest/gtest.h>

#include "media_support.h"
#include "recording/stream_url.h"

namespace veltrano::recording {
namespace {

using Args = std::vector<std::string>;

// The bit rate is text, as in the probe's JSON, and an empty one stands for a stream that reports
// none.
probeStream video(int index, int height, std::string bitRate = "") {
  probeStream s;
  s.Index = index;
  s.CodecType = "video";
  s.Height = height;
  s.BitRate = std::move(bitRate);
  return s;
}

// An empty language leaves the tag out altogether, which makes an untagged track; both disposition
// flags are stored even when 0.
probeStream audio(int index, std::string lang, int isDefault = 0, int impaired = 0) {
  probeStream s;
  s.Index = index;
  s.CodecType = "audio";
  if (!lang.empty()) s.Tags["language"] = std::move(lang);
  s.Disposition["default"] = isDefault;
  s.Disposition["visual_impaired"] = impaired;
  return s;
}

// Without a variant rate the programme carries no such tag.
probeProgram program(std::vector<probeStream> streams, std::string variant = "") {
  probeProgram p;
  p.Streams = std::move(streams);
  if (!variant.empty()) p.Tags["variant_bitrate"] = std::move(variant);
  return p;
}

// Programmes at 1080, 720 and 480 lines, each with its own audio.
probeResult adaptive() {
  probeResult r;
  r.Programs = {program({video(0, 1080), audio(1, "eng", 1)}), program({video(2, 720), audio(3, "fra")}),
                program({video(4, 480), audio(5, "deu")})};
  // The flat list repeats the programmes' streams, so a track can be looked up across programmes.
  // Indexes run on through all of them, and index 3 becomes "0:3" in the maps.
  for (const auto& p : r.Programs) r.Streams.insert(r.Streams.end(), p.Streams.begin(), p.Streams.end());
  return r;
}

TEST(ChooseMapsTest, HeightCapAndBitrate) {
  struct Case {
    std::string name;
    probeResult probed;
    int cap;
    std::string lang;
    Args want;
  };
  probeResult twins;
  twins.Programs = {program({video(0, 720), audio(1, "")}, "3000000"), program({video(2, 720), audio(3, "")}, "2500000")};
  probeResult richer = twins;
  // Only this rate changes, from 2500000 to 3500000, and the choice moves from stream 0 to stream
  // 2: between equal heights the higher rate decides.
  richer.Programs[1].Tags["variant_bitrate"] = "3500000";
  probeResult zero;
  // A height of 0 would fit under any cap, yet the 360-line picture must be chosen.
  zero.Programs = {program({video(0, 0), audio(1, "")}), program({video(2, 360), audio(3, "")})};
  probeResult audioOnly;
  audioOnly.Streams = {audio(0, "eng")};
  probeResult flat;
  // The shorter picture has the higher rate, so choosing stream 1 shows that height is compared
  // before rate.
  flat.Streams = {video(0, 576, "900"), video(1, 720, "100"), audio(2, "eng")};

  // With a cap of 360 none of 1080, 720 and 480 fits, so the shortest, 480, is taken instead of
  // nothing. Without a cap or a language the list is empty, and so it is when there is no video to
  // choose.
  std::vector<Case> cases = {
      {"cap 720 picks 720", adaptive(), 720, "", {"-map", "0:2", "-map", "0:3"}},
      {"nothing fits: shortest", adaptive(), 360, "", {"-map", "0:4", "-map", "0:5"}},
      {"no cap, language only: tallest", adaptive(), 0, "en", {"-map", "0:0", "-map", "0:1"}},
      {"no cap, no language: nothing", adaptive(), 0, "", {}},
      {"equal height: first on tie of higher rate", twins, 720, "", {"-map", "0:0", "-map", "0:1"}},
      {"equal height: higher rate wins", richer, 720, "", {"-map", "0:2", "-map", "0:3"}},
      {"height 0 never chosen", zero, 1080, "", {"-map", "0:2", "-map", "0:3"}},
      {"no video at all", audioOnly, 720, "en", {}},
      {"no programmes: tallest stream", flat, 0, "en", {"-map", "0:1", "-map", "0:2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseMaps(c.probed, "ts", c.cap, c.lang), c.want) << c.name;
}

TEST(ChooseMapsTest, AudioLanguage) {
  probeResult r;
  // A cap of 720 rules out the second programme's picture but not its French track.
  r.Programs = {program({video(0, 720), audio(1, "eng", 1), audio(2, "en-GB", 0, 1), audio(3, "ger")}),
                program({video(4, 1080), audio(5, "fre")})};
  for (const auto& p : r.Programs) r.Streams.insert(r.Streams.end(), p.Streams.begin(), p.Streams.end());
  struct Case {
    std::string lang;
    std::string want;
  };
  // "fr" takes its sound from the other programme while the picture stays at 0:0. "it" matches no
  // track and falls back to 0:1, the one marked as default.
  for (const Case& c : {Case{"en", "0:1"}, Case{"de", "0:3"}, Case{"fr", "0:5"}, Case{"it", "0:1"},
                        Case{"ENG", "0:1"}}) {
    EXPECT_EQ(chooseMaps(r, "ts", 720, c.lang), (Args{"-map", "0:0", "-map", c.want})) << c.lang;
  }
  // Within a language the sighted default wins over the described track.
  EXPECT_EQ(pickAudio({audio(7, "eng", 0, 1), audio(8, "eng", 0, 0)}, "en")->Index, 8);
  // Between two plain tracks of the same language the default flag decides.
  EXPECT_EQ(pickAudio({audio(7, "eng", 1, 0), audio(8, "eng", 0, 0)}, "en")->Index, 7);
  // With no tracks there is no result, so a caller must test it before dereferencing.
  EXPECT_FALSE(pickAudio({}, "en"));
}

TEST(LanguageTest, CanonicalFormsAndMatching) {
  struct Case {
    std::string tag;
    std::string canonical;
  };
  // Case, outer blanks and the region are dropped, and several codes for one language share a
  // form, such as "per" and "fas". An unknown code stays as it is without its region, and "-en"
  // has nothing before the dash, so it is kept whole.
  for (const Case& c : {Case{"en", "eng"}, Case{" ENG ", "eng"}, Case{"en-US", "eng"}, Case{"en_gb", "eng"},
                        Case{"nb", "nor"}, Case{"per", "fas"}, Case{"xx-YY", "xx"}, Case{"-en", "-en"},
                        Case{"", ""}}) {
    EXPECT_EQ(canonicalLanguage(c.tag), c.canonical) << c.tag;
  }
  EXPECT_TRUE(languageMatches("en-US", "ENG"));
  // Two missing languages do not count as a match, so an untagged track never satisfies an empty
  // request.
  EXPECT_FALSE(languageMatches("", ""));
  EXPECT_FALSE(languageMatches("fra", "deu"));
  // "12x" is not a whole number, so the stream's own rate of 800 is used; when neither can be read
  // the rate is 0.
  EXPECT_EQ(bitrateOf({{"variant_bitrate", "12x"}}, "800"), 800);
  EXPECT_EQ(bitrateOf({}, "junk"), 0);
}

TEST(ParseProbeTest, ReadsKnownKeysAndIgnoresTheRest) {
  auto r = parseProbe(R"({"programs":[{"program_id":3,"tags":{"variant_bitrate":"5","n":1},"streams":[
      {"index":2,"codec_type":"video","codec_name":"h264","height":720,"bit_rate":"9","extra":[1]}]}],
      "streams":[{"index":4,"codec_type":"audio","tags":{"language":"fra"},"disposition":{"default":1}}],
      "format":{"format_name":"mpegts","duration":"12.5","size":"3"},"unknown":{}})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Programs.size(), 1u);
  EXPECT_EQ(r->Programs[0].ProgramID, 3);
  // The tag "n" holds a number instead of text and is left out without failing the parse.
  EXPECT_EQ(r->Programs[0].Tags, (std::map<std::string, std::string>{{"variant_bitrate", "5"}}));
  EXPECT_EQ(r->Programs[0].Streams[0].Height, 720);
  EXPECT_EQ(r->Programs[0].Streams[0].CodecName, "h264");
  EXPECT_EQ(r->Streams[0].Disposition.at("default"), 1);
  EXPECT_EQ(r->Format.Duration, "12.5");
  EXPECT_FALSE(parseProbe("{not json"));
}

TEST(StreamURLTest, OnlyNetworkSchemes) {
  // The scheme is matched without regard to case. A "[" matters only in the host, so one in the
  // path or query is accepted.
  for (std::string ok : {"http://127.0.0.1/x", "HTTPS://h/x", "rtsp://cam/1", "udp://239.0.0.1:1234", "rtmp://h/a",
                         "tcp://h:1", "rtp://h:2", "tls://h:3", "http://[::1]:8080/x", "http://u:p@[::1]/x",
                         "http://h/x?[", "http://h/[x"}) {
    EXPECT_TRUE(ValidateStreamURL(ok)) << ok;
  }
  // A host opening "[" without closing it.
  for (std::string bad : {"https://[::1", "http://[::1/x", "http://u:p@[fe80::1?x=]"}) {
    // In the last address the "]" comes after "?", so it belongs to the query and does not close
    // the host.
    auto r = ValidateStreamURL(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(ErrStreamURLNotAllowed));
  }
  EXPECT_EQ(ValidateStreamURL("https://[::1").error().message(),
            "stream address not allowed: unterminated IPv6 host \"[::1\"");
  // Some of these, such as concat, subfile and pipe, are ffmpeg protocols that can read local
  // input, so an address needs a listed scheme and not just any scheme.
  for (std::string bad : {"file:///etc/passwd", "/etc/passwd", "concat:a|b", "subfile,,start,0,end,0,,:/x",
                          "data:text/plain,x", "://x", "pipe:0", "gopher://h/"}) {
    auto r = ValidateStreamURL(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(ErrStreamURLNotAllowed));
  }
  EXPECT_EQ(ValidateStreamURL("file:///etc/passwd").error().message(),
            "stream address not allowed: scheme \"file\" (use http, https, tcp, tls, udp, rtp, rtmp or rtsp)");
}

// The real tools on a real multi-programme stream served over HTTP.
TEST(SelectMapsTest, ProbesALiveMultiProgrammeStream) {
  auto& media = testing::Media::get();
  std::string file = media.multi(4);
  auto size = std::filesystem::file_size(file);
  // The whole stream at once, as a live source filling a player's buffer.
  testing::StreamRelay relay(file, static_cast<double>(size) / 4, testing::StreamRelay::End::Complete, 0, size);
  core::Context ctx;

  // ffprobe numbers the streams by programme, not in the order they were mapped: 0 to 2 are the
  // 1080-line picture and its two tracks, 3 and 4 the 720-line programme, 5 and 6 the last one.
  Options cap720{"ts", 720, ""};
  EXPECT_EQ(selectMaps(ctx, relay.url(), cap720), (Args{"-map", "0:3", "-map", "0:4"}));
  // The picture still comes from the 720-line programme, but its only track is French, so the
  // English one is taken from the first.
  Options english720{"ts", 720, "en"};
  EXPECT_EQ(selectMaps(ctx, relay.url(), english720), (Args{"-map", "0:3", "-map", "0:1"}));
  // Without a cap the tallest picture is joined with the German track of the smallest programme.
  Options german{"ts", 0, "de"};
  EXPECT_EQ(selectMaps(ctx, relay.url(), german), (Args{"-map", "0:0", "-map", "0:6"}));
  Options none{"ts", 0, ""};
  EXPECT_TRUE(selectMaps(ctx, relay.url(), none).empty());
  // Probing a local file through the stream path is refused: no maps.
  EXPECT_TRUE(selectMaps(ctx, file, cap720).empty());
  // probe reports the refusal as an error, where selectMaps only gives an empty list.
  auto refused = probe(ctx, "file://" + file, true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrStreamURLNotAllowed));

  // A stream that never sends a byte: the probe's limit ends it.
  testing::StreamRelay silent(file, 1, testing::StreamRelay::End::Silent);
  // The silent relay holds the connection open after its headers, so only this limit of 500 ms can
  // end the wait.
  auto limited = ctx.withTimeout(std::chrono::milliseconds(500));
  auto r = probe(limited, silent.url(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ffprobe: context deadline exceeded");
}

}  // namespace
}  // namespace veltrano::recording
