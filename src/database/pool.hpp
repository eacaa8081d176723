#pragma once
// QELMDatabasePool: the database of one configuration, whose copies share
// one backend (opened on first use, again after a failed opening), its
// connections and five counters. connect_database_pool hands out numbered
// handles on that backend.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "database/backend.hpp"
#include "database/config.hpp"
#include "database/connection_pool.hpp"

namespace qelm {

inline constexpr std::string_view kUnsupportedDatabaseType = "Unsupported database type";
inline constexpr std::string_view kMaxConnectionsZero = "max_connections must be at least 1";
inline constexpr std::string_view kSqliteConnectFailed = "Failed to connect to SQLite database: ";
inline constexpr std::string_view kPostgresConnectFailed = "Failed to connect to PostgreSQL: ";
inline constexpr std::string_view kMySQLConnectFailed = "Failed to connect to MySQL: ";

class QELMDatabasePool {
 public:
  explicit QELMDatabasePool(QELMDatabaseConfig config);

  const QELMDatabaseConfig& config() const { return config_; }
  // "Pool status - Active: A, Idle: I, Total: T, Queries: Q, Errors: E":
  // handles out, idle connections, connections opened, statements run
  // through handles, failed connection requests (a backend that could not
  // be opened, an unsupported type, a connection that could not be opened
  // or a wait for one that timed out); a failed statement is not counted.
  std::string status() const;

 private:
  friend class QELMPooledConnection;
  friend QELMResult<class QELMPooledConnection> connect_database_pool(const QELMDatabasePool& pool);

  // The backend of one process; its mutex is held across the opening.
  struct Opened {
    const pid_t pid = ::getpid();
    std::mutex mutex;
    std::shared_ptr<QELMDatabase> backend;
  };

  struct State {
    ConnectionPoolSettings settings;
    Opened opened;  // the process's that made the pool
    std::mutex own_mutex;
    std::shared_ptr<Opened> own;  // another process's, made there
    std::shared_ptr<ConnectionPoolCounters> connections = std::make_shared<ConnectionPoolCounters>();
    std::atomic<std::uint64_t> next_connection_id{0};
    std::atomic<std::uint64_t> active{0};
    std::atomic<std::uint64_t> queries{0};
    std::atomic<std::uint64_t> errors{0};
  };

  // The backend slot of this process. In a process forked from the one that
  // made the pool, a slot of its own: an opening under way at the fork holds
  // the inherited slot's mutex for good there.
  static Opened& opened_here(State& state);

  QELMDatabaseConfig config_;
  std::shared_ptr<State> state_;
};

// A handle on the pool's backend; the statements run through it are counted.
// Its four operations are for the library's own statements (the ORM
// repository's): their connection is not reset for them. Other SQL goes
// through backend(), whose connections are reset after it.
class QELMPooledConnection {
 public:
  QELMPooledConnection(QELMPooledConnection&& other) noexcept;
  QELMPooledConnection& operator=(QELMPooledConnection&&) = delete;
  ~QELMPooledConnection();

  std::uint32_t id() const { return id_; }
  const std::shared_ptr<QELMDatabase>& backend() const { return backend_; }

  QELMResult<QELMDBResult> query(std::string_view sql);
  QELMResult<void> query_cells(std::string_view sql, QELMDBCellSink& sink);
  QELMResult<std::optional<QELMDBRow>> query_one(std::string_view sql);
  QELMResult<std::uint64_t> execute_with_params(std::string_view sql, const QELMDBParams& params);
  QELMResult<QELMDBResult> query_with_params(std::string_view sql, const QELMDBParams& params);

 private:
  friend QELMResult<QELMPooledConnection> connect_database_pool(const QELMDatabasePool& pool);
  QELMPooledConnection(std::shared_ptr<QELMDatabase> backend, std::shared_ptr<QELMDatabasePool::State> pool,
                       std::uint32_t id);
  template <class R>
  R counted(R r);

  std::shared_ptr<QELMDatabase> backend_;
  std::shared_ptr<QELMDatabasePool::State> pool_;  // the shared state of the pool that handed it out
  std::uint32_t id_;
};

// A handle on the pool's backend, opening it first when there is none. Every
// failure is QELMError::Config: kUnsupportedDatabaseType, kMaxConnectionsZero,
// or "Failed to connect to <engine>: " and the driver's description.
QELMResult<QELMPooledConnection> connect_database_pool(const QELMDatabasePool& pool);

}  // namespace qelm
