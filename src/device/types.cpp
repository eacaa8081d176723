/*
 * Maps device types and statuses to names and scores through tables indexed by the enumerator's
 * value. The lookups do no range check, so a raw byte has to pass through the from_byte functions
 * first.
 */
#include "device/types.hpp"

#include <array>

namespace qelm {
namespace {

// Entries follow the enumerator order. A missing last entry would still compile and give an empty
// name.
constexpr std::array<std::string_view, kDeviceTypeCount> kTypeNames = {"CPU",     "GPU",    "Memory",   "Storage",
                                                                       "Network", "Sensor", "Actuator", "Custom"};
constexpr std::array<std::string_view, kDeviceStatusCount> kStatusNames = {
    "Unknown", "Available", "Busy", "Error", "Offline", "Maintenance", "Degraded", "Allocated"};
// Indexed by status: Busy has value 2, so its score is 80.
constexpr std::array<std::uint8_t, kDeviceStatusCount> kBaseScores = {0, 100, 80, 10, 20, 60, 40, 80};

}  // namespace

std::string_view device_type_name(QELMDeviceType type) { return kTypeNames[static_cast<std::size_t>(type)]; }

std::string_view device_status_name(QELMDeviceStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

std::optional<QELMDeviceType> device_type_from_byte(std::uint8_t value) {
  // Byte 7 gives Custom, while 8 and above give nullopt.
  if (value >= kDeviceTypeCount) return std::nullopt;
  return static_cast<QELMDeviceType>(value);
}

std::optional<QELMDeviceStatus> device_status_from_byte(std::uint8_t value) {
  if (value >= kDeviceStatusCount) return std::nullopt;
  return static_cast<QELMDeviceStatus>(value);
}

std::uint8_t base_health_score(QELMDeviceStatus status) { return kBaseScores[static_cast<std::size_t>(status)]; }

}  // namespace qelm
