/*
 * Checks how recording files are named and which paths count as lying in the recordings folder.
 * The naming cases go through recordingFilePath, with fileName cutting off the random part so that
 * the rest can be compared, and ZoneScope standing in for the machine's time zone. The cleaning
 * and path checks work on text alone. The folder test builds real files and links, because its
 * answers depend on where links lead.
 */
#include "recording/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

namespace veltrano::recording {
namespace {

// Dereferences the parsed time unchecked, so it must be given well-formed literals.
core::Time at(std::string_view t) { return *core::parseRFC3339(t); }

// Sets TZ for a scope.
class ZoneScope {
 public:
  // The old value is copied before setenv runs, because the pointer from getenv may not stay valid
  // after the change. TZ belongs to the whole process, so no other thread should be using the
  // environment meanwhile.
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
  }
  // A variable that was unset is removed again, since an empty TZ does not mean the same as none.
  ~ZoneScope() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }

 private:
  // Holds no value when TZ was not set at construction.
  std::optional<std::string> old_;
};

store::Rule rule(std::string name, std::string_view type, std::string zone) {
  store::Rule r;
  r.Name = std::move(name);
  r.Type = std::string(type);
  r.TimezoneID = std::move(zone);
  return r;
}

// Reduces a path to its predictable part: "/rec/News - 2026-06-30 20-30-00 - 0123456789ab.ts"
// gives "News - 2026-06-30 20-30-00". A failed result is reported and gives an empty string, and a
// name of another shape comes back whole, so the caller's comparison shows it.
std::string fileName(const core::Result<std::string>& path) {
  EXPECT_TRUE(path) << path.error().message();
  if (!path) return {};
  std::string name = std::filesystem::path(*path).filename().string();
  std::smatch m;
  // The random suffix is the only part that varies.
  EXPECT_TRUE(std::regex_match(name, m, std::regex("(.*) - [0-9a-f]{12}\\.ts"))) << name;
  return m.size() > 1 ? m[1].str() : name;
}

TEST(RecordingPathTest, NamesFromTheEpisodeAndTheZone) {
  struct Case {
    std::string name;
    store::EpisodeRef ref;
    std::string_view type;
    std::string zone;
    std::string want;
  };
  // The zone can change the date as well as the hour: 00:30 UTC on 1 July is 20:30 on 30 June in
  // New York, and 19:00 UTC in Tokyo is 04:00 the next day.
  std::vector<Case> cases = {
      {"series title", {"k", "Doctor Who: Special@2026-03-05T19:00:00Z", "", ""}, store::kRuleSeries, "UTC",
       "Doctor Who Special - 2026-03-05 19-00-00"},
      {"rule zone", {"", "News@2026-07-01T00:30:00Z", "", ""}, store::kRuleDailyTime, "America/New_York",
       "News - 2026-06-30 20-30-00"},
      {"one-off keeps its name", {"", "ch1@2026-03-05T19:00:00.5Z", "", ""}, store::kRuleOnce, "Asia/Tokyo",
       "Rule Name - 2026-03-06 04-00-00"},
      {"path tricks", {"", "../../etc/passwd@2026-03-05T19:00:00Z", "", ""}, store::kRuleSeries, "UTC",
       "etc passwd - 2026-03-05 19-00-00"},
      {"dots and controls", {"", "Wait... What?\n\x01@2026-03-05T19:00:00Z", "", ""}, store::kRuleSeries, "UTC",
       "Wait. What - 2026-03-05 19-00-00"},
      {"blank title falls back to the rule", {"", "  @2026-03-05T19:00:00Z", "", ""}, store::kRuleSeries, "UTC",
       "Rule Name - 2026-03-05 19-00-00"},
      {"unicode kept", {"", "Ça va · 東京 ✓@2026-03-05T19:00:00Z", "", ""}, store::kRuleSeries, "UTC",
       "Ça va 東京 - 2026-03-05 19-00-00"},
  };
  for (const auto& c : cases) {
    // The start passed here is 1 January, unlike the time after "@" in each key, so the wanted
    // names show that the key's time wins.
    EXPECT_EQ(fileName(recordingFilePath("/rec", c.ref, at("2026-01-01T00:00:00Z"), rule("Rule Name", c.type, c.zone))),
              c.want)
        << c.name;
  }
  // A one-off rule named only with dots; no key time uses the given start in
  // the machine's zone.
  ZoneScope tokyo("Asia/Tokyo");
  // Cleaning leaves nothing of the dots, so the default name is used; 19:00 UTC plus nine hours
  // gives 04:00 on 6 March.
  EXPECT_EQ(fileName(recordingFilePath("/rec", {"", "no-time", "", ""}, at("2026-03-05T19:00:00Z"),
                                       rule("....", store::kRuleOnce, ""))),
            "Recording - 2026-03-06 04-00-00");
  // An unknown zone name also falls back to the machine's zone, here five hours behind UTC in
  // early March. This scope ends before the Tokyo one, so the values are restored in reverse
  // order.
  ZoneScope york("America/New_York");
  EXPECT_EQ(fileName(recordingFilePath("/rec/", {"", "x", "", ""}, at("2026-03-05T19:00:00Z"),
                                       rule("A/B", store::kRuleOnce, "Not/AZone"))),
            "A B - 2026-03-05 14-00-00");
}

