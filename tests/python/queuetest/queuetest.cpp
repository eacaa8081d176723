// Test extension: a backend of each kind with its producers and consumers,
// a message class whose fields can be read, and a queue manager over any
// backend type with the method bodies of qelm.QELMQueueManager.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "python/bind/bind.hpp"
#include "python/bind/wait.hpp"
#include "python/queue_manager.hpp"
#include "queue/backends/memory_backend.hpp"
#include "queue/backends/rabbitmq_backend.hpp"
#include "queue/backends/redis_backend.hpp"

namespace py = qelm::py;
using qelm::QELMQueueMessage;
using qelm::QELMResult;

namespace queuetest {

// Waits release the interpreter lock; a memory queue without a file does not wait.
template <class F>
auto run(bool waits, F&& fn) {
  // With waits set, fn runs without the interpreter lock and must not touch Python objects; the
  // callers below capture only C++ values. The return type is deduced from both branches, so
  // allow_threads has to return exactly what fn returns.
  if (waits) return py::allow_threads(std::forward<F>(fn));
  return fn();
}

// Shares ownership of the C++ producer. It keeps no reference to its Backend, which is why the
// waiting behaviour is copied into it.
struct Producer {
  std::shared_ptr<qelm::QELMQueueProducer> p;
  // Set by create_producer to the negation of the backend's completes_without_waiting(), and
  // passed to run() on every send.
  bool waits = false;
};
// The consumer's counterpart of Producer, with waits filled in the same way by create_consumer.
struct Consumer {
  std::shared_ptr<qelm::QELMQueueConsumer> c;
  bool waits = false;
};
// Shared ownership lets the same backend be held by a queue manager and by Python at once, as
// manager_backend does.
struct Backend {
  std::shared_ptr<qelm::QELMQueueBackend> b;
};

}  // namespace queuetest

