#pragma once
// The PostgreSQL backend and its transaction, on libpq.
//
// Every statement goes through the extended protocol as a named prepared
// statement, cached per connection (the least recently used one is closed
// past the cache's capacity); results come as text and are converted by the
// column's type. Parameters bind by their kind: integers as int8 (numeric
// above the int8 range), floats as float8, booleans as bool, null as NULL,
// strings and the JSON text of arrays and objects untyped, so the server
// types them from their place in the statement. Connections are opened from
// the configuration's fields, with DateStyle ISO and client encoding UTF8.

#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "database/backend.hpp"
#include "database/connection_pool.hpp"

typedef struct pg_result PGresult;

namespace qelm {

inline constexpr std::string_view kPostgresTransactionClosed = "PostgreSQL transaction already closed";
inline constexpr std::string_view kPostgresCommitRolledBack =
    "the transaction was aborted by an earlier failure and has been rolled back";
// libpq takes texts as C strings: one holding NUL is refused, never cut.
inline constexpr std::string_view kPostgresNulParameter = "a text parameter contains a NUL byte";
inline constexpr std::string_view kPostgresNulStatement = "the SQL text contains a NUL byte";

// Opens the backend and its first connection; the error (QELMError::Other)
// carries the driver's description alone.
QELMResult<std::shared_ptr<QELMDatabase>> open_postgres_database(const QELMDatabaseConfig& config,
                                                                 ConnectionPoolSettings settings,
                                                                 std::shared_ptr<ConnectionPoolCounters> counters);

// Row `row` of a text-format result, by each column's type.
QELMDBRow convert_postgres_row(const PGresult* result, int row);

}  // namespace qelm
