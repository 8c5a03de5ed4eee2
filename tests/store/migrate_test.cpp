// Opening, migrating and closing the store, including upgrades from the
// layouts older builds left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <thread>

#include "support/wait.h"
#include "test_support.h"

namespace veltrano::store {
namespace {

using testing::columnNames;
using testing::query;
using testing::StoreTest;
using testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// Compared for equality, so a table added to or dropped from the layout has to be changed here
// too.
const std::set<std::string> kAllTables = {
    "recording_rules",  "recorded_episodes", "secondary_epg_sources", "epg_fill_overrides", "info_channel_configs",
    "info_channel_opt_outs", "server_preferences", "ocr_programme_fills", "artwork_cache", "channel_health",
    "favorites",        "playlist_deltas",   "source_config",         "recording_config",   "retention_config",
    "hidden_categories", "sync_state",       "firebase_account",      "recording_providers",
    "recording_provider_guides"};

// sqlite_sequence is left out because SQLite creates it by itself for AUTOINCREMENT columns such
// as recorded_episodes.id.
std::set<std::string> tables(const std::string& path) {
  std::set<std::string> out;
  for (auto& r : query(path, "SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence'")) {
    out.insert(r[0]);
  }
  return out;
}

// Returns null after recording a failure, so callers wrap the result in an ASSERT before using it.
// The credentials are kept in the test's own folder.
std::unique_ptr<Store> mustOpen(const TempDir& dir, const std::string& path) {
  StoreOptions opts;
  opts.credentials = std::make_shared<platform::CredentialStore>(dir.file("config"));
  auto s = Store::Open(path, std::move(opts));
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

TEST(StoreOpenTest, NewFileGetsTheWholeCurrentLayout) {
  TempDir dir;
  std::string path = dir.file("new.db");
  auto s = mustOpen(dir, path);
  ASSERT_TRUE(s);

  EXPECT_EQ(tables(path), kAllTables);
  // A new store is not empty: it holds the default provider, the one that 'default' in a source_id
  // column refers to.
  EXPECT_EQ(query(path, "SELECT id, name, epg_url, max_concurrent_recordings, guide_error FROM recording_providers"),
            (Rows{{"default", "Default provider", "", "0", ""}}));
  // Column order is part of the check. SQLite appends added columns, so source_id,
  // duration_seconds and stop_requested stand last here as they do after an upgrade.
  EXPECT_EQ(columnNames(path, "recorded_episodes"),
            (std::vector<std::string>{"id", "rule_id", "series_key", "episode_key", "out_path", "started_at",
                                      "finished_at", "mode", "error", "ends_at", "parts", "source_id",
                                      "duration_seconds", "stop_requested"}));
  EXPECT_EQ(columnNames(path, "recording_rules"),
            (std::vector<std::string>{"id", "name", "type", "enabled", "series_key", "channel_id", "stream_url",
                                      "local_time_minutes", "timezone_id", "record_mode", "keep_latest_n",
                                      "pre_padding_minutes", "post_padding_minutes", "last_expanded_at", "created_at",
                                      "updated_at", "source_id", "scheduled_start_at", "scheduled_end_at"}));
  // No views, triggers or indexes beyond those SQLite makes for keys.
  EXPECT_EQ(query(path,
                  "SELECT name FROM sqlite_master WHERE type IN ('view', 'trigger') OR "
                  "(type = 'index' AND name NOT LIKE 'sqlite_autoindex_%')"),
            Rows{});
  // Single-row tables admit only id 1.
  EXPECT_FALSE(Database::open(path)->exec("INSERT INTO sync_state (id, version, updated_at) VALUES (2, 1, 'x')"));
}

// Opening must be idempotent. The comparison covers the stored SQL text of the schema, so a column
// added twice would show, and the row count shows that the default provider is not inserted again.
TEST(StoreOpenTest, ReopeningChangesNothing) {
  TempDir dir;
  std::string path = dir.file("again.db");
  const char* schemaQuery = "SELECT type, name, sql FROM sqlite_master ORDER BY name";
  // The temporary handle is destroyed at the end of the statement, so this store is gone before
  // the file is queried.
  ASSERT_TRUE(mustOpen(dir, path));
  Rows before = query(path, schemaQuery);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(mustOpen(dir, path));
  EXPECT_EQ(query(path, schemaQuery), before);
  EXPECT_EQ(query(path, "SELECT COUNT(*) FROM recording_providers"), (Rows{{"1"}}));
}

// Layouts written by older builds, created with raw SQL, and what each must
// look like after Open.
struct UpgradeCase {
  const char* name;
  const char* oldLayout;
  const char* check;
  Rows want;
};

// The oldest layout: no provider column anywhere, no end time, no layout
// mode, no scheduled window.
constexpr const char* kOldestLayout = R"sql(
CREATE TABLE recording_rules (id TEXT PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1, series_key TEXT, channel_id TEXT, stream_url TEXT,
  local_time_minutes INTEGER, timezone_id TEXT NOT NULL DEFAULT 'UTC', record_mode TEXT NOT NULL DEFAULT 'ALL',
  keep_latest_n INTEGER, pre_padding_minutes INTEGER NOT NULL DEFAULT 2,
  post_padding_minutes INTEGER NOT NULL DEFAULT 5, last_expanded_at TEXT, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);
CREATE TABLE recorded_episodes (id INTEGER PRIMARY KEY AUTOINCREMENT, rule_id TEXT NOT NULL,
  series_key TEXT NOT NULL, episode_key TEXT NOT NULL, out_path TEXT, started_at TEXT NOT NULL,
  finished_at TEXT, mode TEXT, error TEXT, UNIQUE(rule_id, episode_key));
CREATE TABLE info_channel_configs (content_id TEXT PRIMARY KEY, channel_number_pattern TEXT NOT NULL,
  crop_left TEXT, crop_right TEXT, confirmed_at TEXT NOT NULL);
INSERT INTO recording_rules (id, name, type, created_at, updated_at) VALUES ('r1', 'News', 'SERIES', 't', 't');
INSERT INTO recorded_episodes (rule_id, series_key, episode_key, started_at, finished_at, mode)
  VALUES ('r1', 'news', 'News@2026-01-01T10:00:00Z', '2026-01-01T10:00:00Z', '2026-01-01T11:00:00Z', 'copy');
INSERT INTO info_channel_configs (content_id, channel_number_pattern, confirmed_at) VALUES ('info1', '\d+', 't');
)sql";

// A later layout: rules know their provider, episodes do not yet.
constexpr const char* kProviderlessEpisodes = R"sql(
CREATE TABLE recording_rules (id TEXT PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1, series_key TEXT, channel_id TEXT, stream_url TEXT,
  local_time_minutes INTEGER, timezone_id TEXT NOT NULL DEFAULT 'UTC', record_mode TEXT NOT NULL DEFAULT 'ALL',
  keep_latest_n INTEGER, pre_padding_minutes INTEGER NOT NULL DEFAULT 2,
  post_padding_minutes INTEGER NOT NULL DEFAULT 5, last_expanded_at TEXT, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL, source_id TEXT NOT NULL DEFAULT 'default');
CREATE TABLE recorded_episodes (id INTEGER PRIMARY KEY AUTOINCREMENT, rule_id TEXT NOT NULL,
  series_key TEXT NOT NULL, episode_key TEXT NOT NULL, out_path TEXT, started_at TEXT NOT NULL,
  finished_at TEXT, mode TEXT, error TEXT, ends_at TEXT, UNIQUE(rule_id, episode_key));
CREATE TABLE recording_providers (id TEXT PRIMARY KEY, name TEXT NOT NULL, epg_url TEXT NOT NULL DEFAULT '',
  max_concurrent_recordings INTEGER NOT NULL DEFAULT 0, guide_error TEXT NOT NULL DEFAULT '');
INSERT INTO recording_providers (id, name) VALUES ('default', 'Renamed by the user'), ('p2', 'Second');
INSERT INTO recording_rules (id, name, type, created_at, updated_at, source_id)
  VALUES ('r1', 'News', 'SERIES', 't', 't', 'p2'), ('r2', 'Film', 'ONCE', 't', 't', 'default');
INSERT INTO recorded_episodes (rule_id, series_key, episode_key, started_at)
  VALUES ('r1', 'news', 'e1', 't'), ('r2', 'film', 'e2', 't'), ('gone', 'old', 'e3', 't');
)sql";

TEST(StoreOpenTest, UpgradesOlderLayouts) {
  // In the provider case, e1 belongs to r1, whose source_id is p2, so e1 becomes p2. e2 takes
  // 'default' from r2. The rule 'gone' of e3 has no row, so e3 falls back to 'default'. In the
  // oldest layout neither table has the column, and both end up at 'default'.
  const UpgradeCase cases[] = {
      {"oldest: rows keep their values and gain the defaults", kOldestLayout,
       "SELECT e.episode_key, e.finished_at, e.ends_at, e.source_id, e.duration_seconds, e.stop_requested, "
       "r.source_id, r.scheduled_start_at, r.scheduled_end_at FROM recorded_episodes e JOIN recording_rules r "
       "ON r.id = e.rule_id",
       {{"News@2026-01-01T10:00:00Z", "2026-01-01T11:00:00Z", "NULL", "default", "0.0", "0", "default", "NULL",
         "NULL"}}},
      {"oldest: info channels gain the automatic layout", kOldestLayout,
       "SELECT content_id, layout_mode FROM info_channel_configs", {{"info1", "auto"}}},
      {"oldest: the default provider appears", kOldestLayout, "SELECT id, name FROM recording_providers",
       {{"default", "Default provider"}}},
      {"episodes take their rule's provider, or default when the rule is gone", kProviderlessEpisodes,
       "SELECT episode_key, source_id FROM recorded_episodes ORDER BY episode_key",
       {{"e1", "p2"}, {"e2", "default"}, {"e3", "default"}}},
      {"an existing default provider is kept as the user named it", kProviderlessEpisodes,
       "SELECT id, name FROM recording_providers ORDER BY id", {{"default", "Renamed by the user"}, {"p2", "Second"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("old.db");
    testing::exec(path, c.oldLayout);
    for (int open = 0; open < 2; ++open) {  // the second open must change nothing
      ASSERT_TRUE(mustOpen(dir, path));
      EXPECT_EQ(query(path, c.check), c.want) << "after open " << open + 1;
      EXPECT_EQ(tables(path), kAllTables);
      auto episodes = columnNames(path, "recorded_episodes");
      // Keeps end() - 3 below from reaching before the first element.
      ASSERT_GE(episodes.size(), 3u);
      // These must come last for both layouts, though the oldest also lacks ends_at and parts:
      // whatever else is missing has to be added ahead of them.
      EXPECT_EQ(std::vector<std::string>(episodes.end() - 3, episodes.end()),
                (std::vector<std::string>{"source_id", "duration_seconds", "stop_requested"}));
    }
  }
}

// Nullable and without a default, so rules written before these columns existed read as having no
// scheduled window.
TEST(StoreOpenTest, ScheduledColumnsAreAddedAsNullableText) {
  TempDir dir;
  std::string path = dir.file("rules.db");
  testing::exec(path, kOldestLayout);
  ASSERT_TRUE(mustOpen(dir, path));
  // notnull is quoted because it is an SQLite keyword. The values "0" and "NULL" mean that NULL is
  // allowed and that no default is declared.
  EXPECT_EQ(query(path,
                  "SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info('recording_rules') "
                  "WHERE name LIKE 'scheduled_%' ORDER BY cid"),
            (Rows{{"scheduled_start_at", "TEXT", "0", "NULL"}, {"scheduled_end_at", "TEXT", "0", "NULL"}}));
}

TEST(StoreOpenTest, FailuresReturnSqlitesErrorAndLeaveTheFileAlone) {
  TempDir dir;
  std::string path = dir.file("junk.db");
  // SQLite takes an empty file as a new database, so the file needs content that is plainly no
  // database.
  const std::string junk(200, 'x');
  std::ofstream(path) << junk;
  StoreOptions opts;
  opts.credentials = std::make_shared<platform::CredentialStore>(dir.file("config"));
  auto s = Store::Open(path, std::move(opts));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "file is not a database");
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A failed open must not replace the file with a fresh database.
  EXPECT_EQ(content, junk);

  // A table that cannot take a migration's column aborts the open.
  std::string broken = dir.file("broken.db");
  // A view under the table's name: SQLite refuses to add a column to it, so the migration fails at
  // ends_at.
  testing::exec(broken, "CREATE VIEW recorded_episodes AS SELECT 1 AS id");
  auto b = Store::Open(broken, StoreOptions{std::make_shared<platform::CredentialStore>(dir.file("config")), {}});
  ASSERT_FALSE(b);
  // The message names the statement that failed, followed by SQLite's own text; the first case had
  // no such prefix.
  EXPECT_EQ(b.error().message(), "migrating (ALTER TABLE recorded_episodes ADD COLUMN ends_at TEXT): Cannot add a column to a view");
}

// Switches the time zone for a scope; the destructor restores it even when an ASSERT leaves the
// test early. TZ is shared by the whole process, and setenv must not race with other threads
// reading the environment, so use it where no other thread is running.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied, because the pointer from getenv may not survive the setenv below.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ; localtime_r need not do so by itself.
    tzset();
  }
  ~ScopedTZ() {
    // A TZ that was unset is removed again, not set to an empty string, which the C library treats
    // as a value of its own.
    if (old_) setenv("TZ", old_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(StoreTest, TimestampsAreStoredInUtcWhateverTheZone) {
  ScopedTZ tz("Asia/Kolkata");
  // 5 * 3600 + 1800 is 19800 seconds, or +05:30, and the clock gains a quarter second. Neither may
  // show in the stored 18:55:33Z.
  clock_ = clock_.inOffset(5 * 3600 + 1800).add(std::chrono::milliseconds(250));
  ASSERT_OK(store().SetFavorites({"a"}));
  ASSERT_OK(store().SetSyncVersion(3));
  // The caller supplies this time. At -07:00 the epoch is 17:00 on the day before, so a local
  // rendering would give 1969-12-31.
  ASSERT_OK(store().SetSourceConfig("", "", core::Time::fromUnix(0, 0, -7 * 3600)));
  EXPECT_EQ(query(dbPath_, "SELECT added_at FROM favorites"), (Rows{{"2026-12-14T18:55:33Z"}}));
  EXPECT_EQ(query(dbPath_, "SELECT updated_at FROM sync_state"), (Rows{{"2026-12-14T18:55:33Z"}}));
  EXPECT_EQ(query(dbPath_, "SELECT updated_at FROM source_config"), (Rows{{"1970-01-01T00:00:00Z"}}));
}

TEST_F(StoreTest, WaitsForAnotherProcessesLock) {
  // Another connection to the same file holds the write lock for a while;
  // the store's write must wait for it instead of failing at once.
  auto other = Database::open(dbPath_);
  ASSERT_TRUE(other);
  // BEGIN IMMEDIATE takes the write lock at once, and it is held until the COMMIT below.
  ASSERT_OK(other->exec("BEGIN IMMEDIATE; INSERT INTO favorites VALUES ('x', 't')"));
  // 0 means that the writer has not started; it publishes its thread id so that this thread can
  // watch it block.
  std::atomic<pid_t> writerThread{0};
  std::atomic<bool> written{false};
  std::thread writer([&] {
    writerThread = veltrano::testing::currentThreadId();
    EXPECT_TRUE(store().SetSyncVersion(7));
    written = true;
  });
  // The lock is released only once the writer is blocked on it, unfinished.
  EXPECT_TRUE(veltrano::testing::waitUntil([&] { return writerThread.load() != 0; }));
  EXPECT_TRUE(veltrano::testing::waitUntilBlocked(writerThread.load()));
  // Had the write failed at once instead of waiting, the writer would have set written and ended.
  EXPECT_FALSE(written.load());
  ASSERT_OK(other->exec("COMMIT"));
  writer.join();
  EXPECT_TRUE(written.load());
  EXPECT_EQ(store().GetSyncVersion().value(), 7);
}

// Four threads share one store, mixing visibility writes, patches and bulk reads; no call may fail
// and no row may be lost.
TEST_F(StoreTest, ConcurrentCallersAreSerialised) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads may still run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        std::string id = "c" + std::to_string(t) + "-" + std::to_string(i);
        if (!store().SetChannelVisibility({id, id + "b"}, true)) ++failures;
        // Patches a row made just above, so it adds none.
        if (!store().PatchDeltas({{id, DeltaPatch{{"channel_number", std::int64_t{i}}}}})) ++failures;
        if (!store().GetDeltas()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads times 15 rounds times 2 ids gives 120 rows; the ids carry the thread and round
  // numbers, so none coincide.
  EXPECT_EQ(store().GetDeltas()->size(), 4u * 15 * 2);
}

// After Close a read returns ErrStoreClosed instead of an empty list, so callers can tell the two
// apart.
TEST_F(StoreTest, CloseEndsTheHandle) {
  ASSERT_OK(store().Close());
  auto r = store().GetFavorites();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrStoreClosed));
  EXPECT_TRUE(store().Close());  // closing twice is harmless
  // The file was left consistent: it opens again.
  reopen();
  EXPECT_TRUE(store().GetFavorites());
}

}  // namespace
}  // namespace veltrano::store
