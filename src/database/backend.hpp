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
  // The rows of one of the library's own statements (see own_query), as
  // plain cells handed to `sink` in batches; an engine without a path of its
  // own hands over the result of `own_query` whole.
  virtual QELMResult<void> query_cells(std::string_view sql, QELMDBCellSink& sink);

  // The library's own statements (the ORM repository's, through
  // QELMPooledConnection): results and texts as query, query_one,
  // execute_with_params and query_with_params, but the statements leave the
  // session as they found it, so their connection is not reset for them. Any
  // other SQL text, and every transaction, has its connection reset before
  // it serves again. By default these are the operations above.
  virtual QELMResult<QELMDBResult> own_query(std::string_view sql) { return query(sql); }
  virtual QELMResult<std::optional<QELMDBRow>> own_query_one(std::string_view sql) { return query_one(sql); }
  virtual QELMResult<std::uint64_t> own_execute_with_params(std::string_view sql, const QELMDBParams& params) {
    return execute_with_params(sql, params);
  }
  virtual QELMResult<QELMDBResult> own_query_with_params(std::string_view sql, const QELMDBParams& params) {
    return query_with_params(sql, params);
  }

  // One statement per parameter list, in order, each on a connection of its
  // own and outside any transaction; the first failure ends the batch with
  // that error (earlier statements stay applied, their results are dropped).
  QELMResult<std::vector<std::uint64_t>> execute_batch(std::string_view sql, const std::vector<QELMDBParams>& sets);
  QELMResult<std::vector<QELMDBResult>> query_batch(std::string_view sql, const std::vector<QELMDBParams>& sets);
};

// The caller's and the library's own forms of four operations, for a
// backend whose Impl runs each through one function told which it is:
// execute_params, query_text, query_params and first_row, each taking the
// SQL text (and parameters) and `own`.
template <class Impl>
class QELMOwnStatementsBackend : public QELMDatabase {
 public:
  QELMResult<std::uint64_t> execute_with_params(std::string_view sql, const QELMDBParams& params) override {
    return impl().execute_params(sql, params, false);
  }
  QELMResult<QELMDBResult> query(std::string_view sql) override { return impl().query_text(sql, false); }
  QELMResult<QELMDBResult> query_with_params(std::string_view sql, const QELMDBParams& params) override {
    return impl().query_params(sql, params, false);
  }
  QELMResult<std::optional<QELMDBRow>> query_one(std::string_view sql) override { return impl().first_row(sql, false); }

  QELMResult<QELMDBResult> own_query(std::string_view sql) override { return impl().query_text(sql, true); }
  QELMResult<std::optional<QELMDBRow>> own_query_one(std::string_view sql) override {
    return impl().first_row(sql, true);
  }
  QELMResult<std::uint64_t> own_execute_with_params(std::string_view sql, const QELMDBParams& params) override {
    return impl().execute_params(sql, params, true);
  }
  QELMResult<QELMDBResult> own_query_with_params(std::string_view sql, const QELMDBParams& params) override {
    return impl().query_params(sql, params, true);
  }

 private:
  Impl& impl() { return static_cast<Impl&>(*this); }
};

// A transaction ended by a statement run in it or by the server itself (an
// implicit commit, an engine's rollback): the statements that follow fail
// with this behind their prefix rather than run outside it.
inline constexpr std::string_view kTransactionEnded = "the transaction was ended by the database";

// The failure "<prefix><description>" as QELMError::Other.
QELMError database_error(const ErrorText& prefix, const ErrorText& description);

// A server's or driver's message as an error shows it: UTF-8 (U+FFFD for
// other bytes), control characters escaped, cut to kDatabaseTextMax bytes.
inline constexpr std::size_t kDatabaseTextMax = 1024;
PeerText database_text(std::string_view message);

// libpq and SQLite read SQL text as a C string: a text holding a NUL is
// refused with this, never cut.
inline constexpr std::string_view kSqlTextHoldsNul = "the SQL text contains a NUL byte";
// A server that asks for the password in clear, or in an exchange that would
// send it so (or to a key the server chose), gets nothing unless TLS verified it.
inline constexpr std::string_view kPasswordInClearRefused =
    "the server asked for the password in clear; it is sent only over TLS with the server verified (ssl mode "
    "Require)";
// A failed connection's text with, when the server was to be verified (ssl
// mode Require), what to do about its trust as every TLS client says it:
// "TEXT; the peer's certificate is not trusted (set SSL_CERT_FILE ...)",
// "...; the peer's certificate is not for HOST (connect by a host name the
// certificate holds)", or "...; cannot read the trusted certificates in FILE
// (set SSL_CERT_FILE to a readable PEM file)".
ErrorText with_trust_hint(ErrorText text, const QELMDatabaseConfig& c);

inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace qelm
