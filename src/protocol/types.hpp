#pragma once
// The protocol layer's enumerations and records: frames and their headers,
// the configuration, statistics and connection records.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qelm {

enum class QELMFrameType : std::uint8_t { Data = 0, Control = 1, Heartbeat = 2, Ack = 3, Error = 4 };
enum class QELMProtocolType : std::uint8_t { Global = 0, Private = 1 };
enum class QELMSecurityLevel : std::uint8_t { None = 0, Standard = 1, High = 2, Military = 3 };
enum class QELMProtocolHealth : std::uint8_t { Healthy = 0, Degraded = 1, Unhealthy = 2, Unknown = 3 };
enum class QELMProtocolStatus : std::uint8_t { Inactive = 0, Initializing = 1, Ready = 2, Error = 3 };
enum class QELMConnectionState : std::uint8_t { Disconnected = 0, Connecting = 1, Connected = 2, Disconnecting = 3 };

// The variant's name ("Data", "Global"), its text form in the JSON records.
std::string_view variant_name(QELMFrameType type);
std::string_view variant_name(QELMProtocolType type);

// The header's flag set; written as its number.
struct QELMMessageFlags {
  std::uint8_t bits = 0;
};

struct QELMFrameHeader {
  std::uint8_t version = 1;
  QELMFrameType frame_type = QELMFrameType::Data;
  std::uint64_t sequence_number = 0;
  std::uint32_t length = 0;     // payload bytes
  std::uint64_t timestamp = 0;  // milliseconds since the Unix epoch
  QELMMessageFlags flags;
  std::uint16_t auth_tag_offset = 0;
};

struct QELMFrame {
  QELMFrameHeader header;
  std::vector<std::uint8_t> payload;
  std::string source_id;
  std::string target_id;
};

// The manager reads the default protocol only; the four switches after it
// are carried for the hosts that build a configuration.
struct QELMProtocolConfig {
  QELMProtocolType default_protocol = QELMProtocolType::Global;
  bool heartbeat_enabled = true;
  bool acknowledgements_enabled = true;
  bool auth_tags_enabled = true;
  bool statistics_enabled = true;
};

struct QELMProtocolStats {
  std::uint64_t messages_sent = 0;
  std::uint64_t messages_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t errors = 0;
  std::uint64_t active_connections = 0;  // nothing opens a connection: stays 0
};

// One entry of the manager's connection table.
struct QELMConnectionInfo {
  std::string connection_id;
  std::string remote_address;
  std::string protocol_version;
  std::uint64_t connected_at = 0;
  std::uint64_t last_activity = 0;
  QELMConnectionState state = QELMConnectionState::Disconnected;
  QELMSecurityLevel security_level = QELMSecurityLevel::None;
  QELMProtocolHealth health = QELMProtocolHealth::Unknown;
};

// Classes known by name only: nothing builds, reads or uses them.
struct QELMConnectionStats {};
struct QELMFrameBuilder {};
struct QELMFrameParser {};

}  // namespace qelm
