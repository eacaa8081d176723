// The controller's discovery refresh.

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

#include "core/keyed_table.hpp"
#include "device/controller.hpp"
#include "device/discovery/system_probe.hpp"

namespace qelm {

// Rates stored readings by limits that depend on the type. The worse limit is tested first, or a
// reading past both would come out as Busy. Comparisons are strict: a cool processor at exactly 95
// % is Busy, not Degraded.
QELMDeviceStatus refreshed_status(QELMDeviceType type, const QELMDeviceHealthMetrics& m) {
  using S = QELMDeviceStatus;
  switch (type) {
    case QELMDeviceType::CPU:
      if (m.cpu_usage_percent > 95.0 || m.temperature_celsius > 90.0) return S::Degraded;
      if (m.cpu_usage_percent > 80.0 || m.temperature_celsius > 80.0) return S::Busy;
      return S::Available;
    case QELMDeviceType::GPU:
      if (m.cpu_usage_percent > 95.0 || m.temperature_celsius > 95.0) return S::Degraded;
      if (m.cpu_usage_percent > 85.0 || m.temperature_celsius > 85.0) return S::Busy;
      return S::Available;
    case QELMDeviceType::Storage:
      if (m.response_time_ms > 100.0) return S::Degraded;
      if (m.response_time_ms > 50.0) return S::Busy;
      return S::Available;
    case QELMDeviceType::Network:
      if (m.network_latency_ms > 200.0) return S::Degraded;
      if (m.network_latency_ms > 100.0) return S::Busy;
      return S::Available;
    default:
      return m.error_count > 5 ? S::Degraded : S::Available;
  }
}

// A found device is a registered one when it has its id, or else its type,
// name and location; each registered device matches one found device at most.
class QELMDeviceController::KnownDevices {
 public:
  // The name index is a snapshot: devices registered later can be matched by id but not by name.
  // It holds plain pointers, so no record may be removed while this object is in use.
  explicit KnownDevices(KeyedMap<RecordPtr>& devices) : devices_(devices) {
    for (auto& [id, record] : devices_) by_key_.emplace(key_of(record->device), record.get());
  }

  // The registered device `found` is, or null.
  Record* match(const QELMDevice& found) {
    if (auto same = devices_.find(found.id()); same != devices_.end()) {
      Record* record = same->second.get();
      auto [first, last] = by_key_.equal_range(key_of(record->device));
      // Several devices may share a key, so the entry is found by its pointer. Removing it keeps a
      // later found device from matching the same record by name.
      auto it = std::find_if(first, last, [&](const auto& entry) { return entry.second == record; });
      if (it != last) by_key_.erase(it);
      return record;
    }
    auto named = by_key_.find(key_of(found));
    if (named == by_key_.end()) return nullptr;
    Record* record = named->second;
    by_key_.erase(named);
    return record;
  }

 private:
  using Key = std::tuple<QELMDeviceType, std::string, std::string>;
  // A device without a location has the same key as one with an empty location.
  static Key key_of(const QELMDevice& d) { return Key{d.device_type(), d.name(), d.location().value_or("")}; }

