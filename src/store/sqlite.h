// Thin RAII layer over the SQLite C API. Every SQLite result code becomes a
// core::Error here, carrying the failing call's name and SQLite's message.
//
// Not thread-safe by itself: the Store serialises every use of a Database and
// of the Statements prepared on it behind one mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace veltrano::store {

// Reachable causes of translated errors, for callers that must tell a
// constraint violation (duplicate key) or a lock timeout apart.
inline const core::NamedError ErrConstraint{"constraint violated"};
inline const core::NamedError ErrBusy{"database is locked"};

// Builds the error for result code `rc` of `call` ("sqlite3_step: UNIQUE
// constraint failed: favorites.content_id"). `db` may be null.
core::Error sqliteError(sqlite3* db, std::string_view call, int rc);

class Statement;

class Database {
 public:
  Database() = default;
  Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens or creates the file at `path` (a plain path, never a URI).
  static core::Result<Database> open(const std::string& path);

  // Closes the connection; every Statement must be gone. Idempotent.
  core::Result<void> close();

  bool isOpen() const noexcept { return db_ != nullptr; }

  // Runs one or more ';'-separated statements that return no rows of
  // interest.
  core::Result<void> exec(const std::string& sql);

  core::Result<Statement> prepare(std::string_view sql);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const noexcept;

  sqlite3* raw() const noexcept { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Typed binds; std::nullopt binds NULL, booleans bind 1 or 0. Text is
  // copied by SQLite, so temporaries are safe.
  core::Result<void> bind(int index, std::int64_t v);
  core::Result<void> bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
  core::Result<void> bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
  core::Result<void> bind(int index, double v);
  core::Result<void> bind(int index, std::string_view v);
  core::Result<void> bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  core::Result<void> bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  core::Result<void> bind(int index, std::nullopt_t);
  core::Result<void> bindBlob(int index, std::string_view bytes);
  template <class T>
  core::Result<void> bind(int index, const std::optional<T>& v) {
    if (!v) return bind(index, std::nullopt);
    return bind(index, *v);
  }

  // Binds the arguments to parameters 1..n.
  template <class... A>
  core::Result<void> bindAll(const A&... args) {
    int i = 0;
    core::Result<void> r;
    ((r ? (void)(r = bind(++i, args)) : (void)0), ...);
    return r;
  }

  // Advances: true when a row is available, false when done.
  core::Result<bool> step();
  // Steps a statement that returns no rows (or whose rows are unwanted).
  core::Result<void> run();
  // Makes the statement ready to run again; bindings are cleared too.
  void reset() noexcept;

  bool isNull(int col) const noexcept;
  std::int64_t int64(int col) const noexcept;
  double real(int col) const noexcept;
  bool boolean(int col) const noexcept { return int64(col) != 0; }
  std::string text(int col) const;
  std::string_view textView(int col) const noexcept;  // valid until the next step
  std::optional<std::string> optText(int col) const;
  std::optional<std::int64_t> optInt64(int col) const noexcept;
  std::optional<bool> optBool(int col) const noexcept;
  int columnCount() const noexcept;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN on creation; rolls back on destruction unless commit() succeeded.
class Transaction {
 public:
  static core::Result<Transaction> begin(Database& db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  core::Result<void> commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;  // null once committed or rolled back
};

}  // namespace veltrano::store
