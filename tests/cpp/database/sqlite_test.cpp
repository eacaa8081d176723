/*
 * Exercises a SQLite database backend against real files in a temporary directory, and checks
 * exact row counts, cell values and error texts. Each test gets a fresh fixture holding one
 * backend on its own file; tests that need other pool limits or a second reader open further
 * backends beside it. Beyond plain statements, the tests cover transactions ended in various ways,
 * competing writers, closing, memory databases, resetting a connection and delivering rows in
 * batches. The fork tests keep a thread busy or blocked in the parent while a child opens the same
 * file anew, and read the child's outcome as text, where an empty string means it went well.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "database/orm/py_repository.hpp"
#include "database/pool.hpp"
#include "database/sqlite/sqlite_database.hpp"
#include "server_test_support.hpp"
#include "session_reset.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace qelm {
namespace {

using namespace std::chrono_literals;

// Opens `t.db` for every test before its body runs. `scalar` reads through `db_` only, so a test
// that opens another backend has to query that one itself.
class Sqlite : public ::testing::Test {
 protected:
  // Stays ahead of `db_`: members are initialised in this order and `file()` needs the directory
  // to exist. Destruction runs the other way, so the fixture lets go of its backend before the
  // directory object ends.
  test::TempDir dir_;
  // A failed open is recorded as a test failure and gives a null pointer, which the callers mostly
  // dereference without a further check. The tests that expect opening to fail call
  // `open_sqlite_database` directly instead.
  std::shared_ptr<QELMDatabase> open(std::string path, ConnectionPoolSettings settings = {}) {
    QELMDatabaseConfig c = QELMDatabaseConfig::sqlite();
    c.database = std::move(path);
    auto db = open_sqlite_database(c, std::move(settings), nullptr);
    EXPECT_TRUE(db) << (db ? "" : db.error().message());
    return db ? *db : nullptr;
  }
  std::string file(const char* name = "t.db") const { return (dir_.path() / name).string(); }
  std::shared_ptr<QELMDatabase> db_ = open(file());

  // For queries whose first cell is a number that is not NULL. An error or an empty result records
  // a failure and gives -1, so the comparison at the call site fails too instead of the test
  // crashing.
  std::int64_t scalar(const std::string& sql) {
    auto r = db_->query_one(sql);
    EXPECT_TRUE(r && *r) << (r ? "no row" : r.error().message());
    if (!r || !*r) return -1;
    return (*r)->values.at(0)->get<std::int64_t>();
  }
};

// Turns success into the text "<success>", so one EXPECT_EQ covers both outcomes and a call that
// wrongly succeeds shows up as a readable mismatch.
std::string error_of(const auto& r) { return r ? std::string("<success>") : r.error().message(); }

// Calls `call` over and over on a thread of its own, from its third round
// on when made, until destroyed.
class CallerLoop {
 public:
  // The constructor returns only after three finished rounds, so whatever follows it runs beside a
  // loop already under way. A `call` that blocks in one of its first rounds would hang the
  // constructor.
  explicit CallerLoop(std::function<void()> call)
      : thread_([this, call = std::move(call)] {
          while (!stop_) {
            call();
            ++calls_;
          }
        }) {
    while (calls_ < 3) std::this_thread::yield();
  }
  // Joining waits for the round in progress, so `call` must return by itself. What it captures by
  // reference must outlive this object, which means being declared before it.
  ~CallerLoop() {
    stop_ = true;
    thread_.join();
  }
  // The thread works through `this`, so the object cannot change its address. Deleting the copies
  // leaves no implicit moves either.
  CallerLoop(const CallerLoop&) = delete;
  CallerLoop& operator=(const CallerLoop&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> calls_{0};
  // Declared last because the thread reads `stop_` and `calls_` as soon as it starts; placed
  // earlier, it could run before they are initialised.
  std::thread thread_;
};

// Pins what each call counts: `execute` gives the rows changed by its own statement, while `query`
// gives the rows returned, in both `row_count` and `affected_rows`.
TEST_F(Sqlite, StatementContract) {
  EXPECT_EQ(db_->database_type(), DatabaseType::SQLite);
  EXPECT_EQ(db_->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)").value(), 0u);
  EXPECT_EQ(db_->execute("INSERT INTO t(name) VALUES ('a')").value(), 1u);
  EXPECT_EQ(db_->execute("INSERT INTO t(name) VALUES ('b'), ('c')").value(), 2u);
  EXPECT_EQ(db_->execute("UPDATE t SET name = 'z' WHERE id = 99").value(), 0u);
  EXPECT_EQ(db_->execute("SELECT * FROM t").value(), 0u);  // changes nothing, whatever ran before

  auto all = db_->query("SELECT id, name FROM t ORDER BY id").value();
  EXPECT_EQ(all.row_count, 3u);
  EXPECT_EQ(all.affected_rows, 3u);
  EXPECT_FALSE(all.last_insert_id);
  EXPECT_EQ(all.rows->at(2).get_string_value("name"), "c");

  // An UPDATE sent through `query` does change the row, yet returns none, so both counts are 0. A
  // caller who wants the number of changed rows has to use `execute`.
  auto none = db_->query("UPDATE t SET name = 'q' WHERE id = 1").value();
  EXPECT_EQ(none.row_count, 0u);
  EXPECT_EQ(none.affected_rows, 0u);
  EXPECT_TRUE(none.rows->empty());

  // No matching row is a success holding an empty optional, not an error. With several rows the
  // first one counts: descending order over ids 1 to 3 gives 3.
  EXPECT_FALSE(db_->query_one("SELECT * FROM t WHERE id = 99").value());
  EXPECT_EQ(db_->query_one("SELECT id FROM t ORDER BY id DESC").value()->values[0], db_integer(3));
  EXPECT_TRUE(db_->ping().value());
  EXPECT_EQ(db_->query("-- nothing").value().row_count, 0u);

  EXPECT_EQ(error_of(db_->query("SELECT * FROM missing")),
            "SQLite query error: error returned from database: (code: 1) no such table: missing");
  // 1555 is SQLite's extended code for a primary key conflict, 19 + 6 * 256. The plain code 19
  // would not tell it from other constraint failures.
  EXPECT_EQ(error_of(db_->execute("INSERT INTO t(id) VALUES (1)")),
            "SQLite execute error: error returned from database: (code: 1555) UNIQUE constraint failed: t.id");
  // Only the start is compared: `rfind(prefix, 0)` looks at position 0 alone, so 0 means "begins
  // with". The parser's own wording after the code is left open.
  EXPECT_EQ(
      error_of(db_->query_one("SELEC")).rfind("SQLite query_one error: error returned from database: (code: 1) ", 0),
      0u);
}

TEST_F(Sqlite, TextWithTwoStatementsRunsNothing) {
  db_->execute("CREATE TABLE t(x)").value();
  const std::string err = std::string("SQLite execute error: ") + std::string(kSqliteMultipleStatements);
  EXPECT_EQ(error_of(db_->execute("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)")), err);
  EXPECT_EQ(error_of(db_->execute("INSERT INTO t VALUES (1); DROP TABLE t")), err);
  // Empty statements between the two do not hide the second one. The count of 0 below shows that
  // the first INSERT was held back as well, not run before the refusal.
  EXPECT_EQ(error_of(db_->execute("INSERT INTO t VALUES (1);; ; SELECT 1")), err);
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), 0);
  // A semicolon, a comment and blanks after the one statement are no second statement, so this
  // text runs and inserts its row.
  EXPECT_EQ(db_->execute("INSERT INTO t VALUES (3); -- done\n ;").value(), 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), 1);
}

// SQLite reads up to a NUL: the rest of the text was dropped and success
// reported. Refused as on PostgreSQL, inside a transaction too.
TEST_F(Sqlite, TextHoldingNulIsRefusedNotCut) {
  db_->execute("CREATE TABLE t(v TEXT)").value();
  db_->execute("INSERT INTO t VALUES ('kept')").value();
  using namespace std::string_literals;
  // The `s` suffix keeps the literal's full length. Built from a plain `const char*`, the string
  // would end at the NUL and the test would send harmless text.
  const std::string insert = "INSERT INTO t VALUES ('first')\0; INSERT INTO t VALUES ('second')"s;
  // Cut at the NUL, this DELETE would match no row and report success; read whole, it would delete
  // everything. Either way the caller would not get what the text says, hence an error.
  const std::string remove = "DELETE FROM t WHERE v = 'nothing'\0 OR 1=1"s;
  const std::string nul(kSqlTextHoldsNul);
  EXPECT_EQ(error_of(db_->execute(insert)), "SQLite execute error: " + nul);
  EXPECT_EQ(error_of(db_->execute_with_params(remove, {})), "SQLite execute_with_params error: " + nul);
  EXPECT_EQ(error_of(db_->query("SELECT 1\0 FROM nowhere"s)), "SQLite query error: " + nul);
  auto tx = db_->transaction().value();
  EXPECT_EQ(error_of(tx->execute(remove)), "SQLite transaction execute error: " + nul);
  // The refusal leaves the transaction open and usable, so the commit still succeeds. The one row
  // counted below is 'kept'.
  EXPECT_TRUE(tx->commit());
  EXPECT_EQ(db_->query("SELECT v FROM t").value().row_count, 1u);
}

// The C library lets a column be named with bytes that are not UTF-8: each
// such byte reads as U+FFFD, in rows and in cells alike.
TEST_F(Sqlite, ColumnNamesThatAreNotUtf8) {
  // The byte ff never occurs in UTF-8. The byte c3 opens a two-byte character, but "(" cannot
  // continue it, so only c3 is replaced and "(" stays. The third name holds a valid pair and
  // passes unchanged.
  const std::string sql = "SELECT 1 AS \"a\xff\", 2 AS \"\xc3(\", 3 AS \"ok \xc3\xa9\"";
  const std::vector<std::string> names = {"a\uFFFD", "\uFFFD(", "ok \u00e9"};
  EXPECT_EQ(db_->query(sql).value().rows->at(0).columns, names);
  struct Columns final : QELMDBCellSink {
    std::vector<std::string> names;
    bool take(const QELMDBCells& b) override {
      names = b.columns;
      return true;
    }
  } cells;
  ASSERT_TRUE(db_->query_cells(sql, cells));
  EXPECT_EQ(cells.names, names);
}

TEST_F(Sqlite, Batches) {
  db_->execute("CREATE TABLE t(id INTEGER PRIMARY KEY)").value();
  // With no parameter sets the result is an empty list. The statement is not even prepared, or the
  // missing table in the next line would give an error.
  EXPECT_TRUE(db_->execute_batch("INSERT INTO t VALUES (?)", {}).value().empty());
  EXPECT_TRUE(db_->query_batch("SELECT * FROM nowhere", {}).value().empty());  // sends nothing
  // The sets run one after another with no transaction around them: the second repeats id 1 and
  // fails, the first stays in the table, and id 2 is never tried. A caller who needs all or
  // nothing has to open a transaction.
  auto r = db_->execute_batch("INSERT INTO t VALUES (?)", {{db_integer(1)}, {db_integer(1)}, {db_integer(2)}});
  EXPECT_EQ(
      error_of(r),
      "SQLite execute_with_params error: error returned from database: (code: 1555) UNIQUE constraint failed: t.id");
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), 1);  // first applied, third not run
  EXPECT_EQ(scalar("SELECT max(id) FROM t"), 1);
  // One result for each parameter set, in the order given: the only id is 1, so `id >= 0` finds
  // one row and `id >= 5` none.
  auto q = db_->query_batch("SELECT id FROM t WHERE id >= ?", {{db_integer(0)}, {db_integer(5)}}).value();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].row_count, 1u);
  EXPECT_EQ(q[1].row_count, 0u);
}

TEST_F(Sqlite, ParametersBindByKind) {
  // `any_col` has no declared type, so SQLite stores a value there as it was bound. A typed column
  // could convert it and hide which kind the binding chose.
  db_->execute("CREATE TABLE k(id INTEGER, txt TEXT, any_col)").value();
  const QELMDBParams rows[] = {
      {db_integer(1), QELMDBValue("abc"), QELMDBValue(nullptr)},
      {db_integer(2), QELMDBValue("5"), QELMDBValue(true)},
      {db_integer(3), QELMDBValue("x"), QELMDBValue::parse(R"({"a":1,"b":[2]})")},
      {db_integer(4), QELMDBValue("y"), QELMDBValue(2.5)},
      {db_integer(5), QELMDBValue("z"), QELMDBValue(std::numeric_limits<std::uint64_t>::max())},
      {db_integer(-6), QELMDBValue("w"), QELMDBValue::parse("[1,\"a\"]")},
  };
  // JSON true is bound as the integer 1, objects and arrays as their JSON text, and an unsigned
  // value above the signed 64-bit range as a real. The queries below check this through `typeof`
  // and by comparing in SQL.
  for (const auto& p : rows) EXPECT_EQ(db_->execute_with_params("INSERT INTO k VALUES (?, ?, ?)", p).value(), 1u);
  EXPECT_EQ(scalar("SELECT length(txt) FROM k WHERE id = 1"), 3);  // no quotes
  EXPECT_EQ(scalar("SELECT any_col IS NULL FROM k WHERE id = 1"), 1);
  EXPECT_EQ(scalar("SELECT any_col FROM k WHERE id = 2"), 1);  // true as 1
  EXPECT_EQ(scalar("SELECT json_extract(any_col, '$.b[0]') FROM k WHERE id = 3"), 2);
  EXPECT_EQ(scalar("SELECT typeof(any_col) = 'real' FROM k WHERE id = 4"), 1);
  EXPECT_EQ(scalar("SELECT typeof(any_col) = 'real' FROM k WHERE id = 5"), 1);
  EXPECT_EQ(scalar("SELECT any_col = '[1,\"a\"]' FROM k WHERE id = -6"), 1);

  // A text id finds an integer id and a text id alike.
  auto by_text = db_->query_with_params("SELECT txt FROM k WHERE id = ?", {QELMDBValue("2")}).value();
  // The INTEGER column makes SQLite turn the text '2' into a number before comparing, which finds
  // row 2, whose `txt` is "5". The next query goes the other way: the integer 5 is compared with a
  // TEXT column as '5'.
  ASSERT_EQ(by_text.row_count, 1u);
  EXPECT_EQ(by_text.rows->at(0).get_string_value("txt"), "5");
  EXPECT_EQ(db_->query_with_params("SELECT id FROM k WHERE txt = ?", {db_integer(5)}).value().row_count, 1u);
  // `IS ?` matches a bound NULL, whereas `= ?` would find nothing. Only row 1 has NULL in
  // `any_col`.
  EXPECT_EQ(db_->query_with_params("SELECT id FROM k WHERE any_col IS ?", {QELMDBValue(nullptr)}).value().row_count,
            1u);

  // Too few and too many parameters are both errors. SQLite itself would read a parameter left
  // unbound as NULL and carry on.
  EXPECT_EQ(error_of(db_->query_with_params("SELECT ?", {})),
            "SQLite query_with_params error: the statement takes 1 parameters but 0 were given");
  EXPECT_EQ(error_of(db_->execute_with_params("SELECT 1", {db_integer(1)})),
            "SQLite execute_with_params error: the statement takes 0 parameters but 1 were given");
}

TEST_F(Sqlite, ConverterTable) {
  db_->execute("CREATE TABLE c(i INTEGER, b BOOLEAN, r REAL)").value();
  // SQLite keeps 'abc' as text even in an INTEGER column, and 9e999 is beyond a double, so it is
  // stored as infinity. The converter therefore has to go by each cell's own type, not by the
  // column's.
  db_->execute("INSERT INTO c VALUES (5, 1, 1.5), ('abc', 0, 9e999), (-3, NULL, -0.0)").value();
  auto rows = db_->query("SELECT i, b, r FROM c").value();
  ASSERT_EQ(rows.row_count, 3u);
  const auto& r0 = rows.rows->at(0);
  EXPECT_EQ(r0.values[0], db_integer(5));
  // Integers from 0 up come back as unsigned JSON numbers and negative ones as signed, as the -3
  // in the third row shows.
  EXPECT_TRUE(r0.values[0]->is_number_unsigned());
  EXPECT_EQ(r0.values[1], db_integer(1));  // a number, not true
  EXPECT_EQ(r0.values[2], QELMDBValue(1.5));
  const auto& r1 = rows.rows->at(1);
  EXPECT_EQ(r1.values[0], QELMDBValue("abc"));
  // Two kinds of null meet here: an empty optional is SQL NULL, while a filled one holding JSON
  // null stands for a number JSON cannot express.
  ASSERT_TRUE(r1.values[2].has_value());
  EXPECT_TRUE(r1.values[2]->is_null());  // infinity: JSON null, not NULL
  const auto& r2 = rows.rows->at(2);
  EXPECT_TRUE(r2.values[0]->is_number_integer() && !r2.values[0]->is_number_unsigned());
  EXPECT_FALSE(r2.values[1].has_value());

  auto misc = db_->query_one("SELECT x'010203' AS b, x'' AS e, CAST(x'ff41' AS TEXT) AS t, 1 AS d, 2 AS d").value();
  ASSERT_TRUE(misc);
  // Columns are kept by position, so the two named "d" both survive. Looked up by name alone, one
  // of them could not be reached.
  EXPECT_EQ(misc->columns, (std::vector<std::string>{"b", "e", "t", "d", "d"}));
  EXPECT_EQ(value_text(*misc->values[0]), "[1,2,3]");
  EXPECT_EQ(value_text(*misc->values[1]), "[]");
  EXPECT_EQ(value_text(*misc->values[2]), "[255,65]");  // not UTF-8: its bytes
  EXPECT_EQ(misc->values[4], db_integer(2));
}

TEST_F(Sqlite, TransactionStates) {
  db_->execute("CREATE TABLE t(x INTEGER UNIQUE)").value();
  const std::string closed(kSqliteTransactionClosed);
  auto tx = db_->transaction().value();
  EXPECT_EQ(tx->execute("INSERT INTO t VALUES (1)").value(), 1u);
  EXPECT_EQ(tx->query("SELECT x FROM t").value().row_count, 1u);
  EXPECT_EQ(error_of(tx->execute("INSERT INTO nowhere VALUES (1)")),
            "SQLite transaction execute error: error returned from database: (code: 1) no such table: nowhere");
  EXPECT_EQ(tx->execute("INSERT INTO t VALUES (2)").value(), 1u);  // still open after a failed statement
  EXPECT_TRUE(tx->commit());
  // Once finished, each operation gives the same bare text, without the "SQLite transaction ...
  // error" prefix that a failing statement gets.
  EXPECT_EQ(error_of(tx->commit()), closed);
  EXPECT_EQ(error_of(tx->execute("SELECT 1")), closed);
  EXPECT_EQ(error_of(tx->query("SELECT 1")), closed);
  EXPECT_EQ(error_of(tx->rollback()), closed);
  EXPECT_EQ(error_of(tx->close()), closed);
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), 2);

  auto tx2 = db_->transaction().value();
  tx2->execute("INSERT INTO t VALUES (3)").value();
  EXPECT_TRUE(tx2->close());  // rolls back
  EXPECT_EQ(error_of(tx2->close()), closed);
  // Still the two rows of the first transaction: the 3 inserted before `close` was rolled back.
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), 2);
}

TEST_F(Sqlite, EngineEndedTransactionRunsNothingOutsideIt) {
  db_->execute("CREATE TABLE t(x INTEGER UNIQUE)").value();
  db_->execute("INSERT INTO t VALUES (1)").value();
  auto tx = db_->transaction().value();
  tx->execute("INSERT INTO t VALUES (2)").value();
  // On a conflict OR ROLLBACK undoes the whole transaction, not just this statement, so the 2
  // inserted before it is gone too.
  EXPECT_FALSE(tx->execute("INSERT OR ROLLBACK INTO t VALUES (1)"));  // the engine ends the transaction
  // Without this refusal the connection would be back in autocommit mode, and the INSERT would be
  // stored on its own outside any transaction.
  EXPECT_EQ(error_of(tx->execute("INSERT INTO t VALUES (3)")),
            std::string("SQLite transaction execute error: ") + std::string(kSqliteTransactionEnded));
  // The commit does reach the engine, which reports that no transaction is active. Even this
  // failed commit uses up the object, so the rollback after it gets the closed text.
  EXPECT_EQ(error_of(tx->commit()).rfind("SQLite transaction commit error: error returned from database: ", 0), 0u);
  EXPECT_EQ(error_of(tx->rollback()), kSqliteTransactionClosed);
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), 1);
}

// The caller's own COMMIT or ROLLBACK ends the transaction: nothing runs on
// its own afterwards, and neither commit nor rollback claims the work.
TEST_F(Sqlite, TransactionEndedByTheCallerRunsNothingOutsideIt) {
  db_->execute("CREATE TABLE t(x)").value();
  const std::string ended = "SQLite transaction execute error: " + std::string(kSqliteTransactionEnded);
  // Each ending comes with the number of rows that should remain. END is SQLite's other word for
  // COMMIT, so both keep the 1, and ROLLBACK keeps nothing. Each ending is tried with a following
  // commit and with a following rollback.
  for (const auto& [ending, kept] : {std::pair{"COMMIT", 1}, std::pair{"END", 1}, std::pair{"ROLLBACK", 0}})
    for (const bool by_commit : {true, false}) {
      SCOPED_TRACE(std::string(ending) + (by_commit ? ", commit" : ", rollback"));
      db_->execute("DELETE FROM t").value();
      auto tx = db_->transaction().value();
      tx->execute("INSERT INTO t VALUES (1)").value();
      EXPECT_EQ(error_of(tx->execute(ending)), "<success>");
      EXPECT_EQ(error_of(tx->execute("INSERT INTO t VALUES (2)")), ended);
      // Both calls must report an error although the caller's COMMIT may have stored the row: the
      // object did not end the transaction, so it does not report success for it.
      EXPECT_EQ(error_of(by_commit ? tx->commit() : tx->rollback()),
                by_commit ? "SQLite transaction commit error: error returned from database: (code: 1) cannot commit - "
                            "no transaction is active"
                          : "SQLite transaction rollback error: error returned from database: (code: 1) cannot "
                            "rollback - no transaction is active");
      // Drops the handle before counting, so the count also covers whatever its destruction does
      // to the file.
      tx.reset();
      EXPECT_EQ(scalar("SELECT count(*) FROM t"), kept);
    }
}

TEST_F(Sqlite, DroppedTransactionLeavesNothingAndItsConnectionServesAgain) {
  ConnectionPoolSettings one;
  // With a single connection, each statement below has to run on the one the dropped transaction
  // used, so anything left open there would show.
  one.max_connections = 1;
  one.acquire_timeout = 30s;  // a connection that never came back would meet it
  auto db = open(file("one.db"), one);
  db->execute("CREATE TABLE t(x)").value();
  {
    auto tx = db->transaction().value();
    tx->execute("INSERT INTO t VALUES (1)").value();
  }  // dropped open
  auto left = db->query_one("SELECT count(*) FROM t").value();
  EXPECT_EQ(left->values[0], db_integer(0));
  EXPECT_EQ(db->execute("INSERT INTO t VALUES (2)").value(), 1u);  // autocommits on the same connection

  // A transaction begun by a statement is rolled back as its connection
  // returns: the next statement autocommits, as another reader sees.
  db->execute("BEGIN").value();
  db->execute("INSERT INTO t VALUES (3)").value();
  // Rows 2 and 3, read by a backend of its own. Had the BEGIN stayed open on the pooled
  // connection, the 3 would be uncommitted and this reader would count 1.
  EXPECT_EQ(open(file("one.db"))->query_one("SELECT count(*) FROM t").value()->values[0], db_integer(2));
}

TEST_F(Sqlite, RacingCommitsReachTheDriverOnce) {
  db_->execute("CREATE TABLE t(x)").value();
  for (int round = 0; round < 20; ++round) {
    auto tx = db_->transaction().value();
    tx->execute("INSERT INTO t VALUES (1)").value();
    std::atomic<int> ok{0}, closed{0};
    std::vector<std::thread> threads;
    // Both threads commit the same object. One must win and the other must get the closed text; a
    // driver error, such as a second COMMIT reaching the engine, would be counted in neither and
    // fail the checks.
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&] {
        auto r = tx->commit();
        if (r)
          ++ok;
        else if (r.error().message() == kSqliteTransactionClosed)
          ++closed;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(closed.load(), 1);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), 20);
}

TEST_F(Sqlite, TwoWriterThreads) {
  db_->execute("CREATE TABLE t(worker INTEGER, n INTEGER)").value();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // SQLite lets one writer in at a time, so the two threads keep meeting each other's lock. None
  // of the 2 * 150 = 300 inserts may fail with a busy error.
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&, w] {
      for (int n = 0; n < 150; ++n)
        if (!db_->execute_with_params("INSERT INTO t VALUES (?, ?)", {db_integer(w), db_integer(n)})) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), 300);
}

TEST_F(Sqlite, WaitsForAnotherWritersLock) {
  db_->execute("CREATE TABLE t(x)").value();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &other), SQLITE_OK);
  // A plain library connection plays the foreign writer. BEGIN IMMEDIATE takes the write lock at
  // once, so the lock is held before the backend tries its INSERT.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO t VALUES (0)", nullptr, nullptr, nullptr), SQLITE_OK);
  std::jthread release([&] {
    std::this_thread::sleep_for(300ms);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  EXPECT_EQ(db_->execute("INSERT INTO t VALUES (1)").value(), 1u);
  // The releasing thread uses `other`, so it must have finished before the handle is closed.
  release.join();
  sqlite3_close(other);
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), 2);
}

// The connections a child inherits stay unused there (closing one would
// roll back, in the shared file, what the parent left open).
TEST_F(Sqlite, ABackendUsedOnBothSidesOfAForkGivesEachItsOwnAnswers) {
  db_->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, x INTEGER)").value();
  db_->execute("INSERT INTO t VALUES (1, 10), (2, 20)").value();
  ConnectionPoolSettings one;
  one.max_connections = 1;
  // The backend is opened inside the lambda, so the shared check decides when it happens, and each
  // one it opens is limited to one connection.
  test::check_fork([&] { return open(file(), one); }, "t", "");
}

// Returns once thread `tid`, running a statement, sleeps: the one sleep of
// a statement is its wait for another writer's lock.
void until_sleeping(QELMDatabase&, pid_t tid) {
  // On Linux this file starts with the number of the system call the thread is blocked in. For a
  // running thread it holds a word instead, so reading a number fails and the loop tries again.
  // Its content is made on reading, so it is opened anew each round.
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  // There is no time limit here: the caller must make sure that the thread does come to wait for a
  // lock, or this spins for good.
  for (;;) {
    std::ifstream in(path);
    long number = -1;
    // Either call can lie behind a sleep, depending on the C library, so both count.
    if (in >> number && (number == SYS_clock_nanosleep || number == SYS_nanosleep)) return;
    std::this_thread::yield();
  }
}

TEST_F(Sqlite, ATransactionMidStatementInTheParentFailsInTheChildAtOnce) {
  db_->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, x INTEGER)").value();
  db_->execute("INSERT INTO t VALUES (1, 10), (2, 20)").value();
  // `until_sleeping` is this engine's way of telling that a statement is under way and blocked,
  // which the shared check cannot know by itself.
  test::check_transaction_mid_statement_across_fork([&] { return open(file()); }, "t", until_sleeping);
}

TEST_F(Sqlite, EveryWayIntoATransactionFromAForkedChildFailsAtOnce) {
  db_->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, x INTEGER)").value();
  db_->execute("INSERT INTO t VALUES (1, 10), (2, 20)").value();
  test::check_transaction_entries_across_fork([&] { return open(file()); }, "t", until_sleeping);
}

// Forks while another thread is inside the library (its file's lock table,
// its allocator): every child opens the file anew and reads it.
TEST_F(Sqlite, AChildForkedWhileAThreadIsInsideTheLibraryOpensTheFileAnew) {
  db_->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, x INTEGER)").value();
  db_->execute("INSERT INTO t VALUES (1, 10), (2, 20)").value();
  std::atomic<int> wrong{0};
  // Declared after `wrong`, which its thread updates, so the loop is stopped and joined before the
  // counter goes away.
  CallerLoop caller([&] {
    auto r = db_->query("SELECT x FROM t ORDER BY id");
    if (!r || r->row_count != 2) ++wrong;
  });
  QELMDatabaseConfig c = QELMDatabaseConfig::sqlite();
  c.database = file();
  for (int i = 0; i < 40; ++i) {
    // The child's exit code tells what went wrong: 2 if it could not open the file, 3 if it read
    // something other than the two rows. The backend is its own, not the inherited `db_`.
    const std::string ended = test::run_in_child(
        [&] {
          auto mine = open_sqlite_database(c, {}, nullptr);
          if (!mine) return 2;
          auto n = (*mine)->query_one("SELECT COUNT(*) FROM t");
          return n && *n && (*n)->values.at(0) == db_integer(2) ? 0 : 3;
        },
        60s);
    EXPECT_EQ(ended, "") << "fork " << i;
  }
  // Forking must not disturb the parent either: each query of the loop running beside the forks
  // has to return both rows.
  EXPECT_EQ(wrong.load(), 0);
}

// A fork beside statements that end soon waits for them: a child forked
// in the middle of one would find the file's lock records as the parent
// left them, and never get to write it.
TEST_F(Sqlite, AChildForkedBesideShortStatementsWritesTheFile) {
  db_->execute("CREATE TABLE u(x)").value();
  db_->execute("CREATE TABLE big(x)").value();
  db_->execute(
         "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 5000) "
         "INSERT INTO big SELECT n FROM c")
      .value();
  std::atomic<int> wrong{0};
  CallerLoop caller([&] {
    auto r = db_->query_one("SELECT sum(x) FROM big");
    // The sum of 1 to 5000 is 5000 * 5001 / 2 = 12502500. Adding up the whole table makes each
    // statement long enough for a fork to fall into the middle of one.
    if (!r || !*r || (*r)->values.at(0) != db_integer(12502500)) ++wrong;
  });
  const std::string path = file();
  for (int i = 0; i < 20; ++i) {
    const std::string ended = test::run_in_child(
        [&] {
          auto mine = open(path);
          // Writing is the point here: it needs the file's write lock, which a plain read would
          // not ask for. Each of the 20 children adds one row, which the final count confirms.
          return mine && mine->execute("INSERT INTO u VALUES (1)") ? 0 : 3;
        },
        60s);
    EXPECT_EQ(ended, "") << "fork " << i;
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM u"), 20);
}

// A fork while another thread waits for a writer's lock does not wait for
// it: the lock is let go only after the fork, and the waiting write then
// gets through (a fork held until the wait gave up would fail it).
TEST_F(Sqlite, AForkDoesNotWaitForAThreadWaitingForAWritersLock) {
  db_->execute("CREATE TABLE t(x)").value();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO t VALUES (0)", nullptr, nullptr, nullptr), SQLITE_OK);
  std::atomic<bool> calling{false};
  // Starts out as an error, so the test cannot pass if the write never ran.
  QELMResult<std::uint64_t> wrote = fail(QELMError::other("not run"));
  std::jthread writer([&] {
    calling = true;
    wrote = db_->execute("INSERT INTO t VALUES (1)");
  });
  while (!calling) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);  // into its wait (a fork before it proves nothing, and passes)
  // The child does nothing; what is tested is that the fork itself returns while the writer is
  // still waiting.
  EXPECT_EQ(test::run_in_child([] { return 0; }, 60s), "");
  // The lock is released only now. A fork that waited for the writer could not have got this far
  // before the writer's wait ran out, and `wrote` would then hold an error.
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  // `wrote` is a plain variable set by the other thread, so it may be read only after this join.
  writer.join();
  sqlite3_close(other);
  EXPECT_EQ(error_of(wrote), "<success>");
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), 2);
}

// A statement that never ends does not hold a fork off: the fork goes
// through between two of its steps, and the child (forked twice over, from
// a child) opens the file anew and reads it.
TEST_F(Sqlite, AForkBesideAStatementThatNeverEndsGoesThrough) {
  db_->execute("CREATE TABLE t(x)").value();
  db_->execute("INSERT INTO t VALUES (1), (2)").value();
  const std::string path = file();
  // The endless statement lives in a child because nothing in the test stops it: its thread cannot
  // be joined and ends only with its process. The forks under test are therefore made from that
  // child.
  const std::string ended = test::run_in_child(
      [&] {
        auto mine = open(path);
        if (!mine) return 2;
        std::atomic<bool> calling{false};
        std::thread([&] {
          calling = true;
          (void)mine->query_one(
              "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT count(*) FROM c");
        }).detach();  // ended with this process
        while (!calling) std::this_thread::yield();
        std::this_thread::sleep_for(50ms);  // into its steps (a fork before them proves nothing, and passes)
        for (int i = 0; i < 3; ++i) {
          const std::string read = test::run_in_child(
              [&] {
                auto again = open(path);
                // A failed open is turned into an error result, so the single check below covers
                // opening and reading alike.
                auto n = again ? again->query_one("SELECT count(*) FROM t") : fail(QELMError::other("no database"));
                return n && *n && (*n)->values.at(0) == db_integer(2) ? 0 : 3;
              },
              20s);
          // Codes 4, 5 and 6 name the round that failed and stay apart from 2, which means that
          // the outer child could not open the file.
          if (!read.empty()) return 4 + i;
        }
        return 0;
      },
      60s);
  EXPECT_EQ(ended, "");
}

// A child forked while the parent holds a transaction open writes the file
// once the parent's transaction has ended.
TEST_F(Sqlite, AChildForkedBesideAnOpenTransactionWritesTheFileOnceItEnds) {
  // GTEST_SKIP returns from the test body, so nothing below it runs while it stands.
  GTEST_SKIP() << "SQLite's lock records of a file are process-wide and a child has no way to clear the parent's";
  db_->execute("CREATE TABLE t(x)").value();
  db_->execute("INSERT INTO t VALUES (1), (2)").value();
  auto tx = db_->transaction().value();
  ASSERT_TRUE(tx->query("SELECT count(*) FROM t"));
  // Pipe `a` tells the committer that the child is running, and pipe `b` tells the child that the
  // commit is over. This order puts the fork inside the open transaction and the child's write
  // after its end.
  int a[2], b[2];
  ASSERT_EQ(::pipe(a), 0);
  ASSERT_EQ(::pipe(b), 0);
  const std::string path = file();
  std::thread committer([&] {
    char c;
    if (::read(a[0], &c, 1) == 1) (void)tx->commit();
    (void)::write(b[1], "x", 1);
  });
  const std::string ended = test::run_in_child(
      [&] {
        char c;
        (void)::write(a[1], "x", 1);
        if (::read(b[0], &c, 1) != 1) return 2;
        auto again = open(path);
        return again && again->execute("INSERT INTO t VALUES (3)") ? 0 : 3;
      },
      20s);
  committer.join();
  for (const int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
  EXPECT_EQ(ended, "");
}

TEST_F(Sqlite, CloseFailsLaterOperationsButLetsAnOpenTransactionFinish) {
  ConnectionPoolSettings s;
  // `close` waits for a connection that the open transaction will not give back, so a short limit
  // keeps the test quick.
  s.acquire_timeout = 200ms;
  auto db = open(file("close.db"), s);
  db->execute("CREATE TABLE t(x)").value();
  auto tx = db->transaction().value();
  EXPECT_TRUE(db->is_connected());
  db->close();  // waits at most the wait setting for the transaction's connection
  EXPECT_FALSE(db->is_connected());
  db->close();
  const std::string closed_pool(kPoolClosed);
  EXPECT_EQ(error_of(db->ping()), "SQLite ping error: " + closed_pool);
  EXPECT_EQ(error_of(db->execute("SELECT 1")), "SQLite execute error: " + closed_pool);
  EXPECT_EQ(error_of(db->transaction()), "SQLite transaction begin error: " + closed_pool);
  EXPECT_EQ(db->database_type(), DatabaseType::SQLite);
  // The transaction keeps its connection through the close, so it can still write and commit while
  // the backend refuses new work.
  EXPECT_EQ(tx->execute("INSERT INTO t VALUES (1)").value(), 1u);
  EXPECT_TRUE(tx->commit());
  // The closed backend can no longer answer, so a new one on the same file confirms that the
  // commit arrived.
  auto again = open(file("close.db"));
  EXPECT_EQ(again->query_one("SELECT count(*) FROM t").value()->values[0], db_integer(1));
}

TEST_F(Sqlite, MemoryDatabaseIsSharedByTheBackendsConnectionsOnly) {
  auto mem = open(":memory:");
  mem->execute("CREATE TABLE t(x)").value();
  mem->execute("INSERT INTO t VALUES (1)").value();
  auto tx = mem->transaction().value();                            // holds the first connection
  EXPECT_EQ(mem->query("SELECT x FROM t").value().row_count, 1u);  // a second connection sees it
  tx->rollback().value();
  // The same name in a second backend gives a separate, empty database: sharing ends at the
  // backend, so the table is missing here.
  auto other = open(":memory:");
  EXPECT_EQ(error_of(other->query("SELECT x FROM t")),
            "SQLite query error: error returned from database: (code: 1) no such table: t");
}

TEST_F(Sqlite, Opening) {
  QELMDatabaseConfig c = QELMDatabaseConfig::sqlite();
  // SQLite creates a missing file but not a missing directory, so this open fails.
  c.database = (dir_.path() / "missing" / "x.db").string();
  EXPECT_EQ(error_of(open_sqlite_database(c, {}, nullptr)),
            "error returned from database: (code: 14) unable to open database file");
  c.database = file("not-a-db");
  // The unnamed stream is closed at the end of this statement, so the text is in the file before
  // the next line opens it.
  std::ofstream(c.database) << "this is no database file, only text that fills its header and more of it";
  EXPECT_EQ(error_of(open_sqlite_database(c, {}, nullptr)),
            "error returned from database: (code: 26) file is not a database");
  c.database = file("new.db");
  EXPECT_TRUE(open_sqlite_database(c, {}, nullptr));
  EXPECT_TRUE(std::filesystem::exists(c.database));

  // A path holding a NUL would open the file named by its start.
  c.database = file("real.db") + std::string("\0.not-this-one", 14);
  // The explicit length of 14 covers the NUL and the 13 characters after it; without it the added
  // string would be empty. The check below shows that the path was refused before a file with the
  // shortened name came to be.
  EXPECT_EQ(error_of(connect_database_pool(QELMDatabasePool(c))),
            "Configuration error: " + std::string(kSqliteConnectFailed) + "the database path contains a NUL byte");
  EXPECT_FALSE(std::filesystem::exists(file("real.db")));
}

// A connection that ran foreign SQL is opened anew before its next user:
// SQLite has no reset of a connection's state. The repository's statements
// then see the file's table, and may write.
TEST_F(Sqlite, ForeignConnectionStateIsResetBeforeTheNextUser) {
  db_->execute("CREATE TABLE t(id INTEGER PRIMARY KEY)").value();
  db_->execute("INSERT INTO t VALUES (1)").value();
  // Each probe changes its answer if the state leaks. A temporary `t` hides the file's table, so
  // the count would be 3, or 2 in the transaction case, instead of 1; an attached file adds a line
  // to the database list; and 'a' LIKE 'A' turns from 1 to 0.
  const std::vector<test::SessionState> states = {
      {"temporary table",
       {"CREATE TEMP TABLE t AS SELECT 1 AS id UNION ALL SELECT 2 UNION ALL SELECT 3"},
       "SELECT count(*) FROM t"},
      {"temporary table in a committed transaction",
       {"CREATE TEMP TABLE t(id)", "INSERT INTO t VALUES (5), (6)"},
       "SELECT count(*) FROM t",
       true},
      {"read only", {"PRAGMA query_only = 1"}, "PRAGMA query_only"},
      {"attached database",
       {"ATTACH DATABASE '" + file("other.db") + "' AS other"},
       "SELECT count(*) FROM pragma_database_list"},
      {"foreign keys", {"PRAGMA foreign_keys = 1"}, "PRAGMA foreign_keys"},
      {"case-sensitive LIKE", {"PRAGMA case_sensitive_like = 1"}, "SELECT 'a' LIKE 'A'"},
  };
  QELMDatabaseConfig c = QELMDatabaseConfig::sqlite();
  // The same file as the fixture's, so the one row inserted above is what the repository has to
  // find.
  c.database = file();
  test::check_foreign_state_is_reset(c, "t", states, "");
}

// The cell path gives what the converter gives, in batches that keep their
// room small: 128 rows, or fewer once their texts reach 64 KiB.
TEST_F(Sqlite, CellsInBatches) {
  db_->execute("CREATE TABLE k(id INTEGER PRIMARY KEY, v)").value();
  db_->execute(
         "INSERT INTO k VALUES (1, 5), (2, -3), (3, 1.5), (4, 9e999), (5, 'é'), (6, CAST(x'ff41' AS TEXT)), "
         "(7, x''), (8, x'00ff'), (9, NULL), (10, '')")
      .value();
  // The two parameters are the first and last number to generate, so 11 and 300 give 290 rows. It
  // is only a beginning and needs a statement that reads from `s`.
  const std::string upto = "WITH RECURSIVE s(n) AS (SELECT ? UNION ALL SELECT n + 1 FROM s WHERE n < ?) ";
  db_->execute_with_params(upto + "INSERT INTO k SELECT n, printf('%.*c', 1000, 'x') FROM s",
                           {db_integer(11), db_integer(300)})
      .value();
  db_->execute_with_params(upto + "INSERT INTO k SELECT n, n FROM s", {db_integer(301), db_integer(500)}).value();
  // Rebuilds ordinary rows from the cells, so that they can be compared with what `query` returns,
  // and notes the size of each batch.
  struct Batches final : QELMDBCellSink {
    std::vector<std::size_t> sizes;
    std::vector<QELMDBRow> rows;  // each cell through its JSON form, as the converter gives it
    bool take(const QELMDBCells& b) override {
      using K = QELMDBCells::Kind;
      sizes.push_back(b.row_count);
      for (std::size_t r = 0; r < b.row_count; ++r) {
        QELMDBRow row;
        row.columns = b.columns;
        for (std::size_t i = 0; i < b.columns.size(); ++i) {
          const auto& c = b.row(r)[i];
          switch (c.kind) {
            case K::Integer:
              row.values.push_back(db_integer(c.integer));
              break;
            case K::Float:
              row.values.push_back(db_float(c.real));
              break;
            case K::Text:
              // `span` gives the cell's characters within the batch; they are put into a string of
              // their own, as `rows` is read long after this batch is done.
              row.values.push_back(QELMDBValue(std::string(b.span(c))));
              break;
            case K::Bytes: {
              // The converter shows a blob as an array of byte values, x'00ff' as [0,255], so the
              // raw bytes are brought into that form here.
              QELMDBValue a = QELMDBValue::array();
              for (unsigned char x : b.span(c)) a.push_back(static_cast<std::uint64_t>(x));
              row.values.push_back(std::move(a));
              break;
            }
            case K::Value:
              // For this kind `offset` is an index into the batch's `values`, not a place in its
              // text.
              row.values.push_back(b.values[c.offset]);
              break;
            case K::Null:
              row.values.emplace_back(std::nullopt);
              break;
          }
        }
        rows.push_back(std::move(row));
      }
      return true;
    }
  } sink;
  ASSERT_TRUE(db_->query_cells("SELECT * FROM k", sink));
  // Rows of 1000 characters pass 65536 bytes at the 66th. The first batch has the 10 short rows
  // and 66 long ones, 76 in all, and three more take 66 each. The 26 long rows left are topped up
  // with 102 integers to 128, and the last 98 integers follow: 500 rows together.
  EXPECT_EQ(sink.sizes, (std::vector<std::size_t>{76, 66, 66, 66, 128, 98}));
  auto expected = db_->query("SELECT * FROM k").value();
  // An ASSERT, as the loop below uses the same index on both sides.
  ASSERT_EQ(sink.rows.size(), expected.row_count);
  for (std::size_t i = 0; i < sink.rows.size(); ++i) {
    const auto& want = expected.rows->at(i);
    EXPECT_EQ(sink.rows[i].columns, want.columns);
    // Infinity is the JSON null in the converter's form, a Null cell here: both None in Python.
    if (i == 3) {
      // Index 3 is the row with id 4, whose 9e999 was stored as infinity.
      EXPECT_FALSE(sink.rows[i].values[1].has_value());
    } else {
      EXPECT_EQ(sink.rows[i].values, want.values) << "row " << i + 1;
    }
  }

  struct Stop final : QELMDBCellSink {
    int batches = 0;
    // Answers false to the first batch and true to later ones, because the same sink also serves
    // the queries after it.
    bool take(const QELMDBCells&) override { return ++batches > 1; }
  } stop;
  ASSERT_TRUE(db_->query_cells("SELECT * FROM k", stop));
  // Stopping early is a success, not an error, and the rest of the 500 rows is not delivered.
  EXPECT_EQ(stop.batches, 1) << "false ends the query";
  EXPECT_TRUE(db_->query_cells("SELECT * FROM k WHERE id < 0", stop));
  EXPECT_EQ(stop.batches, 1) << "no rows, no batch";
  // The error carries the "query" prefix, the same text that `query` gives for a missing table.
  EXPECT_EQ(error_of(db_->query_cells("SELECT * FROM nowhere", stop)),
            "SQLite query error: error returned from database: (code: 1) no such table: nowhere");
}

}  // namespace
}  // namespace qelm
