/*
 * Exercises recording from the ffmpeg command line up to the finished file: arguments, progress
 * parsing, whole captures, joining of parts and conversion to MP4. The plain tests feed fixed
 * values to single functions. The RecordTest cases run real tools against a local relay that paces
 * a media file, write into a temporary folder, and then compare the CaptureResult with what
 * ffprobe reads from disk. Tests that swap ffmpeg for a wrapper script change a setting shared by
 * the whole process, so they clear it again on leaving.
 */
#include "recording/capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "media_support.h"
#include "recording/ffmpeg_tools.h"
#include "recording/finish.h"

namespace veltrano::recording {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using testing::Media;
using testing::StreamRelay;

// Children of this process still present (running or unreaped).
int childProcesses() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    // Entries of /proc that are not processes, and processes that vanish during the walk, give no
    // line here and are skipped.
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // The command name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are taken after the last one. From "42 (a) b) S 7" the two skipped characters leave "S 7":
    // state S, parent 7.
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) ++n;
  }
  return n;
}

TEST(CaptureArgsTest, OrderSchemesAndMaps) {
  Job job;
  job.StreamURL = "http://127.0.0.1/live";
  job.OutPath = "/rec/a.ts";
  job.Duration = 1h;
  // An http address gets the timeout and reconnect options. They come before -i because ffmpeg
  // applies options to the file named next, while the maps follow -i as they choose what goes to
  // the output.
  Args http = captureArgs(job, {"auto", {"-map", "0:3", "-map", "0:4"}});
  EXPECT_EQ(http, (Args{"-y", "-hide_banner", "-loglevel", "warning", "-nostats", "-progress", "pipe:1",
                        "-rw_timeout", "15000000", "-reconnect", "1", "-reconnect_streamed", "1",
                        "-reconnect_on_network_error", "1", "-reconnect_on_http_error", "5xx",
                        "-reconnect_delay_max", "5", "-protocol_whitelist",
                        "http,https,tcp,tls,udp,rtp,rtmp,rtsp,hls,crypto", "-i", "http://127.0.0.1/live", "-map",
                        "0:3", "-map", "0:4", "-c", "copy", "-t", "3600.000", "/rec/a.ts"}));
  // None of these gets the reconnect options: another scheme, the scheme in capitals, and a plain
  // path.
  for (std::string url : {"rtsp://cam/1", "HTTP://127.0.0.1/live", "/rec/file.ts"}) {
    job.StreamURL = url;
    Args a = captureArgs(job, {"mpegts", {}});
    EXPECT_EQ(std::count(a.begin(), a.end(), "-reconnect"), 0) << url;
    // Five pairs (-f, -protocol_whitelist, -i, -c, -t) and the output path make eleven arguments.
    // A mode other than "auto" becomes an -f ahead of -i, which forces the input format.
    Args tail(a.end() - 11, a.end());
    EXPECT_EQ(tail, (Args{"-f", "mpegts", "-protocol_whitelist", "http,https,tcp,tls,udp,rtp,rtmp,rtsp,hls,crypto",
                          "-i", url, "-c", "copy", "-t", "3600.000", "/rec/a.ts"}));
  }
  job.Duration = 1500ms;
  // The length stands just before the output path, so second from the end, in seconds with three
  // decimals: 1500ms becomes 1.500.
  EXPECT_EQ(captureArgs(job, {"auto", {}})[captureArgs(job, {"auto", {}}).size() - 2], "1.500");
}

