/*
 * Implements the device value: its mutators, its allocation state and its health scoring.
 * Availability rests on two fields together, the status and the allocation id, which allocate and
 * release change as a pair. Scoring starts from a base given by the status and subtracts penalties
 * for the readings; is_healthy combines that score with the time since the device was last seen
 * and with the status itself.
 */
#include "device/device.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/uuid.hpp"

namespace qelm {

QELMDevice::QELMDevice(std::string name, QELMDeviceType type, DeviceTime now)
    : id_(new_uuid_v4()), name_(std::move(name)), type_(type), last_seen_(now) {}

void QELMDevice::set_status(QELMDeviceStatus status, DeviceTime now) {
  status_ = status;
  last_seen_ = now;
}

void QELMDevice::update_health_metrics(const QELMDeviceHealthMetrics& metrics, DeviceTime now) {
  metrics_ = metrics;
  last_seen_ = now;
}

void QELMDevice::increment_error_count(DeviceTime now) {
  if (metrics_.error_count != std::numeric_limits<std::uint32_t>::max()) ++metrics_.error_count;
  last_seen_ = now;
}

void QELMDevice::update_throughput(std::uint64_t throughput, DeviceTime now) {
  metrics_.throughput = throughput;
  last_seen_ = now;
}

QELMDevice QELMDevice::with_capabilities(QELMDeviceCapabilities capabilities) const& {
  return QELMDevice(*this).with_capabilities(std::move(capabilities));
}

QELMDevice QELMDevice::with_capabilities(QELMDeviceCapabilities capabilities) && {
  capabilities_ = std::move(capabilities);
  return std::move(*this);
}

// Id, name and type are not taken over either, so the device stays valid under the keys it is
// filed by.
void QELMDevice::take_description(const QELMDevice& later) {
  capabilities_ = later.capabilities_;
  location_ = later.location_;
  group_ = later.group_;
  tags_ = later.tags_;
  metadata_ = later.metadata_;
}

void QELMDevice::add_metadata(std::string key, std::string value) {
  metadata_.insert_or_assign(std::move(key), std::move(value));
}

void QELMDevice::add_tag(std::string tag) {
  // Checking first keeps the list free of duplicates.
  if (!has_tag(tag)) tags_.push_back(std::move(tag));
}

bool QELMDevice::remove_tag(const std::string& tag) { return std::erase(tags_, tag) > 0; }

bool QELMDevice::has_tag(const std::string& tag) const { return std::ranges::find(tags_, tag) != tags_.end(); }

bool QELMDevice::allocate(std::string allocation_id) {
  if (!is_available()) return false;
  allocation_id_ = std::move(allocation_id);
  status_ = QELMDeviceStatus::Busy;
  return true;
}

// A status other than Busy survives the release, so a device moved to Maintenance while allocated
// does not become available by being freed.
void QELMDevice::release() {
  allocation_id_.reset();
  if (status_ == QELMDeviceStatus::Busy) status_ = QELMDeviceStatus::Available;
}

// With a timeout of 30, 29.9 seconds truncate to 29 and pass, while exactly 30 fails. A last-seen
// time in the future gives a negative or zero age, which passes any positive timeout.
bool QELMDevice::is_responsive(std::int64_t timeout_secs, DeviceTime now) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - last_seen_).count();
  return elapsed < timeout_secs;
}

std::uint8_t QELMDevice::dynamic_health_score(const QELMDeviceHealthMetrics& metrics) const {
  return device_health_score(type_, status_, metrics);
}

bool QELMDevice::is_healthy(const QELMDeviceHealthMetrics& metrics, std::int64_t timeout_secs, DeviceTime now) const {
  if (!is_responsive(timeout_secs, now)) return false;
  // The score is already truncated, so 50.9 counts as 50 and fails; 51 is the lowest that passes.
  if (dynamic_health_score(metrics) <= 50) return false;
  return status_ != QELMDeviceStatus::Error && status_ != QELMDeviceStatus::Offline;
}

// From a base of 100, 50% CPU takes 10, 40% memory 6, 90 degrees 20 and two errors 10, leaving 54.
std::uint8_t device_health_score(QELMDeviceType type, QELMDeviceStatus status, const QELMDeviceHealthMetrics& m) {
  double s = base_health_score(status);
  s -= m.cpu_usage_percent / 100.0 * 20.0;
  s -= m.memory_usage_percent / 100.0 * 15.0;
  if (m.temperature_celsius > 80.0) s -= (m.temperature_celsius - 80.0) * 2.0;
  s -= 5.0 * static_cast<double>(m.error_count);
  // The guard keeps the subtraction from going below zero. 40 IOPS costs 60 * 0.3 = 18.
  if (type == QELMDeviceType::Storage && m.disk_iops < 100) s -= static_cast<double>(100 - m.disk_iops) * 0.3;
  if (type == QELMDeviceType::Network && m.network_latency_ms > 100.0) s -= (m.network_latency_ms - 100.0) * 0.5;
  if (m.battery_level_percent < 20.0) s -= (20.0 - m.battery_level_percent) * 2.0;
  if (m.response_time_ms > 50.0) s -= m.response_time_ms - 50.0;
  // Clamp would pass not-a-number through, and casting that to an integer is undefined.
  if (std::isnan(s)) return 0;
  return static_cast<std::uint8_t>(std::clamp(s, 0.0, 100.0));
}

}  // namespace qelm
