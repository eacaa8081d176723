#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database/orm/py_repository.hpp"
#include "database/pool.hpp"
#include "database/postgres/postgres_database.hpp"
#include "descriptor_limit.hpp"
#include "server_test_support.hpp"
#include "session_reset.hpp"
#include "support/failing_allocation.hpp"
#include "support/loopback_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_trust.hpp"

namespace qelm {
namespace {

using namespace std::chrono_literals;
using test::error_of;
using test::scalar;
using test::starts_with;

// The first cell of the first row of a query run in `tx`.
QELMDBCell scalar_of(QELMDatabaseTransaction& tx, const std::string& sql) {
  auto r = tx.query(sql);
  EXPECT_TRUE(r && r->row_count > 0) << error_of(r);
  if (!r || r->row_count == 0) return std::nullopt;
  return r->rows->front().values.at(0);
}

class Postgres : public ::testing::Test {
 protected:
  void SetUp() override {
    QELM_REQUIRE_SETTING(host, "QELM_TEST_PG_HOST");
    config_ = *test::server_config(DatabaseType::Postgres);
    db_ = open(config_);
    ASSERT_TRUE(db_);
    t_ = test::unique_table("pg");
  }
  void TearDown() override {
    if (db_) db_->execute("DROP TABLE IF EXISTS " + t_).value();
  }

  std::shared_ptr<QELMDatabase> open(const QELMDatabaseConfig& c, ConnectionPoolSettings s = {}) {
    auto db = open_postgres_database(c, std::move(s), nullptr);
    EXPECT_TRUE(db) << error_of(db);
    return db ? *db : nullptr;
  }
  QELMDBRow row(const std::string& sql, const QELMDBParams& params = {}) {
    auto r = db_->query_with_params(sql, params);
    EXPECT_TRUE(r && r->row_count == 1) << error_of(r);
    return r && r->row_count == 1 ? r->rows->front() : QELMDBRow{};
  }

