#pragma once
// The queue message, its statistics record and the message's one JSON form
// (the Redis list entries, the AMQP bodies and the memory snapshot file).
//
//   auto m = QELMQueueMessage::create({104, 105});
//   auto json = encode_message(m);          // {"id":"…","payload":[104,105],"headers":{},"timestamp":{…},…}
//   auto back = decode_message(*json);      // Serde error with " at line L column C" on bad input

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/keyed_table.hpp"

namespace qelm {

inline constexpr std::uint32_t kDefaultMessageMaxRetries = 3;

// A wall-clock time point in 100 ns intervals since 1601-01-01 00:00:00 UTC,
// the resolution and range a message's timestamp has.
struct QELMQueueTime {
  // 1970-01-01 00:00:00 UTC.
  static constexpr std::int64_t kUnixEpochTicks = 116444736000000000;
  static constexpr std::int64_t kTicksPerSecond = 10000000;

  std::int64_t ticks = kUnixEpochTicks;

  // The system clock now, cut to 100 ns.
  static QELMQueueTime now();
  auto operator<=>(const QELMQueueTime&) const = default;
};

struct QELMQueueMessage {
  std::string id;
  std::vector<std::uint8_t> payload;
  KeyedMap<std::string> headers;
  QELMQueueTime timestamp;
  std::uint32_t retry_count = 0;
  std::uint32_t max_retries = kDefaultMessageMaxRetries;

  // A new message: a fresh UUID v4 id, no headers, the time now, no retries
  // yet, 3 allowed. A copy of a message is the same message (same id).
  static QELMQueueMessage create(std::vector<std::uint8_t> payload);

  bool operator==(const QELMQueueMessage&) const = default;
};

struct QELMQueueStats {
  std::string queue_name;
  std::uint64_t message_count = 0;
  std::uint64_t messages_processed = 0;
  std::uint64_t messages_redelivered = 0;
  // Set by no backend.
  std::uint64_t messages_failed = 0;
  std::uint64_t messages_dead_lettered = 0;
  std::uint64_t average_processing_time_ms = 0;
  std::uint64_t peak_message_count = 0;
  std::uint32_t consumer_count = 0;
  std::uint32_t producer_count = 0;

  bool operator==(const QELMQueueStats&) const = default;
};

namespace queue_json {
inline constexpr std::string_view kBeforeEpoch = "SystemTime must be later than UNIX_EPOCH";
inline constexpr std::string_view kEpochOffsetOverflow = "overflow deserializing SystemTime epoch offset";
inline constexpr std::string_view kTimeOverflow = "overflow deserializing SystemTime";
inline constexpr std::string_view kIdNotUtf8 = "message id is not valid UTF-8";
inline constexpr std::string_view kHeaderNotUtf8 = "message header is not valid UTF-8";
}  // namespace queue_json

// Appends the compact JSON object of `message` to `out`. Fails (Serde, `out`
// unchanged) for a timestamp before the Unix epoch or an id or header that
// is not UTF-8.
QELMResult<void> encode_message(const QELMQueueMessage& message, std::string& out);
QELMResult<std::string> encode_message(const QELMQueueMessage& message);
// What a failure of message `index` of a batch says: "message 1 of the batch: " + `text`.
ErrorText batch_failure_text(std::size_t index, const ErrorText& text);
// The texts of a batch's messages in order, up to the first that does not
// encode; that one's error (Serde) names its index in the batch.
struct EncodedBatch {
  std::vector<std::string> texts;
  std::optional<QELMError> refused;
};
EncodedBatch encode_batch(std::span<const QELMQueueMessage> messages);
// The JSON array of the messages in order ("[]" for none).
QELMResult<std::string> encode_messages(std::span<const QELMQueueMessage> messages);

// One message from its object or six-element array form; unknown members
// skipped. Every failure is Serde with the reader's position.
QELMResult<QELMQueueMessage> decode_message(std::string_view json);

}  // namespace qelm