TEST(CaptureProgressTest, ParsesSplitLinesAndIgnoresJunk) {
  captureProgress p;
  // Write reports the whole chunk as taken, 8 + 6 = 14 bytes, though its last line is unfinished.
  // "out_ti" has to be held until the next write completes the key.
  EXPECT_EQ(p.Write("frame=1\nout_ti"), 14u);
  p.Write("me_us=1500000\n");
  EXPECT_EQ(p.duration(), 1500ms);
  // None of these may move the value. 9223372036854776 microseconds times 1000 is just above the
  // signed 64-bit limit of 9223372036854775807 nanoseconds, so it is dropped instead of wrapping
  // round. The last one is a different key, which would give 9s if it were read.
  for (std::string junk : {"out_time_us=abc\n", "out_time_us=-5\n", "out_time_us=N/A\n", "out_time_us=\n",
                           "out_time_us=9223372036854776\n", "out_time=00:00:09\n"}) {
    p.Write(junk);
  }
  EXPECT_EQ(p.duration(), 1500ms);
  p.Write("  out_time_us=1000000  \r\n");  // never decreases
  EXPECT_EQ(p.duration(), 1500ms);
  p.Write("out_time_us=2000000\nprogress=continue\n");
  EXPECT_EQ(p.duration(), 2s);
  // An endless line is dropped, and parsing goes on after it.
  p.Write(std::string(5000, 'x'));
  // The leading newline closes the overlong line; without it the key would still belong to the run
  // of x.
  p.Write("\nout_time_us=3000000\n");
  EXPECT_EQ(p.duration(), 3s);

  captureDiagnostic d;
  std::string warnings;
  // Each line is 10 bytes, so 1000 of them make 10000. The tail keeps the last 4096 bytes, which
  // begin in the middle of a line.
  for (int i = 0; i < 1000; ++i) warnings += "warning " + std::to_string(i % 10) + "\n";
  EXPECT_EQ(d.Write(warnings), warnings.size());
  EXPECT_EQ(d.tail(), warnings.substr(warnings.size() - 4096));
}

TEST(CaptureCompleteTest, Tolerance) {
  struct Case {
    std::chrono::nanoseconds progress, wanted;
    bool complete;
  };
  // The shortfall allowed grows with the length: 1.5s missing from an hour passes and 3s does not,
  // while for 20s a missing 1s passes and 1.1s does not. No progress at all fails even for a 1ms
  // job, so the tolerance can't turn an empty capture into a complete one.
  for (const Case& c : {Case{59min + 58500ms, 60min, true}, Case{59min + 57s, 60min, false}, Case{19s, 20s, true},
                        Case{18900ms, 20s, false}, Case{0ns, 1ms, false}, Case{20s, 20s, true}}) {
    EXPECT_EQ(captureComplete(c.progress, c.wanted), c.complete) << c.progress.count();
  }
}

// Real captures of a paced stream served on 127.0.0.1.
class RecordTest : public ::testing::Test {
 protected:
  std::string out(const std::string& name) { return (dir_.path() / name).string(); }

  static nlohmann::json probeFile(const std::string& path) { return nlohmann::json::parse(testing::ffprobeJSON(path)); }
  // ffprobe writes the duration as a JSON string, so it is read as text and then converted.
  static double seconds(const nlohmann::json& probed) { return std::stod(probed["format"]["duration"].get<std::string>()); }

  // A relay pacing `file` (seconds long) in real time after a burst of
  // `burstSeconds`, so ffmpeg's input analysis does not eat the window.
  static std::unique_ptr<StreamRelay> relay(const std::string& file, int seconds,
                                            StreamRelay::End end = StreamRelay::End::Complete,
                                            double cutSeconds = 0, double burstSeconds = 0, bool once = false) {
    // Average bytes per second, which also turns the cut and the burst from seconds into byte
    // counts. A file of 800000 bytes lasting 8s gives 100000, so a burst of 2s is 200000 bytes.
    double rate = static_cast<double>(std::filesystem::file_size(file)) / seconds;
    return std::make_unique<StreamRelay>(file, rate, end, static_cast<std::size_t>(rate * cutSeconds),
                                         static_cast<std::size_t>(rate * burstSeconds), once);
  }

  // Googletest builds a new fixture for each test, so a test starts with an empty folder and can
  // count the files in it.
  veltrano::testing::TempDir dir_{"veltrano-capture"};
  core::Context ctx_;
};

