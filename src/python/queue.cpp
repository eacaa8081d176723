// Python classes of the message queues: the message and statistics records,
// the settings and the backend type. Nothing here waits or needs a runtime.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "python/bind/bind.hpp"
#include "queue/config.hpp"
#include "queue/message.hpp"

// Lets Python build queue messages, settings and statistics records and read them back.
// Constructors and static methods create the C++ objects, while the field bindings take their
// names and help texts from tables kept with the C++ configuration. The queue configuration nests
// a retry policy, dead-letter settings and a backend type, whose class bodies come after its own,
// hence the declarations here. Text payloads are stored as bytes and decoded again only on
// request.
QELM_PY_DECLARE(qelm::QELMRetryPolicy)
QELM_PY_DECLARE(qelm::QELMDeadLetterConfig)
QELM_PY_DECLARE(qelm::QELMQueueBackendType)

namespace {

namespace py = qelm::py;
using qelm::QELMDeadLetterConfig;
using qelm::QELMQueueBackendType;
using qelm::QELMQueueConfig;
using qelm::QELMQueueMessage;
using qelm::QELMQueueStats;
using qelm::QELMRetryPolicy;

// Copies the text byte by byte into the payload, so the message does not depend on the Python
// string afterwards. A char that is negative on this platform keeps its bit pattern: "é" is C3 A9
// in UTF-8 and is stored as 195, 169. An empty text gives an empty payload.
QELMQueueMessage message_from_string(std::string_view payload) {
  return QELMQueueMessage::create(std::vector<std::uint8_t>(payload.begin(), payload.end()));
}
// Each ill-formed sequence becomes U+FFFD, as bytes.decode("utf-8", "replace").
PyObject* payload_string(const QELMQueueMessage& m) {
  // With "replace", a binary payload gives text instead of a UnicodeDecodeError: the bytes FF 41
  // come back as U+FFFD followed by "A". The stored payload is not changed, but the text is then
  // no longer a way to recover it.
  return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(m.payload.data()),
                              static_cast<Py_ssize_t>(m.payload.size()), "replace");
}

// Sets the queue name alone; the other figures stay as default construction leaves them. The name
// is taken by value so that it can be moved into the record.
QELMQueueStats make_stats(std::string queue_name) {
  QELMQueueStats s;
  s.queue_name = std::move(queue_name);
  return s;
}

}  // namespace

QELM_PY_CLASS(QELMQueueConfig, qelm::QELMQueueConfig) {
  // Each field below is paired with its table entry by index. Reordering the table without these
  // lines would publish a member under another's name, for example the consumer timeout as the
  // producer timeout if entries 5 and 6 were swapped. Only the pointer of a name is passed on,
  // without its length, so the names must be zero-terminated.
  const auto& docs = qelm::kQueueConfigFieldDocs;
  c.doc(
      "Main queue configuration structure.\n\n"
      "Which backend the queue system uses and how to reach it, with its limits, timeouts,\n"
      "retry policy and optional dead-letter settings.");
  c.constructor<&py::construct<QELMQueueConfig>>({});
  // Binds the same function as the constructor above, so both give equal defaults, as a new object
  // per call.
  c.static_method<&py::construct<QELMQueueConfig>>("py_new_with_memory_backend", {},
                                                   "The default configuration (memory backend).");
  c.static_method<&QELMQueueConfig::with_redis_backend>("py_new_with_redis_backend", {"connection_string"},
                                                        "The defaults with the Redis backend at the given URL.");
  c.field<&QELMQueueConfig::enabled>(docs[0].name.data(), docs[0].doc);
  c.field<&QELMQueueConfig::backend_type>(docs[1].name.data(), docs[1].doc);
  c.field<&QELMQueueConfig::connection_string>(docs[2].name.data(), docs[2].doc);
  c.field<&QELMQueueConfig::max_connections>(docs[3].name.data(), docs[3].doc);
  c.field<&QELMQueueConfig::message_max_size>(docs[4].name.data(), docs[4].doc);
  c.field<&QELMQueueConfig::consumer_timeout_ms>(docs[5].name.data(), docs[5].doc);
  c.field<&QELMQueueConfig::producer_timeout_ms>(docs[6].name.data(), docs[6].doc);
  c.field<&QELMQueueConfig::retry_policy>(docs[7].name.data(), docs[7].doc);
  c.field<&QELMQueueConfig::dead_letter_config>(docs[8].name.data(), docs[8].doc);
}

