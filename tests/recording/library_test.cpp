/*
 * Checks how a stored recording row becomes what a reader is shown. captureState works from the
 * row, the facts about its file and a given time, so its cases need no disk and no waiting.
 * describeRecording looks at real files, so its test builds a small folder under a per-process
 * temporary name, runs rows through it and deletes it at the end.
 */
#include "recording/library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace veltrano::recording {
namespace {

using namespace std::chrono_literals;

TEST(CaptureStateTest, PendingRowsShowWhatTheCaptureDoes) {
  // Start and write times are counted back from this fixed instant, so the edges land exactly: 30s
  // without data is still connecting and 31s is stalled, while a write 45s old still counts as
  // recording and 46s does not.
  const core::Time now = core::Time::fromUnix(1'900'000'000);
  struct Case {
    std::string name;
    std::string status;
    bool started;  // OutPath set
    bool stop;
    std::chrono::seconds sinceStart;
    std::int64_t size;
    std::optional<std::chrono::seconds> sinceWrite;
    std::string state;
    bool isRecording;
  } cases[] = {
      {"claimed, not started", "pending", false, false, 100s, 0, {}, "pending", false},
      {"connecting", "pending", true, false, 30s, 0, {}, "connecting", false},
      {"no data after 31s", "pending", true, false, 31s, 0, {}, "stalled", false},
      {"data 10s ago", "pending", true, false, 600s, 5000, 10s, "recording", true},
      {"data 45s ago", "pending", true, false, 600s, 5000, 45s, "recording", true},
      {"data 46s ago", "pending", true, false, 600s, 5000, 46s, "stalled", false},
      {"stop requested", "pending", true, true, 600s, 5000, 1s, "stopping", false},
      {"stop before start", "pending", false, true, 1s, 0, {}, "stopping", false},
      {"complete", "complete", true, false, 600s, 5000, 1s, "complete", false},
      {"failed, stop asked", "failed", true, true, 600s, 0, {}, "failed", false},
  };
  for (const auto& c : cases) {
    store::Recording r;
    r.Status = c.status;
    r.OutPath = c.started ? "/rec/a.ts" : "";
    r.StopRequested = c.stop;
    r.StartedAt = now.add(-c.sinceStart);
    // A case without a write age passes no write time at all, not a time of zero.
    FileFacts f{c.size, c.sinceWrite ? std::optional(now.add(-*c.sinceWrite)) : std::nullopt};
    auto v = captureState(r, f, now);
    EXPECT_EQ(v.state, c.state) << c.name;
    EXPECT_EQ(v.isRecording, c.isRecording) << c.name;
  }
}

TEST(DescribeRecordingTest, APathOutsideTheFolderIsNeverStatted) {
  namespace fs = std::filesystem;
  auto root = fs::temp_directory_path() / ("veltrano-describe-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left.
  fs::remove_all(root);
  fs::create_directories(root / "rec");
  std::ofstream(root / "rec" / "a.ts") << "12345";
  std::ofstream(root / "secret") << "1234567890";
  // By its name this entry lies in the folder; only resolving the link shows that it leads out.
  fs::create_symlink(root / "secret", root / "rec" / "b.ts");
  const core::Time now = core::Time::now();

  store::Recording inside;
  inside.Status = "complete";
  inside.OutPath = (root / "rec" / "a.ts").string();
  describeRecording(inside, (root / "rec").string(), now);
  EXPECT_EQ(inside.FileSizeBytes, 5);
  EXPECT_EQ(inside.Error, "");

  // Both paths lead to a file of ten bytes, so a size of 0 shows that its length was not reported.
  for (auto path : {root / "secret", root / "rec" / "b.ts"}) {
    store::Recording outside;
    outside.Status = "complete";
    outside.OutPath = path.string();
    describeRecording(outside, (root / "rec").string(), now);
    EXPECT_EQ(outside.FileSizeBytes, 0) << path;
    EXPECT_EQ(outside.Error, "file outside the recordings folder") << path;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace veltrano::recording
