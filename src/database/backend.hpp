#pragma once
// QELMDatabase: the one interface through which SQL runs, whatever the engine,
// and QELMDatabaseTransaction, the handle of one open transaction.
//
// Operations block the calling thread until the driver answers: every driver
// is a blocking C API, and a host call waits anyway. Each operation borrows
// a connection from the backend's pool for one statement; waiting for a free
// one is the pool's business. Failures are QELMError::Other "<Engine>
// <operation> error: " followed by the driver's description.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "database/config.hpp"
#include "database/row.hpp"

namespace qelm {

using QELMDBParams = std::vector<QELMDBValue>;

class QELMDatabaseTransaction {
 public:
  virtual ~QELMDatabaseTransaction() = default;
  virtual QELMResult<std::uint64_t> execute(std::string_view sql) = 0;
  virtual QELMResult<QELMDBResult> query(std::string_view sql) = 0;
  virtual QELMResult<void> commit() = 0;
  virtual QELMResult<void> rollback() = 0;
  // The transaction's rollback, result unchanged.
  virtual QELMResult<void> close() { return rollback(); }
};

class QELMDatabase {
 public:
  virtual ~QELMDatabase() = default;

  virtual DatabaseType database_type() const = 0;
  virtual QELMResult<std::uint64_t> execute(std::string_view sql) = 0;
  virtual QELMResult<QELMDBResult> query(std::string_view sql) = 0;
  // The first row, or none when the statement yields no row.
  virtual QELMResult<std::optional<QELMDBRow>> query_one(std::string_view sql) = 0;
  // Runs "SELECT 1"; true or the error, never false.
  virtual QELMResult<bool> ping() = 0;
  // True until close has begun; no input or output.
  virtual bool is_connected() const = 0;
  // Closes the pool: waiters wake and fail, idle connections close, lent ones
  // close as they come back (waited for at most the pool's wait setting).
  virtual void close() = 0;
  virtual QELMResult<std::uint64_t> execute_with_params(std::string_view sql, const QELMDBParams& params) = 0;
  virtual QELMResult<QELMDBResult> query_with_params(std::string_view sql, const QELMDBParams& params) = 0;
  virtual QELMResult<std::unique_ptr<QELMDatabaseTransaction>> transaction() = 0;
  // The rows of `query`, as plain cells handed to `sink` in batches; an
  // engine without a path of its own hands over the result of `query` whole.
  virtual QELMResult<void> query_cells(std::string_view sql, QELMDBCellSink& sink);

  // One statement per parameter list, in order, each on a connection of its
  // own and outside any transaction; the first failure ends the batch with
  // that error (earlier statements stay applied, their results are dropped).
  QELMResult<std::vector<std::uint64_t>> execute_batch(std::string_view sql, const std::vector<QELMDBParams>& sets);
  QELMResult<std::vector<QELMDBResult>> query_batch(std::string_view sql, const std::vector<QELMDBParams>& sets);
};

// The failure "<prefix><description>" as QELMError::Other.
QELMError database_error(std::string_view prefix, std::string_view description);

}  // namespace qelm
