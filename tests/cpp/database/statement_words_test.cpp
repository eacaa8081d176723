#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/server_values.hpp"

namespace qelm {
namespace {

using Words = std::vector<std::string>;

TEST(StatementWords, CommentsAndBlanksAreSkippedByEachDialect) {
  struct Case {
    std::string sql;
    Words postgres, mariadb;
  };
  const Case cases[] = {
      {" \t\n\r\f\vselect 1", {"SELECT"}, {"SELECT"}},
      {"/* a */ -- b\n rollback to s1", {"ROLLBACK", "TO", "S1"}, {"ROLLBACK", "TO", "S1"}},
      {"/* a /* b */ COMMIT */ ROLLBACK", {"ROLLBACK"}, {"COMMIT"}},  // nested on PostgreSQL only
      {"/*! x */ ROLLBACK", {"ROLLBACK"}, {}},                        // MariaDB runs the comment's text
      {"/*M!100000 COMMIT */", {}, {}},
      {"# c\nCOMMIT", {}, {"COMMIT"}},
      {"-- all of it", {}, {}},
      {"-- c\r/*\nTO s */ COMMIT", {"COMMIT"}, {"TO", "S"}},  // PostgreSQL ends the line at CR too
      {"# c\rCOMMIT\nROLLBACK", {}, {"ROLLBACK"}},
      {"/* not closed COMMIT", {}, {}},
      {"`commit`", {}, {}},
      {"\"commit\"", {}, {}},
      {"(SELECT 1)", {}, {}},
      {"", {}, {}},
      {"END$x WORK_2 AND", {"END$X", "WORK_2", "AND"}, {"END$X", "WORK_2", "AND"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(leading_words(c.sql, 3, SqlDialect::Postgres), c.postgres) << c.sql;
    EXPECT_EQ(leading_words(c.sql, 3, SqlDialect::MariaDB), c.mariadb) << c.sql;
  }
  EXPECT_EQ(leading_words("a b c d", 2, SqlDialect::Postgres), (Words{"A", "B"}));
}

TEST(StatementWords, OnlyARollbackToASavepointIsOne) {
  const std::pair<const char*, bool> cases[] = {
      {"ROLLBACK TO s", true},
      {"rollback work to savepoint s", true},
      {"ROLLBACK TRANSACTION /* x */ TO s", true},
      {"ROLLBACK", false},
      {"ROLLBACK AND CHAIN", false},
      {"ROLLBACK WORK AND CHAIN", false},
      {"ABORT", false},
      {"COMMIT", false},
      {"ROLLBACK -- TO s\n AND CHAIN", false},
      {"ROLLBACK -- c\n/* TO s */ AND CHAIN", false},
      {"ROLLBACK PREPARED 'x'", false},
      {"ROLLBACK WORK", false},
  };
  for (auto [sql, to] : cases) {
    EXPECT_EQ(rolls_back_to_savepoint(sql, SqlDialect::Postgres), to) << sql;
    EXPECT_EQ(rolls_back_to_savepoint(sql, SqlDialect::MariaDB), to) << sql;
  }
}

}  // namespace
}  // namespace qelm
