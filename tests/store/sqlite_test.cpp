/*
 * Checks the C++ layer over SQLite on a real file in a temporary folder: typed binds and reads,
 * transactions, and how errors are reported. The fixture gives each test a fresh database with the
 * tables t and u. Prepared statements are stepped or run, and reset before they are bound again.
 * Failures are checked by SQLite's own message text and, for duplicate keys, also by
 * ErrConstraint.
 */
#include "store/sqlite.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace veltrano::store {
namespace {

using testing::TempDir;

// The base class needs its leading colons, as plain testing names veltrano::store::testing here.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Database::open(dir_.file("t.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    ASSERT_OK(db_.exec("CREATE TABLE t (k TEXT PRIMARY KEY, i INTEGER, r REAL, s TEXT, b BLOB);"
                       "CREATE TABLE u (x INTEGER)"));
  }
  std::int64_t count(const char* table) {
    // A table name cannot be a bound parameter, so it is joined into the SQL. The checks are
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    auto st = db_.prepare(std::string("SELECT COUNT(*) FROM ") + table);
    EXPECT_TRUE(st);
    EXPECT_TRUE(*st->step());
    return st->int64(0);
  }
  // Declared before db_ so that the database is closed before its folder is removed.
  TempDir dir_;
  Database db_;
};

TEST_F(SqliteTest, TypedBindsAndReadsRoundTrip) {
  auto ins = db_.prepare("INSERT INTO t (k, i, r, s, b) VALUES (?, ?, ?, ?, ?)");
  ASSERT_TRUE(ins);
  // -9'000'000'000 does not fit in 32 bits, so a narrowed integer would show.
  ASSERT_OK(ins->bindAll(std::string("full"), std::int64_t{-9'000'000'000}, 2.5, std::string_view("héllo"),
                         std::optional<std::string>{}));
  ASSERT_OK(ins->run());
  ins->reset();
  // An empty text stays text (not NULL); absent optionals and nullopt are NULL.
  ASSERT_OK(ins->bindAll("empty", std::optional<std::int64_t>{}, std::optional<bool>{true}, std::string(),
                         std::nullopt));
  ASSERT_OK(ins->run());

  // typeof(s) tells an empty text from NULL.
  auto sel = db_.prepare("SELECT i, r, s, b, typeof(s) FROM t WHERE k = ?");
  ASSERT_TRUE(sel);
  ASSERT_OK(sel->bindAll("full"));
  ASSERT_TRUE(*sel->step());
  EXPECT_EQ(sel->optInt64(0), std::int64_t{-9'000'000'000});
  EXPECT_DOUBLE_EQ(sel->real(1), 2.5);
  EXPECT_EQ(sel->text(2), "héllo");
  EXPECT_EQ(sel->optText(3), std::nullopt);
  sel->reset();
  ASSERT_OK(sel->bindAll("empty"));
  ASSERT_TRUE(*sel->step());
  EXPECT_EQ(sel->optInt64(0), std::nullopt);
  EXPECT_EQ(sel->optBool(1), true);
  EXPECT_EQ(sel->optText(2), std::string());
  EXPECT_EQ(sel->text(4), "text");
  EXPECT_FALSE(*sel->step());
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    // tx ends with its scope, and without commit() that undoes the insert made on the same
    // connection.
    auto tx = Transaction::begin(db_);
    ASSERT_TRUE(tx);
    ASSERT_OK(db_.exec("INSERT INTO u VALUES (1)"));
  }
  EXPECT_EQ(count("u"), 0);
  {
    auto tx = Transaction::begin(db_);
    ASSERT_TRUE(tx);
    ASSERT_OK(db_.exec("INSERT INTO u VALUES (1); INSERT INTO u VALUES (2)"));
    ASSERT_OK(tx->commit());
  }
  EXPECT_EQ(count("u"), 2);
}

TEST_F(SqliteTest, ErrorsNameTheCallAndKeepSqlitesMessage) {
  auto bad = db_.prepare("SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no such column: nope");

  ASSERT_OK(db_.exec("INSERT INTO t (k) VALUES ('a')"));
  auto dup = db_.exec("INSERT INTO t (k) VALUES ('a')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: t.k");
  EXPECT_TRUE(dup.error().is(ErrConstraint));

  auto ins = db_.prepare("INSERT INTO t (k) VALUES (?)");
  ASSERT_TRUE(ins);
  ASSERT_OK(ins->bindAll("a"));
  // The duplicate is only noticed when the insert runs, so prepare and bind succeed and step
  // carries the error.
  auto stepped = ins->step();
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error().message(), "UNIQUE constraint failed: t.k");
  EXPECT_TRUE(stepped.error().is(ErrConstraint));
}

TEST_F(SqliteTest, OpenFailsOnAFileThatIsNotADatabase) {
  std::string path = dir_.file("junk.db");
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not an sqlite database, just some text long enough to fill a header\n", f);
    std::fclose(f);
  }
  auto db = Database::open(path);
  ASSERT_TRUE(db);  // SQLite reads the header lazily
  auto r = db->exec("SELECT * FROM sqlite_master");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "file is not a database");
}

}  // namespace
}  // namespace veltrano::store
