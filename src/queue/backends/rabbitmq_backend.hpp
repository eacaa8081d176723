#pragma once
// The RabbitMQ queue: a durable broker queue reached over one AMQP
// connection per backend (queue/backends/amqp_connection.hpp). Messages are
// published persistent and mandatory and confirmed by the broker; a receive
// waits at most its timeout; received messages carry ids "msg_" + UUID v4
// and are settled by them, an ack or nack succeeding once the broker is known
// to have it (receipt is at-least-once). Statistics come from the broker's management API
// when the backend has its address and credentials, else from a passive
// declaration.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.hpp"
#include "net/http_client.hpp"
#include "queue/backends/amqp_connection.hpp"
#include "queue/core.hpp"

namespace qelm {

inline constexpr std::string_view kRabbitMQErrorPrefix = "RabbitMQ error: ";
inline constexpr std::string_view kConsumerErrorPrefix = "Consumer error: ";
inline constexpr std::string_view kAckFailedPrefix = "Failed to ack message: ";
inline constexpr std::string_view kNackFailedPrefix = "Failed to nack message: ";
inline constexpr std::string_view kReceivedIdPrefix = "msg_";
// An ack or nack of an id the consumer does not hold: nothing was settled.
inline constexpr std::string_view kRabbitMQNotHeld =
    "message not held by this consumer (never received by it, or settled already)";
// The same for a message whose queue was deleted since it was received (the
// broker drops its ack or nack), followed by why the consumer ended.
inline constexpr std::string_view kRabbitMQNoLongerHeld = "message no longer held by this consumer: ";
inline constexpr std::string_view kManagementNotConfigured =
    "Management API not configured. Use new_with_management() to enable.";
inline constexpr std::string_view kManagementConnectPrefix = "Failed to connect to RabbitMQ Management API: ";
inline constexpr std::string_view kManagementStatusPrefix = "RabbitMQ Management API returned error: ";
inline constexpr std::string_view kManagementParsePrefix = "Failed to parse RabbitMQ response: ";
inline constexpr std::string_view kManagementInsecure = "credentials are sent only over https or to a loopback host";

// The broker's per-queue message counters, each absent when not reported.
struct RabbitMQMessageStats {
  std::optional<std::uint64_t> publish, deliver_no_ack, get_no_ack, redeliver, deliver, get;
  bool operator==(const RabbitMQMessageStats&) const = default;
};

// The management API's reply for one queue, as far as it is read.
struct RabbitMQQueueInfo {
  std::string name;
  std::uint64_t messages = 0;
  std::uint64_t consumers = 0;
  std::optional<RabbitMQMessageStats> message_stats;
};

// `null`, an object (unknown members skipped) or an array of the six counters.
QELMResult<std::optional<RabbitMQMessageStats>> decode_rabbitmq_message_stats(JsonReader& reader);
QELMResult<RabbitMQQueueInfo> decode_rabbitmq_queue_info(std::string_view json);
// The statistics a reply gives: processed = publish, else deliver, else get.
QELMQueueStats rabbitmq_queue_stats(const RabbitMQQueueInfo& info);

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view http_reason_phrase(int status);

struct RabbitMQManagement {
  std::string url;  // the management API's base; trailing "/" ignored
  std::string username;
  std::string password;
};

// base + "/api/queues/" + the encoded virtual host + "/" + the encoded name.
std::string rabbitmq_management_queue_url(std::string_view base, std::string_view vhost, std::string_view queue_name);

struct QELMRabbitMQOptions {
  QELMAmqpOptions amqp;
  // The longest a receive waits for a delivery.
  std::chrono::milliseconds receive_timeout{5000};
  HttpClientOptions management{.connect_timeout = std::chrono::seconds(5),
                               .total_timeout = std::chrono::seconds(10),
                               .redirects = HttpRedirects::None};
};

// The management query: a GET of the queue with Basic credentials.
QELMResult<QELMQueueStats> rabbitmq_management_stats(const std::optional<RabbitMQManagement>& management,
                                                     std::string_view vhost, std::string_view queue_name,
                                                     const HttpClientOptions& options);

class QELMRabbitMQQueueBackend final : public QELMQueueBackend {
 public:
  // Connects, opens the channel and declares the queue (durable).
  static QELMResult<std::shared_ptr<QELMRabbitMQQueueBackend>> create(std::string queue_name,
                                                                      std::string_view connection_string,
                                                                      QELMRabbitMQOptions options = {});
  static QELMResult<std::shared_ptr<QELMRabbitMQQueueBackend>> new_with_management(
      std::string queue_name, std::string_view connection_string, std::string management_url, std::string username,
      std::string password, QELMRabbitMQOptions options = {});
  // The same set-up on a connection that is open already.
  static QELMResult<std::shared_ptr<QELMRabbitMQQueueBackend>> on_connection(
      std::string queue_name, std::shared_ptr<AmqpConnection> connection, QELMRabbitMQOptions options = {},
      std::optional<RabbitMQManagement> management = std::nullopt);
  ~QELMRabbitMQQueueBackend() override;

  QELMResult<std::unique_ptr<QELMQueueProducer>> create_producer() override;
  // Registers a broker consumer with `consumer_id` as its tag.
  QELMResult<std::unique_ptr<QELMQueueConsumer>> create_consumer(std::string_view consumer_id) override;
  QELMResult<QELMQueueStats> get_queue_stats() override;
  QELMResult<void> purge_queue() override;
  QELMResult<void> delete_queue() override;
  const std::string& queue_name() const override { return queue_name_; }
  bool completes_without_waiting() const override { return false; }

  // The broker's answer to the declaration (the name it gave an unnamed queue).
  const AmqpDeclareOk& queue() const { return queue_; }
  const std::shared_ptr<AmqpConnection>& connection() const { return connection_; }

 private:
  QELMRabbitMQQueueBackend() = default;
  std::string queue_name_;
  std::optional<RabbitMQManagement> management_;
  std::shared_ptr<AmqpConnection> connection_;
  AmqpDeclareOk queue_;
  QELMRabbitMQOptions options_;
};

}  // namespace qelm
