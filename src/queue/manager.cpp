/*
 * Hands out one backend per queue name and keeps idle connections for reuse. A creation marks the
 * name in `creating_` under the lock, builds the backend with the lock released, then publishes it
 * in `queues_` and wakes the waiters; a deletion holds the same kind of mark while the backend
 * removes its queue. Each mark carries a process id, so a forked child does not wait for a thread
 * it does not have. RabbitMQ backends take their connection from the pool, while Redis backends
 * are given the connection string.
 */
#include "queue/manager.hpp"

#include <unistd.h>

#include <utility>

#include "queue/backends/memory_backend.hpp"
#include "queue/backends/rabbitmq_backend.hpp"
#include "queue/backends/redis_backend.hpp"

namespace qelm {

namespace {

QELMError rabbit_failure(const ErrorText& text) { return QELMError::other(kRabbitMQErrorPrefix + text); }

}  // namespace

QELMQueueConnectionPool::QELMQueueConnectionPool(std::string url, QELMQueueBackendType backend_type,
                                                 std::size_t max_size, QELMAmqpOptions amqp)
    : url_(std::move(url)), backend_type_(backend_type), max_size_(max_size), amqp_(std::move(amqp)) {}

QELMResult<QELMPooledConnection> QELMQueueConnectionPool::get_connection() {
  {
    std::lock_guard guard(lock_);
    if (!connections_.empty()) {
      QELMPooledConnection c = std::move(connections_.back());
      connections_.pop_back();
      return c;
    }
  }
  // Opened without the lock: a child forked during an opening would find it held for good.
  if (max_size_ == 0) return fail(QELMError::other(kConnectionPoolExhausted));
  return create_connection();
}

QELMResult<QELMPooledConnection> QELMQueueConnectionPool::create_connection() {
  switch (backend_type_) {
    case QELMQueueBackendType::Memory:
      return QELMPooledConnection{};
    case QELMQueueBackendType::RabbitMQ: {
      auto c = AmqpConnection::open(url_, amqp_);
      if (!c) return fail(rabbit_failure(c.error()));
      return QELMPooledConnection{.amqp = std::move(*c)};
    }
    case QELMQueueBackendType::Kafka:
      return fail(QELMError::config(kKafkaDisabled));
    case QELMQueueBackendType::Redis: {
      // The URL is parsed at each opening, so a malformed one is reported here and not when the
      // pool is constructed.
      auto endpoint = parse_redis_url(url_);
      if (!endpoint) return fail(QELMError::redis_error(std::move(endpoint.error())));
      auto c = RedisConnection::open(std::move(*endpoint));
      if (!c) return fail(QELMError::redis_error(std::move(c.error())));
      return QELMPooledConnection{.redis = std::move(*c)};
    }
  }
  // Every enumerator returns above; this covers a value outside them.
  return fail(QELMError::config(kKafkaDisabled));
}

void QELMQueueConnectionPool::return_connection(QELMPooledConnection connection) {
  std::lock_guard guard(lock_);
  // The limit counts idle connections only, not those handed out: with a limit of 10 and 12 coming
  // back, the last two are not kept. A connection that is not kept is let go with the parameter,
  // after the guard has released the lock.
  if (connections_.size() < max_size_) connections_.push_back(std::move(connection));
}

std::size_t QELMQueueConnectionPool::idle_count() const {
  std::lock_guard guard(lock_);
  return connections_.size();
}

QELMQueueManager::QELMQueueManager(QELMQueueConfig config, QELMAmqpOptions amqp)
    : config_(std::move(config)), amqp_(std::move(amqp)) {
  // For the other backend types `pool_` stays null, which users of connection_pool() have to
  // expect. Building the pool opens no connection.
  if (config_.backend_type == QELMQueueBackendType::RabbitMQ || config_.backend_type == QELMQueueBackendType::Redis)
    pool_ = std::make_shared<QELMQueueConnectionPool>(config_.connection_string, config_.backend_type,
                                                      kQueuePoolMaxSize, amqp_);
}

// The delegated constructor still makes a pool when the backend type calls for one; the factory
// only takes over in create_backend.
QELMQueueManager::QELMQueueManager(QELMQueueConfig config, BackendFactory factory)
    : QELMQueueManager(std::move(config)) {
  factory_ = std::move(factory);
}

// The shared pointer keeps the backend alive for its holder even after delete_queue has removed
// the entry.
std::shared_ptr<QELMQueueBackend> QELMQueueManager::get_queue(std::string_view name) const {
  std::shared_lock guard(lock_);
  auto it = queues_.find(name);
  return it == queues_.end() ? nullptr : it->second;
}

QELMResult<std::shared_ptr<QELMQueueBackend>> QELMQueueManager::create_queue(std::string_view name) {
  {
    std::unique_lock guard(lock_);
    // Each wake-up starts over, because the name may now be published, still marked, or free again
    // after a failed creation; in the last case this thread takes the creation over.
    for (;;) {
      if (auto it = queues_.find(name); it != queues_.end()) return it->second;
      auto creating = creating_.find(name);
      if (creating == creating_.end()) break;
      if (creating->second != ::getpid()) {  // begun before a fork: its thread is not in this process
        creating_.erase(creating);
        break;
      }
      created_.wait(guard);
    }
    // Set in the same hold of the lock as the checks above; otherwise two threads could both find
    // the name free and create it twice.
    creating_.emplace(name, ::getpid());
  }
  auto made = create_backend(name);
  std::unique_lock guard(lock_);
  // Unmarking and publishing share one hold of the lock, so woken waiters see either the entry or,
  // after a failure, a free name, although they are notified before the entry is added.
  creating_.erase(creating_.find(name));
  created_.notify_all();
  if (!made) return made;
  queues_.emplace(std::string(name), *made);
  return made;
}

QELMResult<std::shared_ptr<QELMQueueBackend>> QELMQueueManager::create_backend(std::string_view name) {
  if (factory_) return factory_(name);
  switch (config_.backend_type) {
    case QELMQueueBackendType::Memory:
      return QELMMemoryQueueBackend::create(std::string(name));
    case QELMQueueBackendType::Redis: {
      auto b = QELMRedisQueueBackend::create(std::string(name), config_.connection_string);
      if (!b) return fail(std::move(b.error()));
      return *b;
    }
    case QELMQueueBackendType::RabbitMQ: {
      QELMRabbitMQOptions options{.amqp = amqp_};
      if (!pool_) {
        auto b = QELMRabbitMQQueueBackend::create(std::string(name), config_.connection_string, options);
        if (!b) return fail(std::move(b.error()));
        return *b;
      }
      auto pooled = pool_->get_connection();
      if (!pooled) return fail(std::move(pooled.error()));
      // return_connection accepts a pooled connection of any kind, so an idle one may hold no AMQP
      // connection. It is dropped first, and the backend is created from the connection string.
      if (!pooled->is_amqp()) {
        pooled = QELMPooledConnection{};
        auto b = QELMRabbitMQQueueBackend::create(std::string(name), config_.connection_string, options);
        if (!b) return fail(std::move(b.error()));
        return *b;
      }
      // The backend keeps the pooled connection as its own; on failure it is released.
      auto b = QELMRabbitMQQueueBackend::on_connection(std::string(name), std::move(pooled->amqp), options);
      if (!b) return fail(std::move(b.error()));
      return *b;
    }
    case QELMQueueBackendType::Kafka:
      break;
  }
  return fail(QELMError::config(kKafkaDisabled));
}

std::vector<std::string> QELMQueueManager::list_queues() const {
  std::shared_lock guard(lock_);
  std::vector<std::string> names;
  names.reserve(queues_.size());
  for (const auto& [name, backend] : queues_) names.push_back(name);
  return names;
}

QELMResult<void> QELMQueueManager::delete_queue(std::string_view name) {
  std::shared_ptr<QELMQueueBackend> backend;
  {
    std::unique_lock guard(lock_);
    auto it = queues_.find(name);
    if (it == queues_.end()) return {};
    backend = std::move(it->second);
    queues_.erase(it);
    // A creation of the name waits for the broker's round trip, which runs
    // without the lock, as a creation's does.
    creating_.emplace(name, ::getpid());
  }
  auto result = backend->delete_queue();
  // Dropped before the lock is taken and the mark removed: if this was the last reference, the
  // backend is destroyed without blocking other names and before a waiting creation of this name
  // goes on.
  backend.reset();
  std::unique_lock guard(lock_);
  if (auto mark = creating_.find(name); mark != creating_.end() && mark->second == ::getpid()) creating_.erase(mark);
  created_.notify_all();
  return result;
}

QELMQueueConfig QELMQueueModule::module_config() {
  QELMQueueConfig c;
  // The one departure from the defaults, which give producers 5000 ms.
  c.producer_timeout_ms = 30000;
  return c;
}

}  // namespace qelm
