#pragma once
// What kind of resource a device is and where it stands in its lifecycle.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qelm {

enum class QELMDeviceType : std::uint8_t { CPU, GPU, Memory, Storage, Network, Sensor, Actuator, Custom };

enum class QELMDeviceStatus : std::uint8_t {
  Unknown,
  Available,
  Busy,
  Error,
  Offline,
  Maintenance,
  Degraded,
  Allocated,
};

inline constexpr std::uint8_t kDeviceTypeCount = 8;
inline constexpr std::uint8_t kDeviceStatusCount = 8;

// "CPU", "GPU", "Memory", ...
std::string_view device_type_name(QELMDeviceType type);
// "Unknown", "Available", ...
std::string_view device_status_name(QELMDeviceStatus status);

std::optional<QELMDeviceType> device_type_from_byte(std::uint8_t value);
std::optional<QELMDeviceStatus> device_status_from_byte(std::uint8_t value);

// The score a device's health scoring starts from: 0, 100, 80, 10, 20, 60, 40, 80.
std::uint8_t base_health_score(QELMDeviceStatus status);

}  // namespace qelm
