#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/mysql/mysql_database.hpp"
#include "database/orm/py_repository.hpp"
#include "database/pool.hpp"
#include "server_test_support.hpp"
#include "session_reset.hpp"
#include "support/child_process.hpp"
#include "support/failing_allocation.hpp"
#include "support/loopback_peer.hpp"
#include "support/tcp_relay.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_trust.hpp"

namespace qelm {
namespace {

using namespace std::chrono_literals;
using test::error_of;
using test::scalar;
using test::starts_with;

class MySQL : public ::testing::Test {
 protected:
  void SetUp() override {
    QELM_REQUIRE_SETTING(host, "QELM_TEST_MYSQL_HOST");
    config_ = *test::server_config(DatabaseType::MySQL);
    db_ = open(config_);
    ASSERT_TRUE(db_);
    t_ = test::unique_table("my");
  }
  void TearDown() override {
    if (db_) db_->execute("DROP TABLE IF EXISTS " + t_).value();
  }

  std::shared_ptr<QELMDatabase> open(const QELMDatabaseConfig& c, ConnectionPoolSettings s = {}) {
    auto db = open_mysql_database(c, std::move(s), nullptr);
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

TEST_F(MySQL, StatementContract) {
  EXPECT_EQ(db_->database_type(), DatabaseType::MySQL);
  EXPECT_EQ(db_->execute("CREATE TABLE " + t_ + "(id INT AUTO_INCREMENT PRIMARY KEY, name TEXT)").value(), 0u);
  EXPECT_EQ(db_->execute("INSERT INTO " + t_ + "(name) VALUES ('a'), ('b')").value(), 2u);
  EXPECT_EQ(db_->execute("INSERT INTO " + t_ + "(name) VALUES ('c')").value(), 1u);
  EXPECT_EQ(db_->execute("UPDATE " + t_ + " SET name = 'z' WHERE id = 99").value(), 0u);
  EXPECT_EQ(db_->execute("SELECT * FROM " + t_).value(), 0u);  // rows, no change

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

  EXPECT_TRUE(starts_with(error_of(db_->query("SELECT * FROM missing_table")),
                          "MySQL query error: error returned from database: (code: 1146) Table "))
      << error_of(db_->query("SELECT * FROM missing_table"));
  EXPECT_TRUE(starts_with(error_of(db_->execute("INSERT INTO " + t_ + "(id) VALUES (1)")),
                          "MySQL execute error: error returned from database: (code: 1062) Duplicate entry"));
  auto two = db_->execute("INSERT INTO " + t_ + "(name) VALUES ('d'); INSERT INTO " + t_ + "(name) VALUES ('e')");
  EXPECT_TRUE(starts_with(error_of(two), "MySQL execute error: error returned from database: (code: 1064) "))
      << error_of(two);
  EXPECT_EQ(scalar(*db_, "SELECT count(*) FROM " + t_), db_integer(3));
  EXPECT_EQ(error_of(db_->query_with_params("SELECT ?", {})),
            "MySQL query_with_params error: the statement takes 1 parameters but 0 were given");
  // Every text is itself a prepared statement: the server refuses SQL-level ones.
  for (const char* sql : {"PREPARE s FROM 'SELECT 1'", "EXECUTE s", "DEALLOCATE PREPARE s"})
    EXPECT_EQ(error_of(db_->execute(sql)),
              "MySQL execute error: error returned from database: (code: 1295) This command is not supported in the "
              "prepared statement protocol yet")
        << sql;
}

TEST_F(MySQL, ConvertsEveryColumnType) {
  db_->execute("CREATE TABLE " + t_ +
               "(iu INT UNSIGNED, bu BIGINT UNSIGNED, d DECIMAL(10,2), dt DATETIME, dt3 DATETIME(3), da DATE, "
               "y YEAR, b1 BIT(1), b16 BIT(16), vb VARBINARY(8), u8 VARCHAR(8) CHARACTER SET utf8mb4, "
               "l1 VARCHAR(8) CHARACTER SET latin1, j JSON, ti TIME, ts TIMESTAMP(6) NULL, f FLOAT, db DOUBLE, "
               "bo BOOLEAN, e ENUM('x','y'), s SET('p','q'), g GEOMETRY, bl BLOB, tx TEXT, n INT, neg SMALLINT)")
      .value();
  db_->execute("INSERT INTO " + t_ +
               " VALUES (200, 18446744073709551615, 1.50, '2024-05-06 07:08:09', '2024-05-06 07:08:09.5', "
               "'2024-05-06', 2024, b'1', b'0000000100000001', x'0102', 'héllo', 'caf\xc3\xa9', "
               "'{\"k\": [1, 2.5]}', '-838:59:59', '2024-05-06 07:08:09.123456', 1.5, 2.25, TRUE, 'y', 'p,q', "
               "ST_GeomFromText('POINT(1 1)'), x'ff00', 'text', NULL, -5)")
      .value();
  const auto r = row("SELECT * FROM " + t_);
  auto json = [](const char* text) { return QELMDBCell(QELMDBValue::parse(text)); };
  const std::vector<std::pair<std::string, QELMDBCell>> expected = {
      {"iu", db_integer(200)},
      {"bu", QELMDBValue(std::uint64_t{18446744073709551615u})},
      {"d", QELMDBValue("1.50")},
      {"dt", QELMDBValue("2024-05-06 07:08:09")},
      {"dt3", QELMDBValue("2024-05-06 07:08:09.500")},
      {"da", QELMDBValue("2024-05-06")},
      {"y", db_integer(2024)},
      {"b1", QELMDBValue(true)},
      {"b16", db_integer(257)},
      {"vb", json("[1, 2]")},
      {"u8", QELMDBValue("héllo")},
      {"l1", QELMDBValue("café")},
      {"j", QELMDBValue(R"({"k": [1, 2.5]})")},  // MariaDB's JSON is text
      {"ti", QELMDBValue("-838:59:59")},
      {"ts", QELMDBValue("2024-05-06 07:08:09.123456")},
      {"f", QELMDBValue(1.5)},
      {"db", QELMDBValue(2.25)},
      {"bo", db_integer(1)},
      {"e", QELMDBValue("y")},
      {"s", QELMDBValue("p,q")},
      {"bl", json("[255, 0]")},
      {"tx", QELMDBValue("text")},
      {"n", std::nullopt},
      {"neg", db_integer(-5)},
  };
  for (const auto& [name, cell] : expected) {
    const QELMDBCell* got = r.get_value(name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, cell) << name << ": " << (got->has_value() ? value_text(**got) : "NULL");
  }
  const QELMDBCell* g = r.get_value("g");
  ASSERT_TRUE(g && *g);
  EXPECT_TRUE((*g)->is_array() && (*g)->size() == 25u);  // SRID and WKB bytes
  auto two = row("SELECT 1 AS same, 2 AS same, NULL AS nothing");
  EXPECT_EQ(two.columns, (std::vector<std::string>{"same", "same", "nothing"}));
  EXPECT_FALSE(two.values[2]);
}

TEST_F(MySQL, ParametersBindByKind) {
  db_->execute("CREATE TABLE " + t_ + "(i INT PRIMARY KEY, s VARCHAR(40), j JSON, big BIGINT UNSIGNED, f DOUBLE)")
      .value();
  const std::string insert = "INSERT INTO " + t_ + " VALUES (?, ?, ?, ?, ?)";
  const QELMDBValue object = QELMDBValue::parse(R"({"a": [1, "two", null], "b": {"c": true}})");
  EXPECT_EQ(db_->execute_with_params(insert, {db_integer(5), QELMDBValue("5"), object,
                                              QELMDBValue(std::uint64_t{18446744073709551615u}), QELMDBValue(0.25)})
                .value(),
            1u);
  EXPECT_EQ(db_->execute_with_params(insert, {db_integer(6), QELMDBValue(nullptr), QELMDBValue(nullptr),
                                              QELMDBValue(nullptr), QELMDBValue(nullptr)})
                .value(),
            1u);
  for (const char* column : {"i", "s"}) {
    auto r = db_->query_with_params("SELECT i FROM " + t_ + " WHERE " + column + " = ?", {QELMDBValue("5")}).value();
    EXPECT_EQ(r.row_count, 1u) << column;
  }
  EXPECT_EQ(scalar(*db_, "SELECT count(*) FROM " + t_ + " WHERE s IS NULL AND j IS NULL AND big IS NULL"),
            db_integer(1));
  const auto back = row("SELECT j, big, f FROM " + t_ + " WHERE i = ?", {db_integer(5)});
  EXPECT_EQ(QELMDBValue::parse(back.values[0]->get<std::string>()), object);
  EXPECT_EQ(back.values[1], QELMDBValue(std::uint64_t{18446744073709551615u}));
  EXPECT_EQ(back.values[2], QELMDBValue(0.25));
  const auto kinds = row("SELECT ? AS i, ? AS f, ? AS b, ? AS s, ? AS neg",
                         {db_integer(7), QELMDBValue(1.5), QELMDBValue(true), QELMDBValue("text"), db_integer(-3)});
  EXPECT_EQ(kinds.values[0], db_integer(7));
  EXPECT_EQ(kinds.values[1], QELMDBValue(1.5));
  EXPECT_EQ(kinds.values[2], db_integer(1));
  EXPECT_EQ(kinds.values[3], QELMDBValue("text"));
  EXPECT_EQ(kinds.values[4], db_integer(-3));
}

// MariaDB compares an integer key with text by truncating it ('abc' is 0,
// '5x' is 5); the repository's ids match only their own key.
TEST_F(MySQL, RepositoryIdsMatchNoTruncatedKey) {
  db_->execute("CREATE TABLE " + t_ + "(id INT PRIMARY KEY, name TEXT)").value();
  db_->execute("INSERT INTO " + t_ + " VALUES (0, 'zero'), (5, 'five')").value();
  QELMDatabasePool pool(config_);
  auto repo = QELMPyORMRepository::create(pool, t_).value();
  for (const char* id : {"abc", "5x", "\"5\""}) {
    EXPECT_FALSE(repo.find_by_id(id).value()) << id;
    EXPECT_FALSE(repo.exists(id).value()) << id;
    EXPECT_TRUE(repo.delete_by_id(id)) << id;
  }
  EXPECT_EQ(repo.count().value(), 2u);
  EXPECT_EQ(repo.find_by_id("5").value()->get_string_value("name"), "five");
  EXPECT_TRUE(repo.exists("0").value());
  EXPECT_TRUE(repo.delete_by_id("5"));
  EXPECT_EQ(repo.count().value(), 1u);

  auto text_keys = test::unique_table("my");
  db_->execute("CREATE TABLE " + text_keys + "(id VARCHAR(10) PRIMARY KEY)").value();
  db_->execute("INSERT INTO " + text_keys + " VALUES ('abc'), ('5x')").value();
  auto by_text = QELMPyORMRepository::create(pool, text_keys).value();
  EXPECT_TRUE(by_text.exists("abc").value());
  EXPECT_TRUE(by_text.find_by_id("5x").value());
  EXPECT_FALSE(by_text.exists("5").value());
  db_->execute("DROP TABLE " + text_keys).value();
}

// A cached statement whose columns changed ran before the client library
// saw the change: its failure stands, it never runs twice for one call,
// and the next call prepares it anew.
TEST_F(MySQL, ColumnsAreReadAtEachExecution) {
  db_->execute("CREATE TABLE " + t_ + "(id INT)").value();
  db_->execute("INSERT INTO " + t_ + " VALUES (1)").value();
  const std::string all = "SELECT * FROM " + t_;
  EXPECT_EQ(db_->query(all).value().rows->front().size(), 1u);
  db_->execute("ALTER TABLE " + t_ + " ADD COLUMN extra VARCHAR(5) DEFAULT 'new'").value();
  if (auto second = db_->query(all); !second) {
    EXPECT_TRUE(starts_with(error_of(second), "MySQL query error: ")) << error_of(second);
  }
  auto third = db_->query(all);
  ASSERT_TRUE(third) << error_of(third);
  EXPECT_EQ(third->rows->front().get_string_value("extra"), "new");
  for (int i = 0; i < 150; ++i) db_->query("SELECT " + std::to_string(i)).value();
  EXPECT_EQ(db_->query(all).value().row_count, 1u);

  // A side effect counts each run: a table altered between two calls, on
  // their own and inside a transaction (a temporary table replaced there).
  const std::string runs = t_ + "_runs", bump = t_ + "_bump", tmp = t_ + "_tmp";
  db_->execute("CREATE TABLE " + runs + "(x INT) ENGINE=InnoDB").value();
  db_->execute("CREATE FUNCTION " + bump + "() RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO " + runs +
               " VALUES (1); RETURN 1; END")
      .value();
  const std::string q = "SELECT " + bump + "() AS b, " + tmp + ".* FROM " + tmp;
  const auto count = [&](auto& on) {
    return on.query("SELECT COUNT(*) FROM " + runs).value().rows->front().values.at(0);
  };
  {
    db_->execute("CREATE TABLE " + tmp + " (a INT)").value();
    db_->execute("INSERT INTO " + tmp + " VALUES (1)").value();
    EXPECT_EQ(db_->query(q).value().rows->front().size(), 2u);
    db_->execute("ALTER TABLE " + tmp + " ADD COLUMN b2 INT").value();
    const auto changed = db_->query(q);
    EXPECT_EQ(count(*db_), db_integer(2)) << error_of(changed);
    EXPECT_EQ(db_->query(q).value().rows->front().size(), 3u);
    EXPECT_EQ(count(*db_), db_integer(3));
    db_->execute("DROP TABLE " + tmp).value();
    db_->execute("DELETE FROM " + runs).value();
  }
  {
    auto tx = db_->transaction().value();
    tx->execute("CREATE OR REPLACE TEMPORARY TABLE " + tmp + " (a INT)").value();
    tx->execute("INSERT INTO " + tmp + " VALUES (1)").value();
    EXPECT_EQ(tx->query(q).value().rows->front().size(), 2u);
    EXPECT_EQ(count(*tx), db_integer(1));
    tx->execute("CREATE OR REPLACE TEMPORARY TABLE " + tmp + " (a INT, b2 INT)").value();
    tx->execute("INSERT INTO " + tmp + " VALUES (1, 2)").value();
    const auto changed = tx->query(q);
    EXPECT_EQ(count(*tx), db_integer(2)) << error_of(changed);
    EXPECT_EQ(tx->query(q).value().rows->front().size(), 3u);
    EXPECT_EQ(count(*tx), db_integer(3));
    EXPECT_TRUE(tx->commit());
  }
  db_->execute("DROP FUNCTION " + bump).value();
  db_->execute("DROP TABLE " + runs).value();
}

// Columns moved, renamed or retyped with their number kept, by another
// client or by a temporary table replaced in a transaction: each value of
// a cached statement still comes under its own column's name, on every
// path that reads rows.
TEST_F(MySQL, ColumnsReorderedOrRenamedKeepTheirNames) {
  using Columns = std::vector<std::pair<std::string, std::string>>;
  const auto of_row = [](const QELMDBRow& row) {
    Columns out;
    for (std::size_t i = 0; i < row.columns.size(); ++i)
      out.emplace_back(row.columns[i], row.values[i] ? value_text(*row.values[i]) : "NULL");
    return out;
  };
  const auto first = [&](const QELMResult<QELMDBResult>& r) {
    if (!r) return Columns{{"error", error_of(r)}};
    if (r->row_count != 1) return Columns{{"rows", std::to_string(r->row_count)}};
    return of_row(r->rows->front());
  };
  struct Cells final : QELMDBCellSink {
    Columns got;
    bool take(const QELMDBCells& b) override {
      for (std::size_t i = 0; b.row_count == 1 && i < b.columns.size(); ++i) {
        const auto& c = b.row(0)[i];
        using K = QELMDBCells::Kind;
        got.emplace_back(b.columns[i], c.kind == K::Integer ? std::to_string(c.integer)
                                       : c.kind == K::Text  ? "\"" + std::string(b.span(c)) + "\""
                                       : c.kind == K::Value ? value_text(b.values[c.offset])
                                                            : "?");
      }
      return true;
    }
  };

  ConnectionPoolSettings one;
  one.max_connections = 1;
  auto single = open(config_, one);  // its statements stay cached between calls
  auto other = open(config_);
  QELMDatabasePool pool(config_);
  auto repo = QELMPyORMRepository::create(pool, t_).value();
  const std::string all = "SELECT * FROM " + t_;
  const std::string by_id = all + " WHERE id = ?";
  struct Reader {
    const char* name;
    std::function<Columns()> before, after;
  };
  const auto own = [&] { return first(single->own_query(all)); };
  const auto own_params = [&] { return first(single->own_query_with_params(by_id, {db_integer(1)})); };
  // The first run after the change finds no row: the next one has rows.
  const auto own_none_first = [&] {
    EXPECT_EQ(first(single->own_query_with_params(by_id, {db_integer(99)})), (Columns{{"rows", "0"}}));
    return own_params();
  };
  const auto own_one = [&]() -> Columns {
    auto r = single->own_query_one(all);
    if (!r) return {{"error", error_of(r)}};
    return *r ? of_row(**r) : Columns{};
  };
  const auto found = [&]() -> Columns {
    auto r = repo.find_by_id("1");
    if (!r) return {{"error", error_of(r)}};
    return *r ? of_row(**r) : Columns{};
  };
  const auto found_all = [&]() -> Columns {
    Cells cells;
    if (auto r = repo.find_all(cells); !r) return {{"error", error_of(r)}};
    return cells.got;
  };
  // A transaction on the connection that cached the statement (the table
  // changed before it began: a transaction's read holds the table).
  const auto in_transaction = [&]() -> Columns {
    auto tx = single->transaction().value();
    const auto got = first(tx->query(all));
    EXPECT_TRUE(tx->commit());
    return got;
  };
  const Reader readers[] = {
      {"own", own, own},
      {"own with parameters", own_params, own_params},
      {"own with parameters, none found first", own_params, own_none_first},
      {"own first row", own_one, own_one},
      {"repository find_by_id", found, found},
      {"repository find_all", found_all, found_all},
      {"caller's query", [&] { return first(single->query(all)); }, [&] { return first(single->query(all)); }},
      {"transaction", own, in_transaction},
  };
  struct Change {
    const char* alter;     // the table's change
    const char* replaced;  // the same shape as a replaced temporary table
    Columns after;
  };
  const Change changes[] = {
      {"MODIFY a INT AFTER b", "(id INT, b INT, a INT)", {{"id", "1"}, {"b", "3"}, {"a", "2"}}},
      {"MODIFY b INT FIRST", "(b INT, id INT, a INT)", {{"b", "3"}, {"id", "1"}, {"a", "2"}}},
      {"CHANGE a c INT", "(id INT, c INT, b INT)", {{"id", "1"}, {"c", "2"}, {"b", "3"}}},
      {"RENAME COLUMN b TO d", "(id INT, a INT, d INT)", {{"id", "1"}, {"a", "2"}, {"d", "3"}}},
      {"RENAME COLUMN a TO b, RENAME COLUMN b TO a", "(id INT, b INT, a INT)", {{"id", "1"}, {"b", "2"}, {"a", "3"}}},
      {"MODIFY a BIGINT", "(id INT, a BIGINT, b INT)", {{"id", "1"}, {"a", "2"}, {"b", "3"}}},
      {"MODIFY a VARCHAR(5) AFTER b", "(id INT, b INT, a VARCHAR(5))", {{"id", "1"}, {"b", "3"}, {"a", "\"2\""}}},
      {"CHANGE a b VARCHAR(5), CHANGE b a BIGINT",
       "(id INT, b VARCHAR(5), a BIGINT)",
       {{"id", "1"}, {"b", "\"2\""}, {"a", "3"}}},
  };
  const Columns before = {{"id", "1"}, {"a", "2"}, {"b", "3"}};
  const auto values = [](const Columns& c) {
    std::string v;
    for (const auto& [name, value] : c) v += (v.empty() ? "" : ", ") + value;
    std::replace(v.begin(), v.end(), '"', '\'');
    return "(" + v + ")";
  };
  const std::string tmp = t_ + "_tmp", runs = t_ + "_runs", bump = t_ + "_bump", proc = t_ + "_read";
  db_->execute("CREATE TABLE " + runs + "(x INT) ENGINE=InnoDB").value();
  db_->execute("CREATE FUNCTION " + bump + "() RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO " + runs +
               " VALUES (1); RETURN 0; END")
      .value();
  db_->execute("CREATE PROCEDURE " + proc + "() SELECT * FROM " + tmp).value();
  const std::string tmp_reads[] = {"SELECT * FROM " + tmp, "SELECT * FROM " + tmp + " WHERE " + bump + "() = 0",
                                   "CALL " + proc + "()"};
  const std::string counted = "SELECT COUNT(*) AS n FROM " + runs;
  for (const Change& change : changes) {
    for (const Reader& reader : readers) {
      SCOPED_TRACE(std::string(change.alter) + " / " + reader.name);
      other->execute("CREATE OR REPLACE TABLE " + t_ + "(id INT PRIMARY KEY, a INT, b INT)").value();
      other->execute("INSERT INTO " + t_ + " VALUES " + values(before)).value();
      EXPECT_EQ(reader.before(), before);
      other->execute("ALTER TABLE " + t_ + " " + change.alter).value();
      // The first run after the change receives the new columns; the next
      // ones are told nothing changed since.
      for (const char* run : {"first run after", "next run"}) EXPECT_EQ(reader.after(), change.after) << run;
    }
    // Inside a transaction, a temporary table replaced under cached reads,
    // one of them with a side effect that counts its runs, and a
    // procedure's result.
    SCOPED_TRACE(std::string(change.replaced) + " / temporary table");
    auto tx = single->transaction().value();
    tx->execute("DELETE FROM " + runs).value();
    tx->execute("CREATE OR REPLACE TEMPORARY TABLE " + tmp + "(id INT, a INT, b INT)").value();
    tx->execute("INSERT INTO " + tmp + " VALUES " + values(before)).value();
    for (const auto& sql : tmp_reads) EXPECT_EQ(first(tx->query(sql)), before) << sql;
    tx->execute("CREATE OR REPLACE TEMPORARY TABLE " + tmp + change.replaced).value();
    tx->execute("INSERT INTO " + tmp + " VALUES " + values(change.after)).value();
    for (const char* run : {"first run after", "next run"})
      for (const auto& sql : tmp_reads) EXPECT_EQ(first(tx->query(sql)), change.after) << sql << ", " << run;
    EXPECT_EQ(first(tx->query(counted)), (Columns{{"n", "3"}}));
    EXPECT_TRUE(tx->commit());
  }
  db_->execute("DROP PROCEDURE " + proc).value();
  db_->execute("DROP FUNCTION " + bump).value();
  db_->execute("DROP TABLE " + runs).value();
}

// Readers on every connection of a pool while another client moves a
// column back and forth: each value comes under its own name, whatever
// run received the change.
TEST_F(MySQL, ColumnsMovedUnderConcurrentReadersKeepTheirNames) {
  auto shared = open(config_);
  auto other = open(config_);
  other->execute("CREATE TABLE " + t_ + "(id INT PRIMARY KEY, a INT, b VARCHAR(5))").value();
  other->execute("INSERT INTO " + t_ + " VALUES (1, 2, '3')").value();
  const std::string all = "SELECT * FROM " + t_, by_id = all + " WHERE id = ?";
  std::atomic<bool> moved{false};
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> readers;
    for (int t = 0; t < 8; ++t)
      readers.emplace_back([&, t] {
        for (int n = 0; !moved.load() || n < 50; ++n) {
          auto r = t % 2 ? shared->own_query(all) : shared->own_query_with_params(by_id, {db_integer(1)});
          const QELMDBRow* row = r && r->row_count == 1 ? &r->rows->front() : nullptr;
          const QELMDBCell* a = row ? row->get_value("a") : nullptr;
          const QELMDBCell* b = row ? row->get_value("b") : nullptr;
          if (!a || !b || *a != db_integer(2) || *b != QELMDBCell(QELMDBValue("3"))) ++wrong;
        }
      });
    for (int i = 0; i < 20; ++i)
      other->execute("ALTER TABLE " + t_ + " MODIFY a INT AFTER " + (i % 2 ? "id" : "b")).value();
    moved = true;
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(MySQL, Transactions) {
  db_->execute("CREATE TABLE " + t_ + "(x INT) ENGINE=InnoDB").value();
  test::check_transaction_states(*db_, t_, kMySQLTransactionClosed, "MySQL ");
  auto other = open(config_);

  // A transaction begun by a statement is rolled back as its connection returns.
  ConnectionPoolSettings one;
  one.max_connections = 1;
  auto single = open(config_, one);
  single->execute("BEGIN").value();
  single->execute("INSERT INTO " + t_ + " VALUES (200)").value();
  EXPECT_EQ(scalar(*other, "SELECT count(*) FROM " + t_ + " WHERE x = 200"), db_integer(1));
}

// After a deadlock the server has rolled the victim back: its later
// statements and its commit fail instead of running on their own.
TEST_F(MySQL, DeadlockVictimRunsNothingOutsideItsTransaction) {
  db_->execute("CREATE TABLE " + t_ + "(id INT PRIMARY KEY, v INT) ENGINE=InnoDB").value();
  db_->execute("INSERT INTO " + t_ + " VALUES (1, 0), (2, 0)").value();
  auto a = db_->transaction().value();
  auto b = db_->transaction().value();
  a->execute("UPDATE " + t_ + " SET v = 1 WHERE id = 1").value();
  b->execute("UPDATE " + t_ + " SET v = 2 WHERE id = 2").value();
  auto a_second =
      std::async(std::launch::async, [&] { return a->execute("UPDATE " + t_ + " SET v = 1 WHERE id = 2"); });
  // a waits for b's lock (a deadlock comes either way; this makes a's the first wait).
  // The server refreshes this table only after 100 ms without a read of it.
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       scalar(*db_,
              "SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK WAIT' AND trx_query LIKE '%" +
                  t_ + "%'") == db_integer(0) &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(250ms);
  auto b_second = b->execute("UPDATE " + t_ + " SET v = 2 WHERE id = 1");
  auto a_result = a_second.get();
  ASSERT_NE(a_result.has_value(), b_second.has_value());
  auto& victim = a_result ? b : a;
  auto& winner = a_result ? a : b;
  EXPECT_TRUE(starts_with(error_of(a_result ? b_second : a_result),
                          "MySQL transaction execute error: error returned from database: (code: 1213)"));
  const std::string ended = std::string(kMySQLTransactionEnded);
  EXPECT_EQ(error_of(victim->execute("INSERT INTO " + t_ + " VALUES (3, 3)")),
            "MySQL transaction execute error: " + ended);
  EXPECT_EQ(error_of(victim->commit()), "MySQL transaction commit error: " + ended);
  EXPECT_TRUE(winner->commit());
  EXPECT_EQ(scalar(*db_, "SELECT count(*) FROM " + t_), db_integer(2));
}

// The caller's COMMIT or ROLLBACK, or DDL (which commits on its own), ends
// the transaction: nothing runs on its own afterwards and neither commit nor
// rollback claims the work.
TEST_F(MySQL, TransactionEndedByAStatementRunsNothingOutsideIt) {
  db_->execute("CREATE TABLE " + t_ + "(x INT) ENGINE=InnoDB").value();
  auto other = open(config_);
  test::check_ended_transactions(*db_, *other, t_, "MySQL ", kMySQLTransactionEnded,
                                 {{"COMMIT", true},
                                  {"ROLLBACK", false},
                                  {"CREATE TABLE IF NOT EXISTS " + t_ + " (x INT)", true},
                                  {"DROP TABLE IF EXISTS " + t_ + "_none", true},
                                  {"LOCK TABLES " + t_ + " READ", true},
                                  {"SET autocommit = 1", true, "SET autocommit = 0"}},
                                 "SET time_zone = '+05:00'");
}

// A statement that ends the transaction and begins the next one leaves the
// server in a transaction: the server's report of the end tells, so that
// neither commit nor rollback claims work that went the other way.
// Statements that may end it but did not end nothing.
TEST_F(MySQL, TransactionEndedAndBegunAgainRunsNothingInTheNext) {
  db_->execute("CREATE TABLE " + t_ + "(x INT) ENGINE=InnoDB").value();
  const std::string chain = t_ + "_chain", renew = t_ + "_renew", write = t_ + "_write";
  db_->execute("CREATE PROCEDURE " + chain + "() BEGIN COMMIT; START TRANSACTION; END").value();
  db_->execute("CREATE PROCEDURE " + renew + "() BEGIN ROLLBACK; START TRANSACTION; END").value();
  db_->execute("CREATE PROCEDURE " + write + "() BEGIN INSERT INTO " + t_ + " VALUES (5); END").value();
  auto other = open(config_);
  const std::string chained = "SET completion_type = 'CHAIN'";
  test::check_ended_transactions(*db_, *other, t_, "MySQL ", kMySQLTransactionEnded,
                                 {{"COMMIT AND CHAIN", true},
                                  {"ROLLBACK AND CHAIN", false},
                                  {"rollback work and chain", false},
                                  {"/*!COMMIT AND CHAIN*/", true},
                                  {"SET STATEMENT max_statement_time = 0 FOR COMMIT AND CHAIN", true},
                                  {"COMMIT", true, chained},
                                  {"ROLLBACK", false, chained},
                                  {"COMMIT WORK", true, "SET completion_type = 1"},
                                  {"START TRANSACTION READ ONLY", true},
                                  {"START TRANSACTION WITH CONSISTENT SNAPSHOT", true},
                                  {"BEGIN", true},
                                  {"CALL " + chain + "()", true},
                                  {"CALL " + renew + "()", false}},
                                 "SET time_zone = '+05:00'");

  db_->execute("DELETE FROM " + t_).value();
  auto tx = db_->transaction().value();
  // The server takes no transaction characteristics once one is open.
  EXPECT_TRUE(starts_with(error_of(tx->execute("SET TRANSACTION ISOLATION LEVEL SERIALIZABLE")),
                          "MySQL transaction execute error: error returned from database: (code: 1568) "));
  for (const std::string& sql :
       {"INSERT INTO " + t_ + " VALUES (1)", "CALL " + write + "()", "CREATE TEMPORARY TABLE " + t_ + "_tmp (x INT)",
        std::string("SET autocommit = 1"), std::string("DO 1"), "CALL " + t_ + "_none()"})
    EXPECT_EQ(error_of(tx->execute(sql)).find(kMySQLTransactionEnded), std::string::npos) << sql;
  EXPECT_EQ(error_of(tx->rollback()), "<success>");
  EXPECT_EQ(scalar(*other, "SELECT count(*) FROM " + t_), db_integer(0));
  for (const std::string& p : {chain, renew, write}) db_->execute("DROP PROCEDURE " + p).value();
}

// Every spelling of the statements that end the transaction and begin the
// next one (comments of each kind, line ends, executable comments, SET
// STATEMENT, case), of procedures that do, and of statements that stay in
// it, against what the server did. The server reports each transaction's
// start and end with its replies: nothing is guessed from the words.
TEST_F(MySQL, EverySpellingOfAnEndIsTheServersWord) {
  db_->execute("CREATE TABLE " + t_ + "(x INT) ENGINE=InnoDB").value();
  const std::string chain = t_ + "_chain", renew = t_ + "_renew", fails = t_ + "_fails", undo = t_ + "_undo",
                    quiet = t_ + "_quiet";
  db_->execute("CREATE PROCEDURE " + chain + "() BEGIN COMMIT; START TRANSACTION; END").value();
  db_->execute("CREATE PROCEDURE " + renew + "() BEGIN ROLLBACK; START TRANSACTION; END").value();
  db_->execute("CREATE PROCEDURE " + fails + "() BEGIN COMMIT; START TRANSACTION; SIGNAL SQLSTATE '45000'; END")
      .value();
  db_->execute("CREATE PROCEDURE " + undo + "() BEGIN ROLLBACK TO SAVEPOINT s; END").value();
  // Reports turned off without a word.
  db_->execute("CREATE FUNCTION " + quiet +
               "() RETURNS INT BEGIN SET session_track_system_variables = ''; "
               "SET session_track_transaction_info = OFF; RETURN 1; END")
      .value();
  struct Base {
    std::vector<std::string> words;
    bool ends, kept;
    std::string before = "SELECT 1", answer = "<success>";
  };
  const std::string chained = "SET completion_type = 'CHAIN'";
  const Base bases[] = {
      {{"COMMIT", "AND", "CHAIN"}, true, true},
      {{"COMMIT", "WORK", "AND", "CHAIN"}, true, true},
      {{"ROLLBACK", "AND", "CHAIN"}, true, false},
      {{"BEGIN"}, true, true},
      {{"START", "TRANSACTION"}, true, true},
      {{"START", "TRANSACTION", "WITH", "CONSISTENT", "SNAPSHOT"}, true, true},
      {{"COMMIT"}, true, true, chained},
      {{"ROLLBACK"}, true, false, chained},
      {{"CALL", chain + "()"}, true, true},
      {{"CALL", renew + "()"}, true, false},
      {{"CALL", fails + "()"}, true, true, "SELECT 1", "error returned from database: (code: 1644) "},
      {{"SELECT", "1"}, false, true},
      {{"(SELECT", "1)"}, false, true},
      {{"ROLLBACK", "TO", "s"}, false, true, "SAVEPOINT s"},
      {{"CALL", undo + "()"}, false, true, "SAVEPOINT s"},
      {{"SET", "time_zone", "=", "'+05:00'"}, false, true},
      // Whatever it did then is unknown: taken for an end.
      {{"SET", "session_track_transaction_info", "=", "OFF"}, true, false},
      // Changes the server leaves unsaid: the list without itself, or empty.
      {{"SET", "session_track_system_variables", "=", "'session_track_transaction_info'"}, true, false},
      {{"SET", "SESSION_TRACK_SYSTEM_VARIABLES", "=", "''"}, true, false},
      {{"SET", "STATEMENT", "session_track_transaction_info", "=", "OFF", "FOR", "COMMIT", "AND", "CHAIN"}, true, true},
  };
  const std::vector<std::string> gaps = {" ",      "\n",       "\r",    "\r\n",   "\t",    "/* c */",
                                         "-- c\n", "-- c\r\n", "# c\n", "#c\r\n", "/*!*/", "/*M!100000 */"};
  const std::vector<std::string> wrappers = {"SET STATEMENT max_statement_time=0 FOR ",
                                             "SET /*!STATEMENT max_statement_time=0 FOR*/ ",
                                             "SET/*!*/STATEMENT max_statement_time=0 FOR ",
                                             "SET /*M!100000 STATEMENT max_statement_time=0 FOR*/ ",
                                             "SET /*!100000 STATEMENT max_statement_time=0 FOR */ ",
                                             "set /*!statement max_statement_time=0 for*/ ",
                                             "/*!",
                                             "/*M!",
                                             "/*!100000 "};
  std::vector<test::Spelling> spellings;
  for (const Base& b : bases) {
    for (const std::string& sql : test::spelt(b.words, gaps))
      spellings.push_back({sql, b.ends, b.kept, b.before, "", b.answer});
    std::string plain;
    for (const std::string& w : b.words) plain += (plain.empty() ? "" : " ") + w;
    for (const std::string& w : wrappers) {
      const bool comment = w.starts_with("/*");
      if (!comment && b.words[0] == "SET") continue;  // SET STATEMENT takes no SET
      spellings.push_back({w + plain + (comment ? "*/" : ""), b.ends, b.kept, b.before, "", b.answer});
    }
  }
  // With the reports turned off without a word, the end is not vouched for.
  for (const char* end : {"COMMIT AND CHAIN", "ROLLBACK AND CHAIN", "DO 0"}) {
    SCOPED_TRACE(end);
    auto tx = db_->transaction().value();
    EXPECT_EQ(error_of(tx->query("SELECT " + quiet + "()")), "<success>");
    EXPECT_EQ(error_of(tx->execute(end)), "<success>");
    EXPECT_EQ(error_of(tx->rollback()), "MySQL transaction rollback error: " + std::string(kMySQLTransactionEnded));
  }
  // After a failed statement too.
  spellings.push_back({"SET /*!STATEMENT max_statement_time=0 FOR*/ COMMIT AND CHAIN", true, true, "SELECT 1",
                       "INSERT INTO nowhere_at_all VALUES (1)"});
  auto other = open(config_);
  test::check_spellings(*db_, *other, t_, "MySQL ", kMySQLTransactionEnded, spellings);

  // A caller who turned the reports off outside a transaction finds them on
  // again in the next one on that connection.
  ConnectionPoolSettings one;
  one.max_connections = 1;
  auto single = open(config_, one);
  single->execute("SET session_track_transaction_info = OFF, session_track_system_variables = ''").value();
  test::check_spellings(*single, *other, t_, "MySQL ", kMySQLTransactionEnded,
                        {{"/*!COMMIT AND CHAIN*/", true, true}, {"ROLLBACK AND CHAIN", true, false}});
  for (const std::string& p : {chain, renew, fails, undo}) db_->execute("DROP PROCEDURE " + p).value();
  db_->execute("DROP FUNCTION " + quiet).value();
}

// Ends the spellings table does not hold, read back from a second
// connection: procedures whose end comes with rows, implicit commits of
// statements that answer with rows, and statements that stay.
TEST_F(MySQL, EndsAnsweredWithRowsAndTheirNeighboursAreTheServersWord) {
  db_->execute("CREATE TABLE " + t_ + "(x INT) ENGINE=InnoDB").value();
  const std::string p1 = t_ + "_p1", p2 = t_ + "_p2", p3 = t_ + "_p3", p4 = t_ + "_p4", p5 = t_ + "_p5",
                    p6 = t_ + "_p6", p7 = t_ + "_p7";
  db_->execute("CREATE PROCEDURE " + p1 + "() BEGIN COMMIT; START TRANSACTION; SELECT 1; END").value();
  db_->execute("CREATE PROCEDURE " + p2 + "() BEGIN SELECT 1; COMMIT; START TRANSACTION; SELECT 2; END").value();
  db_->execute("CREATE PROCEDURE " + p3 + "() BEGIN ROLLBACK; START TRANSACTION; SELECT 1; END").value();
  db_->execute("CREATE PROCEDURE " + p4 + "() BEGIN SELECT 1; COMMIT; START TRANSACTION; END").value();
  db_->execute("CREATE PROCEDURE " + p5 + "() BEGIN COMMIT; START TRANSACTION; SELECT 1; SIGNAL SQLSTATE '45000'; END")
      .value();
  db_->execute("CREATE PROCEDURE " + p6 + "() BEGIN CREATE TABLE IF NOT EXISTS " + t_ +
               " (x INT); START TRANSACTION; SELECT 1; END")
      .value();
  db_->execute("CREATE PROCEDURE " + p7 +
               "() BEGIN DECLARE EXIT HANDLER FOR SQLEXCEPTION BEGIN ROLLBACK; "
               "START TRANSACTION; SELECT 1; END; INSERT INTO nowhere_at_all VALUES (1); END")
      .value();
  const std::string p8 = t_ + "_p8", p9 = t_ + "_p9";
  // The reports off, an end, the reports on again as they were.
  db_->execute("CREATE PROCEDURE " + p8 +
               "() BEGIN DECLARE v TEXT DEFAULT @@session_track_system_variables; "
               "SET session_track_system_variables = ''; SET session_track_transaction_info = OFF; "
               "COMMIT AND CHAIN; SET session_track_transaction_info = 'CHARACTERISTICS'; "
               "SET session_track_system_variables = v; END")
      .value();
  db_->execute("CREATE PROCEDURE " + p9 +
               "() BEGIN DECLARE v TEXT DEFAULT @@session_track_system_variables; "
               "SET session_track_system_variables = ''; SET session_track_transaction_info = OFF; "
               "ROLLBACK AND CHAIN; SET session_track_transaction_info = 'CHARACTERISTICS'; "
               "SET session_track_system_variables = v; END")
      .value();
  auto other = open(config_);
  std::vector<test::Spelling> s = {
      {"CALL " + p1 + "()", true, true},
      {"CALL " + p2 + "()", true, true},
      {"CALL " + p3 + "()", true, false},
      {"CALL " + p4 + "()", true, true},
      {"CALL " + p5 + "()", true, true, "SELECT 1", "", "error returned from database: (code: 1644) "},
      {"CALL " + p6 + "()", true, true},
      {"CALL " + p7 + "()", true, false},
      {"ANALYZE TABLE " + t_, true, true},
      {"OPTIMIZE TABLE " + t_, true, true},
      {"CHECK TABLE " + t_, true, true},
      {"ANALYZE TABLE " + t_, true, true, "SET completion_type = 'CHAIN'"},
      {"ANALYZE TABLE " + t_, true, true, "SET autocommit = 0"},
      {"UNLOCK TABLES", false, true},
      {"SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED", false, true},
      {"SET SESSION TRANSACTION READ ONLY", false, true},
      {"SET autocommit = 0", false, true},
      {"XA RECOVER", false, true},
      {"SHOW ENGINE INNODB STATUS", false, true},
      {"SELECT * FROM " + t_ + " FOR UPDATE", false, true},
      {"SET STATEMENT session_track_system_variables = '' FOR COMMIT AND CHAIN", true, true},
      {"SET STATEMENT session_track_transaction_info = OFF, session_track_system_variables = '' FOR COMMIT AND CHAIN",
       true, true},
      {"SET STATEMENT session_track_system_variables = '', session_track_transaction_info = OFF FOR COMMIT AND CHAIN",
       true, true},
      {"SET STATEMENT session_track_transaction_info = 'STATE', session_track_system_variables = '' FOR ROLLBACK AND "
       "CHAIN",
       true, false},
      {"SET STATEMENT session_track_system_variables = '', session_track_transaction_info = OFF FOR CALL " + p1 + "()",
       true, true},
      {"CALL " + p8 + "()", true, true},
      {"CALL " + p9 + "()", true, false},
      {"SET STATEMENT completion_type = 'CHAIN' FOR COMMIT", true, true},
      {"SET SESSION tx_read_only = 1", false, true},
      // The tracking's settings named elsewhere than in a SET's settings.
      {"SELECT 'session_track_transaction_info'", false, true},
      {"SELECT @@session_track_transaction_info", false, true},
      {"SELECT COUNT(*) FROM " + t_ + " AS orders_session_track_events", false, true},
      {"INSERT INTO " + t_ + " SELECT 5 FROM DUAL WHERE 'session_track_' = ''", false, true},
      {"SET @session_track_note = 1", false, true},
      {"SET @note = 'session_track_system_variables' /* session_track_ */", false, true},
      {"SET @@session.session_track_transaction_info = 'CHARACTERISTICS'", true, false},
      // Past an executable comment the server skips, and "*/" outside one.
      {"SET @a = 1 /*!99999 ' */, session_track_system_variables = ''", true, false},
      {"SET @a = 2*/*'*/3, session_track_system_variables = '', @b = 'x'", true, false},
      // A backslash that is a double-byte character's second byte escapes nothing.
      {"SET @b = '\\'', @a = '\x95\x5c', session_track_system_variables = '', @c = 'x'", true, false, "SET NAMES sjis"},
      {"SET @a = 1, @`\x95\x60` = 2, session_track_system_variables = ''", true, false, "SET NAMES gbk"},
      // Blanks and the starts of comments the server reads in the character set.
      {"SET @a = 1 --\x7f '\n, session_track_system_variables = ''", true, false},
      {"SET @a = 1 --\xa0 '\n, session_track_system_variables = ''", true, false, "SET NAMES latin1"},
      {"SET @a = 1,\xa0session_track_system_variables = ''", true, false, "SET NAMES latin1"},
      {"SET @a = (SELECT 1 AS \"x\\\"), @b = 'it\\'s', session_track_system_variables = '', @c = 'x'", true, false,
       "SET sql_mode = 'ANSI_QUOTES'"},
  };
  test::check_spellings(*db_, *other, t_, "MySQL ", kMySQLTransactionEnded, s);
  // The server's own ends on one connection, which serves the next case clean.
  ConnectionPoolSettings one;
  one.max_connections = 1;
  auto single = open(config_, one);
  const std::string id = value_text(scalar(*single, "SELECT CONNECTION_ID()").value());
  const std::string refused = "error returned from database: ";
  test::check_spellings(
      *single, *other, t_, "MySQL ", kMySQLTransactionEnded,
      {{"XA START 'qelm_xid'", false, true, "SELECT 1", "", refused},
       {"XA END 'qelm_xid'", false, true, "SELECT 1", "", refused},
       {"XA COMMIT 'qelm_xid'", false, true, "SELECT 1", "", refused},
       {"XA RECOVER", false, true},
       // A failure's follow-up under the caller's statement time limit.
       {"DO 1", false, true, "SET max_statement_time = 0.000001", "INSERT INTO " + t_ + " VALUES ('a')"},
       {"BEGIN NOT ATOMIC COMMIT; START TRANSACTION; END", true, true},
       // Refused by the prepared statement protocol: nothing ran.
       {"EXECUTE IMMEDIATE 'COMMIT AND CHAIN'", false, true, "SELECT 1", "", refused + "(code: 1295)"},
       {"KILL QUERY " + id, false, true, "SELECT 1", "", refused},
       {"COMMIT RELEASE", true, true},
       {"ROLLBACK AND NO CHAIN RELEASE", true, false},
       {"COMMIT", true, true, "SET completion_type = 'RELEASE'"},
       {"SET completion_type = 'RELEASE'", false, true}});
  // A KILL of its own connection: nothing it did stays, nothing follows.
  for (const bool by_commit : {true, false}) {
    auto tx = single->transaction().value();
    const auto own = value_text(tx->query("SELECT CONNECTION_ID()").value().rows->front().values.at(0).value());
    tx->execute("INSERT INTO " + t_ + " VALUES (7)").value();
    EXPECT_FALSE(tx->execute("KILL " + own));
    EXPECT_EQ(error_of(by_commit ? tx->commit() : tx->rollback()),
              std::string(by_commit ? "MySQL transaction commit error: " : "MySQL transaction rollback error: ") +
                  std::string(kMySQLTransactionEnded));
    EXPECT_EQ(scalar(*other, "SELECT COUNT(*) FROM " + t_ + " WHERE x = 7"), db_integer(0));
    EXPECT_EQ(scalar(*single, "SELECT @@in_transaction"), db_integer(0));
  }
  for (const std::string& p : {p1, p2, p3, p4, p5, p6, p7, p8, p9}) db_->execute("DROP PROCEDURE " + p).value();
}

// A statement that fails while it runs (a lock wait timed out, a
// KILL QUERY from another client, a KILL of the connection) after what it
// did to the transaction: only the statement is undone unless the server
// ended the transaction, and commit() says which, read back by another
// client.
TEST_F(MySQL, StatementsFailingWhileTheyRunEndOnlyWhatTheServerEnded) {
  db_->execute("CREATE TABLE " + t_ + "(id INT PRIMARY KEY, v INT) ENGINE=InnoDB").value();
  db_->execute("INSERT INTO " + t_ + " VALUES (1, 0)").value();
  const std::string chain = t_ + "_chain";
  db_->execute("CREATE PROCEDURE " + chain + "() BEGIN COMMIT; START TRANSACTION; UPDATE " + t_ +
               " SET v = 1 WHERE id = 1; END")
      .value();
  auto other = open(config_);
  const std::string wait = "UPDATE " + t_ + " SET v = 1 WHERE id = 1";
  const std::string ended(kMySQLTransactionEnded);
  struct Case {
    std::string statement;  // waits for the holder's lock
    const char* stop;       // "" (the lock wait times out), KILL QUERY or KILL
    bool ends;
    bool kept;
  };
  const Case cases[] = {
      {wait, "", false, true},
      {"CALL " + chain + "()", "", true, true},
      {wait, "KILL QUERY ", false, true},
      {"CALL " + chain + "()", "KILL QUERY ", true, true},
      {wait, "KILL ", true, false},
  };
  for (const Case& c : cases)
    for (const bool by_commit : {true, false}) {
      SCOPED_TRACE(c.statement + " / " + c.stop + (by_commit ? " / commit" : " / rollback"));
      db_->execute("DELETE FROM " + t_ + " WHERE id <> 1").value();
      auto holder = other->transaction().value();
      holder->execute("UPDATE " + t_ + " SET v = 2 WHERE id = 1").value();
      auto tx = db_->transaction().value();
      const auto id = value_text(tx->query("SELECT CONNECTION_ID()").value().rows->front().values.at(0).value());
      tx->execute("INSERT INTO " + t_ + " VALUES (10, 0)").value();
      tx->execute(std::string("SET innodb_lock_wait_timeout = ") + (*c.stop ? "60" : "1")).value();
      auto waiting = std::async(std::launch::async, [&] { return tx->execute(c.statement); });
      if (*c.stop) {
        auto watcher = open(config_);
        for (const auto until = std::chrono::steady_clock::now() + 60s;
             scalar(*watcher, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id +
                                  " AND STATE = 'Updating' AND INFO LIKE 'UPDATE%'") == db_integer(0) &&
             std::chrono::steady_clock::now() < until;)
          std::this_thread::sleep_for(20ms);
        watcher->execute(std::string(c.stop) + id).value();
      }
      const auto failed = waiting.get();
      EXPECT_FALSE(failed);
      holder->rollback().value();
      const std::string later = error_of(tx->execute("INSERT INTO " + t_ + " VALUES (11, 0)"));
      EXPECT_EQ(later, c.ends ? "MySQL transaction execute error: " + ended : "<success>") << error_of(failed);
      const auto finished = by_commit ? tx->commit() : tx->rollback();
      if (c.ends)
        EXPECT_EQ(error_of(finished),
                  (by_commit ? "MySQL transaction commit error: " : "MySQL transaction rollback error: ") + ended);
      else
        EXPECT_EQ(error_of(finished), "<success>");
      tx.reset();
      // 10 stays when the transaction went on and was committed, or when it
      // was committed before the failure.
      const bool ten = c.ends ? c.kept : by_commit;
      EXPECT_EQ(scalar(*other, "SELECT COUNT(*) FROM " + t_ + " WHERE id = 10"), db_integer(ten ? 1 : 0));
      EXPECT_EQ(scalar(*other, "SELECT COUNT(*) FROM " + t_ + " WHERE id = 11"),
                db_integer(!c.ends && by_commit ? 1 : 0));
      EXPECT_EQ(scalar(*other, "SELECT v FROM " + t_ + " WHERE id = 1"), db_integer(0));
    }
  db_->execute("DROP PROCEDURE " + chain).value();
}

// Statements that fail when run after the server's implicit commit
// (DDL on a missing or present table). Whether the server committed is read
// by another client right after: then the transaction must be taken for
// ended, and otherwise go on.
TEST_F(MySQL, StatementsFailingAfterAnImplicitCommitEndTheTransaction) {
  db_->execute("CREATE TABLE " + t_ + "(x INT) ENGINE=InnoDB").value();
  auto other = open(config_);
  const std::string ended(kMySQLTransactionEnded);
  for (const std::string& sql :
       {"CREATE TABLE " + t_ + " (x INT)", std::string("DROP TABLE nowhere_at_all"),
        std::string("ALTER TABLE nowhere_at_all ADD COLUMN y INT"), std::string("TRUNCATE TABLE nowhere_at_all"),
        std::string("LOCK TABLES nowhere_at_all READ"), std::string("RENAME TABLE nowhere_at_all TO nowhere_else"),
        std::string("CREATE INDEX i ON nowhere_at_all (x)"), std::string("ANALYZE TABLE nowhere_at_all"),
        std::string("CREATE TABLE " + t_ + "_s SELECT 1/0 AS z FROM nowhere_at_all"),
        "CREATE TABLE " + t_ + "_s (z INT) SELECT 'a' AS z", std::string("DROP PROCEDURE nowhere_at_all"),
        std::string("DROP VIEW nowhere_at_all")})
    for (const bool by_commit : {true, false}) {
      SCOPED_TRACE(sql + (by_commit ? ", commit" : ", rollback"));
      db_->execute("DELETE FROM " + t_).value();
      auto tx = db_->transaction().value();
      tx->execute("INSERT INTO " + t_ + " VALUES (1)").value();
      const std::string answer = error_of(tx->execute(sql));
      const bool committed = scalar(*other, "SELECT COUNT(*) FROM " + t_) == db_integer(1);
      const std::string later = error_of(tx->execute("INSERT INTO " + t_ + " VALUES (2)"));
      EXPECT_EQ(later, committed ? "MySQL transaction execute error: " + ended : "<success>") << answer;
      const auto finished = by_commit ? tx->commit() : tx->rollback();
      if (committed)
        EXPECT_FALSE(finished);
      else
        EXPECT_TRUE(finished) << error_of(finished);
      tx.reset();
      const bool left = scalar(*other, "SELECT COUNT(*) FROM " + t_ + " WHERE x = 1") == db_integer(1);
      EXPECT_EQ(left, committed || by_commit) << answer;
      db_->execute("DROP TABLE IF EXISTS " + t_ + "_s").value();
    }
}

// The server's greeting without CLIENT_SESSION_TRACK, as a relay or proxy
// may give it: the server takes the tracking settings and reports nothing.
void strip_session_tracking(std::string& greeting) {
  // length (3), sequence, protocol version, the version's text and its NUL,
  // connection id (4), scramble (8), filler, capabilities' low half,
  // character set, status, capabilities' high half
  const std::size_t version_end = greeting.find('\0', 5);
  const std::size_t high = version_end + 1 + 4 + 8 + 1 + 2 + 1 + 2;
  ASSERT_NE(version_end, std::string::npos);
  ASSERT_LT(high, greeting.size());
  ASSERT_TRUE(greeting[high] & 0x80);  // bit 23: session tracking
  greeting[high] = static_cast<char>(greeting[high] & 0x7f);
}

// Through a peer that sends no reports the statements' words hold, as for a
// server that refuses the settings: commits and rollbacks succeed, ends and
// chained ends are seen.
TEST_F(MySQL, TransactionsThroughAPeerThatSendsNoReports) {
  test::TcpRelay relay(config_.port);
  relay.rewrite_first_reply(strip_session_tracking);
  auto c = config_;
  c.host = "127.0.0.1";
  c.port = relay.port();
  auto db = open(c);
  ASSERT_TRUE(db);
  db->execute("CREATE TABLE " + t_ + "(x INT) ENGINE=InnoDB").value();
  test::check_transaction_states(*db, t_, kMySQLTransactionClosed, "MySQL ");
  db->execute("DELETE FROM " + t_).value();
  const std::string chain = t_ + "_chain", renew = t_ + "_renew";
  db->execute("CREATE PROCEDURE " + chain + "() BEGIN COMMIT; START TRANSACTION; END").value();
  db->execute("CREATE PROCEDURE " + renew + "() BEGIN ROLLBACK; START TRANSACTION; END").value();
  auto other = open(config_);
  test::check_ended_transactions(*db, *other, t_, "MySQL ", kMySQLTransactionEnded,
                                 {{"COMMIT", true},
                                  {"ROLLBACK", false},
                                  {"DROP TABLE IF EXISTS " + t_ + "_none", true},
                                  {"COMMIT AND CHAIN", true},
                                  {"ROLLBACK AND CHAIN", false},
                                  {"/*!COMMIT AND CHAIN*/", true},
                                  {"COMMIT", true, "SET completion_type = 'CHAIN'"},
                                  {"BEGIN", true},
                                  {"CALL " + chain + "()", true},
                                  {"CALL " + renew + "()", false}},
                                 "SET time_zone = '+05:00'");
  for (const std::string& p : {chain, renew}) db->execute("DROP PROCEDURE " + p).value();
}

// A statement run again after the character set changed in a transaction is
// read as its text reads now, with the server's reports and through a peer
// that sends none (the library then never learns of the change): one
// character in utf8mb4, two in sjis.
TEST_F(MySQL, AStatementRunAgainAfterTheCharacterSetChangedReadsAsItsTextReadsNow) {
  test::TcpRelay relay(config_.port);
  relay.rewrite_first_reply(strip_session_tracking);
  auto quiet = config_;
  quiet.host = "127.0.0.1";
  quiet.port = relay.port();
  const auto counted = [](QELMDatabaseTransaction& tx) -> QELMDBCell {
    auto r = tx.query("SELECT CHAR_LENGTH('\xc3\xa9')");
    EXPECT_TRUE(r && r->row_count == 1) << error_of(r);
    return r && r->row_count == 1 ? r->rows->front().values.at(0) : std::nullopt;
  };
  for (const QELMDatabaseConfig& c : {config_, quiet}) {
    SCOPED_TRACE(c.port == config_.port ? "reported" : "not reported");
    auto db = open(c);
    ASSERT_TRUE(db);
    for (const std::string& change : {std::string("SET NAMES sjis"), std::string("SET CHARACTER SET sjis"),
                                      std::string("BEGIN NOT ATOMIC SET NAMES sjis; END")}) {
      SCOPED_TRACE(change);
      auto tx = db->transaction().value();
      EXPECT_EQ(counted(*tx), db_integer(1));
      EXPECT_EQ(error_of(tx->execute(change)), "<success>");
      EXPECT_EQ(counted(*tx), db_integer(2));
      EXPECT_EQ(error_of(tx->rollback()), "<success>");
    }
  }
}

// A peer of our own that speaks a server's first words: a greeting that
// announces local files and plugin authentication, then, after the client's
// answer, a switch to `plugin`. It keeps the client's capabilities and
// every byte the client sends after the switch, until the client closes
// or sends something.
struct SwitchingPeer {
  SwitchingPeer(const std::string& plugin, const std::string& data, std::string greeting = "mysql_native_password")
      : greeting_plugin(std::move(greeting)), peer([this, plugin, data](int c) { serve(c, plugin, data); }) {}

  static std::string packet(std::uint8_t seq, const std::string& payload) {
    std::string p(4, '\0');
    p[0] = static_cast<char>(payload.size() & 0xff);
    p[1] = static_cast<char>((payload.size() >> 8) & 0xff);
    p[2] = static_cast<char>((payload.size() >> 16) & 0xff);
    p[3] = static_cast<char>(seq);
    return p + payload;
  }
  // A server's greeting announcing `caps`, its scramble and `plugin`.
  static std::string greeting(std::uint32_t caps, const std::string& plugin) {
    const std::string scramble = "abcdefghijklmnopqrst";
    std::string g =
        "\x0a"
        "5.5.5-10.11.0-MariaDB";
    g += '\0';
    g += std::string("\x01\x00\x00\x00", 4);
    g += scramble.substr(0, 8);
    g += '\0';
    g += static_cast<char>(caps & 0xff);
    g += static_cast<char>((caps >> 8) & 0xff);
    g += '\x2d';                      // utf8mb4
    g += std::string("\x02\x00", 2);  // autocommit
    g += static_cast<char>((caps >> 16) & 0xff);
    g += static_cast<char>((caps >> 24) & 0xff);
    g += '\x15';
    g += std::string(10, '\0');
    g += scramble.substr(8);
    g += '\0';
    g += plugin;
    g += '\0';
    return g;
  }
  // long password, found rows, long flag, connect with db, local files,
  // protocol 4.1, transactions, secure connection; multi results, plugin
  // authentication, its length-encoded data
  static constexpr std::uint32_t kCapabilities =
      0x1 | 0x2 | 0x4 | 0x8 | 0x80 | 0x200 | 0x2000 | 0x8000 | (1u << 17) | (1u << 19) | (1u << 21);
  void serve(int c, const std::string& plugin, const std::string& data) {
    using test::LoopbackPeer;
    const std::string g = greeting(kCapabilities, greeting_plugin);
    LoopbackPeer::send_all(c, packet(0, g));
    const std::string head = LoopbackPeer::read_some(c, 4);
    if (head.size() < 4) return;
    const std::size_t n = static_cast<unsigned char>(head[0]) | (static_cast<unsigned char>(head[1]) << 8) |
                          (static_cast<unsigned char>(head[2]) << 16);
    const std::string answer = handshake = LoopbackPeer::read_some(c, n);
    for (int i = 3; i >= 0 && answer.size() >= 4; --i)
      capabilities = (capabilities << 8) | static_cast<unsigned char>(answer[i]);
    LoopbackPeer::send_all(c, packet(2, "\xfe" + plugin + '\0' + data));
    after_switch = LoopbackPeer::read_some(c, 1);  // the first byte, or nothing at the client's close
    if (!after_switch.empty()) after_switch += LoopbackPeer::read_some(c, 4096);
  }

  const std::string greeting_plugin;  // the plugin the server's greeting names
  std::uint32_t capabilities = 0;
  std::string handshake, after_switch;
  test::LoopbackPeer peer;  // last: its script uses the fields above
};

// A server that asks for the password in clear, or for an exchange that
// sends it to a key the server chose, gets nothing unless TLS verified it;
// no client announces local files, which it would refuse.
TEST_F(MySQL, NoPasswordGoesInClearToAnUnverifiedServer) {
  const std::string scramble = "abcdefghijklmnopqrst";
  const std::pair<std::string, std::string> switches[] = {{"mysql_clear_password", ""},
                                                          {"dialog", "\x05Password: "},
                                                          {"sha256_password", scramble + '\0'},
                                                          {"caching_sha2_password", scramble + '\0'}};
  for (const bool greeted : {false, true})  // the plugin named by the server's greeting too
    for (const auto& [plugin, data] : switches)
      for (const SslMode mode : {SslMode::Disable, SslMode::Prefer}) {
        SCOPED_TRACE(plugin + (mode == SslMode::Disable ? " / Disable" : " / Prefer") + (greeted ? " / greeted" : ""));
        SwitchingPeer server(plugin, data, greeted ? plugin : "mysql_native_password");
        auto c = config_;
        c.host = "127.0.0.1";
        c.port = server.peer.port();
        c.password = "s3cret-pw";
        c.ssl_mode = mode;
        const auto opened = open_mysql_database(c, {}, nullptr);
        EXPECT_EQ(error_of(opened), std::string(kPasswordInClearRefused));
        server.peer.join();
        EXPECT_EQ(server.after_switch, "");
        EXPECT_EQ(server.handshake.find("s3cret-pw"), std::string::npos);
        EXPECT_EQ(server.capabilities & 0x80u, 0u);  // no local files
      }
}

// The host's SIGPIPE disposition stays as it was (connections were opened
// in this process), and a host that keeps SIGPIPE at its default survives
// the writes that meet a connection the server cut (a statement's, the
// close's COM_QUIT), while lent and while idle in the pool, and an 8 MiB
// statement whose relay ends, over TCP and over TLS.
TEST_F(MySQL, SigpipeNeverReachesTheHost) {
  struct sigaction now {};
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  for (const SslMode mode : {SslMode::Disable, SslMode::Prefer}) {
    SCOPED_TRACE(mode == SslMode::Disable ? "TCP" : "TLS");
    auto c = config_;
    c.ssl_mode = mode;
    const auto ended = test::run_in_child(
        [&] {
          signal(SIGPIPE, SIG_DFL);
          ConnectionPoolSettings one;
          one.max_connections = 1;
          auto db = open_mysql_database(c, one, nullptr);
          auto killer = open_mysql_database(config_, {}, nullptr);
          if (!db || !killer) return 2;
          const auto cipher = (*db)->query_one("SHOW SESSION STATUS LIKE 'Ssl_cipher'");
          if (!cipher || !*cipher ||
              (*cipher)->get_string_value("Value").value_or("").empty() != (mode == SslMode::Disable))
            return 3;
          const auto cut = [&](const std::string& id) {
            (*killer)->execute("KILL " + id).value();
            for (const auto until = std::chrono::steady_clock::now() + 60s;
                 scalar(**killer, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id) !=
                     db_integer(0) &&
                 std::chrono::steady_clock::now() < until;)
              std::this_thread::sleep_for(20ms);
          };
          // Cut while lent: the next statement's write meets the cut, the close writes again.
          {
            auto tx = (*db)->transaction().value();
            cut(value_text(tx->query("SELECT CONNECTION_ID()").value().rows->front().values.at(0).value()));
            if (tx->execute("SELECT 1")) return 5;
          }
          // Cut while idle.
          cut(value_text(scalar(**db, "SELECT CONNECTION_ID()").value()));
          // A large statement meeting a cut: the relay in front of the server ends, before or while it is written.
          {
            std::optional<test::TcpRelay> relay(std::in_place, config_.port);
            auto through = c;
            through.host = "127.0.0.1";
            through.port = relay->port();
            auto far = open_mysql_database(through, one, nullptr);
            if (!far) return 6;
            std::thread big([&] { (void)(*far)->execute("SELECT LENGTH('" + std::string(8 << 20, 'a') + "')"); });
            relay.reset();  // its connections closed
            big.join();
          }
          return (*db)->query_one("SELECT 1") ? 0 : 4;
        },
        120s);
    EXPECT_EQ(ended, "");
  }
}

TEST_F(MySQL, ABackendUsedOnBothSidesOfAForkGivesEachItsOwnAnswers) {
  db_->execute("CREATE TABLE " + t_ + "(id INT PRIMARY KEY, x INT)").value();
  db_->execute("INSERT INTO " + t_ + " VALUES (1, 10), (2, 20)").value();
  ConnectionPoolSettings one;
  one.max_connections = 1;
  // Under ASan a child forked while the calling thread allocates waits for
  // good on the allocator's lock, which that thread held at the fork.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool during_a_call = false;
#else
  constexpr bool during_a_call = true;
#endif
  test::check_fork([&] { return open(config_, one); }, t_, "SELECT CONNECTION_ID()", during_a_call);
}

// Returns once an UPDATE of table `t` waits on a row lock.
test::UntilWaiting update_waits(const std::string& t) {
  return test::until_counted("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'UPDATE " + t +
                             " %'");
}

TEST_F(MySQL, ATransactionMidStatementInTheParentFailsInTheChildAtOnce) {
  db_->execute("CREATE TABLE " + t_ + "(id INT PRIMARY KEY, x INT)").value();
  db_->execute("INSERT INTO " + t_ + " VALUES (1, 10), (2, 20)").value();
  test::check_transaction_mid_statement_across_fork([&] { return open(config_); }, t_, update_waits(t_));
}

TEST_F(MySQL, EveryWayIntoATransactionFromAForkedChildFailsAtOnce) {
  db_->execute("CREATE TABLE " + t_ + "(id INT PRIMARY KEY, x INT)").value();
  db_->execute("INSERT INTO " + t_ + " VALUES (1, 10), (2, 20)").value();
  test::check_transaction_entries_across_fork([&] { return open(config_); }, t_, update_waits(t_));
}

TEST_F(MySQL, Batches) {
  db_->execute("CREATE TABLE " + t_ + "(x INT)").value();
  test::check_batches(*db_, t_, "INSERT INTO " + t_ + " VALUES (?)", "MySQL ");
}

TEST_F(MySQL, Close) { test::check_close(open(config_), "MySQL "); }

TEST_F(MySQL, KilledConnectionIsReplaced) {
  ConnectionPoolSettings one;
  one.max_connections = 1;
  one.check_after_idle = 0ms;
  auto db = open(config_, one);
  const auto id = scalar(*db, "SELECT CONNECTION_ID()");
  ASSERT_TRUE(id);
  db_->execute("KILL " + value_text(*id)).value();
  EXPECT_EQ(db->query_one("SELECT 1").value()->values[0], db_integer(1));
  EXPECT_NE(scalar(*db, "SELECT CONNECTION_ID()"), id);

  one.check_after_idle = 1h;
  auto unchecked = open(config_, one);
  const auto id2 = scalar(*unchecked, "SELECT CONNECTION_ID()");
  db_->execute("KILL " + value_text(*id2)).value();
  int failures = 0;
  for (int i = 0; i < 3; ++i)
    if (!unchecked->ping()) ++failures;
  EXPECT_LE(failures, 1);
}

// A connection that ran foreign SQL serves the next user as it was opened:
// autocommit, the character set, variables and locks are reset, on the
// same server connection, whose statements are prepared again.
TEST_F(MySQL, ForeignSessionStateIsResetBeforeTheNextUser) {
  db_->execute("CREATE TABLE " + t_ + "(x INT, s VARCHAR(9)) ENGINE=InnoDB").value();
  ConnectionPoolSettings one;
  one.max_connections = 1;
  auto db = open(config_, one);
  const auto id = scalar(*db, "SELECT CONNECTION_ID()");
  const std::string state =
      "SELECT CONCAT(@@autocommit, @@character_set_client, @@character_set_results, COALESCE(@leak, '-'), "
      "COALESCE(IS_USED_LOCK('" +
      t_ + "'), '-'))";
  const auto fresh = scalar(*db, state);
  ASSERT_TRUE(fresh);

  db->execute("SET autocommit = 0").value();
  EXPECT_EQ(db->execute("INSERT INTO " + t_ + " VALUES (1, 'é')").value(), 1u);
  EXPECT_EQ(db->execute_with_params("INSERT INTO " + t_ + " VALUES (?, ?)", {db_integer(2), QELMDBValue("ü")}).value(),
            1u);
  EXPECT_EQ(scalar(*db_, "SELECT GROUP_CONCAT(s ORDER BY x) FROM " + t_), QELMDBValue("é,ü"));
  db->execute("SET NAMES latin1").value();
  db->execute("SET @leak = 1").value();
  db->query("SELECT GET_LOCK('" + t_ + "', 1)").value();
  EXPECT_EQ(scalar(*db, state), fresh);
  {
    auto tx = db->transaction().value();
    tx->execute("SET @leak = 2").value();
    tx->commit().value();
  }
  EXPECT_EQ(scalar(*db, state), fresh);
  EXPECT_EQ(scalar(*db, "SELECT s FROM " + t_ + " WHERE x = 1"), QELMDBValue("é"));
  EXPECT_EQ(scalar(*db, "SELECT CONNECTION_ID()"), id);
}

// The configured database again after a USE (the server's reset keeps the
// selected one), temporary tables and variables gone, on the same server
// connection; the library's own statements then see the configured table.
TEST_F(MySQL, ForeignSessionStateIsResetForTheRepository) {
  db_->execute("CREATE TABLE " + t_ + "(id INT PRIMARY KEY)").value();
  db_->execute("INSERT INTO " + t_ + " VALUES (1)").value();
  const std::vector<test::SessionState> states = {
      {"selected database", {"USE information_schema"}, "SELECT DATABASE()"},
      {"selected database in a committed transaction", {"USE information_schema"}, "SELECT DATABASE()", true},
      {"temporary table",
       {"CREATE TEMPORARY TABLE " + t_ + " SELECT 1 AS id UNION SELECT 2 UNION SELECT 3"},
       "SELECT COUNT(*) FROM " + t_},
      {"user variable", {"SET @leak = 1"}, "SELECT COALESCE(@leak, '-')"},
  };
  test::check_foreign_state_is_reset(config_, t_, states, "SELECT CONNECTION_ID()");
}

// Connections the server closed while they sat idle (less than the
// round-trip check's second) are never lent: after all four are killed,
// every call succeeds on its first try.
TEST_F(MySQL, ConnectionsClosedWhileIdleAreNotLent) {
  ConnectionPoolSettings s;
  s.max_connections = 8;
  s.check_after_idle = 1h;  // only the socket check runs
  test::check_closed_idle_connections_are_not_lent(*open(config_, s), "SELECT CONNECTION_ID()", [&](auto ids) {
    std::string list;
    for (const auto& id : ids) {
      db_->execute("KILL " + id).value();
      list += (list.empty() ? "" : ",") + id;
    }
    // KILL returns before the killed thread has closed its socket.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (scalar(*db_, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID IN (" + list + ")") !=
               db_integer(0) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
  });
}

// MariaDB keeps a NUL byte in text.
TEST_F(MySQL, TextKeepsNulBytes) {
  db_->execute("CREATE TABLE " + t_ + "(s VARCHAR(9))").value();
  db_->execute_with_params("INSERT INTO " + t_ + " VALUES (?)", {QELMDBValue(std::string("a\0b", 3))}).value();
  EXPECT_EQ(scalar(*db_, "SELECT s FROM " + t_), QELMDBValue(std::string("a\0b", 3)));
}

TEST_F(MySQL, ConnectFailures) {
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
  EXPECT_TRUE(starts_with(r.error().message(), "Configuration error: Failed to connect to MySQL: "))
      << r.error().message();
  EXPECT_EQ(refused.status(), "Pool status - Active: 0, Idle: 0, Total: 0, Queries: 0, Errors: 1");

  // Port 0, which the configuration keeps, reaches no server: never the
  // engine's default port instead.
  auto zero = config_;
  zero.port = 0;
  EXPECT_EQ(error_of(connect_database_pool(QELMDatabasePool(zero))),
            "Configuration error: Failed to connect to MySQL: invalid port number: \"0\"");

  auto wrong = config_;
  wrong.password = "wrong-secret-pw";
  auto w = connect_database_pool(QELMDatabasePool(wrong));
  ASSERT_FALSE(w);
  EXPECT_TRUE(starts_with(w.error().message(), "Configuration error: Failed to connect to MySQL: Access denied"))
      << w.error().message();
  EXPECT_EQ(w.error().message().find("wrong-secret-pw"), std::string::npos);

  // "localhost" is reached over TCP as well.
  auto local = config_;
  local.host = "localhost";
  auto l = open(local);
  ASSERT_TRUE(l);
  EXPECT_NE(scalar(*l, "SELECT HOST FROM information_schema.PROCESSLIST WHERE ID = CONNECTION_ID()"),
            QELMDBValue("localhost"));

  test::check_settings_holding_nul_are_refused(config_, kMySQLConnectFailed);

  QELM_REQUIRE_SETTING(user, "QELM_TEST_DB_SPECIAL_USER");
  QELM_REQUIRE_SETTING(password, "QELM_TEST_DB_SPECIAL_PASSWORD");
  auto special = config_;
  special.username = user;
  special.password = password;
  QELMDatabasePool pool(special);
  auto conn = connect_database_pool(pool);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_TRUE(starts_with(conn->query_one("SELECT CURRENT_USER() AS u").value()->get_string_value("u").value_or(""),
                          user + "@"));
}

// The connect limit bounds connecting and login only, not the statements after.
TEST_F(MySQL, StatementsMayOutlastTheConnectLimit) {
  auto c = config_;
  c.connection_timeout_secs = 1;
  auto db = open(c);
  EXPECT_EQ(scalar(*db, "SELECT SLEEP(1.2)"), db_integer(0));
}

// A failed allocation at each of the library's own while a connection is
// opened and set up: the call throws std::bad_alloc or fails, and the
// connection's socket is closed.
TEST_F(MySQL, AFailedAllocationInTheOpenLeavesNoDescriptor) {
  ASSERT_TRUE(open_mysql_database(config_, {}, nullptr));  // the client library's own, once per process
  test::check_failed_allocations_in_open(
      [&] { return config_; }, [](const QELMDatabaseConfig& c) { return open_mysql_database(c, {}, nullptr); }, 20000);
}

TEST_F(MySQL, TlsModes) {
  QELM_REQUIRE_SETTING(ca, "QELM_TEST_DB_TLS_CA");
  const char* saved = std::getenv("SSL_CERT_FILE");
  const std::string saved_value = saved ? saved : "";
  auto cipher = [&](SslMode mode) -> std::optional<std::string> {
    auto c = config_;
    c.ssl_mode = mode;
    auto db = open_mysql_database(c, {}, nullptr);
    if (!db) return std::nullopt;
    auto v =
        scalar(**db, "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = 'SSL_CIPHER'");
    return v && v->is_string() ? v->get<std::string>() : "";
  };
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  EXPECT_NE(cipher(SslMode::Require).value_or(""), "");
  EXPECT_NE(cipher(SslMode::Prefer).value_or(""), "");
  EXPECT_EQ(cipher(SslMode::Disable), "");
  ::unsetenv("SSL_CERT_FILE");  // the system store does not hold the test CA
  auto c = config_;
  c.ssl_mode = SslMode::Require;
  auto r = connect_database_pool(QELMDatabasePool(c));
  EXPECT_TRUE(!r && starts_with(r.error().message(), "Configuration error: Failed to connect to MySQL: "));
  if (saved)
    ::setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
}

// A server of our own that offers TLS with a self-signed certificate for
// 127.0.0.1: after the client's TLS request and handshake it reads the
// client's answer and refuses it with "got past TLS".
struct TlsGreetingPeer {
  TlsGreetingPeer()
      : peer([this](int c) {
          using test::LoopbackPeer;
          // TLS writes to a client gone raise no SIGPIPE here.
          sigset_t pipe;
          sigemptyset(&pipe);
          sigaddset(&pipe, SIGPIPE);
          pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
          constexpr std::uint32_t kSsl = 0x800;
          LoopbackPeer::send_all(
              c, SwitchingPeer::packet(
                     0, SwitchingPeer::greeting(SwitchingPeer::kCapabilities | kSsl, "mysql_native_password")));
          if (LoopbackPeer::read_some(c, 4 + 32).size() != 36) return;  // the TLS request
          SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
          SSL_CTX_use_certificate(ctx, identity.cert);
          SSL_CTX_use_PrivateKey(ctx, identity.key);
          SSL* ssl = SSL_new(ctx);
          SSL_set_fd(ssl, c);
          const timeval limit{30, 0};
          setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
          if (SSL_accept(ssl) == 1) {
            char buf[4096];
            std::size_t k = 0;
            if (SSL_read_ex(ssl, buf, sizeof buf, &k) == 1) {
              const std::string refused = SwitchingPeer::packet(3, std::string("\xff\x15\x04#28000got past TLS"));
              SSL_write(ssl, refused.data(), static_cast<int>(refused.size()));
            }
          }
          SSL_free(ssl);
          SSL_CTX_free(ctx);
        }) {}
  test::SelfSigned identity;
  test::LoopbackPeer peer;  // last: its script uses the fields above
};

// With ssl mode Require the server is verified by the one trust rule of
// every TLS client, the file SSL_CERT_FILE names (else the TLS library's):
// trusted and for the host connected to, the connection goes on; any other
// way it fails with a text that names SSL_CERT_FILE or the host name rule.
TEST_F(MySQL, RequireTrustsAsEveryTlsClientAndSaysWhatToDo) {
  test::TempDir dir;
  const std::string trusted = (dir.path() / "fake.pem").string();
  const std::string other = (dir.path() / "other.pem").string();
  const std::string empty = (dir.path() / "empty.pem").string();
  std::ofstream{empty};
  const std::string fifo = (dir.path() / "fifo.pem").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(other) << test::SelfSigned().pem();
  test::CertFileScope cert_file;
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
      TlsGreetingPeer server;
      std::ofstream(trusted) << server.identity.pem();
      cert_file.set(k.cert_file);
      auto c = config_;
      c.host = host;
      c.port = server.peer.port();
      c.password = "s3cret-pw";
      c.ssl_mode = SslMode::Require;
      c.connection_timeout_secs = 20;
      const std::string error = error_of(open_mysql_database(c, {}, nullptr));
      if (std::string_view(k.name) == "trusted" && std::string_view(host) == "127.0.0.1") {
        EXPECT_NE(error.find("got past TLS"), std::string::npos) << error;
      } else {
        EXPECT_EQ(error.find("got past TLS"), std::string::npos) << error;
        EXPECT_TRUE(error.find("SSL_CERT_FILE") != std::string::npos ||
                    error.find("connect by a host name the certificate holds") != std::string::npos)
            << error;
      }
      EXPECT_EQ(ERR_peek_error(), 0ul) << ERR_error_string(ERR_peek_error(), nullptr);  // nothing left behind
    }
}

}  // namespace
}  // namespace qelm