TEST_F(RecordTest, CompleteCaptureAndMP4Conversion) {
  auto src = relay(Media::get().simple(8), 8);
  // Both rounds capture to a .ts path. With "mp4" the result then names the converted file and the
  // .ts is gone, so callers must go by r.OutPath and not by job.OutPath.
  for (std::string container : {"ts", "mp4"}) {
    Job job;
    job.StreamURL = src->url();
    job.OutPath = out("complete-" + container + ".ts");
    job.Duration = 3s;
    job.Options.Container = container;
    int started = 0;
    job.OnStarted = [&](const InputMode& mode, core::Time) {
      ++started;
      EXPECT_EQ(mode, "auto");
    };
    // The provider's place is given back once the capture has ended, before
    // the conversion: the transport stream is there, the MP4 not yet.
    int ended = 0;
    job.OnCaptureEnded = [&] {
      ++ended;
      EXPECT_GT(std::filesystem::file_size(job.OutPath), 0u);
      EXPECT_FALSE(std::filesystem::exists(out("complete-mp4.mp4")));
    };
    CaptureResult r = Record(ctx_, job);
    // The streamed message is evaluated just when the assertion fails, which is when Err holds
    // something to dereference.
    ASSERT_FALSE(r.Err) << r.Err->message();
    EXPECT_EQ(started, 1);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(r.Mode, "auto");
    EXPECT_EQ(r.Note, "");
    EXPECT_LE(r.StartedAt, r.FinishedAt);
    if (container == "mp4") {
      EXPECT_EQ(r.OutPath, out("complete-mp4.mp4"));
      EXPECT_FALSE(std::filesystem::exists(job.OutPath));
      EXPECT_FALSE(std::filesystem::exists(r.OutPath + ".partial"));
    } else {
      EXPECT_EQ(r.OutPath, job.OutPath);
    }
    auto probed = probeFile(r.OutPath);
    // For MP4 ffprobe gives a comma-separated list of format names, so the name is searched for
    // and not compared whole.
    EXPECT_NE(probed["format"]["format_name"].get<std::string>().find(container == "mp4" ? "mp4" : "mpegts"),
              std::string::npos);
    EXPECT_EQ(probed["streams"].size(), 2u);
    EXPECT_NEAR(seconds(probed), 3.0, 0.5);
    // The capture may miss its window by half a second, but the length reported must match the
    // finished file to 0.01s.
    EXPECT_NEAR(r.DurationSeconds, seconds(probed), 0.01);
    EXPECT_EQ(r.ledger().Error, "");
  }
}

TEST_F(RecordTest, SelectsTracksFromAMultiProgrammeStream) {
  auto src = relay(Media::get().multi(20), 20, StreamRelay::End::Complete, 0, 10);
  Job job;
  job.StreamURL = src->url();
  job.OutPath = out("multi.ts");
  // The probe comes out of the window; leave room for a slow one.
  job.Duration = 8s;
  // Container, picture height and audio language. Of the programmes on offer, one 720-line video
  // and one German audio track may reach the file.
  job.Options = {"ts", 720, "deu"};
  CaptureResult r = Record(ctx_, job);
  ASSERT_FALSE(r.Err) << r.Err->message();
  auto streams = probeFile(r.OutPath)["streams"];
  ASSERT_EQ(streams.size(), 2u);
  for (const auto& s : streams) {
    if (s["codec_type"] == "video") {
      EXPECT_EQ(s["height"], 720);
    } else {
      EXPECT_EQ(s["tags"]["language"], "deu");
    }
  }
}

// Four captures at once, each with its own ffmpeg, all complete.
TEST_F(RecordTest, FourCapturesAtOnce) {
  auto src = relay(Media::get().simple(10), 10, StreamRelay::End::Complete, 0, 5);
  // The four slots exist before any thread starts, and each thread writes to its own, so the
  // vector needs no lock.
  std::vector<CaptureResult> results(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      Job job;
      // Each capture asks for its own path and writes its own file.
      job.StreamURL = src->url("/live" + std::to_string(i) + ".ts");
      job.OutPath = out("four-" + std::to_string(i) + ".ts");
      job.Duration = 3s;
      results[i] = Record(ctx_, job);
    });
  }
  // Joining comes before the results are read. A std::thread destroyed while still joinable would
  // end the whole test program.
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    EXPECT_FALSE(r.Err) << r.Err->message();
    EXPECT_NEAR(r.DurationSeconds, 3.0, 0.5);
  }
  // One connection for each capture, so none of them had to connect again.
  EXPECT_EQ(src->connections(), 4);
}

