// Cost of a log line under contention: the same 100k lines per thread from
// one thread and from four, through the real redacting writer into the
// history and a console on /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <memory>

#include "core/log.h"

namespace {

using namespace veltrano;

void installSink() {
  static bool done = false;
  if (done) return;
  done = true;
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  core::installLogWriter(
      std::make_shared<core::redactedLogWriter>(std::make_shared<core::serverLogs>(), devnull));
}

void BM_LogLine(benchmark::State& state) {
  if (state.thread_index() == 0) installSink();
  std::int64_t i = 0;
  for (auto _ : state) {
    core::logf("playlist refresh: fetched {} entries from http://provider.example/get.php?username=u&password=p in 1.2s",
               ++i);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLine)->Iterations(100000)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A line with nothing to redact, to show the redaction's share.
void BM_LogPlainLine(benchmark::State& state) {
  if (state.thread_index() == 0) installSink();
  std::int64_t i = 0;
  for (auto _ : state) core::logf("recording loop: tick {} found 3 rules, 0 new jobs", ++i);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogPlainLine)->Iterations(100000)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RedactLog(benchmark::State& state) {
  std::string line =
      "2026/12/15 11:25:51 playlist refresh: fetch http://provider.example/get.php?username=u&password=p failed: "
      "Authorization: Bearer abc token=xyz eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln";
  for (auto _ : state) benchmark::DoNotOptimize(core::redactLog(line));
}
BENCHMARK(BM_RedactLog);

void BM_RedactPlainLog(benchmark::State& state) {
  std::string line = "2026/12/15 11:25:51 recording loop: tick found 3 rules, 0 new jobs for channel ard.de";
  for (auto _ : state) benchmark::DoNotOptimize(core::redactLog(line));
}
BENCHMARK(BM_RedactPlainLog);

}  // namespace

BENCHMARK_MAIN();