QELM_PY_CLASS(QELMQueueMessage, qelm::QELMQueueMessage) {
  c.doc(
      "Message structure for queue operations.\n\n"
      "A payload of bytes with a random UUID v4 id, headers, the creation time and its\n"
      "retry count and limit.");
  c.constructor<&QELMQueueMessage::create>({"payload"});
  // The constructor takes the payload as bytes; this variant is for text and goes through
  // message_from_string, ending in the same create call.
  c.static_method<&message_from_string>("py_new_with_string", {"payload"},
                                        "A message whose payload is the text in UTF-8.");
  // Reads the stored member, whereas get_payload_string decodes the payload anew on each call.
  c.member_getter<&QELMQueueMessage::id>("get_id", "The message id.");
  c.method<&payload_string>("get_payload_string", {},
                            "The payload decoded as UTF-8, each invalid sequence replaced by U+FFFD.");
}

QELM_PY_CLASS(QELMQueueStats, qelm::QELMQueueStats) {
  c.doc(
      "Statistics for queue monitoring.\n\n"
      "The figures of one queue as its backend reports them.");
  c.constructor<&make_stats>({"queue_name"});
}

QELM_PY_CLASS(QELMQueueBackendType, qelm::QELMQueueBackendType) {
  c.doc(
      "Enum representing supported queue backend types.\n\n"
      "Memory, RabbitMQ, Kafka or Redis.");
  c.enum_values({{"Memory", QELMQueueBackendType::Memory},
                 {"RabbitMQ", QELMQueueBackendType::RabbitMQ},
                 {"Kafka", QELMQueueBackendType::Kafka},
                 {"Redis", QELMQueueBackendType::Redis}});
  // No error tells a misspelling from a real request for memory: "KAFKA" gives Kafka, but "kafak"
  // gives Memory. A caller who needs strictness has to compare the result with what was meant.
  c.static_method<&qelm::queue_backend_type_from_string>(
      "from_string", {"s"}, "The type named by the text in any letter case; any other text gives Memory.");
}

QELM_PY_CLASS(QELMRetryPolicy, qelm::QELMRetryPolicy) {
  // This is a different table from the queue configuration's, with its indices starting again at
  // 0.
  const auto& docs = qelm::kRetryPolicyFieldDocs;
  c.doc(
      "Configuration for message retry behavior.\n\n"
      "How often a failed message is retried and how long to wait between attempts.");
  c.constructor<&py::construct<QELMRetryPolicy>>({});
  // Callers may pass these by position, so the order is part of the interface: the initial delay
  // comes before the maximum, and both are in milliseconds.
  c.static_method<&QELMRetryPolicy::with_values>(
      "py_new_with_values", {"max_retries", "initial_delay_ms", "max_delay_ms", "backoff_multiplier"},
      "A policy holding exactly the given values.");
  c.field<&QELMRetryPolicy::max_retries>(docs[0].name.data(), docs[0].doc);
  c.field<&QELMRetryPolicy::initial_delay_ms>(docs[1].name.data(), docs[1].doc);
  c.field<&QELMRetryPolicy::max_delay_ms>(docs[2].name.data(), docs[2].doc);
  c.field<&QELMRetryPolicy::backoff_multiplier>(docs[3].name.data(), docs[3].doc);
}

QELM_PY_CLASS(QELMDeadLetterConfig, qelm::QELMDeadLetterConfig) {
  const auto& docs = qelm::kDeadLetterFieldDocs;
  c.doc(
      "Configuration for dead letter queue functionality.\n\n"
      "Where messages go once they have used up their retries.");
  c.constructor<&py::construct<QELMDeadLetterConfig>>({});
  // The maximum retry count is not among the parameters, so this call does not choose it.
  c.static_method<&QELMDeadLetterConfig::enabled_with>("py_new_enabled", {"dead_letter_queue_name", "ttl_hours"},
                                                       "Enabled, with the given queue name and lifetime in hours.");
  // The indices follow the table and not the argument order above: ttl_hours is entry 3 here but
  // the second argument of py_new_enabled.
  c.field<&QELMDeadLetterConfig::enabled>(docs[0].name.data(), docs[0].doc);
  c.field<&QELMDeadLetterConfig::max_retry_count>(docs[1].name.data(), docs[1].doc);
  c.field<&QELMDeadLetterConfig::dead_letter_queue_name>(docs[2].name.data(), docs[2].doc);
  c.field<&QELMDeadLetterConfig::ttl_hours>(docs[3].name.data(), docs[3].doc);
}
