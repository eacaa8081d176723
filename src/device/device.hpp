#pragma once
// One managed device: identity, kind, status, capabilities, readings,
// placement, labels, the allocation holding it and when it was last seen.
// A value: copies are deep and keep the id.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/keyed_table.hpp"
#include "device/capabilities.hpp"
#include "device/health_metrics.hpp"
#include "device/types.hpp"

namespace qelm {

using DeviceTime = std::chrono::system_clock::time_point;

class QELMDevice {
 public:
  // A fresh UUID v4 id, status Unknown, zero readings, last seen `now`.
  QELMDevice(std::string name, QELMDeviceType type, DeviceTime now = std::chrono::system_clock::now());

  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  QELMDeviceType device_type() const { return type_; }
  QELMDeviceStatus status() const { return status_; }
  const QELMDeviceCapabilities& capabilities() const { return capabilities_; }
  const QELMDeviceHealthMetrics& health_metrics() const { return metrics_; }
  const std::optional<std::string>& location() const { return location_; }
  const std::optional<std::string>& group() const { return group_; }
  const std::vector<std::string>& tags() const { return tags_; }
  const KeyedMap<std::string>& metadata() const { return metadata_; }
  const std::optional<std::string>& allocation_id() const { return allocation_id_; }
  DeviceTime last_seen() const { return last_seen_; }

  // Each of these touches last seen.
  void set_status(QELMDeviceStatus status, DeviceTime now = std::chrono::system_clock::now());
  void update_health_metrics(const QELMDeviceHealthMetrics& metrics, DeviceTime now = std::chrono::system_clock::now());
  // Saturates at 4294967295.
  void increment_error_count(DeviceTime now = std::chrono::system_clock::now());
  void update_throughput(std::uint64_t throughput, DeviceTime now = std::chrono::system_clock::now());
  void update_last_seen(DeviceTime now = std::chrono::system_clock::now()) { last_seen_ = now; }

  // A status change that leaves last seen alone.
  void change_status(QELMDeviceStatus status) { status_ = status; }

  QELMDevice with_capabilities(QELMDeviceCapabilities capabilities) const&;
  QELMDevice with_capabilities(QELMDeviceCapabilities capabilities) &&;

  // Takes what a discovery source describes from a later copy of this
  // device: capabilities, location, group, tags and metadata. Status,
  // readings, allocation and last seen stay.
  void take_description(const QELMDevice& later);

  void set_location(std::string location) { location_ = std::move(location); }
  void set_group(std::optional<std::string> group) { group_ = std::move(group); }
  void add_metadata(std::string key, std::string value);
  void add_tag(std::string tag);
  bool remove_tag(const std::string& tag);
  bool has_tag(const std::string& tag) const;

  bool is_available() const { return status_ == QELMDeviceStatus::Available && !allocation_id_; }
  bool is_allocated() const { return allocation_id_.has_value(); }
  // From Available and unallocated only: stores the id and sets Busy.
  bool allocate(std::string allocation_id);
  // Clears the allocation id; Busy becomes Available.
  void release();

  std::uint8_t health_score() const { return base_health_score(status_); }
  // Whole seconds since last seen (truncated toward zero) below `timeout_secs`.
  bool is_responsive(std::int64_t timeout_secs, DeviceTime now = std::chrono::system_clock::now()) const;
  // The score of `metrics` for this device's type and status, 0 to 100.
  std::uint8_t dynamic_health_score(const QELMDeviceHealthMetrics& metrics) const;
  bool is_healthy(const QELMDeviceHealthMetrics& metrics, std::int64_t timeout_secs,
                  DeviceTime now = std::chrono::system_clock::now()) const;

 private:
  std::string id_;
  std::string name_;
  QELMDeviceType type_;
  QELMDeviceStatus status_ = QELMDeviceStatus::Unknown;
  QELMDeviceCapabilities capabilities_;
  QELMDeviceHealthMetrics metrics_;
  std::optional<std::string> location_;
  std::optional<std::string> group_;
  std::vector<std::string> tags_;
  KeyedMap<std::string> metadata_;
  std::optional<std::string> allocation_id_;
  DeviceTime last_seen_;
};

// The score of `metrics` for a device of `type` starting from the base score
// of `status`: load, temperature, errors, type terms, battery and response
// time subtract; clamped to 0..100 and truncated (not-a-number gives 0).
std::uint8_t device_health_score(QELMDeviceType type, QELMDeviceStatus status, const QELMDeviceHealthMetrics& metrics);

}  // namespace qelm