namespace {

using queuetest::Backend;
using queuetest::Consumer;
using queuetest::Producer;
using queuetest::run;

// `kind` is "memory", "redis" or "rabbitmq"; the connection string is unused for memory.
py::PyResult<Backend> open_backend(std::string kind, std::string queue_name,
                                   std::optional<std::string> connection_string,
                                   std::optional<std::string> persistence_path,
                                   std::optional<std::uint64_t> receive_wait_ms) {
  // The memory backend is wrapped directly, with no error branch. Here receive_wait_ms is ignored,
  // and this is the one kind that uses persistence_path.
  if (kind == "memory")
    return Backend{qelm::QELMMemoryQueueBackend::create(std::move(queue_name), std::move(persistence_path))};
  if (kind == "rabbitmq") {
    qelm::QELMRabbitMQOptions options;
    // Without receive_wait_ms the options keep their own default; a value of 50 sets a receive
    // timeout of 50 ms.
    if (receive_wait_ms) options.receive_timeout = std::chrono::milliseconds(*receive_wait_ms);
    // Creation runs without the interpreter lock, so other Python threads can go on meanwhile. The
    // lambda works on C++ strings and options only.
    auto b = py::allow_threads([&] {
      return qelm::QELMRabbitMQQueueBackend::create(std::move(queue_name), connection_string.value_or(""), options);
    });
    // The error is turned into a Python exception only here, after allow_threads has returned,
    // because setting one needs the interpreter lock.
    if (!b) return py::qelm_error_to_py_err(b.error());
    return Backend{std::move(*b)};
  }
  // Memory and RabbitMQ have returned by now, so whatever is not "redis" is an unknown kind and
  // raises ValueError. A new kind needs its branch above this line.
  if (kind != "redis") return py::raise(PyExc_ValueError, "unknown backend: " + kind);
  qelm::QELMRedisQueueOptions options;
  // The same argument as for RabbitMQ, stored in the Redis option receive_wait.
  if (receive_wait_ms) options.receive_wait = std::chrono::milliseconds(*receive_wait_ms);
  auto b = qelm::QELMRedisQueueBackend::create(std::move(queue_name), connection_string.value_or(""), options);
  if (!b) return py::qelm_error_to_py_err(b.error());
  return Backend{std::move(*b)};
}

// Wraps the backend's producer together with its waiting behaviour. For a backend that completes
// without waiting, run() gets false, the call keeps the interpreter lock, and the Producer carries
// waits = false into its later sends.
QELMResult<Producer> create_producer(const Backend& self) {
  auto p = run(!self.b->completes_without_waiting(), [&] { return self.b->create_producer(); });
  // The error is moved into a new result, since the backend's result holds a pointer and this
  // function returns a Producer.
  if (!p) return qelm::fail(std::move(p.error()));
  return Producer{std::move(*p), !self.b->completes_without_waiting()};
}
// Follows create_producer step by step; consumer_id stays alive in this frame while the lambda
// refers to it.
QELMResult<Consumer> create_consumer(const Backend& self, std::string consumer_id) {
  auto c = run(!self.b->completes_without_waiting(), [&] { return self.b->create_consumer(consumer_id); });
  if (!c) return qelm::fail(std::move(c.error()));
  return Consumer{std::move(*c), !self.b->completes_without_waiting()};
}
// Stats, purge and delete ask the backend itself on each call whether it waits, where producers
// and consumers use their stored flag.
QELMResult<qelm::QELMQueueStats> get_queue_stats(const Backend& self) {
  return run(!self.b->completes_without_waiting(), [&] { return self.b->get_queue_stats(); });
}
QELMResult<void> purge_queue(const Backend& self) {
  return run(!self.b->completes_without_waiting(), [&] { return self.b->purge_queue(); });
}
QELMResult<void> delete_queue(const Backend& self) {
  return run(!self.b->completes_without_waiting(), [&] { return self.b->delete_queue(); });
}

// The message arrives by value, so it can be moved into send and no Python object is read while
// the lock is released.
QELMResult<void> producer_send(const Producer& self, QELMQueueMessage message) {
  return run(self.waits, [&] { return self.p->send(std::move(message)); });
}
// Hands the whole vector to the backend's own send_batch, unlike producer_send_many below, which
// goes through the interface's loop.
QELMResult<void> producer_send_batch(const Producer& self, std::vector<QELMQueueMessage> messages) {
  return run(self.waits, [&] { return self.p->send_batch(std::move(messages)); });
}

// Two layers of outcome: the result carries a failure, and the optional inside it is empty when
// the call succeeded without a message.
QELMResult<std::optional<QELMQueueMessage>> consumer_receive(const Consumer& self) {
  return run(self.waits, [&] { return self.c->receive(); });
}
// The id is a copy owned by this call, so it stays valid while the lock is released; the same
// holds for nack.
QELMResult<void> consumer_ack(const Consumer& self, std::string id) {
  return run(self.waits, [&] { return self.c->ack(id); });
}
QELMResult<void> consumer_nack(const Consumer& self, std::string id) {
  return run(self.waits, [&] { return self.c->nack(id); });
}
// Pause and resume do not go through run(), so they keep the interpreter lock whatever the backend
// is.
QELMResult<void> consumer_pause(const Consumer& self) { return self.c->pause(); }
QELMResult<void> consumer_resume(const Consumer& self) { return self.c->resume(); }

// Batches: the interface's loops over the single operations.
QELMResult<void> producer_send_many(const Producer& self, std::vector<QELMQueueMessage> messages) {
  return run(self.waits, [&] { return self.p->send_many(messages); });
}
// Each element is an optional of its own, so a batch can contain empty entries next to messages.
QELMResult<std::vector<std::optional<QELMQueueMessage>>> consumer_receive_batch(const Consumer& self,
                                                                                std::uint64_t max_messages) {
  return run(self.waits, [&] { return self.c->receive_batch(max_messages); });
}
QELMResult<void> consumer_ack_batch(const Consumer& self, std::vector<std::string> ids) {
  return run(self.waits, [&] { return self.c->ack_batch(ids); });
}

// `backend_type` as QELMQueueBackendType.from_string reads it.
qelm::pyqueue::ManagerHandle open_manager(std::string backend_type, std::string connection_string,
                                          std::optional<std::uint64_t> connect_timeout_ms) {
  qelm::QELMQueueConfig config;
  config.backend_type = qelm::queue_backend_type_from_string(backend_type);
  config.connection_string = std::move(connection_string);
  qelm::QELMAmqpOptions amqp;
  // Only the connect timeout can be set from Python; the other AMQP options keep their defaults,
  // as does the timeout when the argument is left out.
  if (connect_timeout_ms) amqp.connect_timeout = std::chrono::milliseconds(*connect_timeout_ms);
  // The handle is a shared_ptr, so calls and the Python object refer to one manager and its
  // registered queues.
  return std::make_shared<qelm::QELMQueueManager>(std::move(config), std::move(amqp));
}
// The backend registered under the name, or None.
std::optional<Backend> manager_backend(const qelm::pyqueue::ManagerHandle& m, std::string_view name) {
  // A null pointer means no such queue and becomes None. Otherwise the Backend returned shares
  // ownership and keeps the queue's backend alive even after the manager has gone.
  auto b = m->get_queue(name);
  if (!b) return std::nullopt;
  return Backend{std::move(b)};
}
std::optional<std::uint64_t> pool_idle(const qelm::pyqueue::ManagerHandle& m) {
  // None says that the manager has no connection pool, which a test can tell apart from a pool
  // with 0 idle connections.
  if (!m->connection_pool()) return std::nullopt;
  return m->connection_pool()->idle_count();
}

QELMQueueMessage make_message(std::vector<std::uint8_t> payload) {
  return QELMQueueMessage::create(std::move(payload));
}
std::int64_t timestamp_ticks(const QELMQueueMessage& m) { return m.timestamp.ticks; }
// Encoding and decoding return results, so malformed JSON given to from_json comes back as an
// error and not as a half-filled message.
QELMResult<std::string> to_json(const QELMQueueMessage& m) { return qelm::encode_message(m); }
QELMResult<QELMQueueMessage> from_json(std::string_view json) { return qelm::decode_message(json); }

}  // namespace

