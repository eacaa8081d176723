/*
 * Keeps the device registry in step across three tables: records by id, id lists by type, and
 * allocation ids mapped to device ids. Registration stamps a device and files it in the first two;
 * allocation writes both the device and the allocation map, and release undoes both. Queries lock
 * one record at a time and hand out copies. Health checks read each device through the health
 * source, store the reading, score it and let the score move the status, which in turn decides
 * what the device search can pick.
 */
#include "device/controller.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "core/keyed_table.hpp"

namespace qelm {
namespace {

class SystemDeviceClock final : public DeviceClock {
 public:
  DeviceTime now() override { return std::chrono::system_clock::now(); }
  void pause(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

// Unsigned addition wraps on overflow, and a wrapped sum is smaller than either operand, so one
// comparison detects it.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// A weighted amount in 64 bits: negative and not-a-number give 0, beyond the
// range the maximum.
std::uint64_t weighted(const std::optional<double>& amount, double weight) {
  if (!amount) return 0;
  const double v = *amount * weight;
  // Written as a negation because a comparison with not-a-number is false, which sends that case
  // here too.
  if (!(v > 0.0)) return 0;
  // The bound is 2^64. Converting a double that large to 64 bits is undefined, so the test has to
  // come before the cast.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

std::shared_ptr<DeviceClock> system_device_clock() {
  // Built on the first call, then shared by the controllers that were given no clock.
  static const std::shared_ptr<DeviceClock> clock = std::make_shared<SystemDeviceClock>();
  return clock;
}

QELMDeviceController::QELMDeviceController() : QELMDeviceController(DeviceControllerOptions{}) {}

// A null clock is replaced here so that the methods can use clock_ unchecked. A null health source
// stays null and is tested where it is used.
QELMDeviceController::QELMDeviceController(DeviceControllerOptions options)
    : clock_(options.clock ? std::move(options.clock) : system_device_clock()),
      health_source_(std::move(options.health_source)),
      discovery_source_(std::move(options.discovery_source)) {}

// The id and type are read first because the device is moved into its record below. A replacement
// gets a new Record, so its measured flag starts at false again.
void QELMDeviceController::insert(QELMDevice device) {
  std::string id = device.id();
  const QELMDeviceType type = device.device_type();
  auto [it, fresh] = devices_.try_emplace(id);
  if (!fresh) {
    const QELMDeviceType old_type = it->second->device.device_type();
    // Without this the old type's list would keep the id and return a device of another type.
    if (old_type != type) std::erase(ids_of(old_type), id);
  }
  it->second = std::make_shared<Record>(std::move(device));
  auto& ids = ids_of(type);
  // A replacement of the same type is already listed and keeps its place; one that changed type is
  // not yet in this list and goes to its end.
  if (fresh || std::ranges::find(ids, id) == ids.end()) ids.push_back(std::move(id));
}

void QELMDeviceController::register_device(QELMDevice device, std::string location) {
  device.change_status(QELMDeviceStatus::Available);
  device.update_last_seen(clock_->now());
  device.set_location(std::move(location));
  insert(std::move(device));
}

QELMResult<void> QELMDeviceController::allocate_device(const std::string& device_id, const std::string& allocation_id) {
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return fail(QELMError::device_not_found(PeerText(device_id)));
  Record& r = *it->second;
  std::unique_lock lock(r.mutex);
  // Both refusals come before the first write, so a failed call leaves the device and the map as
  // they were. The result of allocate below needs no check, since availability was tested under
  // the same lock.
  if (!r.device.is_available())
    return fail(QELMError::device_allocation_failed(PeerText(device_id), kDeviceNotAvailable));
  if (allocations_.contains(allocation_id))
    return fail(QELMError::device_allocation_failed(PeerText(device_id), kAllocationIdInUse + PeerText(allocation_id)));
  r.device.allocate(allocation_id);
  allocations_.emplace(allocation_id, device_id);
  return {};
}

QELMResult<void> QELMDeviceController::release_device_by_allocation(const std::string& allocation_id) {
  auto entry = allocations_.find(allocation_id);
  if (entry == allocations_.end()) return fail(QELMError::allocation_not_found(PeerText(allocation_id)));
  // Taken out before the erase, which destroys the entry holding it.
  const std::string device_id = std::move(entry->second);
  allocations_.erase(entry);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return fail(QELMError::device_not_found(PeerText(device_id)));
  std::unique_lock lock(it->second->mutex);
  it->second->device.release();
  return {};
}

// Each device loses its allocation id, but only Busy ones become Available; one in Maintenance or
// Error keeps that status.
void QELMDeviceController::release_all_devices() {
  allocations_.clear();
  for (auto& [id, record] : devices_) {
    std::unique_lock lock(record->mutex);
    record->device.release();
  }
}

std::vector<QELMDevice> QELMDeviceController::get_all_devices() const {
  std::vector<QELMDevice> out;
  out.reserve(devices_.size());
  for (const auto& [id, record] : devices_) {
    std::shared_lock lock(record->mutex);
    out.push_back(record->device);
  }
  return out;
}

std::vector<QELMDevice> QELMDeviceController::get_devices_by_type(QELMDeviceType type) const {
  std::vector<QELMDevice> out;
  for (const auto& id : ids_of(type)) {
    auto it = devices_.find(id);
    if (it == devices_.end()) continue;
    std::shared_lock lock(it->second->mutex);
    out.push_back(it->second->device);
  }
  return out;
}

// For example, an Available device with 8 compute units, 16 GB of memory, 100 GB of storage and 1
// Gbps scores 10000 + 8 + 160 + 500 + 20 = 10688.
std::uint64_t selection_score(const QELMDevice& device) {
  const auto& caps = device.capabilities();
  std::uint64_t score = 100 * static_cast<std::uint64_t>(base_health_score(device.status()));
  if (caps.compute_units) score = saturating_add(score, *caps.compute_units);
  score = saturating_add(score, weighted(caps.memory_gb, 10.0));
  score = saturating_add(score, weighted(caps.storage_gb, 5.0));
  score = saturating_add(score, weighted(caps.bandwidth_gbps, 20.0));
  return score;
}

std::optional<QELMDevice> QELMDeviceController::find_suitable_device(QELMDeviceType type,
                                                                     const QELMDeviceCapabilities& requirements) const {
  const Record* best = nullptr;
  std::uint64_t best_score = 0;
  for (const auto& id : ids_of(type)) {
    auto it = devices_.find(id);
    if (it == devices_.end()) continue;
    const Record& r = *it->second;
    std::shared_lock lock(r.mutex);
    if (!r.device.is_available() || !r.device.capabilities().meets_requirements(requirements)) continue;
    const std::uint64_t score = selection_score(r.device);
    // The test on best lets the first candidate in whatever its score; after that only a strictly
    // higher score replaces it.
    if (!best || score > best_score) {
      best = &r;
      best_score = score;
    }
  }
  if (!best) return std::nullopt;
  // No writer can change a device while the controller is shared.
  std::shared_lock lock(best->mutex);
  return best->device;
}

QELMResult<QELMDeviceHealthMetrics> QELMDeviceController::get_device_health(const std::string& device_id) const {
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return fail(QELMError::device_not_found(PeerText(device_id)));
  std::shared_lock lock(it->second->mutex);
  return it->second->device.health_metrics();
}

KeyedMap<QELMDeviceHealthMetrics> QELMDeviceController::get_all_device_health() const {
  KeyedMap<QELMDeviceHealthMetrics> out;
  out.reserve(devices_.size());
  for (const auto& [id, record] : devices_) {
    std::shared_lock lock(record->mutex);
    out.emplace(id, record->device.health_metrics());
  }
  return out;
}

// Low scores override any status: 65 turns a Busy device Degraded. From 70 up, Error, Maintenance
// and Degraded return to Available, while others such as Busy or Offline stay as they are.
QELMDeviceStatus checked_status(QELMDeviceStatus status, std::uint8_t score) {
  if (score < 20) return QELMDeviceStatus::Error;
  if (score < 50) return QELMDeviceStatus::Maintenance;
  if (score < 70) return QELMDeviceStatus::Degraded;
  if (status == QELMDeviceStatus::Error || status == QELMDeviceStatus::Maintenance ||
      status == QELMDeviceStatus::Degraded)
    return QELMDeviceStatus::Available;
  return status;
}

std::vector<std::pair<std::string, std::uint8_t>> QELMDeviceController::perform_health_checks() {
  std::vector<std::pair<std::string, std::uint8_t>> out;
  if (!health_source_) return out;
  for (auto& [id, record] : devices_) {
    std::unique_lock lock(record->mutex);
    QELMDevice& device = record->device;
    auto reading = health_source_->read(device);
    // Without a reading the device keeps its old metrics, status and last-seen time.
    if (!reading) continue;
    const DeviceTime now = clock_->now();
    device.update_health_metrics(*reading, now);
    record->measured = true;
    // Scored from the base of Available, so that a recovered device can return.
    const std::uint8_t score = device_health_score(device.device_type(), QELMDeviceStatus::Available, *reading);
    // Only the status moves here, not the allocation id. An allocated device that went to
    // Maintenance and recovers to Available still fails is_available until it is released.
    const QELMDeviceStatus next = checked_status(device.status(), score);
    if (next != device.status() || score < 70) device.set_status(next, now);
    out.emplace_back(id, score);
  }
  return out;
}

}  // namespace qelm
