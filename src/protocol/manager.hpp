#pragma once
// The protocol manager: for every message it builds a frame from
// "protocol_manager" to the target, counts the frame's JSON size, builds the
// delivery record and returns the response record as JSON. Nothing leaves
// the process.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/hash_mix.hpp"
#include "observability/clock.hpp"
#include "protocol/json_text.hpp"
#include "protocol/types.hpp"

namespace qelm {

inline constexpr std::string_view kProtocolSource = "protocol_manager";
inline constexpr std::string_view kInitializeLockBusy = "Failed to acquire write lock on initialized state";
inline constexpr std::string_view kSerializationErrorPrefix = "Serialization error: ";
// The answers when a response record cannot be written.
inline constexpr std::string_view kSentFallback = R"({"success":true,"message":"Message sent"})";
inline constexpr std::string_view kFailedFallback = R"({"success":false,"error":"Serialization failed"})";

class QELMProtocolManager {
 public:
  QELMProtocolManager();
  explicit QELMProtocolManager(std::shared_ptr<const QELMClock> clock);

  // The response record of one message (JSON text). Each send takes the next
  // sequence number, from 0, wrapping at 2^64.
  std::string send_message(std::string_view target, std::span<const std::uint8_t> data) const;
  // The flags are not read: the same as send_message.
  std::string send_message_with_flags(std::string_view target, std::span<const std::uint8_t> data,
                                      const QELMMessageFlags& flags) const;
  // The delivery record for `frame` sent to `target` (empty when a text
  // cannot be written). Changes no counter.
  std::string build_response_data(std::string_view target, const QELMFrame& frame, std::uint64_t sequence,
                                  std::uint64_t timestamp) const;

  // Takes the configuration's default protocol; false (default protocol
  // already taken) when another initialisation holds the flag's lock.
  [[nodiscard]] bool initialize(const QELMProtocolConfig& config);

  // The stored record, or none when absent or the table is busy.
  std::optional<QELMConnectionInfo> get_connection_info(std::string_view connection_id) const;
  // Whether an entry was removed (false when the table is busy).
  bool close_connection(std::string_view connection_id);

  QELMProtocolStats stats() const;
  QELMProtocolType default_protocol() const;

 private:
  struct Counters {
    std::atomic<std::uint64_t> messages_sent{0};
    std::atomic<std::uint64_t> messages_received{0};
    std::atomic<std::uint64_t> bytes_sent{0};
    std::atomic<std::uint64_t> bytes_received{0};
    std::atomic<std::uint64_t> errors{0};
  };
  struct Connections {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, QELMConnectionInfo, KeyedStringHash, std::equal_to<>> table;
  };
  struct Initialized {
    mutable std::shared_mutex mu;
    bool value = false;
  };

  std::shared_ptr<const QELMClock> clock_;
  std::shared_ptr<Counters> stats_;
  std::shared_ptr<Connections> connections_;
  std::shared_ptr<std::atomic<std::uint64_t>> sequence_counter_;
  std::shared_ptr<Initialized> initialized_;
  std::shared_ptr<std::atomic<QELMProtocolType>> default_protocol_;
};

}  // namespace qelm
