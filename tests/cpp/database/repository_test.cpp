// The repository's ids on the three engines.

#include <gtest/gtest.h>

#include <string>

#include "database/orm/py_repository.hpp"
#include "database/pool.hpp"
#include "repository_ids.hpp"
#include "server_test_support.hpp"
#include "support/temp_dir.hpp"

namespace qelm {
namespace {

std::string detail_of(const QELMDBResult& plan) {
  std::string out;
  for (const QELMDBRow& row : *plan.rows)
    for (const QELMDBCell& cell : row.values)
      if (cell && cell->is_string()) out += cell->get<std::string>() + "\n";
  return out;
}

// SQLite matched "01" and "+5" to the key 5 (the column's affinity made them
// numbers) and "ABC" to "abc" under NOCASE.
TEST(RepositoryIds, Sqlite) {
  test::TempDir dir;
  QELMDatabaseConfig c = QELMDatabaseConfig::sqlite();
  c.database = (dir.path() / "ids.db").string();
  QELMDatabasePool pool(c);
  test::check_repository_ids(pool, "ids", {"INTEGER", "TEXT COLLATE NOCASE"});

  // A column without a type keeps each value as given: the id "1" still
  // finds the number 1.
  auto conn = connect_database_pool(pool).value();
  QELMDatabase& db = *conn.backend();
  db.execute("CREATE TABLE loose(id, name)").value();
  db.execute("INSERT INTO loose VALUES (1, 'int'), ('x', 'text'), (2.5, 'real')").value();
  auto loose = QELMPyORMRepository::create(pool, "loose").value();
  for (const char* id : {"1", "x", "2.5"}) EXPECT_TRUE(loose.exists(id).value()) << id;
  for (const char* id : {"01", "2.50", "X"}) EXPECT_FALSE(loose.exists(id).value()) << id;

  // The key's index still serves the lookup.
  for (const char* key : {"INTEGER", "TEXT"}) {
    const std::string t = std::string("keyed_") + key;
    db.execute("CREATE TABLE " + t + "(id " + key + " PRIMARY KEY, name TEXT)").value();
    auto repo = QELMPyORMRepository::create(pool, t).value();
    const std::string plan =
        detail_of(db.query_with_params("EXPLAIN QUERY PLAN " + repo.find_by_id_sql(), {QELMDBValue("5")}).value());
    EXPECT_EQ(plan.rfind("SEARCH " + t + " USING ", 0), 0u) << plan;
  }
}

// PostgreSQL failed with "invalid input syntax for type integer" and matched
// "05" to 5.
TEST(RepositoryIds, Postgres) {
  QELM_REQUIRE_SETTING(host, "QELM_TEST_PG_HOST");
  QELMDatabasePool pool(*test::server_config(DatabaseType::Postgres));
  const std::string t = test::unique_table("pg_ids");
  test::check_repository_ids(pool, t, {"int", "varchar(10)"});

  // An id of the key's type is looked up through the key's index.
  auto conn = connect_database_pool(pool).value();
  QELMDatabase& db = *conn.backend();
  db.execute("CREATE TABLE " + t + "(id int PRIMARY KEY, name text)").value();
  db.execute("INSERT INTO " + t + " SELECT g, 'n' || g FROM generate_series(1, 2000) g").value();
  db.execute("ANALYZE " + t).value();
  auto repo = QELMPyORMRepository::create(pool, t).value();
  auto tx = db.transaction().value();  // one connection for the prepared statement
  tx->execute("PREPARE ids_plan AS " + repo.find_by_id_sql()).value();
  tx->execute("SET LOCAL plan_cache_mode = force_generic_plan").value();
  const std::string plan = detail_of(tx->query("EXPLAIN EXECUTE ids_plan('5', '5')").value());
  tx->execute("DEALLOCATE ids_plan").value();
  tx->rollback().value();
  EXPECT_NE(plan.find("Index Scan using " + t + "_pkey"), std::string::npos) << plan;
  EXPECT_NE(plan.find("Index Cond: (id = $1)"), std::string::npos) << plan;
  EXPECT_EQ(repo.find_by_id("1999").value()->get_string_value("name"), "n1999");
  db.execute("DROP TABLE " + t).value();
}

// MariaDB matched "ABC" to "abc" and "abc " to "abc" under its
// case-insensitive, space-padding collation.
TEST(RepositoryIds, MySQL) {
  QELM_REQUIRE_SETTING(host, "QELM_TEST_MYSQL_HOST");
  QELMDatabasePool pool(*test::server_config(DatabaseType::MySQL));
  const std::string t = test::unique_table("my_ids");
  test::check_repository_ids(pool, t, {"INT", "VARCHAR(10)"});

  auto conn = connect_database_pool(pool).value();
  QELMDatabase& db = *conn.backend();
  db.execute("CREATE TABLE " + t + "(id INT PRIMARY KEY, name TEXT)").value();
  db.execute("INSERT INTO " + t + " VALUES (1, 'a'), (2, 'b'), (3, 'c')").value();
  auto repo = QELMPyORMRepository::create(pool, t).value();
  auto plan = db.query_with_params("EXPLAIN " + repo.find_by_id_sql(), {QELMDBValue("2"), QELMDBValue("2")}).value();
  ASSERT_EQ(plan.row_count, 1u);
  EXPECT_EQ(plan.rows->front().get_string_value("key"), "PRIMARY");
  db.execute("DROP TABLE " + t).value();
}

}  // namespace
}  // namespace qelm
