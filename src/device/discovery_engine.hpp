#pragma once
// Identifies devices from scan results by weighted fingerprints and keeps a
// bounded history of the attempts.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/keyed_table.hpp"
#include "device/capabilities.hpp"
#include "device/device.hpp"
#include "device/types.hpp"

namespace qelm {

struct DeviceScanResult {
  std::string device_id;
  std::string device_name;
  KeyedMap<std::string> device_info;
};

struct IdentificationPattern {
  std::string info_key;
  std::string match_text;
  double weight = 0.0;
};

struct DeviceFingerprint {
  QELMDeviceType device_type = QELMDeviceType::CPU;
  QELMDeviceCapabilities capabilities;
  std::vector<IdentificationPattern> identification_patterns;
};

struct DiscoveryRecord {
  std::string device_id;
  KeyedMap<std::string> device_info;
  std::uint64_t timestamp = 0;
  double confidence = 0.0;
  std::optional<QELMDeviceType> identified_type;
};

struct DiscoveryStats {
  std::uint64_t total_attempts = 0;
  std::uint64_t successful_discoveries = 0;
  double success_rate = 0.0;
  double average_confidence = 0.0;
};

// Full Unicode lower-casing (root locale).
std::string unicode_lower(const std::string& text);

class QELMDeviceDiscoveryEngine {
 public:
  static constexpr std::size_t kHistoryLimit = 1000;

  QELMDeviceDiscoveryEngine();

  // One new device per identified scan result, in order; every result is
  // recorded in the history.
  std::vector<QELMDevice> discover_devices(const std::vector<DeviceScanResult>& scan_results);
  double get_confidence_threshold() const { return confidence_threshold_; }
  void set_confidence_threshold(double threshold) { confidence_threshold_ = threshold; }
  DiscoveryStats get_discovery_stats() const;

  const std::deque<DiscoveryRecord>& history() const { return history_; }
  // Fingerprints in the order they are tried: "gpu", then "tpu".
  const std::vector<std::pair<std::string, DeviceFingerprint>>& fingerprints() const { return fingerprints_; }

 private:
  void record(const DeviceScanResult& scan, double confidence, std::optional<QELMDeviceType> type);

  std::deque<DiscoveryRecord> history_;
  std::vector<std::pair<std::string, DeviceFingerprint>> fingerprints_;
  double confidence_threshold_ = 0.7;
};

}  // namespace qelm
