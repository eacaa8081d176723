/*
 * Turns one database configuration into a lazily opened backend and counts what is done with it.
 * Constructing the pool only derives settings; the first connect_database_pool call in a process
 * finds that process's slot, opens the engine's backend under the slot's mutex and returns a
 * handle that shares ownership of it. Statements run through the handle go straight to the backend
 * and add to the shared query counter. The handle's construction and destruction keep the active
 * count, so status() can be asked from any copy of the pool.
 */
#include "database/pool.hpp"

#include <algorithm>
#include <utility>

#include "database/mysql/mysql_database.hpp"
#include "database/postgres/postgres_database.hpp"
#include "database/sqlite/sqlite_database.hpp"

namespace qelm {

namespace {

// Durations far beyond any wait (a century) stand for "no limit" without overflowing.
constexpr std::uint64_t kLongestSecs = 100ull * 365 * 24 * 3600;

// The cap is applied before the conversion to a signed count of seconds: the largest 64-bit value
// would otherwise become -1 second, while here it becomes 3153600000.
ConnectionPoolSettings settings_from(const QELMDatabaseConfig& c) {
  ConnectionPoolSettings s;
  s.max_connections = c.max_connections;
  s.acquire_timeout = std::chrono::seconds(std::min(c.connection_timeout_secs, kLongestSecs));
  s.idle_timeout = std::chrono::seconds(std::min(c.idle_timeout_secs, kLongestSecs));
  s.max_lifetime = std::chrono::seconds(std::min(c.max_lifetime_secs, kLongestSecs));
  return s;
}

// Opens the configured engine's backend; the error text is the Config text.
QELMResult<std::shared_ptr<QELMDatabase>> create_connection(const QELMDatabaseConfig& config,
                                                            const ConnectionPoolSettings& settings,
                                                            std::shared_ptr<ConnectionPoolCounters> counters) {
  auto wrap = [](Words prefix, const QELMError& e) { return QELMError::config(prefix + e.message_text()); };
  switch (config.database_type) {
    case DatabaseType::SQLite: {
      auto db = open_sqlite_database(config, settings, std::move(counters));
      if (!db) return fail(wrap(kSqliteConnectFailed, db.error()));
      return db;
    }
    case DatabaseType::Postgres: {
      auto db = open_postgres_database(config, settings, std::move(counters));
      if (!db) return fail(wrap(kPostgresConnectFailed, db.error()));
      return db;
    }
    case DatabaseType::MySQL: {
      auto db = open_mysql_database(config, settings, std::move(counters));
      if (!db) return fail(wrap(kMySQLConnectFailed, db.error()));
      return db;
    }
    // Listed without a backend: both fall out of the switch to the error below, which the caller
    // counts like a failed opening.
    case DatabaseType::MongoDB:
    case DatabaseType::Redis:
      break;
  }
  return fail(QELMError::config(kUnsupportedDatabaseType));
}

}  // namespace

QELMDatabasePool::QELMDatabasePool(QELMDatabaseConfig config)
    : config_(std::move(config)), state_(std::make_shared<State>()) {
  state_->settings = settings_from(config_);
}

// Each counter is loaded on its own, so under load the figures may belong to slightly different
// moments.
std::string QELMDatabasePool::status() const {
  const State& s = *state_;
  std::string out = "Pool status - Active: ";
  out += std::to_string(s.active.load());
  out += ", Idle: ";
  out += std::to_string(s.connections->idle.load());
  out += ", Total: ";
  out += std::to_string(s.connections->opened.load());
  out += ", Queries: ";
  out += std::to_string(s.queries.load());
  out += ", Errors: ";
  // Failures come from two places: 1 backend opening refused here and 2 failed requests in the
  // connection pool read as 3.
  out += std::to_string(s.errors.load() + s.connections->failed.load());
  return out;
}

QELMDatabasePool::Opened& QELMDatabasePool::opened_here(State& state) {
  const pid_t pid = ::getpid();
  if (pid == state.opened.pid) return state.opened;
  std::lock_guard lk(state.own_mutex);
  // The pid is compared again because a grandchild inherits its parent's own slot, which must not
  // pass for its own.
  if (state.own && state.own->pid == pid) return *state.own;
  // First use in this process: a backend the parent had opened serves on
  // (its connection pool opens this process's own connections); one whose
  // opening was under way is the parent's, left as it is.
  auto fresh = std::make_shared<Opened>();
  Opened& inherited = state.own ? *state.own : state.opened;
  // Never waits: if the mutex was held at the fork, its owner thread does not exist in this
  // process and nobody would release it.
  if (inherited.mutex.try_lock()) {
    // May be null when the parent had opened nothing yet; connect_database_pool then opens a
    // backend here.
    fresh->backend = inherited.backend;
    inherited.mutex.unlock();
  } else if (state.own) {
    (void)new std::shared_ptr<Opened>(std::move(state.own));  // never freed: its mutex stays held
  }
  // May destroy the previous own slot, which is why its mutex was unlocked first: destroying a
  // locked mutex is undefined.
  state.own = std::move(fresh);
  return *state.own;
}

QELMResult<QELMPooledConnection> connect_database_pool(const QELMDatabasePool& pool) {
  auto& state = *pool.state_;
  auto& opened = QELMDatabasePool::opened_here(state);
  std::shared_ptr<QELMDatabase> backend;
  {
    // Held across the opening, so that threads arriving together wait for one backend instead of
    // opening several. A failure leaves the slot empty and the next call tries again.
    std::lock_guard lk(opened.mutex);
    if (!opened.backend) {
      if (pool.config_.max_connections == 0) {
        state.errors.fetch_add(1);
        return fail(QELMError::config(kMaxConnectionsZero));
      }
      auto made = create_connection(pool.config_, state.settings, state.connections);
      if (!made) {
        state.errors.fetch_add(1);
        return fail(std::move(made.error()));
      }
      opened.backend = std::move(*made);
    }
    backend = opened.backend;
  }
  // fetch_add returns the old value, so the first handle is number 0; past 4294967295 the numbers
  // start again at 0.
  const auto id = static_cast<std::uint32_t>(state.next_connection_id.fetch_add(1));
  return QELMPooledConnection(std::move(backend), pool.state_, id);
}

QELMPooledConnection::QELMPooledConnection(std::shared_ptr<QELMDatabase> backend,
                                           std::shared_ptr<QELMDatabasePool::State> pool, std::uint32_t id)
    : backend_(std::move(backend)), pool_(std::move(pool)), id_(id) {
  pool_->active.fetch_add(1);
}

// Leaves the active count alone: the source's pool pointer becomes null, so only the new handle's
// destructor subtracts. A moved-from handle must not run statements, as counted() dereferences
// that pointer.
QELMPooledConnection::QELMPooledConnection(QELMPooledConnection&& other) noexcept
    : backend_(std::move(other.backend_)), pool_(std::move(other.pool_)), id_(other.id_) {}

QELMPooledConnection::~QELMPooledConnection() {
  if (pool_) pool_->active.fetch_sub(1);
}

// The argument is evaluated before the call, so a statement is counted once it has finished,
// whether it succeeded or failed.
template <class R>
R QELMPooledConnection::counted(R r) {
  pool_->queries.fetch_add(1);  // a failed statement is the caller's error, not the pool's
  return r;
}

QELMResult<QELMDBResult> QELMPooledConnection::query(std::string_view sql) { return counted(backend_->own_query(sql)); }

QELMResult<void> QELMPooledConnection::query_cells(std::string_view sql, QELMDBCellSink& sink) {
  return counted(backend_->query_cells(sql, sink));
}

QELMResult<std::optional<QELMDBRow>> QELMPooledConnection::query_one(std::string_view sql) {
  return counted(backend_->own_query_one(sql));
}

QELMResult<std::uint64_t> QELMPooledConnection::execute_with_params(std::string_view sql, const QELMDBParams& params) {
  return counted(backend_->own_execute_with_params(sql, params));
}

QELMResult<QELMDBResult> QELMPooledConnection::query_with_params(std::string_view sql, const QELMDBParams& params) {
  return counted(backend_->own_query_with_params(sql, params));
}

}  // namespace qelm