  KeyedMap<RecordPtr>& devices_;
  std::multimap<Key, Record*> by_key_;
};

// Works in a fixed order: gather, refresh statuses, match or insert, sweep, count. Matching must
// precede the sweep, because it stamps the devices seen again, which would otherwise be removed as
// stale.
QELMResult<QELMDiscoveryResult> QELMDeviceController::discover_devices() {
  // Gathering first: a call whose attempts all fail changes nothing.
  QELMResult<std::vector<QELMDevice>> gathered = fail(QELMError::other(""));
  for (int attempt = 1; attempt <= kDiscoveryAttempts; ++attempt) {
    if (discovery_source_) {
      gathered = discovery_source_->gather();
    } else {
      SystemProbeSource probe(clock_);
      gathered = probe.gather();
    }
    if (gathered) break;
    // Pauses only between attempts; after the last one its error is returned straight away.
    if (attempt < kDiscoveryAttempts) clock_->pause(kDiscoveryRetryPause);
  }
  if (!gathered) return fail(std::move(gathered.error()));

  QELMDiscoveryResult result;
  KeyedMap<std::size_t> updated_at;  // id -> position in updated_devices
  // A device both refreshed and found again is listed once, in its first position, with its latest
  // state.
  auto list_updated = [&](const QELMDevice& device) {
    auto [it, fresh] = updated_at.try_emplace(device.id(), result.updated_devices.size());
    if (fresh)
      result.updated_devices.push_back(device);
    else
      result.updated_devices[it->second] = device;
  };

  // Status refresh: only readings a health check stored say anything, and an
  // allocated device keeps its status.
  for (auto& [id, record] : devices_) {
    std::unique_lock lock(record->mutex);
    QELMDevice& device = record->device;
    if (!record->measured || device.is_allocated()) continue;
    const QELMDeviceStatus next = refreshed_status(device.device_type(), device.health_metrics());
    // An unallocated device whose status still reads Allocated keeps it when its readings are
    // good; Busy or Degraded does replace it.
    if (!(next == QELMDeviceStatus::Available && device.status() == QELMDeviceStatus::Allocated))
      device.change_status(next);
    list_updated(device);
  }

  // Built before the first insert, so two found devices with the same type, name and location but
  // different ids do not merge into one.
  KnownDevices known(devices_);
  KeyedMap<std::size_t> last_copy;
  // Later positions overwrite earlier ones: with one id at 0 and 2 the entry ends as 2, and the
  // loop below skips 0.
  for (std::size_t i = 0; i < gathered->size(); ++i) last_copy[(*gathered)[i].id()] = i;
  const DeviceTime now = clock_->now();
  for (std::size_t i = 0; i < gathered->size(); ++i) {
    QELMDevice& found = (*gathered)[i];
    if (last_copy[found.id()] != i) continue;
    // Of copies of one id the source gave, the later counts. A matched device
    // takes the later copy's description and is stamped.
    if (Record* match = known.match(found)) {
      std::unique_lock lock(match->mutex);
      match->device.take_description(found);
      match->device.update_last_seen(now);
      list_updated(match->device);
      continue;
    }
    // The copy for the result comes first, since the next line moves `found` away.
    result.discovered_devices.push_back(found);
    insert(std::move(found));
  }

  // Stale sweep: never an allocated device.
  const DeviceTime sweep_time = clock_->now();
  // Ids are collected first because remove_stale takes entries out of `devices_`, which must not
  // happen while the loop walks it, and locks each record itself.
  std::vector<std::string> stale;
  for (const auto& [id, record] : devices_) {
    std::shared_lock lock(record->mutex);
    const QELMDevice& d = record->device;
    if (!d.is_allocated() && sweep_time - d.last_seen() > kDeviceStaleAfter) stale.push_back(id);
  }
  for (auto& id : stale) {
    remove_stale(id);
    result.removed_devices.push_back(std::move(id));
  }
  result.total_devices = devices_.size();
  return result;
}

// Registers findings as they arrive, so if a later step fails, the devices from earlier steps stay
// registered although an error is returned.
QELMResult<void> QELMDeviceController::discover_system_devices(const QELMDeviceControlConfig& config) {
  KnownDevices known(devices_);  // what was registered before this run
  return probe_system(config, [&](ProbeFinding&& f) {
    const DeviceTime now = clock_->now();
    QELMDevice found = device_from_finding(std::move(f), now);
    if (Record* match = known.match(found)) {
      std::unique_lock lock(match->mutex);
      match->device.take_description(found);
      match->device.update_last_seen(now);
      return;
    }
    // Copied out first, because the next line moves `found` in the same call.
    std::string location = found.location().value_or("");
    register_device(std::move(found), std::move(location));
  });
}

// Takes the device out of the table, the id list of its type and, if it has one, its allocation.
// An unknown id changes nothing.
void QELMDeviceController::remove_stale(const std::string& id) {
  auto node = devices_.extract(id);
  if (node.empty()) return;
  // Declared before the lock, so the lock is released before this handle to the record goes away.
  RecordPtr record = std::move(node.mapped());
  std::shared_lock lock(record->mutex);
  std::erase(ids_of(record->device.device_type()), id);
  if (const auto& allocation = record->device.allocation_id()) {
    auto entry = allocations_.find(*allocation);
    // The allocation is dropped only while it still points to this device.
    if (entry != allocations_.end() && entry->second == id) allocations_.erase(entry);
  }
}

}  // namespace qelm
