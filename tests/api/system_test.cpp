/*
 * Checks how systemAPI stores the result of its ffmpeg check. ffmpegStatus() runs the injected
 * check when it has no fresh status and otherwise returns the stored one. One test moves an
 * injected clock by hand, the other lets eight threads ask at once.
 */
#include "api/system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace veltrano::server {
namespace {

using namespace std::chrono_literals;

TEST(SystemAPITest, ReusesAStatusForThirtySeconds) {
  int checks = 0;
  systemAPI::Clock::time_point now{};
  systemAPI api(
      [&](const core::Context&) {
        ++checks;
        recording::FFmpegStatus st;
        st.Available = true;
        st.Path = "/usr/bin/ffmpeg";
        st.Version = "check " + std::to_string(checks);
        return st;
      },
      [&] { return now; });
  auto ctx = core::Context::background();
  EXPECT_EQ(api.ffmpegStatus(ctx).Version, "check 1");
  // At 29 seconds the status is still fresh; one second later, at exactly 30, it is stale and the
  // check runs again.
  now += 29s;
  EXPECT_EQ(api.ffmpegStatus(ctx).Version, "check 1");
  now += 1s;
  EXPECT_EQ(api.ffmpegStatus(ctx).Version, "check 2");
  EXPECT_EQ(checks, 2);
}

TEST(SystemAPITest, ConcurrentCallersShareOneCheck) {
  std::atomic<int> checks{0};
  systemAPI api([&](const core::Context&) {
    ++checks;
    // The pause keeps the check running while other threads arrive. A thread that comes after its
    // end must get the stored failure, or the count would pass 1.
    std::this_thread::sleep_for(50ms);
    recording::FFmpegStatus st;
    st.Error = "ffmpeg not found";
    return st;
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { EXPECT_EQ(api.ffmpegStatus(core::Context::background()).Error, "ffmpeg not found"); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(checks.load(), 1);
}

}  // namespace
}  // namespace veltrano::server