TEST(RecordingPathTest, CleaningAndChecks) {
  EXPECT_EQ(cleanRecordingName("  __--..Hello   World..--__ "), "Hello World");
  EXPECT_EQ(cleanRecordingName(""), "Recording");
  EXPECT_EQ(cleanRecordingName(std::string(200, 'a')).size(), 120u);
  // The last character takes two bytes in UTF-8, and 119 + 2 is over the limit of 120 bytes, so it
  // is dropped whole.
  EXPECT_EQ(cleanRecordingName(std::string(119, 'a') + "é"), std::string(119, 'a'));  // never split a character

  EXPECT_TRUE(checkRecordingPath("/rec", "/rec/Show - 1.ts"));
  EXPECT_TRUE(checkRecordingPath("/rec/", "/rec/Show.ts"));
  // A path must name a file directly in the folder. Two dots in a row are refused even inside a
  // name, as in "a..b.ts".
  for (std::string bad : {"/rec/../x.ts", "/rec/a/b.ts", "/other/x.ts", "/rec/a..b.ts", "/rec/..", "/rec/a\nb.ts",
                          "/rec/"}) {
    auto r = checkRecordingPath("/rec", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(ErrUnsafeRecordingPath));
  }
}

TEST(InsideRecordingsFolderTest, ResolvesLinksBeforeJudging) {
  namespace fs = std::filesystem;
  auto root = fs::temp_directory_path() / ("veltrano-inside-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "rec" / "sub");
  fs::create_directories(root / "elsewhere");
  std::ofstream(root / "rec" / "a.ts") << "x";
  std::ofstream(root / "elsewhere" / "secret") << "x";
  // The links cover a file outside, a directory outside, a file inside and the folder itself under
  // another name.
  fs::create_symlink(root / "elsewhere" / "secret", root / "rec" / "link-out.ts");
  fs::create_symlink(root / "elsewhere", root / "rec" / "dir-out");
  fs::create_symlink(root / "rec" / "a.ts", root / "rec" / "link-in.ts");
  fs::create_symlink(root / "rec", root / "rec-alias");
  const std::string folder = (root / "rec").string();

  // A missing file may still count as inside, but the folder itself and an empty path do not.
  struct Case {
    std::string path;
    bool inside;
  } cases[] = {
      {(root / "rec" / "a.ts").string(), true},
      {(root / "rec" / "sub" / "later.ts").string(), true},   // need not exist
      {(root / "rec" / "gone.ts").string(), true},
      {(root / "rec" / "link-in.ts").string(), true},
      {(root / "rec-alias" / "a.ts").string(), true},          // the folder reached through a link
      {(root / "rec" / "link-out.ts").string(), false},
      {(root / "rec" / "dir-out" / "secret").string(), false},
      {(root / "rec" / ".." / "elsewhere" / "secret").string(), false},
      {(root / "rec").string(), false},
      {"/etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = insideRecordingsFolder(folder, c.path);
    EXPECT_EQ(bool(r), c.inside) << c.path;
    if (!r) {
      EXPECT_EQ(r.error().message(), "file outside the recordings folder");
    }
  }
  // The answer names the resolved file, which is what callers open.
  EXPECT_EQ(*insideRecordingsFolder(folder, (root / "rec" / "link-in.ts").string()),
            fs::canonical(root / "rec" / "a.ts").string());
  // A folder given through a link judges the same way.
  EXPECT_TRUE(insideRecordingsFolder((root / "rec-alias").string(), (root / "rec" / "a.ts").string()));
  // remove_all deletes the links themselves and does not follow them.
  fs::remove_all(root);
}

}  // namespace
}  // namespace veltrano::recording
