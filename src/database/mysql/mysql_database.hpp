#pragma once
// The MySQL backend and its transaction, on MariaDB Connector/C.
//
// Every statement runs as a server-side prepared statement, cached per
// connection (the least recently used one is closed past the cache's
// capacity), and rows come in the binary format; each execution reads its
// columns' type, flags and character set anew. Parameters bind by their
// kind: strings as STRING, integers as LONGLONG (unsigned above the signed
// range), floats as DOUBLE, booleans as TINY 1 or 0, null as NULL, arrays
// and objects as their JSON text. Connections always use TCP (a host of
// "localhost" too) and utf8mb4, and never allow several statements in one
// text.

#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "database/backend.hpp"
#include "database/connection_pool.hpp"

namespace qelm {

inline constexpr std::string_view kMySQLTransactionClosed = "MySQL transaction already closed";
inline constexpr std::string_view kMySQLTransactionEnded =
    "the transaction was ended by the database (rolled back or committed by the server)";

// Opens the backend and its first connection; the error (QELMError::Other)
// carries the driver's description alone.
QELMResult<std::shared_ptr<QELMDatabase>> open_mysql_database(const QELMDatabaseConfig& config,
                                                              ConnectionPoolSettings settings,
                                                              std::shared_ptr<ConnectionPoolCounters> counters);

}  // namespace qelm
