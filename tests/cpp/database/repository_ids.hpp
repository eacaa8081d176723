#pragma once
// The repository's id rule, the same on every engine: an id matches a row
// when the key's value, as text, equals it byte for byte; an id the key's
// type cannot hold finds nothing, without an error.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "database/orm/py_repository.hpp"
#include "database/pool.hpp"

namespace qelm::test {

struct KeyTypes {
  std::string integer;  // an integer primary key
  std::string text;     // a text primary key, case-insensitive where the engine has it
};

// Creates `table`_int (keys 0 and 5) and `table`_text (keys "abc" and "5x")
// and checks every id against find_by_id, exists and delete.
inline void check_repository_ids(const QELMDatabasePool& pool, const std::string& table, const KeyTypes& keys) {
  auto conn = connect_database_pool(pool);
  ASSERT_TRUE(conn) << conn.error().message();
  QELMDatabase& db = *conn->backend();
  auto run = [&](const std::string& sql) {
    auto r = db.execute(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  };
  using namespace std::string_literals;
  struct Case {
    std::string table, key_type, rows;
    std::vector<std::string> found, missing;
  };
  const std::vector<Case> cases = {
      {table + "_int",
       keys.integer,
       "(0, 'zero'), (5, 'five')",
       {"5", "0"},
       {"05", "+5", " 5", "5 ", "5.0", "-0", "5x", "abc", "", "\"5\"", "99999999999999999999", "5\0"s, "\0"s}},
      {table + "_text",
       keys.text,
       "('abc', 'a'), ('5x', 'b')",
       {"abc", "5x"},
       {"ABC", "abc ", " abc", "5", "abc\0"s, "abc\0x"s}},
  };
  for (const Case& c : cases) {
    run("DROP TABLE IF EXISTS " + c.table);
    run("CREATE TABLE " + c.table + "(id " + c.key_type + " PRIMARY KEY, name VARCHAR(9))");
    run("INSERT INTO " + c.table + " VALUES " + c.rows);
    auto repo = QELMPyORMRepository::create(pool, c.table).value();
    for (const std::string& id : c.missing) {
      SCOPED_TRACE(c.key_type + " id '" + id + "'");
      auto row = repo.find_by_id(id);
      ASSERT_TRUE(row) << row.error().message();
      EXPECT_FALSE(*row);
      auto there = repo.exists(id);
      ASSERT_TRUE(there) << there.error().message();
      EXPECT_FALSE(*there);
      auto gone = repo.delete_by_id(id);
      EXPECT_TRUE(gone) << gone.error().message();
    }
    EXPECT_EQ(repo.count().value(), 2u) << c.key_type;
    for (const std::string& id : c.found) {
      SCOPED_TRACE(c.key_type + " id '" + id + "'");
      auto row = repo.find_by_id(id);
      ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().message());
      EXPECT_TRUE(repo.exists(id).value());
      EXPECT_TRUE(repo.delete_by_id(id));
      EXPECT_FALSE(repo.exists(id).value());
    }
    EXPECT_EQ(repo.count().value(), 0u) << c.key_type;
    run("DROP TABLE " + c.table);
  }
}

}  // namespace qelm::test
