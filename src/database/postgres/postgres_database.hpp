#pragma once
// The PostgreSQL backend and its transaction, on libpq.
//
// Every statement goes through the extended protocol: the library's own as
// named prepared statements, cached per connection (the least recently used
// one is closed past the cache's capacity), other SQL, inside a transaction
// too, as the unnamed statement, as the server runs it (the session reset
// that follows it drops every prepared statement); the library never drops
// a user's prepared statement. Results come as text and are converted by the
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
// COPY FROM STDIN and COPY TO STDOUT through execute or query: the data
// going out is read and dropped, the COPY coming in is failed on the server.
inline constexpr std::string_view kPostgresCopyUnsupported = "COPY FROM STDIN and COPY TO STDOUT are not supported";
inline constexpr std::string_view kPostgresCommitRolledBack =
    "the transaction was aborted by an earlier failure and has been rolled back";
// libpq takes texts as C strings: a parameter holding NUL (a string, or one
// inside an array or object) is refused, never cut; SQL text the same way
// (kSqlTextHoldsNul).
inline constexpr std::string_view kPostgresNulParameter = "a text parameter contains a NUL byte";

// Opens the backend and its first connection; the error (QELMError::Other)
// carries the driver's description alone.
QELMResult<std::shared_ptr<QELMDatabase>> open_postgres_database(const QELMDatabaseConfig& config,
                                                                 ConnectionPoolSettings settings,
                                                                 std::shared_ptr<ConnectionPoolCounters> counters);

// Row `row` of a text-format result, by each column's type.
QELMDBRow convert_postgres_row(const PGresult* result, int row);

}  // namespace qelm