// Python can assign headers, retry_count and max_retries to prepare a message, while id and
// payload can only be read after construction.
QELM_PY_CLASS(Message, qelm::QELMQueueMessage) {
  c.doc("A queue message whose fields can be read.");
  c.constructor<&make_message>({"payload"});
  c.readonly_field<&QELMQueueMessage::id>("id");
  c.readonly_field<&QELMQueueMessage::payload>("payload");
  c.field<&QELMQueueMessage::headers>("headers");
  c.field<&QELMQueueMessage::retry_count>("retry_count");
  c.field<&QELMQueueMessage::max_retries>("max_retries");
  c.getter<&timestamp_ticks>("timestamp_ticks", "100 ns intervals since 1601");
  c.method<&to_json>("to_json");
  c.static_method<&from_json>("from_json", {"json"});
}

QELM_PY_CLASS(Stats, qelm::QELMQueueStats) {
  c.doc("A queue's figures.");
  c.readonly_field<&qelm::QELMQueueStats::queue_name>("queue_name");
  c.readonly_field<&qelm::QELMQueueStats::message_count>("message_count");
  c.readonly_field<&qelm::QELMQueueStats::consumer_count>("consumer_count");
  c.readonly_field<&qelm::QELMQueueStats::producer_count>("producer_count");
}

QELM_PY_CLASS(Backend, queuetest::Backend) {
  // Dropping the Python object can release the last reference to the C++ backend and so run its
  // destructor. The producer, consumer and manager classes make the same call; the plain data
  // classes Message and Stats do not.
  c.destroyed_without_lock();
  c.doc("A queue backend of the named kind.");
  // Only kind and queue_name are required. The two std::nullopt defaults let open_backend tell an
  // omitted argument from a given one.
  c.constructor<&open_backend>({"kind", "queue_name", py::arg("connection_string", ""),
                                py::arg("persistence_path", std::nullopt), py::arg("receive_wait_ms", std::nullopt)});
  c.method<&create_producer>("create_producer");
  c.method<&create_consumer>("create_consumer", {"consumer_id"});
  c.method<&get_queue_stats>("get_queue_stats");
  c.method<&purge_queue>("purge_queue");
  c.method<&delete_queue>("delete_queue");
}

// No constructor is declared, here or for Consumer: their objects come from a Backend's
// create_producer and create_consumer.
QELM_PY_CLASS(Producer, queuetest::Producer) {
  c.destroyed_without_lock();
  c.doc("A producer of one backend's queue.");
  c.method<&producer_send>("send", {"message"});
  c.method<&producer_send_batch>("send_batch", {"messages"});
  c.method<&producer_send_many>("send_many", {"messages"});
}

QELM_PY_CLASS(Consumer, queuetest::Consumer) {
  c.destroyed_without_lock();
  c.doc("A consumer of one backend's queue.");
  c.method<&consumer_receive>("receive");
  c.method<&consumer_ack>("ack", {"message_id"});
  c.method<&consumer_nack>("nack", {"message_id"});
  c.method<&consumer_pause>("pause");
  c.method<&consumer_resume>("resume");
  c.method<&consumer_receive_batch>("receive_batch", {"max_messages"});
  c.method<&consumer_ack_batch>("ack_batch", {"message_ids"});
}

QELM_PY_CLASS(Manager, qelm::pyqueue::ManagerHandle) {
  c.destroyed_without_lock();
  c.doc("A queue manager over the named backend type.");
  c.constructor<&open_manager>({"backend_type", "connection_string", py::arg("connect_timeout_ms", std::nullopt)});
  // Adds the shared method bodies first; the two methods after it exist only in this module and
  // show the manager's inner state.
  qelm::pyqueue::define_manager_methods(c);
  c.method<&manager_backend>("backend", {"name"});
  c.method<&pool_idle>("pool_idle");
}

namespace {
// The names repeat the first arguments of the QELM_PY_CLASS declarations above, so a class added
// or renamed there has to be changed here too.
constexpr const char* kTop[] = {"Message", "Stats", "Backend", "Producer", "Consumer", "Manager"};
PyModuleDef queuetest_module = {PyModuleDef_HEAD_INIT, "qelm_queuetest", "Queue test module", 0, nullptr};
}  // namespace

PyMODINIT_FUNC PyInit_qelm_queuetest(void) {
  // Built once, on the first call, and kept until the process ends, since the module definition it
  // is given must remain valid too.
  static py::ExtensionModule module(queuetest_module, py::ModuleLayout{kTop, {}});
  return module.init();
}
