/*
 * Answers each message in process: a frame is serialised to check its texts and measure its size,
 * then a delivery record is built and wrapped in the response. The mutable state sits behind
 * shared pointers, so copies of a manager share counters, sequence numbers, connections and
 * default protocol, and the const send methods can still update them. Counters are relaxed
 * atomics, while the connection table and the initialised flag use try-locks, so a busy lock gives
 * an immediate negative answer instead of a wait.
 */
#include "protocol/manager.hpp"

#include <mutex>
#include <utility>

namespace qelm {

QELMProtocolManager::QELMProtocolManager() : QELMProtocolManager(QELMClock::system()) {}

// Each manager built here gets fresh state and uses the Global protocol until `initialize` stores
// another.
QELMProtocolManager::QELMProtocolManager(std::shared_ptr<const QELMClock> clock)
    : clock_(std::move(clock)),
      stats_(std::make_shared<Counters>()),
      connections_(std::make_shared<Connections>()),
      sequence_counter_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      initialized_(std::make_shared<Initialized>()),
      default_protocol_(std::make_shared<std::atomic<QELMProtocolType>>(QELMProtocolType::Global)) {}

std::string QELMProtocolManager::send_message(std::string_view target, std::span<const std::uint8_t> data) const {
  const std::uint64_t timestamp = unix_millis(clock_->system_now());
  // The atomic increment alone keeps concurrent numbers distinct, so relaxed order is enough. The
  // number is taken before serialising, so a failed send uses one up too.
  const std::uint64_t sequence = sequence_counter_->fetch_add(1, std::memory_order_relaxed);

  QELMFrame frame;
  frame.payload.assign(data.begin(), data.end());
  frame.source_id = kProtocolSource;
  frame.target_id = target;
  frame.header.frame_type = QELMFrameType::Data;
  frame.header.sequence_number = sequence;
  frame.header.length = static_cast<std::uint32_t>(data.size());
  frame.header.timestamp = timestamp;

  ProtocolResponse response{.sequence_number = sequence, .target_id = std::string(target), .timestamp = timestamp};
  const std::optional<std::string> frame_text = frame_json(frame);
  // The source is a constant, so the target is the text that was refused. The response carries the
  // same target and is refused as well, which is why the caller then gets `kFailedFallback`.
  if (!frame_text) {
    stats_->errors.fetch_add(1, std::memory_order_relaxed);
    std::string error(kSerializationErrorPrefix);
    error += kInvalidUtf8Text;
    response.response_data.assign(error.begin(), error.end());
    std::optional<std::string> text = response_json(response);
    return text ? std::move(*text) : std::string(kFailedFallback);
  }
  stats_->messages_sent.fetch_add(1, std::memory_order_relaxed);
  // Counts the frame's JSON text, not the payload: the bytes {1, 2, 3} add the 7 characters of
  // "[1,2,3]" plus the rest of the frame.
  stats_->bytes_sent.fetch_add(frame_text->size(), std::memory_order_relaxed);

  const std::string record = build_response_data(target, frame, sequence, timestamp);
  response.success = true;
  response.response_data.assign(record.begin(), record.end());
  // The delivery record counts as the received message, so a successful send raises both message
  // counters by one.
  stats_->messages_received.fetch_add(1, std::memory_order_relaxed);
  stats_->bytes_received.fetch_add(record.size(), std::memory_order_relaxed);

  std::optional<std::string> text = response_json(response);
  return text ? std::move(*text) : std::string(kSentFallback);
}

std::string QELMProtocolManager::send_message_with_flags(std::string_view target, std::span<const std::uint8_t> data,
                                                         const QELMMessageFlags&) const {
  return send_message(target, data);
}

std::string QELMProtocolManager::build_response_data(std::string_view target, const QELMFrame& frame,
                                                     std::uint64_t sequence, std::uint64_t timestamp) const {
  // The protocol is read at this moment, so an `initialize` on any copy changes the records built
  // afterwards.
  std::optional<std::string> text = delivery_record_json(target, frame, sequence, timestamp, default_protocol());
  return text ? std::move(*text) : std::string();
}

bool QELMProtocolManager::initialize(const QELMProtocolConfig& config) {
  default_protocol_->store(config.default_protocol, std::memory_order_relaxed);
  std::unique_lock lock(initialized_->mu, std::try_to_lock);
  if (!lock) return false;
  initialized_->value = true;
  return true;
}

std::optional<QELMConnectionInfo> QELMProtocolManager::get_connection_info(std::string_view connection_id) const {
  // Lookups share the lock and can run side by side; `close_connection` needs it exclusively.
  std::shared_lock lock(connections_->mu, std::try_to_lock);
  if (!lock) return std::nullopt;
  const auto it = connections_->table.find(std::string(connection_id));
  if (it == connections_->table.end()) return std::nullopt;
  // The record is copied while the lock is held, so closing the connection later does not affect
  // the caller's copy.
  return it->second;
}

bool QELMProtocolManager::close_connection(std::string_view connection_id) {
  std::unique_lock lock(connections_->mu, std::try_to_lock);
  if (!lock) return false;
  return connections_->table.erase(std::string(connection_id)) > 0;
}

// Each counter is loaded separately, so a snapshot taken during a send can include its message but
// not yet its bytes.
QELMProtocolStats QELMProtocolManager::stats() const {
  return QELMProtocolStats{
      .messages_sent = stats_->messages_sent.load(std::memory_order_relaxed),
      .messages_received = stats_->messages_received.load(std::memory_order_relaxed),
      .bytes_sent = stats_->bytes_sent.load(std::memory_order_relaxed),
      .bytes_received = stats_->bytes_received.load(std::memory_order_relaxed),
      .errors = stats_->errors.load(std::memory_order_relaxed),
  };
}

QELMProtocolType QELMProtocolManager::default_protocol() const {
  return default_protocol_->load(std::memory_order_relaxed);
}

}  // namespace qelm
