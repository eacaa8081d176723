#include "database/sqlite/sqlite_database.hpp"

#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/keyed_table.hpp"
#include "core/utf8.hpp"

namespace qelm {

namespace {

// No thread is inside the SQLite library when the process forks: a child
// would find the library's own locks (a file's lock table, the allocator's)
// held by a thread it does not have, and wait on them for good. Every use
// of a handle is counted, never twice on one thread; a fork waits for the
// count to fall to zero and holds new uses off until it returns. Counts
// with no owner: the child's one thread simply starts from zero.
class ForkGate {
 public:
  void enter() noexcept {
    for (;;) {
      inside_.fetch_add(1);
      const unsigned forks = forking_.load();
      if (forks == 0) return;
      leave();
      forking_.wait(forks);
    }
  }
  void leave() noexcept {
    if (inside_.fetch_sub(1) == 1 && forking_.load() != 0) inside_.notify_all();
  }
  void before_fork() noexcept {
    fork_began_.store(now());
    forking_.fetch_add(1);
    for (unsigned n = inside_.load(); n != 0; n = inside_.load()) inside_.wait(n);
  }
  void after_fork_in_parent() noexcept {
    forking_.fetch_sub(1);
    forking_.notify_all();
  }
  // True once a fork under way has waited `wait` for the uses in flight.
  bool fork_waited(std::chrono::steady_clock::duration wait) const noexcept {
    return forking_.load(std::memory_order_acquire) != 0 &&
           now() - fork_began_.load(std::memory_order_relaxed) >= wait.count();
  }
  void after_fork_in_child() noexcept {
    inside_.store(0);
    forking_.store(0);
  }

 private:
  std::atomic<unsigned> inside_{0};
  std::atomic<unsigned> forking_{0};  // forks under way on other threads
  std::atomic<std::chrono::steady_clock::rep> fork_began_{0};

