// Source configuration (protected at rest), sync version, secondary guides,
// guide fills and stream health.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test_support.h"

namespace veltrano::store {
namespace {

using testing::query;
using Rows = std::vector<std::vector<std::string>>;

constexpr const char* kM3U = "http://iptv.example:8080/get.php?username=alice&password=s3cret&type=m3u_plus";
constexpr const char* kXMLTV = "http://iptv.example:8080/xmltv.php?username=alice&password=s3cret";

// Adds a raw view of the source row to the store fixture: tests write through the store, then read
// the columns over a separate connection, which shows the text as kept at rest.
class SourcesTest : public testing::StoreTest {
 protected:
  Rows storedSources() { return query(dbPath_, "SELECT m3u_url, xmltv_url, updated_at FROM source_config"); }
};

TEST_F(SourcesTest, SourceConfigIsStoredProtectedAndReadInTheClear) {
  EXPECT_EQ(store().GetSourceConfig().value(), std::nullopt);
  core::Time first = core::Time::fromUnix(1'700'000'000);
  // The half second and the one-hour offset must both vanish in storage: 1'800'000'000 is written
  // as 2027-01-15T08:00:00Z, in UTC and whole seconds.
  core::Time second = core::Time::fromUnix(1'800'000'000, 500'000'000, 3600);
  ASSERT_OK(store().SetSourceConfig("/tmp/old.m3u", "", first));
  ASSERT_OK(store().SetSourceConfig(kM3U, kXMLTV, second));

  Rows rows = storedSources();
  // The second write replaced the first, so one row remains. This is an ASSERT because the loop
  // below indexes rows[0].
  ASSERT_EQ(rows.size(), 1u);
  for (int col : {0, 1}) {
    EXPECT_TRUE(rows[0][col].starts_with("enc:v1:")) << rows[0][col];
    EXPECT_EQ(rows[0][col].find("s3cret"), std::string::npos);
    EXPECT_EQ(rows[0][col].find("iptv.example"), std::string::npos);
  }
  EXPECT_EQ(rows[0][2], "2027-01-15T08:00:00Z");

  auto cfg = store().GetSourceConfig();
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_TRUE(cfg->has_value());
  // The first star opens the result, the second the optional. The time comes back without its half
  // second, so the expected value is truncated too.
  EXPECT_EQ(**cfg, (SourceConfig{kM3U, kXMLTV, second.truncatedToSeconds()}));

  // The key never reaches the database.
  std::ifstream keyFile(credentials_->keyPath(), std::ios::binary);
  // The extra parentheses around the first iterator keep this line from being parsed as a function
  // declaration.
  std::string key((std::istreambuf_iterator<char>(keyFile)), std::istreambuf_iterator<char>());
  ASSERT_EQ(key.size(), 32u);
  std::ifstream dbFile(dbPath_, std::ios::binary);
  std::string db((std::istreambuf_iterator<char>(dbFile)), std::istreambuf_iterator<char>());
  EXPECT_EQ(db.find(key), std::string::npos);
}

// Empty addresses are kept as empty text without the enc:v1: prefix, so no key file is created.
// The row still exists, so the read returns a config with empty fields and not an empty optional.
TEST_F(SourcesTest, EmptyAddressesNeedNoKey) {
  ASSERT_OK(store().SetSourceConfig("", "", clock_));
  EXPECT_EQ(storedSources(), (Rows{{"", "", "2026-12-14T18:55:33Z"}}));
  EXPECT_FALSE(std::filesystem::exists(credentials_->keyPath()));
  EXPECT_EQ(store().GetSourceConfig().value(), (SourceConfig{"", "", clock_}));
}

TEST_F(SourcesTest, ClearAddressesFromOlderBuildsAreReadThenProtectedOnWrite) {
  // Writes the row past the store, with id 1 and unprotected addresses. Text without the enc:v1:
  // prefix must come back unchanged.
  testing::exec(dbPath_, std::string("INSERT INTO source_config VALUES (1, '") + kM3U + "', '" + kXMLTV +
                             "', '2025-05-05T05:05:05Z')");
  auto cfg = store().GetSourceConfig();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->value(), (SourceConfig{kM3U, kXMLTV, core::Time::fromUnix(1'746'421'505)}));

  // Saving the values just read is enough to turn the clear row into a protected one.
  ASSERT_OK(store().SetSourceConfig(cfg->value().M3UURL, cfg->value().XMLTVURL, clock_));
  Rows rows = storedSources();
  EXPECT_TRUE(rows[0][0].starts_with("enc:v1:"));
  EXPECT_TRUE(rows[0][1].starts_with("enc:v1:"));
  EXPECT_EQ(store().GetSourceConfig().value()->M3UURL, kM3U);
}

TEST_F(SourcesTest, UnreadableProtectedAddressesFailClearly) {
  ASSERT_OK(store().SetSourceConfig(kM3U, kXMLTV, clock_));
  const std::string sealedM3U = storedSources()[0][0];

  // Altered ciphertext: one base64 character changed in the middle.
  std::string tampered = sealedM3U;
  // Half the length lies well past the seven characters of the enc:v1: prefix, so the value still
  // looks protected and fails while being opened. Swapping A for B, and anything else for A,
  // guarantees a real change.
  char& c = tampered[tampered.size() / 2];
  c = c == 'A' ? 'B' : 'A';
  testing::exec(dbPath_, "UPDATE source_config SET m3u_url = '" + tampered + "'");
  auto altered = store().GetSourceConfig();
  ASSERT_FALSE(altered);
  // Only the playlist column was altered, so the message must name that column before the reason.
  EXPECT_TRUE(altered.error().message().starts_with("reading source_config.m3u_url: opening protected value"))
      << altered.error().message();

  // The key file is gone: a fresh process must say which file it misses.
  testing::exec(dbPath_, "UPDATE source_config SET m3u_url = '" + sealedM3U + "'");
  std::filesystem::remove(credentials_->keyPath());
  // The new object uses the same folder but holds no key from before, and reopen() hands it to a
  // new store. The intact text is back by now, so only the absent key can cause the failure.
  credentials_ = std::make_shared<platform::CredentialStore>(credentials_->dir());
  reopen();
  auto missing = store().GetSourceConfig();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(platform::ErrCredentialKeyMissing));
  EXPECT_NE(missing.error().message().find(credentials_->keyPath()), std::string::npos) << missing.error().message();
}

TEST_F(SourcesTest, SyncVersion) {
  auto none = store().GetSyncVersion();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  ASSERT_OK(store().SetSyncVersion(41));
  ASSERT_OK(store().SetSyncVersion(42));
  EXPECT_EQ(store().GetSyncVersion().value(), 42);
  EXPECT_EQ(query(dbPath_, "SELECT id, version FROM sync_state"), (Rows{{"1", "42"}}));

  // A content digest only counts for the version it was stored with.
  EXPECT_EQ(store().GetSyncContentHash().value(), "");
  ASSERT_OK(store().SetSyncContentHash(42, "abc"));
  EXPECT_EQ(store().GetSyncContentHash().value(), "abc");
  // Moving to 43 leaves the digest stored for 42 without effect, so it reads as empty, the same as
  // before one was set.
  ASSERT_OK(store().SetSyncVersion(43));
  EXPECT_EQ(store().GetSyncContentHash().value(), "");
}

TEST_F(SourcesTest, SecondaryGuidesKeepTheirFirstAddedTime) {
  ASSERT_OK(store().AddSecondaryEpgSource("http://a/guide.xml", "A"));
  // The store reads clock_ through its callback, so this moves its time an hour on. Adding the
  // same address again then changes the name but leaves the added time at 1'797'274'533, not
  // 1'797'278'133.
  clock_ = clock_.add(std::chrono::hours(1));
  ASSERT_OK(store().AddSecondaryEpgSource("http://a/guide.xml", "A renamed"));
  ASSERT_OK(store().AddSecondaryEpgSource("http://b/guide.xml", "B"));
  // Removing an address that was never added counts as success.
  ASSERT_OK(store().RemoveSecondaryEpgSource("http://nowhere"));
  ASSERT_OK(store().RemoveSecondaryEpgSource("http://b/guide.xml"));
  EXPECT_EQ(store().ListSecondaryEpgSources().value(),
            (std::vector<SecondaryEpgSource>{{"http://a/guide.xml", "A renamed", core::Time::fromUnix(1'797'274'533)}}));
}

TEST_F(SourcesTest, EpgFillOverridesAreReplacedAtomically) {
  core::Time t = core::Time::fromUnix(1'797'000'000);
  std::vector<EpgFillOverride> first{{"a", "a.uk", "http://g", 0.75, t}, {"b", "b.uk", "http://g", 1, t}};
  ASSERT_OK(store().SetEpgFillOverrides(first));
  // Replaces the whole set, not entry by entry: a and b are gone although the new set does not
  // mention them.
  ASSERT_OK(store().SetEpgFillOverrides({{"c", "c.uk", "http://h", 0.5, t}}));
  auto got = store().GetEpgFillOverrides().value();
  EXPECT_EQ(got, (std::unordered_map<std::string, EpgFillOverride>{{"c", {"c", "c.uk", "http://h", 0.5, t}}}));

  // A failing insert keeps the previous set.
  auto dup = store().SetEpgFillOverrides({{"d", "d", "u", 1, t}, {"d", "d", "u", 1, t}});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is(ErrConstraint));
  EXPECT_EQ(store().GetEpgFillOverrides().value().size(), 1u);

  // An empty set is valid input and clears what was stored.
  ASSERT_OK(store().SetEpgFillOverrides({}));
  EXPECT_TRUE(store().GetEpgFillOverrides().value().empty());
}

TEST_F(SourcesTest, ChannelHealth) {
  core::Time t = core::Time::fromUnix(1'797'000'000);
  EXPECT_EQ(store().GetChannelHealthByID("bbc1").value(), std::nullopt);
  ASSERT_OK(store().SetChannelHealth("bbc1", "http://s/1", false, 2, t));
  ASSERT_OK(store().SetChannelHealth("bbc1", "http://s/2", true, 0, t.add(std::chrono::seconds(30))));
  ASSERT_OK(store().SetChannelHealth("itv", "http://s/3", false, 1, t));
  // A new address starts a new state: its since is the check's time.
  ChannelHealthStatus bbc{"bbc1", "http://s/2", true, 0, t.add(std::chrono::seconds(30)),
                          t.add(std::chrono::seconds(30))};
  EXPECT_EQ(store().GetChannelHealthByID("bbc1").value(), bbc);

  // A damaged time reads as the zero time; the rest of the row survives.
  testing::exec(dbPath_, "UPDATE channel_health SET checked_at = 'yesterday' WHERE base_content_id = 'itv'");
  auto all = store().GetChannelHealth().value();
  EXPECT_EQ(all, (std::unordered_map<std::string, ChannelHealthStatus>{
                     {"bbc1", bbc}, {"itv", {"itv", "http://s/3", false, 1, core::Time{}, t}}}));
}

// Each step is one check, a minute after the one before. Since moves to the check's time when the
// address or the health differs from the stored record, and otherwise stays. The checks at minutes
// 2 and 3 both report the same address as down, so both expect minute 2.
TEST_F(SourcesTest, ChannelHealthSinceFollowsTheStateNotTheChecks) {
  core::Time t = core::Time::fromUnix(1'797'000'000);
  auto later = [&](int minutes) { return t.add(std::chrono::minutes(minutes)); };
  struct Step {
    std::string url;
    bool healthy;
    core::Time since;  // expected after the write
  };
  const Step steps[] = {
      {"http://s/2", true, later(0)},    // first record
      {"http://s/2", true, later(0)},    // same backup again: unchanged
      {"http://s/1", false, later(2)},   // down
      {"http://s/1", false, later(2)},   // still down
      {"http://s/1", true, later(4)},    // same address, now healthy
      {"http://s/2", true, later(5)},    // on the backup again
  };
  int minute = 0;
  for (const auto& step : steps) {
    core::Time at = later(minute);
    ASSERT_OK(store().SetChannelHealth("bbc1", step.url, step.healthy, step.healthy ? 0 : 1, at));
    auto got = store().GetChannelHealthByID("bbc1").value();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Since, step.since) << "minute " << minute << " " << step.url << " " << step.healthy;
    EXPECT_EQ(got->CheckedAt, at);
    ++minute;
  }
}

TEST_F(SourcesTest, ChannelHealthRecordsAreWrittenTogetherWithTheSameSinceRule) {
  core::Time t = core::Time::fromUnix(1'797'000'000);
  core::Time later = t.add(std::chrono::minutes(5));
  ASSERT_OK(store().SetChannelHealth("kept", "http://s/1", true, 0, t));
  ASSERT_OK(store().SetChannelHealth("moved", "http://s/2", true, 0, t));
  // No since is passed; the store works it out from the stored rows. For kept nothing changed, so
  // since stays t; moved keeps its address but turns unhealthy, and new has no earlier row, so
  // both get the time of this check.
  ASSERT_OK(store().SetChannelHealthRecords({
      {.BaseContentID = "kept", .ActiveStreamURL = "http://s/1", .Healthy = true, .CheckedAt = later},
      {.BaseContentID = "moved", .ActiveStreamURL = "http://s/2", .ConsecutiveFailures = 1, .CheckedAt = later},
      {.BaseContentID = "new", .ActiveStreamURL = "http://s/3", .Healthy = true, .CheckedAt = later},
  }));
  auto all = store().GetChannelHealth().value();
  EXPECT_EQ(all, (std::unordered_map<std::string, ChannelHealthStatus>{
                     {"kept", {"kept", "http://s/1", true, 0, later, t}},
                     {"moved", {"moved", "http://s/2", false, 1, later, later}},
                     {"new", {"new", "http://s/3", true, 0, later, later}}}));
  // Unlike the guide fills, an empty list clears nothing here: the three rows stay.
  ASSERT_OK(store().SetChannelHealthRecords({}));
  EXPECT_EQ(store().GetChannelHealth().value().size(), 3u);
}

}  // namespace
}  // namespace veltrano::store
