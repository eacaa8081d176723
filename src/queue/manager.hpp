#pragma once
// The queue manager: one backend per queue name, created on request by the
// configured backend type, and the connection pool a RabbitMQ or Redis
// manager keeps. Of the configuration only the backend type and the
// connection string are read; the other settings are kept and unused.
//
// Operations run on the calling thread and may be called from any number of
// threads. The queue map's lock is never held across a wait for a server: a
// name being created is marked, a second `create_queue` of it waits for the
// first one's outcome while lookups, listings and other names go on.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/hash_mix.hpp"
#include "net/redis_connection.hpp"
#include "queue/backends/amqp_connection.hpp"
#include "queue/config.hpp"
#include "queue/core.hpp"

namespace qelm {

inline constexpr std::string_view kKafkaDisabled =
    "Kafka support is disabled. Enable the 'kafka' feature to use Kafka backend.";
inline constexpr std::string_view kConnectionPoolExhausted = "Connection pool exhausted";
inline constexpr std::size_t kQueuePoolMaxSize = 10;

// One pooled connection: nothing (memory), an AMQP or a Redis connection.
struct QELMPooledConnection {
  std::shared_ptr<AmqpConnection> amqp;
  std::shared_ptr<RedisConnection> redis;
  bool is_amqp() const { return amqp != nullptr; }
};

// Idle connections, taken from and put back at the end of the list.
class QELMQueueConnectionPool {
 public:
  QELMQueueConnectionPool(std::string url, QELMQueueBackendType backend_type, std::size_t max_size = kQueuePoolMaxSize,
                          QELMAmqpOptions amqp = {});

  // The last idle connection, else a new one; "Connection pool exhausted"
  // when none is idle and max_size is 0.
  QELMResult<QELMPooledConnection> get_connection();
  // Kept while fewer than max_size are idle, else released.
  void return_connection(QELMPooledConnection connection);

  std::size_t idle_count() const;
  std::size_t max_size() const { return max_size_; }

 private:
  QELMResult<QELMPooledConnection> create_connection();

  std::string url_;
  QELMQueueBackendType backend_type_;
  std::size_t max_size_;
  QELMAmqpOptions amqp_;
  mutable std::mutex lock_;
  std::vector<QELMPooledConnection> connections_;
};

class QELMQueueManager {
 public:
  // Makes the backend for a name; replaces the choice by backend type (tests).
  using BackendFactory = std::function<QELMResult<std::shared_ptr<QELMQueueBackend>>(std::string_view name)>;

  explicit QELMQueueManager(QELMQueueConfig config, QELMAmqpOptions amqp = {});
  QELMQueueManager(QELMQueueConfig config, BackendFactory factory);

  // The backend registered under `name` (exact bytes), or nothing.
  std::shared_ptr<QELMQueueBackend> get_queue(std::string_view name) const;
  // The backend under `name`, created when there is none; the first of two
  // concurrent creations of one name wins and both get its backend.
  QELMResult<std::shared_ptr<QELMQueueBackend>> create_queue(std::string_view name);
  // A new backend of the configured kind; used by create_queue.
  QELMResult<std::shared_ptr<QELMQueueBackend>> create_backend(std::string_view name);
  // Every registered name once, in no promised order.
  std::vector<std::string> list_queues() const;
  // Removes the entry, then deletes the backend's queue; an unknown name is
  // success. The entry stays removed when the deletion fails.
  QELMResult<void> delete_queue(std::string_view name);

  // True when no operation waits: memory backends made by backend type.
  bool completes_without_waiting() const { return !factory_ && config_.backend_type == QELMQueueBackendType::Memory; }
  const QELMQueueConfig& config() const { return config_; }
  const std::shared_ptr<QELMQueueConnectionPool>& connection_pool() const { return pool_; }

 private:
  using Hash = KeyedStringHash;  // queue names come from callers
  using Map = std::unordered_map<std::string, std::shared_ptr<QELMQueueBackend>, Hash, std::equal_to<>>;

  QELMQueueConfig config_;
  QELMAmqpOptions amqp_;
  BackendFactory factory_;
  std::shared_ptr<QELMQueueConnectionPool> pool_;
  mutable std::shared_mutex lock_;
  std::condition_variable_any created_;
  Map queues_;
  std::unordered_map<std::string, pid_t, Hash, std::equal_to<>> creating_;  // by the process creating it
};

// The Python-facing module: a manager over the fixed memory configuration.
class QELMQueueModule {
 public:
  // enabled, Memory at the default memory URL, 10 connections, 1 MiB
  // messages, 30000 ms consumer and producer timeouts, default retries, no
  // dead letters.
  static QELMQueueConfig module_config();

  QELMQueueModule() : QELMQueueModule(module_config()) {}
  explicit QELMQueueModule(QELMQueueConfig config) : manager_(std::make_shared<QELMQueueManager>(std::move(config))) {}

  const std::shared_ptr<QELMQueueManager>& manager() const { return manager_; }

 private:
  std::shared_ptr<QELMQueueManager> manager_;
};

}  // namespace qelm