  static std::chrono::steady_clock::rep now() noexcept {
    return std::chrono::steady_clock::now().time_since_epoch().count();
  }
};

ForkGate fork_gate;

// Registered when the library is loaded: before the handlers of the C
// handle table (made at its first use), whose prepare waits for the calls
// in flight and so runs before this one, which holds off a second use.
[[maybe_unused]] const bool fork_gate_registered =
    ::pthread_atfork([] { fork_gate.before_fork(); }, [] { fork_gate.after_fork_in_parent(); },
                     [] { fork_gate.after_fork_in_child(); }) == 0;

// A use of the SQLite library on this thread.
class InSqlite {
 public:
  InSqlite() { fork_gate.enter(); }
  ~InSqlite() { fork_gate.leave(); }
  InSqlite(const InSqlite&) = delete;
  InSqlite& operator=(const InSqlite&) = delete;
};

// Runs `f` outside the gate, from inside a use (between two steps of a
// statement, where the library holds none of its locks).
template <class F>
auto outside_sqlite(F&& f) {
  fork_gate.leave();
  try {
    auto r = f();
    fork_gate.enter();
    return r;
  } catch (...) {
    fork_gate.enter();
    throw;
  }
}

constexpr int kBusyTimeoutMs = 5000;
constexpr std::size_t kStatementCacheCapacity = 100;

// Waits for another writer's lock as SQLite's busy timeout does (its delays,
// kBusyTimeoutMs in all), with the gate open while it sleeps: a fork never
// waits for it.
int wait_while_busy(void*, int count) {
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kSteps = static_cast<int>(std::size(kDelays));
  int waited = 0;
  for (int i = 0; i < std::min(count, kSteps); ++i) waited += kDelays[i];
  if (count > kSteps) waited += (count - kSteps) * kDelays[kSteps - 1];
  const int delay = std::min(count < kSteps ? kDelays[count] : kDelays[kSteps - 1], kBusyTimeoutMs - waited);
  if (delay <= 0) return 0;
  return outside_sqlite([delay] {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return 1;
  });
}

// A fork waits for the statements in flight to end, this long at most:
// then those still running pause between two of their steps (where the
// library holds none of its locks) and let it through. A child forked so
// finds the file's lock records as the paused statement left them, and
// cannot write the file: a fork waits first.
constexpr auto kForkWaitForStatements = std::chrono::seconds(1);
constexpr int kStepsBetweenForkChecks = 1000;

int let_a_fork_through(void*) {
  if (fork_gate.fork_waited(kForkWaitForStatements)) outside_sqlite([] { return 0; });
  return 0;  // go on
}

ErrorText driver_error(int code, const char* message) {
  return ErrorText::format("error returned from database: (code: {}) {}", code,
                           database_text(message ? message : sqlite3_errstr(code)));
}

ErrorText driver_error(sqlite3* db) { return driver_error(sqlite3_extended_errcode(db), sqlite3_errmsg(db)); }

QELMDBValue byte_array(const unsigned char* bytes, int n) {
  QELMDBValue a = QELMDBValue::array();
  auto& v = a.get_ref<QELMDBValue::array_t&>();
  v.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v.emplace_back(static_cast<std::uint64_t>(bytes[i]));
  return a;
}

QELMDBCell convert_value(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return db_integer(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
      return db_float(sqlite3_column_double(st, i));
    case SQLITE_TEXT: {
      const auto* p = sqlite3_column_text(st, i);
      const int n = sqlite3_column_bytes(st, i);
      std::string_view text(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
      if (is_valid_utf8(text)) return QELMDBValue(std::string(text));
      return byte_array(p, n);
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
      return byte_array(p, sqlite3_column_bytes(st, i));
    }
    default:
      return std::nullopt;
  }
}

QELMDBRow convert_with_names(sqlite3_stmt* st, const std::vector<std::string>& names) {
  QELMDBRow row;
  row.columns = names;
  row.values.reserve(names.size());
  for (int i = 0; i < static_cast<int>(names.size()); ++i) row.values.push_back(convert_value(st, i));
  return row;
}

std::vector<std::string> column_names(sqlite3_stmt* st) {
  std::vector<std::string> names;
  const int n = sqlite3_column_count(st);
  names.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    // The C library lets a column be named with bytes that are not UTF-8.
    const char* name = sqlite3_column_name(st, i);
    names.push_back(utf8_with_replacement(name ? name : ""));
  }
  return names;
}

using Failure = std::unexpected<ErrorText>;

// A new handle on `target` (a URI when `uri`); `check`: its schema read.
std::expected<sqlite3*, ErrorText> open_handle(const std::string& target, bool uri, bool check) {
  InSqlite in;
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (uri) flags |= SQLITE_OPEN_URI;
  const int rc = sqlite3_open_v2(target.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    ErrorText text = db ? driver_error(db) : driver_error(rc, nullptr);
    sqlite3_close_v2(db);
    return Failure(std::move(text));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_handler(db, wait_while_busy, nullptr);
  sqlite3_progress_handler(db, kStepsBetweenForkChecks, let_a_fork_through, nullptr);
  // Opening reads nothing: read the schema so that a file that is no
  // database fails here rather than at the first statement.
  if (check && sqlite3_exec(db, "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
    ErrorText text = driver_error(db);
    sqlite3_close_v2(db);
    return Failure(std::move(text));
  }
  return db;
}

// One open database handle with its statement cache.
class SqliteConnection final : public PoolConnection {
 public:
  struct Prepared {
    sqlite3_stmt* stmt = nullptr;  // null for a text with no statement
  };

  SqliteConnection(sqlite3* db, std::string target, bool uri) : db_(db), target_(std::move(target)), uri_(uri) {}
  ~SqliteConnection() override {
    InSqlite in;
    clear_cache();
    sqlite3_close_v2(db_);
  }

  sqlite3* db() const { return db_; }

  bool check() override {
    InSqlite in;
    return sqlite3_exec(db_, "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  // Closing would roll back, in the shared file, what the other process
  // left open: the connection is kept, unused, for good.
  bool disown() override { return false; }

  // A connection that comes back inside a transaction (dropped open, or
  // begun by a statement) is rolled back before it serves again. One that
  // ran foreign SQL is opened anew: SQLite has no reset of a connection's
  // state (temporary tables, pragmas, attached databases, functions).
  bool reset() override {
    if (foreign_sql_) {
      auto fresh = open_handle(target_, uri_, false);  // the same file, known good
      if (!fresh) return false;
      InSqlite in;
      clear_cache();
      sqlite3_close_v2(db_);  // rolls back what is left open
      db_ = *fresh;
      foreign_sql_ = false;
      return true;
    }
    if (sqlite3_get_autocommit(db_)) return true;
    InSqlite in;
    return sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && sqlite3_get_autocommit(db_);
  }

  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

  std::expected<Prepared*, ErrorText> prepare(std::string_view sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return &it->second;
    if (holds_nul(sql)) return Failure(ErrorText(kSqlTextHoldsNul));
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
      return Failure(ErrorText("SQL text too long"));
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, &tail);
    if (rc != SQLITE_OK) return Failure(driver_error(db_));
    if (!only_comments(std::string_view(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail)))) {
      sqlite3_finalize(st);
      return Failure(ErrorText(kSqliteMultipleStatements));
    }
    if (cache_.size() >= kStatementCacheCapacity) clear_cache();
    Prepared p;
    p.stmt = st;
    return &cache_.emplace(std::string(sql), std::move(p)).first->second;
  }

 private:
  // True when the rest of a text holds no further statement.
  bool only_comments(std::string_view rest) {
    while (!rest.empty()) {
      sqlite3_stmt* st = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &st, &tail);
      if (st) sqlite3_finalize(st);
      if (rc != SQLITE_OK || st) return false;
      const auto used = static_cast<std::size_t>(tail - rest.data());
      if (used == 0) return true;
      rest.remove_prefix(used);
    }
    return true;
  }

  void clear_cache() {
    for (auto& [_, p] : cache_) sqlite3_finalize(p.stmt);
    cache_.clear();
  }

  sqlite3* db_;
  std::string target_;  // what the connection was opened on, to open it anew
  bool uri_;
  KeyedMap<Prepared> cache_;
};

// Resets a statement after use, whatever the outcome.
struct StatementUse {
  sqlite3_stmt* st;
  std::vector<std::string> texts;  // JSON texts of array and object parameters
  ~StatementUse() {
    if (st) {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
  }
};

std::expected<void, ErrorText> bind_params(sqlite3* db, StatementUse& use, const QELMDBParams& params) {
  sqlite3_stmt* st = use.st;
  const int expected = st ? sqlite3_bind_parameter_count(st) : 0;
  if (static_cast<std::size_t>(expected) != params.size())
    return Failure(ErrorText::format("the statement takes {} parameters but {} were given", expected, params.size()));
  use.texts.reserve(params.size());
  using T = QELMDBValue::value_t;
  for (int i = 0; i < expected; ++i) {
    const QELMDBValue& v = params[static_cast<std::size_t>(i)];
    int rc = SQLITE_OK;
    switch (v.type()) {
      case T::boolean:
        rc = sqlite3_bind_int(st, i + 1, v.get<bool>() ? 1 : 0);
        break;
      case T::number_integer:
        rc = sqlite3_bind_int64(st, i + 1, v.get<std::int64_t>());
        break;
      case T::number_unsigned: {
        const auto u = v.get<std::uint64_t>();
        rc = u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? sqlite3_bind_int64(st, i + 1, static_cast<std::int64_t>(u))
                 : sqlite3_bind_double(st, i + 1, static_cast<double>(u));
        break;
      }
      case T::number_float:
        rc = sqlite3_bind_double(st, i + 1, v.get<double>());
        break;
      case T::string: {
        const auto& s = v.get_ref<const std::string&>();
        rc = sqlite3_bind_text64(st, i + 1, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      }
      case T::array:
      case T::object: {
        use.texts.push_back(value_text(v));
        const auto& s = use.texts.back();
        rc = sqlite3_bind_text64(st, i + 1, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      }
      default:
        rc = sqlite3_bind_null(st, i + 1);
        break;
    }
    if (rc != SQLITE_OK) return Failure(driver_error(db));
  }
  return {};
}

std::expected<std::uint64_t, ErrorText> run_execute(SqliteConnection& c, std::string_view sql,
                                                    const QELMDBParams& params) {
  auto p = c.prepare(sql);
  if (!p) return Failure(std::move(p.error()));
  StatementUse use{(*p)->stmt, {}};
  if (auto b = bind_params(c.db(), use, params); !b) return Failure(std::move(b.error()));
  if (!use.st) return 0;
  const auto before = sqlite3_total_changes64(c.db());
  int rc;
  while ((rc = sqlite3_step(use.st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return Failure(driver_error(c.db()));
  if (sqlite3_total_changes64(c.db()) == before) return 0;
  return static_cast<std::uint64_t>(sqlite3_changes64(c.db()));
}

std::expected<std::vector<QELMDBRow>, ErrorText> run_query(SqliteConnection& c, std::string_view sql,
                                                           const QELMDBParams& params, bool first_only) {
  auto p = c.prepare(sql);
  if (!p) return Failure(std::move(p.error()));
  StatementUse use{(*p)->stmt, {}};
  if (auto b = bind_params(c.db(), use, params); !b) return Failure(std::move(b.error()));
  std::vector<QELMDBRow> rows;
  if (!use.st) return rows;
  // Names are read at the first row: a schema change re-prepares the
  // statement while it steps, and may change its columns.
  std::vector<std::string> names;
  int rc;
  while ((rc = sqlite3_step(use.st)) == SQLITE_ROW) {
    if (rows.empty()) names = column_names(use.st);
    rows.push_back(convert_with_names(use.st, names));
    if (first_only) return rows;
  }
  if (rc != SQLITE_DONE) return Failure(driver_error(c.db()));
  return rows;
}

// Rows go to a cell sink in batches of this many, or fewer when their texts
// fill kCellBatchBytes: the batch's room stays small and is used again.
constexpr std::size_t kCellBatchRows = 128;
constexpr std::size_t kCellBatchBytes = 64 * 1024;

// The rows as cells, each column's value as the converter above gives it.
std::expected<void, ErrorText> run_query_cells(SqliteConnection& c, std::string_view sql, QELMDBCellSink& sink) {
  using Kind = QELMDBCells::Kind;
  auto p = c.prepare(sql);
  if (!p) return Failure(std::move(p.error()));
  StatementUse use{(*p)->stmt, {}};
  QELMDBCells out;
  if (!use.st) return {};
  bool named = false;
  auto span = [&out](QELMDBCells::Cell& cell, Kind kind, const void* bytes, int n) {
    cell.kind = kind;
    cell.offset = out.data.size();
    cell.size = static_cast<std::size_t>(n);
    if (n > 0) out.data.append(static_cast<const char*>(bytes), cell.size);
  };
  int rc;
  while ((rc = sqlite3_step(use.st)) == SQLITE_ROW) {
    if (!named) {
      out.columns = column_names(use.st);  // at the first row, as run_query reads them
      out.cells.reserve(kCellBatchRows * out.columns.size());
      named = true;
    }
    ++out.row_count;
    const int n = static_cast<int>(out.columns.size());
    for (int i = 0; i < n; ++i) {
      QELMDBCells::Cell& cell = out.cells.emplace_back();
      switch (sqlite3_column_type(use.st, i)) {
        case SQLITE_INTEGER:
          cell.kind = Kind::Integer;
          cell.integer = sqlite3_column_int64(use.st, i);
          break;
        case SQLITE_FLOAT: {
          const double v = sqlite3_column_double(use.st, i);
          if (!std::isfinite(v)) break;
          cell.kind = Kind::Float;
          cell.real = v;
          break;
        }
        case SQLITE_TEXT: {
          const auto* t = sqlite3_column_text(use.st, i);
          const int len = sqlite3_column_bytes(use.st, i);
          const std::string_view text(reinterpret_cast<const char*>(t), static_cast<std::size_t>(len));
          span(cell, is_valid_utf8(text) ? Kind::Text : Kind::Bytes, t, len);
          break;
        }
        case SQLITE_BLOB: {
          const void* b = sqlite3_column_blob(use.st, i);
          span(cell, Kind::Bytes, b, sqlite3_column_bytes(use.st, i));
          break;
        }
        default:
          break;
      }
    }
    if (out.row_count == kCellBatchRows || out.data.size() >= kCellBatchBytes) {
      // The sink may wait for the host (Python's lock), which may be forking.
      if (!outside_sqlite([&] { return sink.take(out); })) return {};
      out.clear_rows();
    }
  }
  if (rc != SQLITE_DONE) return Failure(driver_error(c.db()));
  if (out.row_count != 0) outside_sqlite([&] { return sink.take(out); });
  return {};
}

const QELMDBParams kNoParams;

using TransactionHolder = TransactionSlot;

class QELMSQLiteTransaction final : public QELMDatabaseTransaction {
 public:
  explicit QELMSQLiteTransaction(PoolLease lease) : inner_(std::make_shared<TransactionHolder>()) {
    inner_->lease.emplace(std::move(lease));
  }

  QELMResult<std::uint64_t> execute(std::string_view sql) override {
    return run<std::uint64_t>("SQLite transaction execute error: ",
                              [&](SqliteConnection& c) { return run_execute(c, sql, kNoParams); });
  }

  QELMResult<QELMDBResult> query(std::string_view sql) override {
    return run<QELMDBResult>(
        "SQLite transaction query error: ", [&](SqliteConnection& c) -> std::expected<QELMDBResult, ErrorText> {
          auto rows = run_query(c, sql, kNoParams, false);
          if (!rows) return Failure(std::move(rows.error()));
          return QELMDBResult::from_rows(std::move(*rows));
        });
  }

  QELMResult<void> commit() override { return finish("COMMIT", "SQLite transaction commit error: "); }
  QELMResult<void> rollback() override { return finish("ROLLBACK", "SQLite transaction rollback error: "); }

 private:
  template <class R, class F>
  QELMResult<R> run(Words prefix, F&& body) {
    if (inner_->inherited()) return fail(database_error(prefix, kLeaseOfAnotherProcess));
    std::lock_guard lk(inner_->mutex);
    if (!inner_->lease) return fail(QELMError::other(kSqliteTransactionClosed));
    auto& c = inner_->lease->as<SqliteConnection>();
    // Once the engine ended the transaction itself, a statement would run
    // in autocommit mode outside it.
    if (!c.in_transaction()) return fail(database_error(prefix, kSqliteTransactionEnded));
    auto r = [&] {
      InSqlite in;
      return body(c);
    }();
    if (!r) return fail(database_error(prefix, r.error()));
    return std::move(*r);
  }

  QELMResult<void> finish(const char* statement, Words prefix) {
    if (inner_->inherited()) return fail(database_error(prefix, kLeaseOfAnotherProcess));
    std::lock_guard lk(inner_->mutex);
    if (!inner_->lease) return fail(QELMError::other(kSqliteTransactionClosed));
    PoolLease lease = std::move(*inner_->lease);
    inner_->lease.reset();
    sqlite3* db = lease.as<SqliteConnection>().db();
    InSqlite in;
    if (sqlite3_exec(db, statement, nullptr, nullptr, nullptr) != SQLITE_OK)
      return fail(database_error(prefix, driver_error(db)));  // the lease's reset rolls back what is left
    return {};
  }

  std::shared_ptr<TransactionHolder> inner_;
};

std::expected<std::unique_ptr<PoolConnection>, ErrorText> open_connection(const std::string& target, bool uri) {
  auto db = open_handle(target, uri, true);
  if (!db) return Failure(std::move(db.error()));
  return std::unique_ptr<PoolConnection>(std::make_unique<SqliteConnection>(*db, target, uri));
}

class QELMSQLiteDatabase final : public QELMOwnStatementsBackend<QELMSQLiteDatabase> {
 public:
  QELMSQLiteDatabase(QELMDatabaseConfig config, std::shared_ptr<ConnectionPool> pool,
                     std::unique_ptr<PoolConnection> anchor)
      : config_(std::move(config)), pool_(std::move(pool)), anchor_(std::move(anchor)) {}
  ~QELMSQLiteDatabase() override { pool_->close(false); }

  DatabaseType database_type() const override { return DatabaseType::SQLite; }

  QELMResult<std::uint64_t> execute(std::string_view sql) override {
    return with_connection<std::uint64_t>(
        "SQLite execute error: ", [&](SqliteConnection& c) { return run_execute(c, sql, kNoParams); }, false);
  }
  QELMResult<void> query_cells(std::string_view sql, QELMDBCellSink& sink) override {
    return with_connection<void>(
        "SQLite query error: ", [&](SqliteConnection& c) { return run_query_cells(c, sql, sink); }, true);
  }
  QELMResult<bool> ping() override {
    return with_connection<bool>(
        "SQLite ping error: ",
        [&](SqliteConnection& c) -> std::expected<bool, ErrorText> {
          auto rows = run_query(c, "SELECT 1", kNoParams, true);
          if (!rows) return Failure(std::move(rows.error()));
          if (rows->empty()) return Failure(ErrorText(kNoRowsReturned));
          return true;
        },
        true);
  }
  bool is_connected() const override { return !pool_->is_closed(); }

  void close() override {
    pool_->close();
    std::lock_guard lk(anchor_mutex_);
    anchor_.reset();
  }

  QELMResult<std::unique_ptr<QELMDatabaseTransaction>> transaction() override {
    constexpr Words prefix = "SQLite transaction begin error: ";
    auto lease = pool_->acquire();
    if (!lease) return fail(database_error(prefix, lease.error()));
    lease->connection().note_foreign_sql();
    sqlite3* db = lease->as<SqliteConnection>().db();
    if (InSqlite in; sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
      return fail(database_error(prefix, driver_error(db)));
    return std::unique_ptr<QELMDatabaseTransaction>(std::make_unique<QELMSQLiteTransaction>(std::move(*lease)));
  }

 private:
  friend class QELMOwnStatementsBackend<QELMSQLiteDatabase>;

  QELMResult<std::uint64_t> execute_params(std::string_view sql, const QELMDBParams& params, bool own) {
    return with_connection<std::uint64_t>(
        "SQLite execute_with_params error: ", [&](SqliteConnection& c) { return run_execute(c, sql, params); }, own);
  }
  QELMResult<QELMDBResult> query_text(std::string_view sql, bool own) {
    return rows_of("SQLite query error: ", sql, kNoParams, own);
  }
  QELMResult<QELMDBResult> query_params(std::string_view sql, const QELMDBParams& params, bool own) {
    return rows_of("SQLite query_with_params error: ", sql, params, own);
  }
  QELMResult<std::optional<QELMDBRow>> first_row(std::string_view sql, bool own) {
    return with_connection<std::optional<QELMDBRow>>(
        "SQLite query_one error: ",
        [&](SqliteConnection& c) -> std::expected<std::optional<QELMDBRow>, ErrorText> {
          auto rows = run_query(c, sql, kNoParams, true);
          if (!rows) return Failure(std::move(rows.error()));
          if (rows->empty()) return std::optional<QELMDBRow>();
          return std::optional<QELMDBRow>(std::move(rows->front()));
        },
        own);
  }

  // `own`: the library's own statement, which leaves the connection as it was.
  template <class R, class F>
  QELMResult<R> with_connection(Words prefix, F&& body, bool own) {
    auto lease = pool_->acquire();
    if (!lease) return fail(database_error(prefix, lease.error()));
    if (!own) lease->connection().note_foreign_sql();
    auto r = [&] {
      InSqlite in;
      return body(lease->as<SqliteConnection>());
    }();
    if (!r) return fail(database_error(prefix, r.error()));
    if constexpr (std::is_void_v<R>)
      return {};
    else
      return std::move(*r);
  }

  QELMResult<QELMDBResult> rows_of(Words prefix, std::string_view sql, const QELMDBParams& params, bool own) {
    return with_connection<QELMDBResult>(
        prefix,
        [&](SqliteConnection& c) -> std::expected<QELMDBResult, ErrorText> {
          auto rows = run_query(c, sql, params, false);
          if (!rows) return Failure(std::move(rows.error()));
          return QELMDBResult::from_rows(std::move(*rows));
        },
        own);
  }

  QELMDatabaseConfig config_;
  std::shared_ptr<ConnectionPool> pool_;
  std::mutex anchor_mutex_;
  std::unique_ptr<PoolConnection> anchor_;  // keeps a ":memory:" database alive
};

std::string memory_database_uri() {
  static std::atomic<std::uint64_t> next{0};
  return "file:/qelm-memdb-" + std::to_string(::getpid()) + "-" + std::to_string(next.fetch_add(1)) + "?vfs=memdb";
}

}  // namespace

QELMDBRow convert_sqlite_row(sqlite3_stmt* stmt) { return convert_with_names(stmt, column_names(stmt)); }

QELMResult<std::shared_ptr<QELMDatabase>> open_sqlite_database(const QELMDatabaseConfig& config,
                                                               ConnectionPoolSettings settings,
                                                               std::shared_ptr<ConnectionPoolCounters> counters) {
  if (config.database.empty()) return fail(QELMError::other("the database path is empty"));
  if (auto nul = setting_holding_nul(config)) return fail(QELMError::other(std::move(*nul)));
  const bool memory = config.database == kSqliteMemoryDatabase;
  const std::string target = memory ? memory_database_uri() : config.database;
  std::unique_ptr<PoolConnection> anchor;
  if (memory) {
    auto a = open_connection(target, true);
    if (!a) return fail(QELMError::other(std::move(a.error())));
    anchor = std::move(*a);
  }
  auto first = open_connection(target, memory);
  if (!first) return fail(QELMError::other(std::move(first.error())));
  auto pool = ConnectionPool::create(
      std::move(settings), [target, memory] { return open_connection(target, memory); }, std::move(counters));
  pool->add_idle(std::move(*first));
  return std::shared_ptr<QELMDatabase>(
      std::make_shared<QELMSQLiteDatabase>(config, std::move(pool), std::move(anchor)));
}

}  // namespace qelm
