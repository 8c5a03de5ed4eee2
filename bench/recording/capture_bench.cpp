// The recorder's own CPU while ffmpeg copies a live stream: progress
// parsing, the watchdog and the output readers. ffmpeg's CPU is its own
// (a child process) and is not counted.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/context.h"
#include "core/subprocess.h"
#include "recording/capture.h"

namespace {

using namespace veltrano;
using namespace std::chrono_literals;

// Adds the user and system time of every thread in this process. RUSAGE_SELF leaves out child
// processes even after they have been waited for, so neither ffmpeg process enters the figure.
double selfCPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A free loopback port (the source below binds it right after).
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero here, so bind lets the kernel pick an unused one and getsockname reads
  // back which. The socket is closed before returning, as ffmpeg has to bind the same port itself.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

void BM_CaptureOwnCPU(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("veltrano-capture-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string source = (dir / "source.ts").string();
  core::Command gen;
  // Twenty seconds of material for a ten-second capture, so the source does not run dry before the
  // job's duration is reached.
  gen.argv = {"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25:duration=20",
              "-f", "lavfi", "-i", "sine=d=20", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "4M", "-c:a",
              "aac", "-f", "mpegts", source};
  (void)core::run(core::Context::background(), std::move(gen));

  for (auto _ : state) {
    int port = freePort();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live.ts";
    auto serverCtx = core::Context::background().withCancel();
    core::Command serve;
    // "-re" sends the file at its own playing speed, as a live channel would, and "-listen 1"
    // makes ffmpeg the HTTP server that the recorder connects to.
    serve.argv = {"ffmpeg", "-loglevel", "error", "-re", "-i", source, "-c", "copy", "-f", "mpegts", "-listen", "1",
                  url};
    serve.stdoutMode = core::StdoutMode::Discard;
    serve.stderrMode = core::StderrMode::Discard;
    serve.stopMode = core::StopMode::Kill;
    auto server = core::Child::start(serverCtx, std::move(serve));
    if (!server) {
      state.SkipWithError("cannot start the source");
      return;
    }
    recording::Job job;
    job.StreamURL = url;
    job.OutPath = (dir / "out.ts").string();
    job.Duration = 10s;
    double cpu0 = selfCPUSeconds();
    auto t0 = std::chrono::steady_clock::now();
    auto r = recording::Record(core::Context::background(), job);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = selfCPUSeconds() - cpu0;
    // Both clocks have been read by now, so stopping and reaping the source adds to neither
    // figure.
    serverCtx.cancel();
    (void)server->wait();
    state.SetIterationTime(wall);
    // Share of one core: 0.05 s of CPU over a 10 s capture gives 0.5.
    state.counters["own_cpu_percent"] = 100 * cpu / wall;
    state.counters["complete"] = r.Err ? 0 : 1;
  }
  std::filesystem::remove_all(dir);
}
// Manual time reports only the span passed to SetIterationTime, which leaves out making the clip
// and starting the source.
BENCHMARK(BM_CaptureOwnCPU)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
