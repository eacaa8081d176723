#pragma once
// What foreign SQL leaves on a pooled connection, checked the same way on the
// three engines: each piece of session state is set through the backend's
// execute, and the next user sees the opening state, the repository too.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/backend.hpp"
#include "database/orm/py_repository.hpp"
#include "database/pool.hpp"

namespace qelm::test {

struct SessionState {
  std::string name;
  std::vector<std::string> set;  // run through execute, one by one
  std::string probe;             // answers as on the opening connection once `set` ran
  bool in_transaction = false;   // `set` runs inside one committed transaction
};

// The probe's first cell as JSON text, "no row", or the error's text.
inline std::string answer(QELMDatabase& db, const std::string& probe) {
  auto r = db.query_one(probe);
  if (!r) return r.error().message();
  if (!*r) return "no row";
  const QELMDBCell& cell = (*r)->values.at(0);
  return cell ? value_text(*cell) : "NULL";
}

// On a pool of one connection of `config`, each state in turn; the
// repository over `table` (holding the one row of id 1) then counts 1, finds
// and tests id 1 and deletes id 2. `connection_id`: a statement that reads
// the server connection's id (empty for an engine without one), which must
// stay the same throughout.
inline void check_foreign_state_is_reset(QELMDatabaseConfig config, const std::string& table,
                                         const std::vector<SessionState>& states, const std::string& connection_id) {
  config.max_connections = 1;
  QELMDatabasePool pool(config);
  auto conn = connect_database_pool(pool);
  ASSERT_TRUE(conn) << conn.error().message();
  QELMDatabase& db = *conn->backend();
  auto repo = QELMPyORMRepository::create(pool, table).value();
  const std::string id = connection_id.empty() ? "" : answer(db, connection_id);
  for (const SessionState& s : states) {
    const std::string fresh = answer(db, s.probe);
    if (s.in_transaction) {
      auto tx = db.transaction();
      ASSERT_TRUE(tx) << s.name << ": " << tx.error().message();
      for (const std::string& sql : s.set) {
        auto r = (*tx)->execute(sql);
        EXPECT_TRUE(r) << s.name << ": " << sql << ": " << (r ? "" : r.error().message());
      }
      EXPECT_TRUE((*tx)->commit()) << s.name;
    } else {
      for (const std::string& sql : s.set) {
        auto r = db.execute(sql);
        EXPECT_TRUE(r) << s.name << ": " << sql << ": " << (r ? "" : r.error().message());
      }
    }
    EXPECT_EQ(answer(db, s.probe), fresh) << s.name;
    auto count = repo.count();
    EXPECT_EQ(count ? std::to_string(*count) : count.error().message(), "1") << s.name;
    auto found = repo.find_by_id("1");
    EXPECT_TRUE(found && *found) << s.name << ": " << (found ? "no row" : found.error().message());
    EXPECT_TRUE(repo.exists("1").value_or(false)) << s.name;
    auto deleted = repo.delete_by_id("2");
    EXPECT_TRUE(deleted) << s.name << ": " << (deleted ? "" : deleted.error().message());
    if (!id.empty()) {
      EXPECT_EQ(answer(db, connection_id), id) << s.name << ": another server connection";
    }
  }
}

}  // namespace qelm::test