TEST_F(RecordTest, StreamEndingEarlyKeepsTheFile) {
  // The media lasts 4s and the job wants 8s, so the stream runs out halfway.
  auto src = relay(Media::get().simple(4), 4, StreamRelay::End::Complete, 0, 0, true);
  Job job;
  job.StreamURL = src->url();
  job.OutPath = out("early.ts");
  job.Duration = 8s;
  CaptureResult r = Record(ctx_, job);
  ASSERT_TRUE(r.Err);
  // The text is compared whole, so the captured length must come out as exactly "4s", while the
  // file's own length below has half a second of leeway.
  EXPECT_EQ(r.Err->message(), "incomplete recording: captured 4s of 8s; stream ended before the requested duration");
  EXPECT_TRUE(std::filesystem::exists(job.OutPath));
  EXPECT_NEAR(r.DurationSeconds, 4.0, 0.5);  // a kept partial file ends the plan
}

TEST_F(RecordTest, StallAfterDataKeepsThePartialFileAndStops) {
  // The 12s file is cut at 9s, of which 6s come as the opening burst, so the 20s job can't be
  // filled.
  auto src = relay(Media::get().simple(12), 12, StreamRelay::End::Stall, 9, 6);
  Job job;
  job.StreamURL = src->url();
  job.OutPath = out("stall.ts");
  job.Duration = 20s;
  job.startupTimeout = 5s;
  // Once data has flowed this shorter limit applies and not the 5s for starting, as the "1.5s" in
  // the message shows.
  job.stallTimeout = 1500ms;
  std::string diagnostics;
  job.OnDiagnostic = [&](std::string_view t) { diagnostics += t; };
  CaptureResult r = Record(ctx_, job);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->message(), "recording stalled: no new stream data for 1.5s; partial file retained");
  EXPECT_GT(std::filesystem::file_size(job.OutPath), 0u);
  EXPECT_GT(r.DurationSeconds, 0.5);
  EXPECT_EQ(r.Mode, "auto");
  // A stall after data is final: the mode stays "auto" and no second connection is made, unlike a
  // stream that never starts.
  EXPECT_EQ(src->connections(), 1);
}

TEST_F(RecordTest, StreamThatNeverStartsTriesEveryAttemptAndKeepsNothing) {
  auto src = relay(Media::get().simple(2), 2, StreamRelay::End::Silent);
  Job job;
  job.StreamURL = src->url();
  job.OutPath = out("silent.ts");
  job.Duration = 30s;
  // Each attempt gives up after 1s, so the test does not last the 30s of the job.
  job.startupTimeout = 1s;
  job.stallTimeout = 1s;
  std::vector<std::string> modes;
  job.OnStarted = [&](const InputMode& m, core::Time) { modes.push_back(m); };
  CaptureResult r = Record(ctx_, job);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->message(), "no stream data received within 1s");
  // OnStarted runs once for each attempt, so the list shows the order in which modes are tried.
  // The result names the last of them.
  EXPECT_EQ(modes, (std::vector<std::string>{"auto", "mpegts"}));
  EXPECT_EQ(r.Mode, "mpegts");
  EXPECT_FALSE(std::filesystem::exists(job.OutPath));
  EXPECT_EQ(r.DurationSeconds, 0);
}

TEST_F(RecordTest, StoppingTheContextInterruptsAndKeepsAMeasuredFile) {
  auto src = relay(Media::get().simple(20), 20);
  Job job;
  job.StreamURL = src->url();
  job.OutPath = out("stopped.ts");
  job.Duration = 20s;
  auto stop = ctx_.withCancel();
  // Stops once the file has real data in it.
  std::thread stopper([&] {
    // The limit ends the polling if no data comes. The cancel below still runs then, so Record
    // returns and the test can't hang.
    auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < giveUp) {
      std::error_code ec;
      // For a missing file this overload returns the largest unsigned value, which is above 64
      // KiB, so without the check of ec the loop would end before ffmpeg had created the file.
      if (std::filesystem::file_size(job.OutPath, ec) > 64 * 1024 && !ec) break;
      if (stop.waitFor(20ms)) return;
    }
    stop.cancel();
  });
  CaptureResult r = Record(stop, job);
  // The thread holds references to job and stop, and a failing ASSERT returns from the test at
  // once, so the join has to come before the first one.
  stopper.join();
  EXPECT_EQ(childProcesses(), 0);  // ffmpeg was stopped and reaped
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->message().starts_with("capture stopped after ")) << r.Err->message();
  EXPECT_TRUE(std::filesystem::exists(job.OutPath));
  EXPECT_GT(r.DurationSeconds, 0);
  // Well below the 20s asked for, so the capture was cut short and did not run to its end.
  EXPECT_LT(r.DurationSeconds, 15);
}