  QELMDatabaseConfig config_;
  std::shared_ptr<QELMDatabase> db_;
  std::string t_;
};

TEST_F(Postgres, StatementContract) {
  EXPECT_EQ(db_->database_type(), DatabaseType::Postgres);
  EXPECT_EQ(db_->execute("CREATE TABLE " + t_ + "(id serial PRIMARY KEY, name text)").value(), 0u);
  EXPECT_EQ(db_->execute("INSERT INTO " + t_ + "(name) VALUES ('a'), ('b')").value(), 2u);
  EXPECT_EQ(db_->execute("INSERT INTO " + t_ + "(name) VALUES ('c')").value(), 1u);
  EXPECT_EQ(db_->execute("UPDATE " + t_ + " SET name = 'z' WHERE id = 99").value(), 0u);
  EXPECT_EQ(db_->execute("CREATE INDEX ON " + t_ + "(name)").value(), 0u);  // no count in its completion

  auto all = db_->query("SELECT id, name FROM " + t_ + " ORDER BY id").value();
  EXPECT_EQ(all.row_count, 3u);
  EXPECT_EQ(all.affected_rows, 3u);
  EXPECT_FALSE(all.last_insert_id);
  EXPECT_EQ(all.rows->at(2).get_string_value("name"), "c");
  auto none = db_->query("UPDATE " + t_ + " SET name = 'q' WHERE id = 1").value();
  EXPECT_EQ(none.row_count, 0u);
  EXPECT_EQ(none.affected_rows, 0u);
  EXPECT_FALSE(db_->query_one("SELECT * FROM " + t_ + " WHERE id = 99").value());
  EXPECT_EQ(db_->query_one("SELECT id FROM " + t_ + " ORDER BY id DESC").value()->values[0], db_integer(3));
  EXPECT_TRUE(db_->ping().value());

  EXPECT_EQ(error_of(db_->query("SELECT * FROM missing_table")),
            "PostgreSQL query error: error returned from database: (code: 42P01) relation \"missing_table\" does not "
            "exist");
  EXPECT_TRUE(starts_with(error_of(db_->execute("INSERT INTO " + t_ + "(id) VALUES (1)")),
                          "PostgreSQL execute error: error returned from database: (code: 23505) duplicate key"));
  // Two statements in one text: refused, and neither runs.
  auto two = db_->execute("INSERT INTO " + t_ + "(name) VALUES ('d'); INSERT INTO " + t_ + "(name) VALUES ('e')");
  EXPECT_EQ(error_of(two),
            "PostgreSQL execute error: error returned from database: (code: 42601) cannot insert multiple commands "
            "into a prepared statement");
  EXPECT_EQ(scalar(*db_, "SELECT count(*) FROM " + t_), db_integer(3));
}

TEST_F(Postgres, ConvertsEveryColumnType) {
  db_->execute("DROP TYPE IF EXISTS " + t_ + "_mood").value();
  db_->execute("CREATE TYPE " + t_ + "_mood AS ENUM ('happy', 'sad')").value();
  const auto r =
      row("SELECT 1::int4 AS a, 2::int8 AS b, 1.5::float8 AS c, 'x'::text AS d, true AS e, '\\x0102'::bytea AS f, "
          "1.5::numeric AS g, '2024-05-06 07:08:09.5+00'::timestamptz AS h, NULL::int AS i, "
          "'NaN'::float8 AS nan, '-Infinity'::float4 AS inf, 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid AS u, "
          "'{\"k\": [1, 2.5, null, \"s\"]}'::jsonb AS jb, '{\"big\": 123456789012345678901234}'::json AS jbig, "
          "ARRAY[1, 2, 3]::int[] AS arr, 'sad'::" +
          t_ +
          "_mood AS mood, '1 day 02:00:00'::interval AS iv, 'z'::char(3) AS ch, false AS no, "
          "''::bytea AS empty, 12.50::numeric(6,2) AS money_like, 'NaN'::numeric AS numnan, "
          "'2024-05-06'::date AS dt, -7::int2 AS neg, 9223372036854775807::int8 AS max");
  db_->execute("DROP TYPE " + t_ + "_mood").value();
  auto json = [](const char* text) { return QELMDBCell(QELMDBValue::parse(text)); };
  const std::vector<std::pair<std::string, QELMDBCell>> expected = {
      {"a", db_integer(1)},
      {"b", db_integer(2)},
      {"c", QELMDBValue(1.5)},
      {"d", QELMDBValue("x")},
      {"e", QELMDBValue(true)},
      {"f", json("[1, 2]")},
      {"g", QELMDBValue("1.5")},
      {"h", QELMDBValue("2024-05-06 07:08:09.5+00")},
      {"i", std::nullopt},
      {"nan", QELMDBValue(nullptr)},
      {"inf", QELMDBValue(nullptr)},
      {"u", QELMDBValue("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")},
      {"jb", json(R"({"k": [1, 2.5, null, "s"]})")},
      {"jbig", QELMDBValue(R"({"big": 123456789012345678901234})")},
      {"arr", QELMDBValue("{1,2,3}")},
      {"mood", QELMDBValue("sad")},
      {"iv", QELMDBValue("1 day 02:00:00")},
      {"ch", QELMDBValue("z  ")},
      {"no", QELMDBValue(false)},
      {"empty", json("[]")},
      {"money_like", QELMDBValue("12.50")},
      {"numnan", QELMDBValue("NaN")},
      {"dt", QELMDBValue("2024-05-06")},
      {"neg", db_integer(-7)},
      {"max", db_integer(9223372036854775807)},
  };
  ASSERT_EQ(r.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(r.columns[i], expected[i].first);
    EXPECT_EQ(r.values[i], expected[i].second) << expected[i].first << ": " << value_text(r.values[i].value_or(0));
  }
  // The server's time zone shapes a timestamptz's text, not the value's form.
  EXPECT_TRUE(r.get_string_value("h").has_value());
  auto two = row("SELECT 1 AS same, 2 AS same");
  EXPECT_EQ(two.columns, (std::vector<std::string>{"same", "same"}));
}

TEST_F(Postgres, ParametersBindByKind) {
  db_->execute("CREATE TABLE " + t_ + "(i int PRIMARY KEY, s text, u uuid, j jsonb, js json, n numeric, f float8)")
      .value();
  const std::string u = "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11";
  const std::string insert = "INSERT INTO " + t_ + " VALUES ($1, $2, $3, $4, $5, $6, $7)";
  const QELMDBValue object = QELMDBValue::parse(R"({"a": [1, "two", null], "b": {"c": true}})");
  EXPECT_EQ(db_->execute_with_params(insert, {db_integer(5), QELMDBValue("5"), QELMDBValue(u), object, object,
                                              QELMDBValue(std::uint64_t{18446744073709551615u}), QELMDBValue(0.25)})
                .value(),
            1u);
  EXPECT_EQ(
      db_->execute_with_params(insert, {db_integer(6), QELMDBValue(nullptr), QELMDBValue(nullptr), QELMDBValue(nullptr),
                                        QELMDBValue(nullptr), QELMDBValue(nullptr), QELMDBValue(nullptr)})
          .value(),
      1u);
  // "5" finds integer, text and uuid keys alike; a string matches text.
  for (const char* column : {"i", "s"}) {
    auto r = db_->query_with_params("SELECT i FROM " + t_ + " WHERE " + column + " = $1", {QELMDBValue("5")}).value();
    EXPECT_EQ(r.row_count, 1u) << column;
  }
  EXPECT_EQ(db_->query_with_params("SELECT i FROM " + t_ + " WHERE u = $1", {QELMDBValue(u)}).value().row_count, 1u);
  // null is SQL NULL; integers, floats, booleans and big numbers keep their kinds.
  EXPECT_EQ(scalar(*db_, "SELECT count(*) FROM " + t_ + " WHERE s IS NULL AND j IS NULL AND n IS NULL"), db_integer(1));
  const auto kinds = row("SELECT $1 AS i, $2 AS f, $3 AS b, $4 AS big, $5 AS s, $6 AS neg",
                         {db_integer(7), QELMDBValue(1.5), QELMDBValue(true),
                          QELMDBValue(std::uint64_t{18446744073709551615u}), QELMDBValue("text"), db_integer(-3)});
  EXPECT_EQ(kinds.values[0], db_integer(7));
  EXPECT_EQ(kinds.values[1], QELMDBValue(1.5));
  EXPECT_EQ(kinds.values[2], QELMDBValue(true));
  EXPECT_EQ(kinds.values[3], QELMDBValue("18446744073709551615"));
  EXPECT_EQ(kinds.values[4], QELMDBValue("text"));
  EXPECT_EQ(kinds.values[5], db_integer(-3));
  // An object round-trips through jsonb and json.
  const auto back = row("SELECT j, js, n, f FROM " + t_ + " WHERE i = $1", {db_integer(5)});
  EXPECT_EQ(back.values[0], object);
  EXPECT_EQ(back.values[1], object);
  EXPECT_EQ(back.values[2], QELMDBValue("18446744073709551615"));
  EXPECT_EQ(back.values[3], QELMDBValue(0.25));
  // Text that is no integer against an integer key: the server's error.
  for (const char* id : {"abc", "5x", "\"5\""}) {
    auto r = db_->query_with_params("SELECT i FROM " + t_ + " WHERE i = $1", {QELMDBValue(id)});
    EXPECT_TRUE(starts_with(error_of(r),
                            "PostgreSQL query_with_params error: error returned from database: (code: 22P02) invalid "
                            "input syntax for type integer"))
        << error_of(r);
  }
  // One cache entry per text and kinds: the same text with another kind works.
  EXPECT_EQ(db_->query_with_params("SELECT i FROM " + t_ + " WHERE i = $1", {db_integer(5)}).value().row_count, 1u);
  EXPECT_TRUE(starts_with(error_of(db_->query_with_params("SELECT $1, $2", {db_integer(1)})),
                          "PostgreSQL query_with_params error: error returned from database: (code: 08P01)"));
}

TEST_F(Postgres, StatementCacheSurvivesSchemaChangesAndEviction) {
  db_->execute("CREATE TABLE " + t_ + "(id int)").value();
  db_->execute("INSERT INTO " + t_ + " VALUES (1)").value();
  // The library's own statements are the cached ones.
  const std::string all = "SELECT * FROM " + t_;
  EXPECT_EQ(db_->own_query(all).value().rows->front().size(), 1u);
  open(config_)->execute("ALTER TABLE " + t_ + " ADD COLUMN extra text DEFAULT 'new'").value();
  auto after = db_->own_query(all).value();
  EXPECT_EQ(after.rows->front().get_string_value("extra"), "new");
  // More texts than the cache holds: evicted statements are closed on the server.
  for (int i = 0; i < 150; ++i) db_->own_query("SELECT " + std::to_string(i)).value();
  EXPECT_EQ(scalar(*db_, "SELECT count(*) BETWEEN 100 AND 101 FROM pg_prepared_statements"), QELMDBValue(true));
  EXPECT_EQ(db_->own_query(all).value().row_count, 1u);
}

TEST_F(Postgres, Transactions) {
  db_->execute("CREATE TABLE " + t_ + "(x int)").value();
  test::check_transaction_states(*db_, t_, kPostgresTransactionClosed, "PostgreSQL ");

  // A failed statement aborts the transaction on the server: COMMIT answers
  // with ROLLBACK, the commit fails and another client sees nothing.
  auto other = open(config_);
  auto tx = db_->transaction().value();
  tx->execute("INSERT INTO " + t_ + " VALUES (100)").value();
  EXPECT_TRUE(starts_with(error_of(tx->execute("SELECT 1/0")),
                          "PostgreSQL transaction execute error: error returned from database: (code: 22012)"));
  EXPECT_TRUE(starts_with(error_of(tx->execute("SELECT 1")),
                          "PostgreSQL transaction execute error: error returned from database: (code: 25P02)"));
  EXPECT_EQ(error_of(tx->commit()), "PostgreSQL transaction commit error: " + std::string(kPostgresCommitRolledBack));
  EXPECT_EQ(error_of(tx->rollback()), kPostgresTransactionClosed);
  EXPECT_EQ(scalar(*other, "SELECT count(*) FROM " + t_ + " WHERE x = 100"), db_integer(0));

  // A transaction begun by a statement is rolled back as its connection
  // returns: the next statement autocommits, as another client sees.
  ConnectionPoolSettings one;
  one.max_connections = 1;
  auto single = open(config_, one);
  single->execute("BEGIN").value();
  single->execute("INSERT INTO " + t_ + " VALUES (200)").value();
  EXPECT_EQ(scalar(*other, "SELECT count(*) FROM " + t_ + " WHERE x = 200"), db_integer(1));
}

// The caller's own COMMIT or ROLLBACK ends the transaction: nothing runs
// on its own afterwards and neither commit nor rollback claims the work.
TEST_F(Postgres, TransactionEndedByTheCallerRunsNothingOutsideIt) {
  db_->execute("CREATE TABLE " + t_ + "(x int)").value();
  auto other = open(config_);
  test::check_ended_transactions(*db_, *other, t_, "PostgreSQL ", kTransactionEnded,
                                 {{"COMMIT", true},
                                  {"END", true},
                                  {"COMMIT AND CHAIN", true},
                                  {"end work and chain", true},
                                  {"ROLLBACK", false},
                                  {"ROLLBACK AND CHAIN", false},
                                  {"/* to */ ROLLBACK TRANSACTION -- to s\n AND CHAIN", false},
                                  {"ABORT", false},
                                  {"ABORT AND CHAIN", false},
                                  {"ROLLBACK AND CHAIN", false, "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE"}},
                                 "SET TIME ZONE '+05:00'");
}

// After a failed statement the server answers the caller's own COMMIT (any
// spelling, a chained one, PREPARE TRANSACTION) with ROLLBACK: that
// statement fails as commit() does, and nothing runs or commits after it.
TEST_F(Postgres, CallersCommitAnsweredWithRollbackFails) {
  db_->execute("CREATE TABLE " + t_ + "(x int)").value();
  auto other = open(config_);
  const std::string failures[] = {"SELECT 1/0", "DO $$BEGIN RAISE EXCEPTION 'conflict' USING ERRCODE = '40001'; END$$"};
  const std::string commits[] = {"COMMIT",
                                 "END",
                                 "commit and chain",
                                 "END WORK AND CHAIN",
                                 "COMMIT TRANSACTION AND NO CHAIN",
                                 "PREPARE TRANSACTION '" + t_ + "'"};
  const std::string rolled_back(kPostgresCommitRolledBack), ended(kTransactionEnded);
  for (const std::string& failure : failures)
    for (const std::string& commit : commits)
      for (const bool by_query : {false, true}) {
        SCOPED_TRACE(failure + "; " + commit + (by_query ? " (query)" : " (execute)"));
        auto tx = db_->transaction().value();
        tx->execute("INSERT INTO " + t_ + " VALUES (1)").value();
        EXPECT_FALSE(tx->execute(failure));
        if (by_query)
          EXPECT_EQ(error_of(tx->query(commit)), "PostgreSQL transaction query error: " + rolled_back);
        else
          EXPECT_EQ(error_of(tx->execute(commit)), "PostgreSQL transaction execute error: " + rolled_back);
        EXPECT_EQ(error_of(tx->execute("INSERT INTO " + t_ + " VALUES (2)")),
                  "PostgreSQL transaction execute error: " + ended);
        EXPECT_EQ(error_of(tx->commit()), "PostgreSQL transaction commit error: " + ended);
        tx.reset();
        EXPECT_EQ(scalar(*other, "SELECT count(*) FROM " + t_), db_integer(0));
      }
  // The caller's own ROLLBACK after a failure does what it says.
  auto tx = db_->transaction().value();
  EXPECT_FALSE(tx->execute(failures[0]));
  EXPECT_EQ(error_of(tx->execute("ROLLBACK")), "<success>");
}

// Every spelling of the statements that end the transaction, of those
// that stay in it, healthy and after a failure (comments of each kind,
// ended by each line end the server's lexer knows, ones that hide another
// statement's words, case), against what the server did.
TEST_F(Postgres, EverySpellingOfAnEndIsTheServersWord) {
  db_->execute("CREATE TABLE " + t_ + "(x int)").value();
  struct Base {
    std::vector<std::string> words;
    bool ends, kept;
    std::string before = "SELECT 1", failure, answer = "<success>";
  };
  const std::string rolled_back(kPostgresCommitRolledBack), sp = "SAVEPOINT s", failure = "SELECT 1/0";
  const Base bases[] = {
      {{"COMMIT"}, true, true},
      {{"END", "WORK"}, true, true},
      {{"COMMIT", "AND", "CHAIN"}, true, true},
      {{"ROLLBACK"}, true, false},
      {{"ROLLBACK", "AND", "CHAIN"}, true, false},
      {{"ABORT", "TRANSACTION", "AND", "CHAIN"}, true, false},
      {{"ROLLBACK", "TO", "s"}, false, true, sp},
      {{"ROLLBACK", "WORK", "TO", "SAVEPOINT", "s"}, false, true, sp},
      {{"RELEASE", "s"}, false, true, sp},
      {{"SELECT", "1"}, false, true},
      {{"COMMIT"}, true, false, sp, failure, rolled_back},
      {{"COMMIT", "AND", "CHAIN"}, true, false, sp, failure, rolled_back},
      {{"ROLLBACK"}, true, false, sp, failure},
      {{"ROLLBACK", "AND", "CHAIN"}, true, false, sp, failure},
      {{"ROLLBACK", "TO", "s"}, false, true, sp, failure},
  };
  const std::vector<std::string> gaps = {" ",
                                         "\n",
                                         "\r",
                                         "\r\n",
                                         "\t",
                                         "\f",
                                         "/* c */",
                                         "/* a /* nested */ b */",
                                         "-- c\n",
                                         "-- c\r",
                                         "-- c\r\n",
                                         "-- c\r/*\nTO s */",
                                         "-- c\r/*\nROLLBACK */",
                                         "-- c\r/*\nCOMMIT */"};
  std::vector<test::Spelling> spellings;
  for (const Base& b : bases)
    for (const std::string& sql : test::spelt(b.words, gaps))
      spellings.push_back({sql, b.ends, b.kept, b.before, b.failure, b.answer});
  auto other = open(config_);
  test::check_spellings(*db_, *other, t_, "PostgreSQL ", kTransactionEnded, spellings);
}

// Ends the spellings table does not hold, read back from a second
// connection: a chained commit that fails on a deferred check, a prepared
// transaction the server refuses, nested comments hiding either form.
TEST_F(Postgres, EndsBesideTheSpellingsAreTheServersWord) {
  db_->execute("CREATE TABLE " + t_ + "(x int)").value();
  const std::string d = t_ + "_d";
  db_->execute("CREATE TABLE " + d + "(x int UNIQUE DEFERRABLE INITIALLY DEFERRED)").value();
  const std::string dup = "INSERT INTO " + d + " VALUES (1), (1)", sp = "SAVEPOINT s";
  const std::string refused = "error returned from database: ";
  std::vector<test::Spelling> s = {
      {"COMMIT AND CHAIN", true, false, dup, "", refused},
      {"END AND CHAIN", true, false, dup, "", refused},
      {"PREPARE TRANSACTION 'qelm_xid'", true, false, "SELECT 1", "", refused},
      {"ROLLBACK /* /* */ TO s */ AND CHAIN", true, false, sp},
      {"ROLLBACK /* /* */ AND CHAIN */ TO s", false, true, sp},
      {"ROLLBACK /*/ TO s */ AND CHAIN", true, false, sp},
      {"ROLLBACK /**/TO s", false, true, sp},
      {"ROLLBACK/*/**/*/TO s", false, true, sp},
      {"ROLLBACK -- /*\nTO s", false, true, sp},
      {"ROLLBACK /* -- */ TO s", false, true, sp},
      {"ROLLBACK /* -- */ AND CHAIN", true, false, sp},
      {"ROLLBACK TO \"s\"", false, true, sp},
      {"ROLLBACK TO \"chain\"", false, true, "SAVEPOINT \"chain\""},
      {"ROLLBACK TO chain", false, true, "SAVEPOINT chain"},
      {"ROLLBACK TRANSACTION TO SAVEPOINT s", false, true, sp},
      {"ROLLBACK /* a */ WORK /* b */ TO s", false, true, sp, "SELECT 1/0"},
      {"END /* x */ AND CHAIN", true, false, sp, "SELECT 1/0", std::string(kPostgresCommitRolledBack)},
      {"/* ROLLBACK */ COMMIT", true, false, sp, "SELECT 1/0", std::string(kPostgresCommitRolledBack)},
      {"-- ROLLBACK\nPREPARE TRANSACTION 'qelm_xid'", true, false, sp, "SELECT 1/0",
       std::string(kPostgresCommitRolledBack)},
      {"SELECT E'\\' -- ', $$ /* $$", false, true},
      {"COMMIT AND CHAIN", true, true, "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY"},
      {"COMMIT", true, true, "SET default_transaction_read_only = on"},
  };
  auto other = open(config_);
  test::check_spellings(*db_, *other, t_, "PostgreSQL ", kTransactionEnded, s);
  // A procedure or DO block that commits fails inside a transaction block:
  // the transaction is aborted, and commit() says so.
  for (const std::string& sql :
       {std::string("DO $$ BEGIN COMMIT; END $$"), std::string("DO $$ BEGIN ROLLBACK; END $$")}) {
    SCOPED_TRACE(sql);
    db_->execute("DELETE FROM " + t_).value();
    auto tx = db_->transaction().value();
    tx->execute("INSERT INTO " + t_ + " VALUES (1)").value();
    EXPECT_TRUE(starts_with(error_of(tx->execute(sql)), "PostgreSQL transaction execute error: error returned"));
    EXPECT_EQ(error_of(tx->commit()), "PostgreSQL transaction commit error: " + std::string(kPostgresCommitRolledBack));
    EXPECT_EQ(scalar(*other, "SELECT count(*) FROM " + t_), db_integer(0));
  }
  // A deferred check failing at commit() fails it, the work gone.
  db_->execute("DELETE FROM " + t_).value();
  auto tx = db_->transaction().value();
  tx->execute("INSERT INTO " + t_ + " VALUES (1)").value();
  tx->execute(dup).value();
  EXPECT_TRUE(starts_with(error_of(tx->commit()), "PostgreSQL transaction commit error: error returned"));
  EXPECT_EQ(scalar(*other, "SELECT count(*) FROM " + t_), db_integer(0));
  EXPECT_EQ(scalar(*other, "SELECT count(*) FROM pg_prepared_xacts"), db_integer(0));
  db_->execute("DROP TABLE " + d).value();
}

// A statement that fails while it waits for a lock (lock_timeout,
// a cancel from another client, the backend terminated): the transaction is
// aborted, nothing of it stays, commit() says so, and the pool lends a
// working connection afterwards.
TEST_F(Postgres, StatementsFailingWhileTheyWaitLeaveNothing) {
  db_->execute("CREATE TABLE " + t_ + "(id int PRIMARY KEY, v int)").value();
  db_->execute("INSERT INTO " + t_ + " VALUES (1, 0)").value();
  auto other = open(config_);
  const std::string rolled_back(kPostgresCommitRolledBack);
  for (const char* stop : {"", "pg_cancel_backend", "pg_terminate_backend"})
    for (const bool by_commit : {true, false}) {
      SCOPED_TRACE(std::string(stop) + (by_commit ? " / commit" : " / rollback"));
      db_->execute("DELETE FROM " + t_ + " WHERE id <> 1").value();
      auto holder = other->transaction().value();
      holder->execute("UPDATE " + t_ + " SET v = 2 WHERE id = 1").value();
      auto tx = db_->transaction().value();
      const auto pid = value_text(tx->query("SELECT pg_backend_pid()").value().rows->front().values.at(0).value());
      tx->execute("INSERT INTO " + t_ + " VALUES (10, 0)").value();
      tx->execute(std::string("SET LOCAL lock_timeout = ") + (*stop ? "'60s'" : "'200ms'")).value();
      auto waiting =
          std::async(std::launch::async, [&] { return tx->execute("UPDATE " + t_ + " SET v = 1 WHERE id = 1"); });
      if (*stop) {
        auto watcher = open(config_);
        for (const auto until = std::chrono::steady_clock::now() + 60s;
             scalar(*watcher, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid +
                                  " AND wait_event_type = 'Lock'") == db_integer(0) &&
             std::chrono::steady_clock::now() < until;)
          std::this_thread::sleep_for(20ms);
        watcher->query(std::string("SELECT ") + stop + "(" + pid + ")").value();
      }
      EXPECT_FALSE(waiting.get());
      holder->rollback().value();
      EXPECT_FALSE(tx->execute("INSERT INTO " + t_ + " VALUES (11, 0)"));
      const auto finished = by_commit ? tx->commit() : tx->rollback();
      if (by_commit) {
        EXPECT_FALSE(finished);
        if (std::string(stop) != "pg_terminate_backend") {
          EXPECT_EQ(error_of(finished), "PostgreSQL transaction commit error: " + rolled_back);
        }
      }
      tx.reset();
      EXPECT_EQ(scalar(*other, "SELECT count(*) FROM " + t_), db_integer(1));
      EXPECT_EQ(scalar(*other, "SELECT v FROM " + t_ + " WHERE id = 1"), db_integer(0));
      EXPECT_EQ(scalar(*db_, "SELECT current_setting('lock_timeout')"), QELMDBValue("0"));
    }
}

// Nothing runs in a transaction before the caller's first statement, so
// the statements that must come first work and take effect: inside (SHOW),
// on what the transaction sees of another client's insert, and on what
// another client reads after the commit.
TEST_F(Postgres, TransactionsStartWithTheCallersStatement) {
  db_->execute("CREATE TABLE " + t_ + "(x int)").value();
  auto other = open(config_);
  auto exporter = db_->transaction().value();
  ASSERT_EQ(error_of(exporter->execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ")), "<success>");
  auto snapshot = exporter->query("SELECT pg_export_snapshot()");
  ASSERT_TRUE(snapshot) << error_of(snapshot);
  const std::string id = snapshot->rows->front().values.at(0)->get<std::string>();
  other->execute("INSERT INTO " + t_ + " VALUES (0)").value();  // after the snapshot

  struct First {
    std::vector<std::string> sql;
    std::string setting, value;
    bool sees_later_insert, writes;
  };
  const First firsts[] = {
      {{"SET TRANSACTION ISOLATION LEVEL SERIALIZABLE"}, "transaction_isolation", "serializable", false, true},
      {{"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"}, "transaction_isolation", "repeatable read", false, true},
      {{"SET TRANSACTION ISOLATION LEVEL READ COMMITTED"}, "transaction_isolation", "read committed", true, true},
      {{"SET LOCAL transaction_isolation TO 'repeatable read'"},
       "transaction_isolation",
       "repeatable read",
       false,
       true},
      {{"SET transaction_read_only = on"}, "transaction_read_only", "on", true, false},
      {{"SET TRANSACTION READ WRITE, NOT DEFERRABLE"}, "transaction_read_only", "off", true, true},
      {{"SET TRANSACTION READ ONLY"}, "transaction_read_only", "on", true, false},
      {{"SET TRANSACTION ISOLATION LEVEL SERIALIZABLE, READ ONLY, DEFERRABLE"},
       "transaction_deferrable",
       "on",
       false,
       false},
      {{"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ", "SET TRANSACTION SNAPSHOT '" + id + "'"},
       "transaction_isolation",
       "repeatable read",
       false,
       true},
  };
  for (const First& first : firsts) {
    SCOPED_TRACE(first.sql.back());
    db_->execute("DELETE FROM " + t_ + " WHERE x > 0").value();
    auto tx = db_->transaction().value();
    for (const std::string& sql : first.sql) ASSERT_EQ(error_of(tx->execute(sql)), "<success>") << sql;
    auto shown = tx->query("SHOW " + first.setting);
    ASSERT_TRUE(shown) << error_of(shown);
    EXPECT_EQ(shown->rows->front().values.at(0), QELMDBValue(first.value));
    const bool from_snapshot = first.sql.size() == 2;
    EXPECT_EQ(scalar_of(*tx, "SELECT count(*) FROM " + t_), db_integer(from_snapshot ? 0 : 1));
    other->execute("INSERT INTO " + t_ + " VALUES (1)").value();
    EXPECT_EQ(scalar_of(*tx, "SELECT count(*) FROM " + t_ + " WHERE x = 1"),
              db_integer(first.sees_later_insert ? 1 : 0));
    auto insert = tx->execute("INSERT INTO " + t_ + " VALUES (2)");
    if (first.writes) {
      EXPECT_EQ(error_of(insert), "<success>");
      EXPECT_EQ(error_of(tx->commit()), "<success>");
    } else {
      EXPECT_TRUE(starts_with(error_of(insert),
                              "PostgreSQL transaction execute error: error returned from "
                              "database: (code: 25006)"))
          << error_of(insert);
      EXPECT_EQ(error_of(tx->rollback()), "<success>");
    }
    EXPECT_EQ(scalar(*other, "SELECT count(*) FROM " + t_ + " WHERE x = 2"), db_integer(first.writes ? 1 : 0));
  }
  EXPECT_TRUE(exporter->commit());
}

// COPY with data through the client is refused by its own text, and its
// connection, back in step, serves the next statement: inside a
// transaction too, which a COPY going out leaves as it was.
TEST_F(Postgres, CopyThroughTheClientIsRefusedAndTheConnectionServesOn) {
  db_->execute("CREATE TABLE " + t_ + "(x int)").value();
  db_->execute("INSERT INTO " + t_ + " VALUES (1)").value();
  ConnectionPoolSettings one;
  one.max_connections = 1;
  auto db = open(config_, one);
  const auto pid = scalar(*db, "SELECT pg_backend_pid()");
  const std::string unsupported(kPostgresCopyUnsupported);
  const std::string copies[] = {"COPY " + t_ + " FROM STDIN", "COPY " + t_ + " TO STDOUT",
                                "COPY (SELECT generate_series(1, 100000)) TO STDOUT"};
  for (const std::string& copy : copies) {
    EXPECT_EQ(error_of(db->execute(copy)), "PostgreSQL execute error: " + unsupported) << copy;
    EXPECT_EQ(error_of(db->query(copy)), "PostgreSQL query error: " + unsupported) << copy;
    EXPECT_EQ(error_of(db->query_one(copy)), "PostgreSQL query_one error: " + unsupported) << copy;
    EXPECT_EQ(error_of(db->execute_with_params(copy, {})), "PostgreSQL execute_with_params error: " + unsupported);
    EXPECT_EQ(scalar(*db, "SELECT pg_backend_pid()"), pid) << copy;
  }

  auto tx = db->transaction().value();
  EXPECT_EQ(error_of(tx->execute(copies[1])), "PostgreSQL transaction execute error: " + unsupported);
  EXPECT_EQ(error_of(tx->query(copies[2])), "PostgreSQL transaction query error: " + unsupported);
  EXPECT_EQ(error_of(tx->execute("INSERT INTO " + t_ + " VALUES (2)")), "<success>");
  EXPECT_TRUE(tx->commit());
  tx = db->transaction().value();
  EXPECT_EQ(error_of(tx->execute(copies[0])), "PostgreSQL transaction execute error: " + unsupported);
  EXPECT_TRUE(tx->rollback());
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM " + t_), db_integer(2));
  EXPECT_EQ(scalar(*db, "SELECT pg_backend_pid()"), pid);
}

TEST_F(Postgres, ABackendUsedOnBothSidesOfAForkGivesEachItsOwnAnswers) {
  db_->execute("CREATE TABLE " + t_ + "(id INT PRIMARY KEY, x INT)").value();
  db_->execute("INSERT INTO " + t_ + " VALUES (1, 10), (2, 20)").value();
  ConnectionPoolSettings one;
  one.max_connections = 1;
  test::check_fork([&] { return open(config_, one); }, t_, "SELECT pg_backend_pid()");
}

// Returns once an UPDATE of table `t` waits on a row lock.
test::UntilWaiting update_waits(const std::string& t) {
  return test::until_counted(
      "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE 'UPDATE " + t + " %'");
}

TEST_F(Postgres, ATransactionMidStatementInTheParentFailsInTheChildAtOnce) {
  db_->execute("CREATE TABLE " + t_ + "(id INT PRIMARY KEY, x INT)").value();
  db_->execute("INSERT INTO " + t_ + " VALUES (1, 10), (2, 20)").value();
  test::check_transaction_mid_statement_across_fork([&] { return open(config_); }, t_, update_waits(t_));
}

TEST_F(Postgres, EveryWayIntoATransactionFromAForkedChildFailsAtOnce) {
  db_->execute("CREATE TABLE " + t_ + "(id INT PRIMARY KEY, x INT)").value();
  db_->execute("INSERT INTO " + t_ + " VALUES (1, 10), (2, 20)").value();
  test::check_transaction_entries_across_fork([&] { return open(config_); }, t_, update_waits(t_));
}

TEST_F(Postgres, Batches) {
  db_->execute("CREATE TABLE " + t_ + "(x int)").value();
  test::check_batches(*db_, t_, "INSERT INTO " + t_ + " VALUES ($1)", "PostgreSQL ");
}

TEST_F(Postgres, Close) { test::check_close(open(config_), "PostgreSQL "); }

TEST_F(Postgres, KilledConnectionIsReplaced) {
  ConnectionPoolSettings one;
  one.max_connections = 1;
  one.check_after_idle = 0ms;
  auto db = open(config_, one);
  const auto pid = scalar(*db, "SELECT pg_backend_pid()");
  ASSERT_TRUE(pid);
  EXPECT_EQ(scalar(*db_, "SELECT pg_terminate_backend(" + value_text(*pid) + ")"), QELMDBValue(true));
  // The check before lending finds it gone; a new connection serves.
  EXPECT_EQ(db->query_one("SELECT 1").value()->values[0], db_integer(1));
  EXPECT_NE(scalar(*db, "SELECT pg_backend_pid()"), pid);

  // Without the check, at most the statement that meets it fails.
  one.check_after_idle = 1h;
  auto unchecked = open(config_, one);
  const auto pid2 = scalar(*unchecked, "SELECT pg_backend_pid()");
  scalar(*db_, "SELECT pg_terminate_backend(" + value_text(*pid2) + ")");
  // The backend is gone, its socket closed, before the pings.
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       scalar(*db_, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + value_text(*pid2)) != db_integer(0) &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  int failures = 0;
  for (int i = 0; i < 3; ++i)
    if (!unchecked->ping()) ++failures;
  EXPECT_LE(failures, 1);
}

// libpq takes C strings: a NUL would cut the text (an id "1\0 OR TRUE"
// would be "1"). Refused before anything is sent, so a transaction lives on.
TEST_F(Postgres, TextHoldingNulIsRefusedNotCut) {
  db_->execute("CREATE TABLE " + t_ + "(id text PRIMARY KEY)").value();
  db_->execute("INSERT INTO " + t_ + " VALUES ('1'), ('a')").value();
  const std::string nul_param = "PostgreSQL execute_with_params error: " + std::string(kPostgresNulParameter);
  EXPECT_EQ(error_of(db_->execute_with_params("DELETE FROM " + t_ + " WHERE id = $1",
                                              {QELMDBValue(std::string("1\0 OR TRUE", 10))})),
            nul_param);
  EXPECT_EQ(
      error_of(db_->execute_with_params("INSERT INTO " + t_ + " VALUES ($1)", {QELMDBValue(std::string("a\0b", 3))})),
      nul_param);
  EXPECT_EQ(error_of(db_->query_with_params("SELECT 1 FROM " + t_ + " WHERE id = $1",
                                            {db_integer(1), QELMDBValue(std::string("1\0zzz", 5))})),
            "PostgreSQL query_with_params error: " + std::string(kPostgresNulParameter));
  EXPECT_EQ(scalar(*db_, "SELECT string_agg(id, ',' ORDER BY id) FROM " + t_), QELMDBValue("1,a"));
  // The same rule for a string inside an array or an object (a key too),
  // which would reach the server as JSON holding \u0000.
  for (const QELMDBValue& held : {QELMDBValue::array({"ok", std::string("a\0b", 3)}),
                                  QELMDBValue::object({{"k", QELMDBValue::array({std::string("\0", 1)})}}),
                                  QELMDBValue::object({{std::string("k\0", 2), 1}})})
    EXPECT_EQ(error_of(db_->query_with_params("SELECT $1::json", {held})),
              "PostgreSQL query_with_params error: " + std::string(kPostgresNulParameter))
        << held.dump();
  EXPECT_EQ(db_->query_with_params("SELECT $1::json", {QELMDBValue::array({"\\u0000"})}).value().row_count, 1u);

  std::string cut = "DELETE FROM " + t_;
  cut += '\0';
  cut += " WHERE id = 'a'";
  auto tx = db_->transaction().value();
  EXPECT_EQ(error_of(tx->execute(cut)), "PostgreSQL transaction execute error: " + std::string(kSqlTextHoldsNul));
  EXPECT_EQ(tx->execute("DELETE FROM " + t_ + " WHERE id = 'a'").value(), 1u);
  EXPECT_TRUE(tx->commit());
  EXPECT_EQ(scalar(*db_, "SELECT count(*) FROM " + t_), db_integer(1));
}

// A connection that ran foreign SQL serves the next user as it was opened,
// on the same server connection: the role (also one set in a committed
// transaction), settings, temporary tables that shadow the repository's
// table, prepared statements (a user's named like the library's too),
// cursors held past their transaction, sequences' last value, listening
// channels and advisory locks. The library's own statements then work.
TEST_F(Postgres, ForeignSessionStateIsResetBeforeTheNextUser) {
  db_->execute("CREATE TABLE " + t_ + "(id int PRIMARY KEY)").value();
  db_->execute("INSERT INTO " + t_ + " VALUES (1)").value();
  db_->execute("CREATE SEQUENCE " + t_ + "_seq").value();
  std::vector<test::SessionState> states = {
      {"settings",
       {"SET application_name = 'leaked'", "SET DateStyle = 'German'", "SET default_transaction_read_only = on"},
       "SELECT current_setting('default_transaction_read_only') || current_setting('application_name') || "
       "current_setting('DateStyle')"},
      {"a setting in a committed transaction",
       {"SET SESSION application_name = 'in a transaction'"},
       "SELECT current_setting('application_name')",
       true},
      {"temporary table",
       {"CREATE TEMP TABLE " + t_ + " AS SELECT generate_series(1, 3) AS id"},
       "SELECT count(*) FROM " + t_},
      {"prepared statement",
       {"PREPARE mine AS SELECT 1"},
       "SELECT count(*) FROM pg_prepared_statements WHERE from_sql"},
      {"statements named like the library's",
       {"PREPARE qelm_0 AS SELECT 1", "PREPARE qelm_1 AS SELECT 1", "PREPARE qelm_2 AS SELECT 1",
        "PREPARE qelm_3 AS SELECT 1", "PREPARE qelm_4 AS SELECT 1", "PREPARE qelm_5 AS SELECT 1"},
       "SELECT count(*) FROM pg_prepared_statements WHERE from_sql"},
      {"statements named like the library's, in a transaction",
       {"PREPARE qelm_6 AS SELECT 1", "PREPARE qelm_7 AS SELECT 1", "SELECT 6", "SELECT 7", "SELECT 8"},
       "SELECT count(*) FROM pg_prepared_statements WHERE from_sql",
       true},
      {"cursor held past its transaction",
       {"DECLARE held CURSOR WITH HOLD FOR SELECT 1"},
       "SELECT count(*) FROM pg_cursors",
       true},
      {"sequence's last value", {"SELECT nextval('" + t_ + "_seq')"}, "SELECT lastval()"},
      {"listening channel", {"LISTEN " + t_}, "SELECT count(*) FROM pg_listening_channels()"},
      {"advisory lock",
       {"SELECT pg_advisory_lock(42)"},
       "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid()"},
  };
  // Another role: the test user is a member of the special user's role.
  if (auto other = test::service_setting("QELM_TEST_DB_SPECIAL_USER");
      other && test::answer(*db_, "SELECT pg_has_role('" + *other + "', 'MEMBER')") == "true") {
    states.push_back({"role", {"SET ROLE " + *other}, "SELECT current_user"});
    states.push_back({"role in a committed transaction", {"SET ROLE " + *other}, "SELECT current_user", true});
  } else {
    ADD_FAILURE() << "the test user is no member of the special user's role: run scripts/start-services";
  }
  test::check_foreign_state_is_reset(config_, t_, states, "SELECT pg_backend_pid()");
}

// A statement timeout of one millisecond, set by foreign SQL (a temporary
// table makes the reset slower), never reaches the next user of its
// connection: not through the reset's own statements, nor through a
// cancellation the server delivers after the statement it timed. Four
// connections shared by threads that set it and threads that count.
TEST_F(Postgres, ForeignStatementTimeoutNeverReachesTheNextUser) {
  db_->execute("CREATE TABLE " + t_ + "(id int PRIMARY KEY)").value();
  db_->execute("INSERT INTO " + t_ + " SELECT generate_series(1, 50)").value();
  auto c = config_;
  c.max_connections = 4;
  QELMDatabasePool pool(c);
  auto conn = connect_database_pool(pool).value();
  QELMDatabase& db = *conn.backend();
  auto repo = QELMPyORMRepository::create(pool, t_).value();
  constexpr int kRounds = 200;
  std::atomic<int> failed_counts{0};
  std::string first_failure;
  std::mutex failure_mutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        (void)db.execute("SET statement_timeout = 1");
        (void)db.query("SELECT count(*) FROM " + t_);
        if (auto tx = db.transaction()) {  // set for the session: it outlives the commit
          (void)(*tx)->execute("CREATE TEMP TABLE held(x int)");
          (void)(*tx)->execute("SET statement_timeout = 1");
          (void)(*tx)->query("SELECT count(*) FROM " + t_);
          (void)(*tx)->commit();
        }
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto n = repo.count();
        if (n && *n == 50) continue;
        if (failed_counts.fetch_add(1) == 0) {
          std::lock_guard lk(failure_mutex);
          first_failure = n ? std::to_string(*n) : n.error().message();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed_counts.load(), 0) << first_failure;
}

// DEALLOCATE ALL or DISCARD ALL, seen or not (a function's), drops the
// cached statements on the server: they are prepared again.
TEST_F(Postgres, CachedStatementsDroppedOnTheServerArePreparedAgain) {
  auto c = config_;
  c.max_connections = 1;
  QELMDatabasePool pool(c);
  auto conn = connect_database_pool(pool).value();
  QELMDatabase& db = *conn.backend();
  const std::string cached = "SELECT 7 AS seven";
  const char* deallocate_all_unseen = "DO $$BEGIN EXECUTE 'DEALLOCATE ALL'; END$$";
  for (const char* drop : {"DEALLOCATE ALL", "DISCARD ALL", deallocate_all_unseen}) {
    ASSERT_TRUE(conn.query_one(cached)) << drop;  // the library's own statement, cached
    EXPECT_TRUE(db.execute(drop)) << drop;
    EXPECT_EQ(error_of(conn.query_one(cached)), "<success>") << drop;
  }
}

// Inside a transaction the caller's SQL runs as the unnamed statement, as
// the server runs it: a changed table changes the next result, and the
// caller's own prepared statements are theirs alone, whatever they drop.
TEST_F(Postgres, TransactionsRunSqlAsTheServerDoes) {
  db_->execute("CREATE TABLE " + t_ + "(id int)").value();
  db_->execute("INSERT INTO " + t_ + " VALUES (1)").value();
  const std::string all = "SELECT * FROM " + t_;
  auto tx = db_->transaction().value();
  EXPECT_EQ(tx->query(all).value().rows->front().size(), 1u);
  EXPECT_TRUE(tx->execute("ALTER TABLE " + t_ + " ADD COLUMN c int DEFAULT 5"));
  auto widened = tx->query(all);
  EXPECT_EQ(widened ? value_text(*widened->rows->front().values.at(1)) : error_of(widened), "5");
  EXPECT_TRUE(tx->commit());

  tx = db_->transaction().value();
  for (const char* sql : {"PREPARE a AS SELECT 1", "PREPARE b AS SELECT 2", "DEALLOCATE b"})
    EXPECT_TRUE(tx->execute(sql)) << sql;
  auto a = tx->query("EXECUTE a");
  EXPECT_EQ(a ? value_text(*a->rows->front().values.at(0)) : error_of(a), "1");
  // The library keeps no statement of its own here.
  auto names = tx->query("SELECT string_agg(name, ',') FROM pg_prepared_statements");
  EXPECT_EQ(names ? value_text(*names->rows->front().values.at(0)) : error_of(names), "\"a\"");
  EXPECT_TRUE(tx->commit());

  tx = db_->transaction().value();
  EXPECT_TRUE(tx->query(all));
  EXPECT_TRUE(tx->execute("DO $$BEGIN EXECUTE 'DEALLOCATE ALL'; END$$"));
  EXPECT_EQ(error_of(tx->query(all)), "<success>");
  EXPECT_TRUE(tx->execute("INSERT INTO " + t_ + " VALUES (2)"));
  EXPECT_TRUE(tx->commit());
  EXPECT_EQ(scalar(*db_, "SELECT sum(c) FROM " + t_), db_integer(10));
}

// Connections the server closed while they sat idle (less than the
// round-trip check's second) are never lent: after all four are killed,
// every call succeeds on its first try.
TEST_F(Postgres, ConnectionsClosedWhileIdleAreNotLent) {
  ConnectionPoolSettings s;
  s.max_connections = 8;
  s.check_after_idle = 1h;  // only the socket check runs
  test::check_closed_idle_connections_are_not_lent(*open(config_, s), "SELECT pg_backend_pid()", [&](auto pids) {
    for (const auto& pid : pids)
      EXPECT_EQ(scalar(*db_, "SELECT pg_terminate_backend(" + pid + ", 5000)"), QELMDBValue(true));
  });
}

// Errors counts connection requests that failed (here a wait that timed
// out), not statements that failed.
TEST_F(Postgres, PoolErrorsCountFailedConnectionRequestsOnly) {
  auto c = config_;
  c.max_connections = 1;
  c.connection_timeout_secs = 1;
  QELMDatabasePool pool(c);
  auto conn = connect_database_pool(pool).value();
  EXPECT_TRUE(starts_with(error_of(conn.query("SELECT * FROM " + t_)), "PostgreSQL query error: "));
  EXPECT_FALSE(conn.query_with_params("SELECT $1::int", {QELMDBValue("x")}));
  EXPECT_EQ(pool.status(), "Pool status - Active: 1, Idle: 1, Total: 1, Queries: 2, Errors: 0");
  auto tx = conn.backend()->transaction().value();
  EXPECT_EQ(error_of(conn.query("SELECT 1")), "PostgreSQL query error: " + std::string(kPoolTimedOut));
  EXPECT_EQ(pool.status(), "Pool status - Active: 1, Idle: 0, Total: 1, Queries: 3, Errors: 1");
}

TEST_F(Postgres, ConnectFailures) {
  QELMDatabasePool refused([&] {
    auto c = config_;
    c.port = 1;
    c.connection_timeout_secs = 3;
    return c;
  }());
  const auto start = std::chrono::steady_clock::now();
  auto r = connect_database_pool(refused);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QELMErrorKind::Config);
  EXPECT_TRUE(starts_with(r.error().message(), "Configuration error: Failed to connect to PostgreSQL: "))
      << r.error().message();
  EXPECT_EQ(refused.status(), "Pool status - Active: 0, Idle: 0, Total: 0, Queries: 0, Errors: 1");

  // Port 0, which the configuration keeps, reaches no server: never the
  // engine's default port instead.
  auto zero = config_;
  zero.port = 0;
  EXPECT_EQ(error_of(connect_database_pool(QELMDatabasePool(zero))),
            "Configuration error: Failed to connect to PostgreSQL: invalid port number: \"0\"");

  auto wrong = config_;
  wrong.password = "wrong-secret-pw";
  auto w = connect_database_pool(QELMDatabasePool(wrong));
  ASSERT_FALSE(w);
  EXPECT_TRUE(starts_with(w.error().message(), "Configuration error: Failed to connect to PostgreSQL: "))
      << w.error().message();
  EXPECT_EQ(w.error().message().find("wrong-secret-pw"), std::string::npos);

  test::check_settings_holding_nul_are_refused(config_, kPostgresConnectFailed);

  // A password holding URL delimiters connects: the fields are never a URL.
  QELM_REQUIRE_SETTING(user, "QELM_TEST_DB_SPECIAL_USER");
  QELM_REQUIRE_SETTING(password, "QELM_TEST_DB_SPECIAL_PASSWORD");
  auto special = config_;
  special.username = user;
  special.password = password;
  QELMDatabasePool pool(special);
  auto conn = connect_database_pool(pool);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(conn->query_one("SELECT current_user").value()->get_string_value("current_user"), user);
}

// One message of the server's: its type, its length, its body.
std::string pg_message(char type, const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size() + 4);
  std::string m(1, type);
  for (int shift = 24; shift >= 0; shift -= 8) m += static_cast<char>((n >> shift) & 0xff);
  return m + body;
}

std::string pg_int(std::uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
  return s;
}

// How a server of our own talks to the client, in plain text or over TLS:
// `send` writes, `read` returns up to n bytes of one read, none at the end.
struct PeerLink {
  std::function<void(const std::string&)> send;
  std::function<std::string(std::size_t)> read;
};

// One message of the client's, whole, or what came of it before the end.
std::string read_client_message(const PeerLink& link) {
  std::string m;
  for (std::size_t want = 5; m.size() < want;) {
    const std::string part = link.read(want - m.size());
    if (part.empty()) break;
    m += part;
    if (m.size() == 5)
      want = 1 + ((std::size_t(static_cast<unsigned char>(m[1])) << 24) |
                  (std::size_t(static_cast<unsigned char>(m[2])) << 16) |
                  (std::size_t(static_cast<unsigned char>(m[3])) << 8) | static_cast<unsigned char>(m[4]));
  }
  return m;
}

// A server of our own for the start-up exchange: it answers a TLS request
// with 'N' (then `before_startup`, unasked), reads the start-up message,
// sends each of `replies` in a write of its own and keeps all the client
// sends next, until the client closes or is silent for 30 s; or, given a
// conversation, holds that instead.
struct StartUpPeer {
  StartUpPeer(std::string before_startup, std::vector<std::string> replies)
      : StartUpPeer(std::move(before_startup), [this, replies = std::move(replies)](const PeerLink& link) {
          for (const std::string& r : replies) link.send(r);
          after = link.read(1);
          if (!after.empty() && after[0] != 'X')
            for (std::string more; !(more = link.read(4096)).empty();) after += more;
        }) {}
  explicit StartUpPeer(std::function<void(const PeerLink&)> talk) : StartUpPeer("", std::move(talk)) {}
  StartUpPeer(std::string before_startup, std::function<void(const PeerLink&)> talk)
      : peer([before = std::move(before_startup), talk = std::move(talk)](int c) {
          using test::LoopbackPeer;
          std::string head = LoopbackPeer::read_some(c, 8);
          if (head == pg_int(8) + pg_int(80877103)) {  // SSLRequest
            LoopbackPeer::send_all(c, "N" + before);
            head = LoopbackPeer::read_some(c, 8);
          }
          if (head.size() < 8) return;
          const std::uint32_t n = (std::uint32_t(static_cast<unsigned char>(head[0])) << 24) |
                                  (std::uint32_t(static_cast<unsigned char>(head[1])) << 16) |
                                  (std::uint32_t(static_cast<unsigned char>(head[2])) << 8) |
                                  static_cast<unsigned char>(head[3]);
          LoopbackPeer::read_some(c, n - 8);
          talk({[c](const std::string& bytes) { LoopbackPeer::send_all(c, bytes); },
                [c](std::size_t most) { return LoopbackPeer::read_some(c, most); }});
        }) {}
  std::string after;
  test::LoopbackPeer peer;  // last: its script uses the field above
};

// A server that asks for the password in clear gets nothing unless TLS
// verified it: the request alone, cut anywhere, sent unasked behind the
// answer to the TLS request, behind messages libpq refuses there, behind or
// inside requests libpq answers (MD5, SCRAM), or across the end of a read.
TEST_F(Postgres, NoPasswordGoesInClearToAnUnverifiedServer) {
  const std::string clear = pg_message('R', pg_int(3));
  const std::string notice = pg_message('N', std::string("SWARNING\0C01000\0Mhello\0\0", 24));
  struct Case {
    const char* name;
    std::string before_startup;
    std::vector<std::string> replies;
    bool answers_first = false;  // a request before the cleartext one is answered
    std::string_view error = kPasswordInClearRefused;
  };
  // libpq's own refusal of a message in the place of a request.
  constexpr std::string_view kNotARequest = "failed: expected authentication request from server, but received ";
  const std::string md5 = pg_message('R', pg_int(5) + "salt");
  const std::string scram = pg_message('R', pg_int(10) + std::string("SCRAM-SHA-256\0\0", 15));
  const std::string status = pg_message('S', std::string("server_version\0"
                                                         "15.0\0",
                                                         20));
  // Requests libpq answers filling the first 4096 bytes but 6, the cleartext request across that end.
  std::string filling;
  for (int i = 0; i < 312; ++i) filling += md5;
  filling += pg_message('R', pg_int(10) + std::string("XXXXXXXXX\0SCRAM-SHA-256\0\0", 25));
  const Case cases[] = {
      {"alone", "", {clear}},
      {"behind a notice", "", {notice + clear}, false, kNotARequest},
      {"cut in two", "", {clear.substr(0, 3), clear.substr(3)}},
      {"cut after its type", "", {clear.substr(0, 1), clear.substr(1)}},
      {"cut inside its code", "", {clear.substr(0, 7), clear.substr(7)}},
      {"unasked behind N", clear, {notice}, false, kNotARequest},
      {"behind a parameter status", "", {status + clear}, false, kNotARequest},
      {"behind an MD5 request", "", {md5 + clear}, true},
      {"inside an MD5 request's length", "", {pg_message('R', pg_int(5) + "salt" + clear)}, true},
      {"after SCRAM was offered", "", {scram, clear}, true},
      {"after SCRAM was offered, in one write", "", {scram + clear}, true},
      {"across the end of a full read", "", {filling + clear}, true},
  };
  for (const Case& k : cases)
    for (const SslMode mode : {SslMode::Disable, SslMode::Prefer}) {
      if (!k.before_startup.empty() && mode == SslMode::Disable) continue;  // no TLS request
      SCOPED_TRACE(std::string(k.name) + (mode == SslMode::Disable ? " / Disable" : " / Prefer"));
      StartUpPeer server(k.before_startup, k.replies);
      auto c = config_;
      c.host = "127.0.0.1";
      c.port = server.peer.port();
      c.password = "s3cret-pw";
      c.ssl_mode = mode;
      const std::string error = error_of(open_postgres_database(c, {}, nullptr));
      EXPECT_NE(error.find(k.error), std::string::npos) << error;
      server.peer.join();
      EXPECT_EQ(server.after.find("s3cret-pw"), std::string::npos);
      if (!k.answers_first) {
        EXPECT_TRUE(server.after.empty() || server.after[0] != 'p') << server.after;
      }
    }
}

using test::SelfSigned;

// The same over TLS (a self-signed certificate, which ssl mode Prefer takes
// unverified; Require verifies it, trusted): the server answers the TLS
// request with 'S', reads the start-up message and sends each of `records`
// in a TLS record of its own, then keeps what the client sends, decrypted.
struct TlsStartUpPeer {
  explicit TlsStartUpPeer(std::vector<std::string> records)
      : TlsStartUpPeer([this, records = std::move(records)](const PeerLink& link) {
          for (const std::string& r : records) link.send(r);
          for (std::string part; !(part = link.read(4096)).empty();) after += part;
        }) {}
  // Or holds a conversation of its own after the start-up message.
  explicit TlsStartUpPeer(std::function<void(const PeerLink&)> talk)
      : peer([this, talk = std::move(talk)](int c) {
          using test::LoopbackPeer;
          // TLS writes to a client gone (its session tickets, say) raise no SIGPIPE here.
          sigset_t pipe;
          sigemptyset(&pipe);
          sigaddset(&pipe, SIGPIPE);
          pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
          if (LoopbackPeer::read_some(c, 8) != pg_int(8) + pg_int(80877103)) return;
          LoopbackPeer::send_all(c, "S");
          const timeval limit{30, 0};
          setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
          SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
          SSL_CTX_use_certificate(ctx, identity.cert);
          SSL_CTX_use_PrivateKey(ctx, identity.key);
          SSL* ssl = SSL_new(ctx);
          SSL_set_fd(ssl, c);
          const auto read_tls = [&](std::size_t n) {
            std::string got(n, '\0');
            std::size_t k = 0;
            return SSL_read_ex(ssl, got.data(), n, &k) == 1 ? got.substr(0, k) : std::string();
          };
          if (SSL_accept(ssl) == 1) {
            std::string head;
            while (head.size() < 8) {
              const std::string part = read_tls(8 - head.size());
              if (part.empty()) break;
              head += part;
            }
            if (head.size() == 8) {
              std::size_t rest =
                  ((std::size_t(static_cast<unsigned char>(head[0])) << 24) |
                   (std::size_t(static_cast<unsigned char>(head[1])) << 16) |
                   (std::size_t(static_cast<unsigned char>(head[2])) << 8) | static_cast<unsigned char>(head[3])) -
                  8;
              while (rest > 0) {
                const std::string part = read_tls(rest);
                if (part.empty()) break;
                rest -= part.size();
              }
              talk({[ssl](const std::string& r) { SSL_write(ssl, r.data(), static_cast<int>(r.size())); }, read_tls});
            }
          }
          SSL_free(ssl);
          SSL_CTX_free(ctx);
        }) {}
  SelfSigned identity;
  std::string after;
  test::LoopbackPeer peer;  // last: its script uses the fields above
};

// Over TLS the client does not verify, a request for the password in clear
// gets nothing either: alone, behind or after an MD5 request, and a request
// whose framing libpq would read otherwise than its length says (one cut
// across records, one hidden in an MD5 request's length) is refused.
TEST_F(Postgres, NoPasswordGoesInClearOverUnverifiedTls) {
  const std::string clear = pg_message('R', pg_int(3));
  const std::string md5 = pg_message('R', pg_int(5) + "salt");
  const std::string malformed = "the server sent a malformed authentication request";
  const std::string refused(kPasswordInClearRefused);
  struct Case {
    const char* name;
    std::vector<std::string> records;
    const std::string& error;
  };
  const Case cases[] = {
      {"alone", {clear}, refused},
      {"behind an MD5 request", {md5 + clear}, refused},
      {"after an MD5 request", {md5, clear}, refused},
      {"inside an MD5 request's length", {pg_message('R', pg_int(5) + "salt" + clear)}, malformed},
      {"cut after its type", {clear.substr(0, 1), clear.substr(1)}, malformed},
      {"cut inside its code", {clear.substr(0, 7), clear.substr(7)}, malformed},
      {"behind an MD5 request cut across records", {md5 + clear.substr(0, 5), clear.substr(5)}, malformed},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TlsStartUpPeer server(k.records);
    auto c = config_;
    c.host = "127.0.0.1";
    c.port = server.peer.port();
    c.password = "s3cret-pw";
    c.ssl_mode = SslMode::Prefer;
    EXPECT_EQ(error_of(open_postgres_database(c, {}, nullptr)), k.error);
    server.peer.join();
    EXPECT_EQ(server.after.find("s3cret-pw"), std::string::npos);
  }
}

// A request for the password in clear that comes while libpq answers the
// one before it is refused too.
TEST_F(Postgres, NoPasswordGoesInClearWhenTheRequestComesBehindAnother) {
  const std::string clear = pg_message('R', pg_int(3));
  const std::string md5 = pg_message('R', pg_int(5) + "salt");
  int sent = 0;
  for (int i = 0; i < 300; ++i) {
    StartUpPeer server("", {md5, clear});
    auto c = config_;
    c.host = "127.0.0.1";
    c.port = server.peer.port();
    c.password = "s3cret-pw";
    c.ssl_mode = i % 2 ? SslMode::Disable : SslMode::Prefer;
    EXPECT_EQ(error_of(open_postgres_database(c, {}, nullptr)), std::string(kPasswordInClearRefused));
    server.peer.join();
    if (server.after.find("s3cret-pw") != std::string::npos) ++sent;
  }
  EXPECT_EQ(sent, 0);
}

// A server that ends the connection while the client answers its request
// (a reset, or FIN) fails the start-up, and a host that keeps SIGPIPE at its
// default lives through the writes that meet the end.
TEST_F(Postgres, AServerGoneInsideTheStartUpRaisesNoSigpipe) {
  const std::string md5 = pg_message('R', pg_int(5) + "salt");
  for (const bool reset : {true, false})
    for (const SslMode mode : {SslMode::Disable, SslMode::Prefer}) {
      SCOPED_TRACE(std::string(reset ? "reset" : "FIN") + (mode == SslMode::Disable ? " / Disable" : " / Prefer"));
      const std::string ended = test::run_in_child(
          [&] {
            std::signal(SIGPIPE, SIG_DFL);
            test::LoopbackPeer server([&](int c) {
              std::string head = test::LoopbackPeer::read_some(c, 8);
              if (head == pg_int(8) + pg_int(80877103)) {
                test::LoopbackPeer::send_all(c, "N");
                head = test::LoopbackPeer::read_some(c, 8);
              }
              if (head.size() < 8) return;
              test::LoopbackPeer::send_all(c, md5 + md5 + md5);
              if (reset) {
                const linger cut{1, 0};
                setsockopt(c, SOL_SOCKET, SO_LINGER, &cut, sizeof cut);
              }
            });
            auto c = config_;
            c.host = "127.0.0.1";
            c.port = server.port();
            c.password = "s3cret-pw";
            c.ssl_mode = mode;
            const bool failed = !open_postgres_database(c, {}, nullptr);
            server.join();
            return failed ? 0 : 1;
          },
          60s);
      EXPECT_EQ(ended, "");
    }
}

// A notice the server sends during the start-up exchange (raw control
// bytes, a forged log line) never reaches standard error.
TEST_F(Postgres, StartUpNoticesNeverReachStandardError) {
  const std::string forged = "\x1b[31mred\r\n2026-01-01 INFO forged";
  const std::string notice = pg_message(
      'N', "SWARNING" + std::string(1, '\0') + "C01000" + std::string(1, '\0') + "M" + forged + std::string(2, '\0'));
  std::string parameters;
  for (const auto& [k, v] : {std::pair<std::string, std::string>{"server_version", "15.0"},
                             {"client_encoding", "UTF8"},
                             {"standard_conforming_strings", "on"},
                             {"integer_datetimes", "on"},
                             {"DateStyle", "ISO, MDY"}})
    parameters += pg_message('S', k + '\0' + v + '\0');
  for (const SslMode mode : {SslMode::Disable, SslMode::Prefer}) {
    StartUpPeer server("", {pg_message('R', pg_int(0)) + notice + parameters + pg_message('K', pg_int(1) + pg_int(2)) +
                            notice + pg_message('Z', "I")});
    auto c = config_;
    c.host = "127.0.0.1";
    c.port = server.peer.port();
    c.ssl_mode = mode;
    test::TempDir dir;
    const auto path = dir.path() / "stderr";
    const int saved = dup(2);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, 2);
    auto db = open_postgres_database(c, {}, nullptr);
    dup2(saved, 2);
    close(saved);
    close(file);
    EXPECT_TRUE(db) << error_of(db);
    if (db) db->reset();  // the connection ends before the peer's does
    server.peer.join();
    std::ifstream in(path);
    std::stringstream written;
    written << in.rdbuf();
    EXPECT_EQ(written.str(), "");
  }
}

using test::CertFileScope;

TEST_F(Postgres, TlsModes) {
  QELM_REQUIRE_SETTING(ca, "QELM_TEST_DB_TLS_CA");
  CertFileScope cert_file;
  auto uses_tls = [&](SslMode mode) -> std::optional<bool> {
    auto c = config_;
    c.ssl_mode = mode;
    auto db = open_postgres_database(c, {}, nullptr);
    if (!db) return std::nullopt;
    return scalar(**db, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()") == QELMDBValue(true);
  };
  cert_file.set(ca);
  EXPECT_EQ(uses_tls(SslMode::Require), true);
  EXPECT_EQ(uses_tls(SslMode::Prefer), true);
  EXPECT_EQ(uses_tls(SslMode::Disable), false);
  cert_file.set(std::nullopt);  // the system store does not hold the test CA
  auto c = config_;
  c.ssl_mode = SslMode::Require;
  auto r = connect_database_pool(QELMDatabasePool(c));
  EXPECT_TRUE(!r && starts_with(r.error().message(), "Configuration error: Failed to connect to PostgreSQL: "));
}

// Two hosts in the host setting: the first says it cannot take connections
// yet (libpq then drops it and opens the second's), the second gets
// `replies` and keeps what the client sends it.
struct NextHostPeers {
  explicit NextHostPeers(std::vector<std::string> replies) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listen");
    port = ntohs(a.sin_port);
    thread = std::thread([this, replies = std::move(replies)] {
      using test::LoopbackPeer;
      for (int host = 0; host < 2; ++host) {
        const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string head = LoopbackPeer::read_some(c, 8);
        if (head == pg_int(8) + pg_int(80877103)) {
          LoopbackPeer::send_all(c, "N");
          head = LoopbackPeer::read_some(c, 8);
        }
        if (head.size() == 8) {
          LoopbackPeer::read_some(
              c, (std::size_t(static_cast<unsigned char>(head[2])) << 8) + static_cast<unsigned char>(head[3]) - 8);
          if (host == 0) {
            LoopbackPeer::send_all(c, pg_message('E', std::string("SFATAL\0C57P03\0Mstarting up\0\0", 28)));
          } else {
            for (const std::string& r : replies) LoopbackPeer::send_all(c, r);
            for (std::string part; !(part = LoopbackPeer::read_some(c, 4096)).empty();) after += part;
          }
        }
        close(c);
      }
    });
  }
  ~NextHostPeers() {
    shutdown(listener, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    close(listener);
  }
  int listener = -1;
  std::uint16_t port = 0;
  std::string after;  // what the second host got
  std::thread thread;
};

// A server's messages that let the client in: authenticated, its settings,
// its key, ready.
std::string server_lets_in() {
  std::string m = pg_message('R', pg_int(0));
  for (const auto& [k, v] : {std::pair<std::string, std::string>{"server_version", "15.0"},
                             {"client_encoding", "UTF8"},
                             {"standard_conforming_strings", "on"},
                             {"integer_datetimes", "on"}})
    m += pg_message('S', k + '\0' + v + '\0');
  return m + pg_message('K', pg_int(1) + pg_int(2)) + pg_message('Z', "I");
}

// The descriptors this process holds.
int descriptors_open() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The next host libpq turns to within one start-up gets a relay of its own:
// its request for the password in clear gets nothing (it got the password),
// and a host that lets the client in serves it.
TEST_F(Postgres, TheNextHostOfTheStartUpIsRelayedToo) {
  const std::string ready = server_lets_in();
  for (const SslMode mode : {SslMode::Disable, SslMode::Prefer})
    for (const bool in_clear : {true, false}) {
      SCOPED_TRACE(std::string(in_clear ? "in clear" : "lets in") +
                   (mode == SslMode::Disable ? " / Disable" : " / Prefer"));
      NextHostPeers hosts({in_clear ? pg_message('R', pg_int(3)) : ready});
      auto c = config_;
      c.host = "127.0.0.1,127.0.0.1";
      c.port = hosts.port;
      c.password = "s3cret-pw";
      c.ssl_mode = mode;
      c.connection_timeout_secs = 20;
      {
        auto db = open_postgres_database(c, {}, nullptr);
        if (in_clear)
          EXPECT_NE(error_of(db).find(kPasswordInClearRefused), std::string::npos) << error_of(db);
        else
          EXPECT_TRUE(db) << error_of(db);
      }
      hosts.thread.join();
      EXPECT_EQ(hosts.after.find("s3cret-pw"), std::string::npos);
    }
}

// A cut of scram_until_proof's: the message a byte per write.
constexpr int kDrip = std::numeric_limits<int>::min();

// A SCRAM exchange up to the client's proof, the server-first-message's
// attributes past the salt given, sent whole or in two writes cut at `cut`
// (from the end when negative), in a SASL continue or, given its code, another
// request: what the client sends next is kept, and the server goes (a
// refusal would have libpq try again without TLS).
std::string scram_until_proof(const PeerLink& link, const std::string& past_salt, int cut = 0,
                              std::uint32_t code = 11) {
  link.send(pg_message('R', pg_int(10) + std::string("SCRAM-SHA-256\0\0", 15)));
  const std::string first = read_client_message(link);
  const auto nonce = first.find("r=");
  if (nonce == std::string::npos) return "";
  const std::string server_first =
      pg_message('R', pg_int(code) + "r=" + first.substr(nonce + 2) + "srv,s=c2FsdHNhbHQ=" + past_salt);
  if (cut == kDrip) {
    for (const char byte : server_first) link.send(std::string(1, byte));
    return read_client_message(link);
  }
  const std::size_t at = cut < 0 ? server_first.size() - static_cast<std::size_t>(-cut) : std::size_t(cut);
  if (cut != 0) link.send(server_first.substr(0, at));
  link.send(server_first.substr(cut != 0 ? at : 0));
  return read_client_message(link);
}

// A SCRAM iteration count libpq would work through past the connect timeout
// ends the start-up at once with the timeout, and no proof is sent, also for
// a server-first-message in a SASL final, which libpq works through before it
// refuses the final: each
// count judged by its digits, also one libpq's int would wrap. Ordinary
// counts are worked through, malformed ones libpq refuses itself. In plain
// text (the relay), over TLS the client does not verify and over TLS it does;
// the message whole, and in plain text cut after its type, inside its code,
// before its last byte or dripped a byte at a time (over TLS not verified a
// request cut across records is refused).
TEST_F(Postgres, AScramIterationCountPastTheTimeoutEndsAtTheTimeout) {
  enum Ends { kProofSent, kTimeout, kMalformed };
  struct Case {
    const char* past_salt;
    std::uint64_t timeout;
    Ends ends;
  };
  const Case cases[] = {
      {",i=4096", 1, kProofSent},
      {",i=4096", 30, kProofSent},
      {",i=300000", 30, kProofSent},
      {",i=20000000", 1, kTimeout},
      {",i=20000000", 3, kTimeout},
      {",i=2147483647", 1, kTimeout},
      {",i=2147483647", 30, kTimeout},
      {",i=+2147483647", 1, kTimeout},
      {",i= 2147483647", 1, kTimeout},
      {",i=4294967297", 1, kTimeout},
      {",i=99999999999999999999999", 1, kTimeout},
      {",i=0", 1, kMalformed},
      {",i=-1", 1, kMalformed},
      {",i=abc", 1, kMalformed},
      {"", 1, kMalformed},
  };
  // Require trusts the fake's certificate through SSL_CERT_FILE.
  test::TempDir dir;
  const std::string trusted = (dir.path() / "fake.pem").string();
  CertFileScope cert_file;
  cert_file.set(trusted);
  for (const Case& k : cases)
    for (const SslMode mode : {SslMode::Disable, SslMode::Prefer, SslMode::Require})
      for (const int cut : {0, 1, 7, -1, kDrip})
        for (const std::uint32_t code : {11u, 12u}) {
          if (cut != 0 && mode == SslMode::Require) continue;  // libpq's to read
          SCOPED_TRACE(std::string(k.past_salt) + " in " + std::to_string(k.timeout) + " s, ssl mode " +
                       std::to_string(static_cast<int>(mode)) + ", cut at " + std::to_string(cut) + ", in a SASL " +
                       (code == 11 ? "continue" : "final"));
          std::string next;  // what the client sent after the server's first message
          const auto talk = [&next, &k, cut, code](const PeerLink& link) {
            next = scram_until_proof(link, k.past_salt, cut, code);
          };
          std::optional<StartUpPeer> plain;
          std::optional<TlsStartUpPeer> secure;
          auto c = config_;
          c.host = "127.0.0.1";
          c.port = mode == SslMode::Disable ? plain.emplace(talk).peer.port() : secure.emplace(talk).peer.port();
          if (secure) std::ofstream(trusted) << secure->identity.pem();
          c.password = "s3cret-pw";
          c.ssl_mode = mode;
          c.connection_timeout_secs = k.timeout;
          const auto start = std::chrono::steady_clock::now();
          const std::string error = error_of(open_postgres_database(c, {}, nullptr));
          const auto took = std::chrono::steady_clock::now() - start;
          secure ? secure->peer.join() : plain->peer.join();
          if (cut != 0 && mode == SslMode::Prefer) {
            EXPECT_EQ(error, "the server sent a malformed authentication request");
            EXPECT_EQ(next, "");
            continue;
          }
          EXPECT_EQ(next.find(",p=") != std::string::npos, k.ends == kProofSent && code == 11) << next;
          if (k.ends == kProofSent) {
            EXPECT_NE(error, "timeout expired");
            if (code == 12) {
              EXPECT_NE(error.find("SASL authentication was not completed"), std::string::npos) << error;
            }
          } else if (k.ends == kMalformed) {
            EXPECT_NE(error.find("malformed SCRAM message"), std::string::npos) << error;
          } else {
            EXPECT_EQ(error, "timeout expired");
            EXPECT_LT(took, std::chrono::seconds(k.timeout) + 10s);  // far less than the count takes libpq
          }
        }
}

// libpq's SCRAM rate, measured once per process at the first exchange,
// while a thread measures it and the process forks over and over: every
// child gets through a SCRAM exchange of its own (none waits for a
// measurement its parent's thread left unfinished). Each round is a fresh
// process (this binary run again for the part below), which has measured
// nothing yet.
constexpr const char* kScramForkRound = "QELM_TEST_SCRAM_FORK_ROUND";

TEST(PostgresScram, AChildForkedWhileAThreadMeasuresTheRateGetsThroughItsOwnExchange) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a child forked while another thread allocates waits for good on the sanitizer's allocator lock";
#endif
  for (int round = 0; round < 10; ++round) {
    const std::string ended = test::run_in_child(
        [] {
          ::setenv(kScramForkRound, "1", 1);
          ::execl("/proc/self/exe", "round", "--gtest_filter=PostgresScram.ARoundOfForksBesideTheMeasurement",
                  static_cast<char*>(nullptr));
          return 9;
        },
        120s);
    EXPECT_EQ(ended, "") << "round " << round;
  }
}

TEST(PostgresScram, ARoundOfForksBesideTheMeasurement) {
  if (!std::getenv(kScramForkRound)) GTEST_SKIP() << "a round of the test above, in a process of its own";
  // A SCRAM exchange up to the client's proof; `sent` once the server's
  // first message (the one the rate is measured for) is out.
  const auto exchange = [](const PeerLink& link, std::atomic<bool>* sent) {
    link.send(pg_message('R', pg_int(10) + std::string("SCRAM-SHA-256\0\0", 15)));
    const std::string first = read_client_message(link);
    const auto nonce = first.find("r=");
    if (nonce == std::string::npos) return;
    link.send(pg_message('R', pg_int(11) + "r=" + first.substr(nonce + 2) + "srv,s=c2FsdHNhbHQ=,i=4096"));
    if (sent) {
      *sent = true;
      sent->notify_all();
    }
    read_client_message(link);
  };
  const auto config = [](std::uint16_t port) {
    QELMDatabaseConfig c = QELMDatabaseConfig::postgres();
    c.host = "127.0.0.1";
    c.port = port;
    c.username = "u";
    c.password = "pw";
    c.database = "d";
    c.ssl_mode = SslMode::Disable;
    c.connection_timeout_secs = 30;
    return c;
  };
  // OpenSSL's first uses set up its shared state under locks of its own,
  // and the first error made sets up the table of error texts: a child
  // forked meanwhile would find them held (faults of their own). Set up
  // before the round, the forks meet the measurement alone.
  unsigned char warm[32];
  ASSERT_EQ(RAND_bytes(warm, sizeof warm), 1);
  ASSERT_EQ(PKCS5_PBKDF2_HMAC("pw", 2, warm, 16, 2, EVP_sha256(), sizeof warm, warm), 1);
  EXPECT_EQ(QELMError::other("first").message(), "first");
  std::atomic<bool> sent{false}, done{false};
  StartUpPeer first([&](const PeerLink& link) { exchange(link, &sent); });
  std::jthread measuring([&] {
    (void)open_postgres_database(config(first.peer.port()), {}, nullptr);
    done = true;
  });
  sent.wait(false);
  int forks = 0;
  do {
    ++forks;
    const std::string ended = test::run_in_child([&] {
      StartUpPeer own([&](const PeerLink& link) { exchange(link, nullptr); });
      (void)open_postgres_database(config(own.peer.port()), {}, nullptr);
      return 0;
    });
    ASSERT_EQ(ended, "") << "fork " << forks;
  } while (!done);
}

// Out of descriptors at each one the start-up opens (libpq's socket, the
// relay's copy of it, its socket pair): the start-up fails with the cause,
// in time, and leaves no descriptor behind. The server, a process of its
// own, asks for an MD5 answer and refuses it.
TEST_F(Postgres, OutOfDescriptorsTheStartUpFailsAndLeavesNone) {
  const std::string md5 = pg_message('R', pg_int(5) + "salt");
  const std::string refusal = pg_message('E', std::string("SFATAL\0C28P01\0Mpassword authentication failed\0\0", 48));
  const std::string replies = md5 + refusal;
  for (int spare = 0; spare <= 5; ++spare) {
    SCOPED_TRACE("descriptors to spare: " + std::to_string(spare));
    const int before = descriptors_open();
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_TRUE(listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                listen(listener, 4) == 0 && getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0);
    const pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {  // no allocation here: another thread may hold the allocator's lock
      const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        char buf[4096];
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, 30000) > 0 && read(c, buf, sizeof buf) > 0) {
          (void)!write(c, replies.data(), replies.size());
          while (poll(&p, 1, 30000) > 0 && read(c, buf, sizeof buf) > 0) {
          }
        }
      }
      _exit(0);
    }
    auto c = config_;
    c.host = "127.0.0.1";
    c.port = ntohs(a.sin_port);
    c.password = "s3cret-pw";
    c.ssl_mode = SslMode::Disable;
    c.connection_timeout_secs = 5;
    std::vector<int> fillers;  // the free numbers below the highest open one, taken
    {
      int highest = 0;
      for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(e.path().filename().string()));
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        if (fd > highest) {
          ::close(fd);
          break;
        }
        fillers.push_back(fd);
      }
    }
    std::string error;
    std::chrono::steady_clock::duration took{};
    {
      test::DescriptorLimit limit(spare);  // its own look at them takes the number past them
      ASSERT_TRUE(limit.lowered());
      const auto start = std::chrono::steady_clock::now();
      error = error_of(open_postgres_database(c, {}, nullptr));
      took = std::chrono::steady_clock::now() - start;
    }
    for (const int fd : fillers) ::close(fd);
    shutdown(listener, SHUT_RDWR);  // an accept never met ends
    close(listener);
    waitpid(server, nullptr, 0);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(descriptors_open(), before);
    // Four: libpq's socket, the relay's copy of it and pair; the server's refusal then.
    EXPECT_NE(error.find(spare < 4 ? "could not create socket: Too many open files" : "password authentication failed"),
              std::string::npos)
        << error;
  }
}

