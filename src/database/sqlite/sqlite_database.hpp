#pragma once
// The SQLite backend and its transaction, on Debian's libsqlite3.
//
// Each connection keeps its prepared statements (one cache per connection)
// and waits up to 5 s for a lock held by another connection. Parameters bind
// by their kind: strings as text, numbers as numbers, booleans as 1 and 0,
// null as NULL, arrays and objects as their JSON text. A text holding more
// than one statement is refused before anything runs. ":memory:" is one
// database shared by the backend's connections for the backend's life.

#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "database/backend.hpp"
#include "database/connection_pool.hpp"

struct sqlite3_stmt;

namespace qelm {

inline constexpr std::string_view kSqliteTransactionClosed = "SQLite transaction already closed";
inline constexpr std::string_view kSqliteMultipleStatements = "the SQL text holds more than one statement";
inline constexpr std::string_view kSqliteTransactionEnded = kTransactionEnded;
inline constexpr std::string_view kNoRowsReturned =
    "no rows returned by a query that expected to return at least one row";

// Opens the backend and its first connection; the error (QELMError::Other)
// carries the driver's description alone.
QELMResult<std::shared_ptr<QELMDatabase>> open_sqlite_database(const QELMDatabaseConfig& config,
                                                               ConnectionPoolSettings settings,
                                                               std::shared_ptr<ConnectionPoolCounters> counters);

// The current row of a stepped statement, by each value's storage class.
QELMDBRow convert_sqlite_row(sqlite3_stmt* stmt);

}  // namespace qelm
