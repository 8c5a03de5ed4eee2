#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "core/log.h"

#include "platform/credential_store.h"

namespace veltrano::store {

namespace {

// Tables 1-18 of the current layout. Columns that older builds lacked are
// added by migrate(), which runs at every start, so this text only ever
// creates missing tables.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS recording_rules (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  series_key TEXT,
  channel_id TEXT,
  stream_url TEXT,
  local_time_minutes INTEGER,
  timezone_id TEXT NOT NULL DEFAULT 'UTC',
  record_mode TEXT NOT NULL DEFAULT 'ALL',
  keep_latest_n INTEGER,
  pre_padding_minutes INTEGER NOT NULL DEFAULT 2,
  post_padding_minutes INTEGER NOT NULL DEFAULT 5,
  last_expanded_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  source_id TEXT NOT NULL DEFAULT 'default',
  scheduled_start_at TEXT,
  scheduled_end_at TEXT
);
CREATE TABLE IF NOT EXISTS recorded_episodes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  rule_id TEXT NOT NULL,
  series_key TEXT NOT NULL,
  episode_key TEXT NOT NULL,
  out_path TEXT,
  started_at TEXT NOT NULL,
  finished_at TEXT,
  mode TEXT,
  error TEXT,
  ends_at TEXT,
  UNIQUE(rule_id, episode_key)
);
CREATE TABLE IF NOT EXISTS secondary_epg_sources (
  url TEXT PRIMARY KEY,
  name TEXT,
  added_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS epg_fill_overrides (
  content_id TEXT PRIMARY KEY,
  epg_id TEXT NOT NULL,
  source_url TEXT NOT NULL,
  score REAL NOT NULL,
  filled_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS info_channel_configs (
  content_id TEXT PRIMARY KEY,
  channel_number_pattern TEXT NOT NULL,
  crop_left TEXT,
  crop_right TEXT,
  layout_mode TEXT NOT NULL DEFAULT 'auto',
  confirmed_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS info_channel_opt_outs (
  content_id TEXT PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS server_preferences (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ocr_programme_fills (
  target_content_id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  year INTEGER,
  source_info_channel_id TEXT NOT NULL,
  extracted_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS artwork_cache (
  content_id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  overview TEXT,
  poster_url TEXT,
  external_id TEXT,
  fetched_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS channel_health (
  base_content_id TEXT PRIMARY KEY,
  active_stream_url TEXT NOT NULL,
  healthy INTEGER NOT NULL,
  consecutive_failures INTEGER NOT NULL DEFAULT 0,
  checked_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS favorites (
  content_id TEXT PRIMARY KEY,
  added_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS playlist_deltas (
  content_id TEXT PRIMARY KEY,
  display_name TEXT,
  group_title TEXT,
  channel_number INTEGER,
  hidden INTEGER,
  favorite INTEGER,
  logo_url TEXT,
  epg_id TEXT,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS source_config (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  m3u_url TEXT NOT NULL,
  xmltv_url TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS recording_config (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  container TEXT NOT NULL DEFAULT 'ts',
  max_height INTEGER NOT NULL DEFAULT 0,
  audio_language TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS retention_config (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  storage_quota_bytes INTEGER NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS hidden_categories (
  content_type TEXT NOT NULL,
  name TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (content_type, name)
);
CREATE TABLE IF NOT EXISTS sync_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  version INTEGER NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS firebase_account (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  uid TEXT NOT NULL,
  refresh_token TEXT NOT NULL,
  linked_at TEXT NOT NULL
);
)sql";

// Column additions for layouts that predate them. On a current database each
// fails because the column exists; that error, and only that one, is ignored.
constexpr const char* kIgnoredAdditions[] = {
    "ALTER TABLE info_channel_configs ADD COLUMN layout_mode TEXT NOT NULL DEFAULT 'auto'",
    "ALTER TABLE recorded_episodes ADD COLUMN ends_at TEXT",
    // The earlier files of a capture resumed after a restart.
    "ALTER TABLE recorded_episodes ADD COLUMN parts TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE recording_rules ADD COLUMN source_id TEXT NOT NULL DEFAULT 'default'",
    // When a channel group went onto its backup or down, for the admin page.
    "ALTER TABLE channel_health ADD COLUMN since TEXT NOT NULL DEFAULT ''",
};

constexpr const char* kRecordingProvidersSchema = R"sql(
CREATE TABLE IF NOT EXISTS recording_providers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  epg_url TEXT NOT NULL DEFAULT '',
  max_concurrent_recordings INTEGER NOT NULL DEFAULT 0,
  guide_error TEXT NOT NULL DEFAULT ''
);
INSERT OR IGNORE INTO recording_providers (id, name) VALUES ('default', 'Default provider');
CREATE TABLE IF NOT EXISTS recording_provider_guides (
  provider_id TEXT PRIMARY KEY,
  guide_url TEXT NOT NULL,
  xmltv BLOB NOT NULL,
  fetched_at TEXT NOT NULL
);
)sql";

// Column names of `table` from the table-information pragma.
core::Result<std::set<std::string>> tableColumns(Database& db, std::string_view table) {
  Statement st = VEL_TRY(db.prepare(fmt::format("PRAGMA table_info({})", table)));
  std::set<std::string> names;
  // Rows are (cid, name, type, notnull, dflt_value, pk).
  while (VEL_TRY(st.step())) names.insert(st.text(1));
  return names;
}

}  // namespace

Store::Store(StoreOptions options) : options_(std::move(options)) {
  if (!options_.credentials) options_.credentials = platform::CredentialStore::Default();
}

Store::~Store() {
  std::lock_guard lock(dbMu_);
  if (auto r = db.close(); !r) core::logf("Store: closing the database: {}", r.error());
}

namespace {

// The database holds the household's settings and protected addresses: only
// its owner may read it. SQLite gives its journal, WAL and shared-memory
// files the database file's mode, so creating the file 0600 covers them;
// files left by an older build are tightened here.
core::Result<void> restrictFileModes(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return {};
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {};  // opening the database reports why
  struct stat st {};
  int rc = ::fstat(fd, &st);
  if (rc == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) rc = ::fchmod(fd, 0600);
  int err = errno;
  ::close(fd);
  if (rc != 0) return core::fail(core::errorf("chmod {}: {}", path, std::strerror(err)));
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::string side = path + suffix;
    if (::stat(side.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 &&
        ::chmod(side.c_str(), 0600) != 0) {
      return core::fail(core::errorf("chmod {}: {}", side, std::strerror(errno)));
    }
  }
  return {};
}

}  // namespace

core::Result<std::unique_ptr<Store>> Store::Open(const std::string& path, StoreOptions options) {
  // A file we may not tighten (another owner) still opens; the failure is
  // worth a line, not a refusal to start.
  if (auto r = restrictFileModes(path); !r) core::logf("store: could not restrict file permissions: {}", r.error());
  std::unique_ptr<Store> s(new Store(std::move(options)));
  // The Store's mutex is the pool of one connection.
  s->db = VEL_TRY(Database::open(path));
  // Whatever fails below, the connection is closed by the Store's destructor
  // before the error is returned.
  VEL_TRY(s->migrate());
  VEL_TRY(s->db.exec("PRAGMA busy_timeout = 5000"));
  return s;
}

core::Result<void> Store::Close() {
  std::lock_guard lock(dbMu_);
  return db.close();
}

core::Time Store::now() const { return options_.clock ? options_.clock() : core::Time::now(); }

core::Result<void> Store::migrate() {
  std::lock_guard lock(dbMu_);
  // One transaction for the whole migration: one sync to disk instead of one
  // per statement, and an interrupted upgrade leaves the old layout intact.
  // A failing ignored addition only undoes itself, not the transaction.
  Transaction tx = VEL_TRY(Transaction::begin(db));
  VEL_TRY(db.exec(kSchema));
  for (const char* sql : kIgnoredAdditions) {
    if (auto r = db.exec(sql); !r && r.error().message().find("duplicate column name") == std::string::npos) {
      return core::fail(core::wrapf(r.error(), "migrating ({}): {}", sql, r.error()));
    }
  }

  auto ruleColumns = VEL_TRY(tableColumns(db, "recording_rules"));
  for (const char* name : {"scheduled_start_at", "scheduled_end_at"}) {
    if (!ruleColumns.contains(name)) {
      VEL_TRY(db.exec(fmt::format("ALTER TABLE recording_rules ADD COLUMN {} TEXT", name)));
    }
  }
  VEL_TRY(migrateRecordingProviders());
  VEL_TRY(migrateRecordingDuration());
  VEL_TRY(migrateRecordingStops());
  return tx.commit();
}

// Callers hold dbMu_.
core::Result<void> Store::migrateRecordingProviders() {
  VEL_TRY(db.exec(kRecordingProvidersSchema));
  auto columns = VEL_TRY(tableColumns(db, "recorded_episodes"));
  if (!columns.contains("source_id")) {
    VEL_TRY(db.exec("ALTER TABLE recorded_episodes ADD COLUMN source_id TEXT NOT NULL DEFAULT 'default'"));
    // Existing episodes belong to their rule's provider.
    VEL_TRY(db.exec(
        "UPDATE recorded_episodes SET source_id = COALESCE((SELECT source_id FROM recording_rules WHERE id = "
        "rule_id), 'default')"));
  }
  return {};
}

core::Result<void> Store::migrateRecordingDuration() {
  auto columns = VEL_TRY(tableColumns(db, "recorded_episodes"));
  if (!columns.contains("duration_seconds")) {
    VEL_TRY(db.exec("ALTER TABLE recorded_episodes ADD COLUMN duration_seconds REAL NOT NULL DEFAULT 0"));
  }
  return {};
}

core::Result<void> Store::migrateRecordingStops() {
  std::int64_t count = 0;
  {
    // Finalised before the ALTER below, which needs the schema unlocked.
    Statement st = VEL_TRY(
        db.prepare("SELECT COUNT(*) FROM pragma_table_info('recorded_episodes') WHERE name = 'stop_requested'"));
    if (VEL_TRY(st.step())) count = st.int64(0);
  }
  if (count == 0) {
    VEL_TRY(db.exec("ALTER TABLE recorded_episodes ADD COLUMN stop_requested INTEGER NOT NULL DEFAULT 0"));
  }
  return {};
}

}  // namespace veltrano::store