// A failed allocation at each of the library's own in a start-up through
// the relay, up to the connection lent: the call throws std::bad_alloc or
// fails, and every descriptor it opened is closed.
TEST_F(Postgres, AFailedAllocationInTheStartUpLeavesNoDescriptor) {
  const std::string ready = pg_message('R', pg_int(5) + "salt") + server_lets_in();
  test::check_failed_allocations_in_open(
      [&] {
        auto server = std::make_unique<StartUpPeer>("", std::vector<std::string>{ready});
        auto c = config_;
        c.host = "127.0.0.1";
        c.port = server->peer.port();
        c.password = "s3cret-pw";
        c.ssl_mode = SslMode::Disable;
        c.connection_timeout_secs = 20;
        return std::pair(std::move(server), c);
      },
      [](const auto& scene) { return open_postgres_database(scene.second, {}, nullptr); }, 5000);
}

// With ssl mode Require the server is verified by the one trust rule of
// every TLS client, the file SSL_CERT_FILE names (else the TLS library's):
// trusted and for the host connected to, the start-up goes on; any other
// way the connection fails with a text that names SSL_CERT_FILE or the
// host name rule.
TEST_F(Postgres, RequireTrustsAsEveryTlsClientAndSaysWhatToDo) {
  test::TempDir dir;
  const std::string trusted = (dir.path() / "fake.pem").string();
  const std::string other = (dir.path() / "other.pem").string();
  const std::string empty = (dir.path() / "empty.pem").string();
  std::ofstream{empty};
  const std::string fifo = (dir.path() / "fifo.pem").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(other) << SelfSigned().pem();
  CertFileScope cert_file;
  const std::string refused = std::string("SFATAL\0C28000\0Mgot past TLS\0\0", 29);
  const struct {
    const char* name;
    std::optional<std::string> cert_file;
  } cases[] = {
      {"trusted", trusted},
      {"another CA", other},
      {"missing", "/nonexistent/ca.pem"},
      {"a directory", dir.path().string()},
      {"an empty file", empty},
      {"a FIFO", fifo},  // opening it would wait for a writer
      {"set empty", ""},
      {"unset", std::nullopt},
  };
  for (const auto& k : cases)
    for (const char* host : {"127.0.0.1", "localhost"}) {
      SCOPED_TRACE(std::string(k.name) + " / " + host);
      TlsStartUpPeer server([&](const PeerLink& link) { link.send(pg_message('E', refused)); });
      std::ofstream(trusted) << server.identity.pem();
      cert_file.set(k.cert_file);
      auto c = config_;
      c.host = host;
      c.port = server.peer.port();
      c.password = "s3cret-pw";
      c.ssl_mode = SslMode::Require;
      c.connection_timeout_secs = 20;
      const std::string error = error_of(open_postgres_database(c, {}, nullptr));
      if (std::string_view(k.name) == "trusted" && std::string_view(host) == "127.0.0.1") {
        EXPECT_NE(error.find("got past TLS"), std::string::npos) << error;
      } else {
        EXPECT_EQ(error.find("got past TLS"), std::string::npos) << error;
        EXPECT_TRUE(error.find("SSL_CERT_FILE") != std::string::npos ||
                    error.find("connect by a host name the certificate holds") != std::string::npos)
            << error;
      }
    }
}

// A start-up over TLS that fails (the server not trusted, the roots
// unreadable) leaves nothing on this thread's OpenSSL error queue, whose
// oldest entry libpq and the other TLS clients report as the next failure's
// cause.
TEST_F(Postgres, AFailedTlsStartUpLeavesNoErrorBehind) {
  test::TempDir dir;
  const std::string other = (dir.path() / "other.pem").string();
  std::ofstream(other) << SelfSigned().pem();
  CertFileScope cert_file;
  ERR_clear_error();
  for (const std::string& roots : {other, dir.path().string()}) {
    SCOPED_TRACE(roots);
    TlsStartUpPeer server([](const PeerLink&) {});
    cert_file.set(roots);
    auto c = config_;
    c.host = "127.0.0.1";
    c.port = server.peer.port();
    c.ssl_mode = SslMode::Require;
    c.connection_timeout_secs = 20;
    const std::string error = error_of(open_postgres_database(c, {}, nullptr));
    EXPECT_EQ(error.find("shutdown while in init"), std::string::npos) << error;
    EXPECT_EQ(ERR_peek_error(), 0ul) << ERR_error_string(ERR_peek_error(), nullptr);
  }
  ERR_clear_error();
}

}  // namespace
}  // namespace qelm