TEST_F(RecordTest, RefusesBadInputsBeforeRunningAnything) {
  Job job;
  job.OutPath = out("never.ts");
  job.StreamURL = "file:///etc/passwd";
  job.Duration = 5s;
  CaptureResult r = Record(ctx_, job);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->message(),
            "stream address not allowed: scheme \"file\" (use http, https, tcp, tls, udp, rtp, rtmp or rtsp)");
  // An empty mode shows that no attempt was begun.
  EXPECT_EQ(r.Mode, "");
  // This address passes the scheme check, which leaves the zero duration as the reason for
  // refusal.
  job.StreamURL = "http://127.0.0.1:1/x";
  job.Duration = 0s;
  EXPECT_EQ(Record(ctx_, job).Err->message(), "recording duration must be positive");
  EXPECT_FALSE(std::filesystem::exists(job.OutPath));
}

// ffmpeg given as a wrapper script, with ffprobe beside it; this one writes
// some real data and then dies from SIGKILL.
TEST_F(RecordTest, KilledFFmpegKeepsWhatItWrote) {
  std::string tools = out("tools");
  std::filesystem::create_directories(tools);
  std::string data = Media::get().simple(2);
  {
    std::ofstream w(tools + "/ffmpeg");
    // The empty loop leaves the last argument, the output path, in $last. The script copies
    // finished media there and then kills its own shell through $$, so the parent sees a death by
    // signal and not an exit status.
    w << "#!/bin/sh\nfor last; do :; done\ncp '" << data << "' \"$last\"\nkill -KILL $$\n";
  }
  ::chmod((tools + "/ffmpeg").c_str(), 0755);
  // With a configured ffmpeg, ffprobe is looked for in the same folder and nowhere else, so
  // without this link the kept file could not be measured.
  std::filesystem::create_symlink("/usr/bin/ffprobe", tools + "/ffprobe");
  SetFFmpegPath(tools + "/ffmpeg");
  // The destructor clears the path even when an ASSERT returns early; otherwise later tests would
  // run this script.
  struct Reset {
    ~Reset() { SetFFmpegPath(""); }
  } reset;
  Job job;
  // Nothing needs to listen here, since the script ignores every argument but the last.
  job.StreamURL = "http://127.0.0.1:1/x";
  job.OutPath = out("killed.ts");
  job.Duration = 5s;
  CaptureResult r = Record(ctx_, job);
  ASSERT_TRUE(r.Err);
  // The script prints no progress, so the message counts 0s. The length below is measured from the
  // file itself, hence 2s.
  EXPECT_EQ(r.Err->message(), "capture stopped after 0s of 5s: signal: killed");
  EXPECT_NEAR(r.DurationSeconds, 2.0, 0.5);
}

