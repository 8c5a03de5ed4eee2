/*
 * Wraps the SQLite C interface in owning types whose failures come back as core::Result. A
 * Database holds the connection and prepares Statements; a Statement is bound, stepped, read
 * column by column, and reset before it is bound again. Statements must be gone before their
 * Database closes, because SQLite will not close a connection that still has some. A Transaction
 * runs BEGIN on a Database and rolls back on destruction unless commit succeeded. SQLite result
 * codes pass through sqliteError, which gives busy and constraint failures a cause that callers
 * can test for.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "core/log.h"

namespace veltrano::store {

core::Error sqliteError(sqlite3* db, std::string_view /*call*/, int rc) {
  // The connection's message is only meaningful when it belongs to this code;
  // otherwise fall back to the generic text of the code. Callers and HTTP
  // answers get SQLite's own words; the caller adds what it was doing.
  const char* msg = nullptr;
  if (db != nullptr && (sqlite3_errcode(db) & 0xff) == (rc & 0xff)) msg = sqlite3_errmsg(db);
  if (msg == nullptr) msg = sqlite3_errstr(rc);
  std::string text(msg);
  // The low byte is the primary code. A unique violation arrives as 2067, and 2067 & 0xff is 19,
  // SQLITE_CONSTRAINT, so the extended variants share one case.
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT:
      return core::Error::wrap(std::move(text), core::Error(ErrConstraint));
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return core::Error::wrap(std::move(text), core::Error(ErrBusy));
    default:
      return core::Error(std::move(text));
  }
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (auto r = close(); !r) core::logf("Database: replacing an open connection: {}", r.error());
    // The source is left null, so its destructor has nothing to close.
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  if (auto r = close(); !r) core::logf("Database: closing: {}", r.error());
}

core::Result<Database> Database::open(const std::string& path) {
  sqlite3* db = nullptr;
  // No SQLite-level mutex: a connection is only ever used under its owner's
  // lock (the Store's), and the per-call locking showed in bulk reads.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails. The message lives in it, so the
    // error is built before the handle is closed.
    core::Error err = sqliteError(db, "sqlite3_open_v2", rc);
    sqlite3_close(db);
    return core::fail(std::move(err));
  }
  // From here on calls return extended codes, which is why sqliteError masks them.
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

// Closing twice is harmless. db_ is cleared only on success, since sqlite3_close leaves the
// connection open when it reports SQLITE_BUSY for unfinished statements.
core::Result<void> Database::close() {
  if (db_ == nullptr) return {};
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return core::fail(sqliteError(db_, "sqlite3_close", rc));
  db_ = nullptr;
  return {};
}

core::Result<void> Database::exec(const std::string& sql) {
  if (db_ == nullptr) return core::fail(core::Error("sqlite3_exec: database is closed"));
  char* errmsg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &errmsg);
  if (rc != SQLITE_OK) {
    core::Error err = sqliteError(db_, "sqlite3_exec", rc);
    // sqliteError takes its text from the connection, so this separate copy is only released.
    sqlite3_free(errmsg);
    return core::fail(std::move(err));
  }
  return {};
}

core::Result<Statement> Database::prepare(std::string_view sql) {
  if (db_ == nullptr) return core::fail(core::Error("sqlite3_prepare_v2: database is closed"));
  sqlite3_stmt* stmt = nullptr;
  // The length is passed along, so sql need not end in a null byte. Only the first statement in
  // the text is compiled.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return core::fail(sqliteError(db_, "sqlite3_prepare_v2", rc));
  }
  return Statement(db_, stmt);
}

// Counts the rows of the last completed INSERT, UPDATE or DELETE; a SELECT in between does not
// reset it.
std::int64_t Database::changes() const noexcept { return db_ ? sqlite3_changes64(db_) : 0; }

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Finalizing null does nothing, so an empty or moved-from statement can be assigned to or
    // destroyed.
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

namespace {
core::Result<void> bindResult(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) return core::fail(sqliteError(db, "sqlite3_bind", rc));
  return {};
}
}  // namespace

// Parameter indexes start at 1, while the column numbers of the readers below start at 0.
core::Result<void> Statement::bind(int index, std::int64_t v) {
  return bindResult(db_, sqlite3_bind_int64(stmt_, index, v));
}

core::Result<void> Statement::bind(int index, double v) { return bindResult(db_, sqlite3_bind_double(stmt_, index, v)); }

core::Result<void> Statement::bind(int index, std::string_view v) {
  // A null data pointer would bind NULL; an empty text must stay text.
  const char* data = v.data() != nullptr ? v.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary such as a freshly formatted time
  // may vanish once bind returns.
  return bindResult(db_, sqlite3_bind_text64(stmt_, index, data, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

core::Result<void> Statement::bind(int index, std::nullopt_t) { return bindResult(db_, sqlite3_bind_null(stmt_, index)); }

core::Result<void> Statement::bindBlob(int index, std::string_view bytes) {
  const char* data = bytes.data() != nullptr ? bytes.data() : "";
  return bindResult(db_, sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
}

// True means a row is ready for the column readers; false means the statement has finished.
core::Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return core::fail(sqliteError(db_, "sqlite3_step", rc));
}

// Steps to the end and discards rows, for statements run for their effect.
core::Result<void> Statement::run() {
  for (;;) {
    bool row = VEL_TRY(step());
    if (!row) return {};
  }
}

void Statement::reset() noexcept {
  // The return value would only repeat the error of the last step, which step has already
  // reported.
  sqlite3_reset(stmt_);
  // Without this, a parameter left unbound in the next round would keep its old value instead of
  // being NULL.
  sqlite3_clear_bindings(stmt_);
}

bool Statement::isNull(int col) const noexcept { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::int64_t Statement::int64(int col) const noexcept { return sqlite3_column_int64(stmt_, col); }

double Statement::real(int col) const noexcept { return sqlite3_column_double(stmt_, col); }

// The view points into SQLite's memory and ends with the next step, reset or finalize; use text()
// to keep the value. NULL reads as empty, so optText is the one that tells the two apart.
std::string_view Statement::textView(int col) const noexcept {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return {};
  // The byte count is asked for after sqlite3_column_text, so it measures the text form even if
  // the column had to be converted.
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string Statement::text(int col) const { return std::string(textView(col)); }

std::optional<std::string> Statement::optText(int col) const {
  if (isNull(col)) return std::nullopt;
  return text(col);
}

std::optional<std::int64_t> Statement::optInt64(int col) const noexcept {
  if (isNull(col)) return std::nullopt;
  return int64(col);
}

std::optional<bool> Statement::optBool(int col) const noexcept {
  if (isNull(col)) return std::nullopt;
  return int64(col) != 0;
}

int Statement::columnCount() const noexcept { return sqlite3_column_count(stmt_); }

// SQLite does not nest BEGIN, so starting a second transaction on the same connection returns an
// error.
core::Result<Transaction> Transaction::begin(Database& db) {
  VEL_TRY(db.exec("BEGIN"));
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_ == nullptr) return;
  // The changes are dropped either way; a failed rollback says the
  // connection is in trouble.
  if (auto r = db_->exec("ROLLBACK"); !r) core::logf("Transaction: rolling back: {}", r.error());
}

core::Result<void> Transaction::commit() {
  if (db_ == nullptr) return core::fail(core::Error("commit: transaction already finished"));
  auto r = db_->exec("COMMIT");
  if (!r) return r;  // the destructor rolls back what is left
  // Disarms the destructor's rollback and makes a second commit fail with the error above.
  db_ = nullptr;
  return {};
}

}  // namespace veltrano::store
