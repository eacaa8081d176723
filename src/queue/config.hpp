/*
 * Plain value types with default member initializers, so a default-constructed configuration
 * describes an in-memory queue without dead-letter settings. The static makers build on the same
 * structs: the dead-letter and Redis ones start from the defaults and replace a few fields, while
 * the retry one takes every field. Equality is memberwise and reaches into the nested retry and
 * dead-letter settings. The documentation tables stand apart from the structs, so a field added,
 * renamed or moved must be changed in both places.
 */
#pragma once
// The queue settings: the backend type, the retry policy, the dead-letter
// settings and the queue configuration, with their defaults and the
// documentation texts of their fields.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qelm {

// The connection string of a default configuration.
inline constexpr std::string_view kDefaultQueueConnectionString = "memory://localhost";

enum class QELMQueueBackendType : std::uint8_t { Memory = 0, RabbitMQ = 1, Kafka = 2, Redis = 3 };

// The variant named by `text` after full Unicode lower-casing ("memory",
// "rabbitmq", "kafka", "redis"); any other text gives Memory.
QELMQueueBackendType queue_backend_type_from_string(std::string_view text);

struct QELMRetryPolicy {
  std::uint32_t max_retries = 3;
  std::uint64_t initial_delay_ms = 1000;
  std::uint64_t max_delay_ms = 60000;
  double backoff_multiplier = 2.0;

  static QELMRetryPolicy with_values(std::uint32_t max_retries, std::uint64_t initial_delay_ms,
                                     std::uint64_t max_delay_ms, double backoff_multiplier) {
    // Filled by position, so this order must follow the field declarations; swapping the two delay
    // fields above would still compile and exchange their values.
    return QELMRetryPolicy{max_retries, initial_delay_ms, max_delay_ms, backoff_multiplier};
  }
  // The multiplier is compared exactly as a double, so a policy holding NaN is not equal even to
  // itself.
  bool operator==(const QELMRetryPolicy&) const = default;
};

struct QELMDeadLetterConfig {
  bool enabled = false;
  std::uint32_t max_retry_count = 3;
  std::string dead_letter_queue_name = "dead_letter";
  std::uint32_t ttl_hours = 24;

  // Turns the feature on and leaves max_retry_count at its default of 3.
  static QELMDeadLetterConfig enabled_with(std::string dead_letter_queue_name, std::uint32_t ttl_hours) {
    QELMDeadLetterConfig c;
    c.enabled = true;
    c.dead_letter_queue_name = std::move(dead_letter_queue_name);
    c.ttl_hours = ttl_hours;
    return c;
  }
  bool operator==(const QELMDeadLetterConfig&) const = default;
};

struct QELMQueueConfig {
  bool enabled = true;
  QELMQueueBackendType backend_type = QELMQueueBackendType::Memory;
  std::string connection_string{kDefaultQueueConnectionString};
  std::uint32_t max_connections = 10;
  std::uint64_t message_max_size = 1048576;
  std::uint64_t consumer_timeout_ms = 30000;
  std::uint64_t producer_timeout_ms = 5000;
  QELMRetryPolicy retry_policy;
  // Absent by default, which is not the same as present with `enabled` false: two configurations
  // that differ only in this compare unequal.
  std::optional<QELMDeadLetterConfig> dead_letter_config;

  // Timeouts, limits and the retry policy keep their defaults; the connection string is stored
  // without being parsed here.
  static QELMQueueConfig with_redis_backend(std::string connection_string) {
    QELMQueueConfig c;
    c.backend_type = QELMQueueBackendType::Redis;
    c.connection_string = std::move(connection_string);
    return c;
  }
  bool operator==(const QELMQueueConfig&) const = default;
};

struct QueueFieldDoc {
  std::string_view name;
  const char* doc;
};

inline constexpr std::array<QueueFieldDoc, 4> kRetryPolicyFieldDocs{{
    {"max_retries", "Maximum number of retry attempts for a failed message"},
    {"initial_delay_ms", "Initial delay in milliseconds before the first retry"},
    {"max_delay_ms", "Maximum delay in milliseconds between retries"},
    {"backoff_multiplier", "Multiplier for exponential backoff (e.g., 2.0 for doubling delay each retry)"},
}};

inline constexpr std::array<QueueFieldDoc, 4> kDeadLetterFieldDocs{{
    {"enabled", "Whether dead letter queue functionality is enabled"},
    {"max_retry_count", "Maximum number of retry attempts before a message is sent to the dead letter queue"},
    {"dead_letter_queue_name", "Name of the dead letter queue"},
    {"ttl_hours", "Time-to-live for messages in the dead letter queue in hours"},
}};

// The count is part of the type: a tenth entry would not compile, while a missing one would leave
// a last element with an empty name and a null doc.
inline constexpr std::array<QueueFieldDoc, 9> kQueueConfigFieldDocs{{
    {"enabled", "Whether the queue system is enabled"},
    {"backend_type", "The type of queue backend to use"},
    {"connection_string", "Connection string for the queue backend"},
    {"max_connections", "Maximum number of connections to the queue backend"},
    {"message_max_size", "Maximum size of messages in bytes"},
    {"consumer_timeout_ms", "Timeout for consumer operations in milliseconds"},
    {"producer_timeout_ms", "Timeout for producer operations in milliseconds"},
    {"retry_policy", "Configuration for message retry behavior"},
    {"dead_letter_config", "Configuration for dead letter queue functionality"},
}};

}  // namespace qelm