// An empty reason means the tail shows no write error. A refused connection concerns the input,
// and a "Permission denied" with ten lines after it is too old to count.
TEST(FailureReasonTest, FindsTheWriteErrorInTheLastLines) {
  struct Case {
    std::string tail;
    std::string reason;
  } cases[] = {
      {"[mpegts @ 0x55] frame size changed\nav_interleaved_write_frame(): No space left on device\n"
       "Error writing trailer of /rec/a.ts: No space left on device\n",
       "No space left on device"},
      {"/rec/a.ts: Permission denied\n", "Permission denied"},
      {"[out#0/mpegts @ 0x1] Error opening output /rec/a.ts: Read-only file system", "Read-only file system"},
      {"Connection refused\nError opening input files: Connection refused\n", ""},
      // An old line far above the end is not what ended the run.
      {"Permission denied\n1\n2\n3\n4\n5\n6\n7\n8\n9\nConversion failed!\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(failureReason(c.tail), c.reason) << c.tail;
}

// A full disk, as ffmpeg meets it writing to /dev/full: the reason reaches
// the outcome and no other input mode is tried.
TEST_F(RecordTest, AFullDiskEndsTheCaptureWithItsReason) {
  auto src = relay(Media::get().simple(6), 6, StreamRelay::End::Complete, 0, 2);
  Job job;
  job.StreamURL = src->url();
  job.OutPath = out("full.ts");
  // Opening /dev/full works and writing to it fails, so the capture starts normally and breaks on
  // its output.
  std::filesystem::create_symlink("/dev/full", job.OutPath);
  job.Duration = 5s;
  std::vector<std::string> modes;
  job.OnStarted = [&](const InputMode& m, core::Time) { modes.push_back(m); };
  CaptureResult r = Record(ctx_, job);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->message().ends_with(": No space left on device")) << r.Err->message();
  // The error carries its kind as well as its text, so it can be told apart without comparing
  // messages.
  EXPECT_TRUE(r.Err->is(ErrCannotWrite));
  EXPECT_EQ(modes.size(), 1u);
}

TEST(JoinTest, TheListQuotesEveryName) {
  // Inside single quotes the list has no escape, so a quote in a name closes the quoted part, adds
  // \' and opens a new one: Bob's becomes 'Bob'\''s'.
  EXPECT_EQ(concatList({"/rec/a.ts", "/rec/Bob's Show - 1.ts"}),
            "file '/rec/a.ts'\nfile '/rec/Bob'\\''s Show - 1.ts'\n");
}

// The parts of a resumed capture become one file under the last part's
// name; the earlier parts go.
TEST_F(RecordTest, JoiningPartsKeepsOneFileOfTheirWholeLength) {
  // The apostrophe in the second name takes the quoting through a real join.
  std::string first = out("Show - a.ts"), second = out("Show's - b.ts");
  std::filesystem::copy_file(Media::get().simple(3), first);
  std::filesystem::copy_file(Media::get().simple(2), second);
  ASSERT_TRUE(joinParts(ctx_, {first, second}));
  EXPECT_FALSE(std::filesystem::exists(first));
  ASSERT_TRUE(std::filesystem::exists(second));
  // 3s and 2s give 5s, so neither part was lost or replaced by the other.
  EXPECT_NEAR(seconds(probeFile(second)), 5.0, 0.6);
  // Counting the whole folder also catches a list or a half-written output left behind by the
  // join.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++files;
  EXPECT_EQ(files, 1u);

  // A part that is not media fails the join and leaves every file as it was.
  std::string junk = out("junk.ts");
  // The unnamed stream is closed at the end of this statement, so the text is on disk before the
  // join reads it.
  std::ofstream(junk) << "not a stream";
  auto failed = joinParts(ctx_, {junk, second});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::filesystem::exists(junk));
  // Still 5s: the failed join has not touched the file whose name it would have taken over.
  EXPECT_NEAR(seconds(probeFile(second)), 5.0, 0.6);
}

TEST(FinishTest, CompatibilityAndRemuxArguments) {
  auto s = [](std::string type, std::string codec) {
    probeStream p;
    p.CodecType = std::move(type);
    p.CodecName = std::move(codec);
    return p;
  };
  using Pair = std::pair<bool, std::string>;
  // The subtitle codec does not stand in the way, because the remux maps video and audio and
  // leaves other streams out.
  EXPECT_EQ(mp4Compatibility({s("video", "h264"), s("audio", "aac"), s("subtitle", "dvb_subtitle")}), Pair(true, ""));
  EXPECT_EQ(mp4Compatibility({s("video", "mpeg2video"), s("audio", "aac")}),
            Pair(false, "video codec \"mpeg2video\" can't be stored in MP4"));
  EXPECT_EQ(mp4Compatibility({s("video", "hevc"), s("audio", "mp2")}),
            Pair(false, "audio codec \"mp2\" can't be stored in MP4"));
  EXPECT_EQ(mp4Compatibility({s("data", "bin_data")}), Pair(false, "no audio or video streams found"));
  // The output name ends in ".partial", from which ffmpeg can't tell the format, so -f mp4 names
  // it. The "?" in a map lets a file without that kind of stream through.
  EXPECT_EQ(remuxArgs("a.ts", "a.mp4.partial", {s("video", "hevc")}),
            (Args{"-y", "-i", "a.ts", "-map", "0:v?", "-map", "0:a?", "-c", "copy", "-tag:v", "hvc1", "-movflags",
                  "+faststart", "-f", "mp4", "a.mp4.partial"}));
  // H.264 gets no -tag:v pair, so 14 arguments remain of the 16 above.
  EXPECT_EQ(remuxArgs("a.ts", "p", {s("video", "h264")}).size(), 14u);
  // Blank lines at the end are passed over and the spaces around the line are trimmed.
  EXPECT_EQ(lastLine("  first\nsecond line \n\n"), "second line");
  EXPECT_EQ(lastLine("only"), "only");
}

TEST_F(RecordTest, FinishingKeepsWhatCannotBeConverted) {
  // MPEG-2 video stays a transport stream, with the reason in the note.
  std::string mpeg2 = out("old.ts");
  std::filesystem::copy_file(Media::get().mpeg2(2), mpeg2);
  Job job;
  job.OutPath = mpeg2;
  job.Options.Container = "mp4";
  CaptureResult r = finishRecording(ctx_, job, core::Time::now(), "auto");
  // Keeping the transport stream is not an error: Err stays empty and the reason goes into Note.
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.OutPath, mpeg2);
  EXPECT_EQ(r.Note, "kept .ts: video codec \"mpeg2video\" can't be stored in MP4");
  EXPECT_NEAR(r.DurationSeconds, 2.0, 0.5);

  // A name without ".ts" keeps its whole name.
  std::string mpg = out("show.mpg");
  std::filesystem::copy_file(Media::get().simple(2), mpg);
  auto remux = remuxToMP4(ctx_, mpg);
  ASSERT_TRUE(remux) << remux.error().message();
  EXPECT_TRUE(remux->converted);
  // ".mp4" is added to the whole name when there is no ".ts" to replace.
  EXPECT_EQ(remux->mp4Path, out("show.mpg.mp4"));
  EXPECT_FALSE(std::filesystem::exists(mpg));

  // A folder exists on disk but is no recording, so it gives an error and not a length.
  auto folder = FileDuration(ctx_, dir_.path().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "recording file unavailable");
  std::ofstream(out("junk.ts")) << "not media";
  EXPECT_FALSE(FileDuration(ctx_, out("junk.ts")));
}

// A conversion that comes out short keeps the transport stream and leaves no
// partial file. The wrapper converts for real, then cuts the result to 1 s.
TEST_F(RecordTest, ShortConversionKeepsTheOriginal) {
  std::string tools = out("tools");
  std::filesystem::create_directories(tools);
  {
    std::ofstream w(tools + "/ffmpeg");
    // The wrapper passes its arguments to the real ffmpeg and hands on a failure. The cut goes to
    // a second file that is then renamed, since ffmpeg can't write to the file it is reading.
    w << "#!/bin/sh\nfor last; do :; done\n/usr/bin/ffmpeg \"$@\" || exit $?\n"
      << "/usr/bin/ffmpeg -y -loglevel error -i \"$last\" -t 1 -c copy -f mp4 \"$last.cut\" && mv \"$last.cut\" \"$last\"\n";
  }
  ::chmod((tools + "/ffmpeg").c_str(), 0755);
  std::filesystem::create_symlink("/usr/bin/ffprobe", tools + "/ffprobe");
  SetFFmpegPath(tools + "/ffmpeg");
  struct Reset {
    ~Reset() { SetFFmpegPath(""); }
  } reset;
  std::string ts = out("short.ts");
  std::filesystem::copy_file(Media::get().simple(4), ts);
  Job job;
  job.OutPath = ts;
  job.Options.Container = "mp4";
  CaptureResult r = finishRecording(ctx_, job, core::Time::now(), "auto");
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.OutPath, ts);
  // The converted file is measured before the original may go: 1s against 4s is too short.
  EXPECT_TRUE(r.Note.starts_with("kept .ts: remuxed file is 1s, source was 4s — keeping the original")) << r.Note;
  EXPECT_FALSE(std::filesystem::exists(out("short.mp4.partial")));
  EXPECT_FALSE(std::filesystem::exists(out("short.mp4")));
  // The length is that of the file kept, not of the rejected conversion.
  EXPECT_NEAR(r.DurationSeconds, 4.0, 0.5);
}

TEST_F(RecordTest, GrabFrameFromALiveStream) {
  auto src = relay(Media::get().simple(8), 8);
  std::string image = out("frame.jpg");
  auto r = GrabFrame(ctx_, src->url(), image);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GT(std::filesystem::file_size(image), 0u);
  // The address rule that Record applies holds here too: the file scheme is refused.
  EXPECT_FALSE(GrabFrame(ctx_, "file:///etc/passwd", out("no.jpg")));
}

}  // namespace
}  // namespace veltrano::recording
