#pragma once
// The registry of one application's devices: by id, by type and by
// allocation id, each registered device behind its own lock.
//
// The maps have no lock of their own: operations that change them need
// exclusive access to the controller (non-const members), the queries shared
// access (const members). No operation waits on anything but a device lock,
// except the discovery refresh and the system probe, which run programs and
// pause between attempts.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/keyed_table.hpp"
#include "device/config.hpp"
#include "device/device.hpp"
#include "device/discovery_result.hpp"

namespace qelm {

// Time as the controller sees it: the current time, and the pause between
// two discovery attempts.
class DeviceClock {
 public:
  virtual ~DeviceClock() = default;
  virtual DeviceTime now() = 0;
  virtual void pause(std::chrono::nanoseconds duration) = 0;
};

// The system clock; pauses sleep the calling thread.
std::shared_ptr<DeviceClock> system_device_clock();

// Readings for a health check of `device`, or nothing when the device has not
// been measured. Called with the device's lock held: it must not call back
// into the controller.
class DeviceHealthSource {
 public:
  virtual ~DeviceHealthSource() = default;
  virtual std::optional<QELMDeviceHealthMetrics> read(const QELMDevice& device) = 0;
};

// Where the discovery refresh gathers devices from.
class DeviceDiscoverySource {
 public:
  virtual ~DeviceDiscoverySource() = default;
  virtual QELMResult<std::vector<QELMDevice>> gather() = 0;
};

struct DeviceControllerOptions {
  std::shared_ptr<DeviceClock> clock;                       // null: the system clock
  std::shared_ptr<DeviceHealthSource> health_source;        // null: health checks measure nothing
  std::shared_ptr<DeviceDiscoverySource> discovery_source;  // null: the system probe
};

inline constexpr std::string_view kDeviceNotAvailable = "Device not available";
inline constexpr std::string_view kAllocationIdInUse = "Allocation id already in use: ";
inline constexpr int kDiscoveryAttempts = 3;
inline constexpr std::chrono::milliseconds kDiscoveryRetryPause{500};
// A device not seen for longer than this is removed by the refresh.
inline constexpr std::chrono::seconds kDeviceStaleAfter{300};

class QELMDeviceController {
 public:
  QELMDeviceController();
  explicit QELMDeviceController(DeviceControllerOptions options);
  QELMDeviceController(QELMDeviceController&&) noexcept = default;
  QELMDeviceController& operator=(QELMDeviceController&&) noexcept = default;

  // Makes the device Available, stamps it, sets its location and stores it;
  // an id already registered is replaced and stays listed once for its type.
  void register_device(QELMDevice device, std::string location);

  // DeviceNotFound; DeviceAllocationFailed "Device not available", or
  // "Allocation id already in use: <id>" when another device holds the id.
  QELMResult<void> allocate_device(const std::string& device_id, const std::string& allocation_id);
  // AllocationNotFound; DeviceNotFound when the mapped device is gone (the
  // mapping is removed all the same).
  QELMResult<void> release_device_by_allocation(const std::string& allocation_id);
  void release_all_devices();

  std::vector<QELMDevice> get_all_devices() const;
  // In registration order.
  std::vector<QELMDevice> get_devices_by_type(QELMDeviceType type) const;
  std::size_t device_count() const { return devices_.size(); }

  // The free, Available device of the type meeting `requirements` with the
  // highest selection score; ties keep the one registered first.
  std::optional<QELMDevice> find_suitable_device(QELMDeviceType type, const QELMDeviceCapabilities& requirements) const;

  // Gathers devices (up to three attempts, paused between), refreshes the
  // statuses of measured, unallocated devices, registers what is new, stamps
  // what is found again (its description from the later copy) and removes
  // unallocated devices not seen for longer than kDeviceStaleAfter. A failed
  // call changes nothing.
  QELMResult<QELMDiscoveryResult> discover_devices();
  // Runs the system probe and registers what it finds into this controller;
  // a finding of a registered device's type, name and location is that
  // device, which takes the finding's description and is stamped.
  QELMResult<void> discover_system_devices(const QELMDeviceControlConfig& config);

  QELMResult<QELMDeviceHealthMetrics> get_device_health(const std::string& device_id) const;
  KeyedMap<QELMDeviceHealthMetrics> get_all_device_health() const;
  // For each device the health source has a reading for: stores it, scores
  // it and moves the status by the score. Devices without one are left out.
  std::vector<std::pair<std::string, std::uint8_t>> perform_health_checks();

  const std::shared_ptr<DeviceClock>& clock() const { return clock_; }
  const std::shared_ptr<DeviceHealthSource>& health_source() const { return health_source_; }
  const std::shared_ptr<DeviceDiscoverySource>& discovery_source() const { return discovery_source_; }

 private:
  struct Record {
    explicit Record(QELMDevice d) : device(std::move(d)) {}
    mutable std::shared_mutex mutex;
    QELMDevice device;
    bool measured = false;  // a health check stored readings
  };
  using RecordPtr = std::shared_ptr<Record>;
  class KnownDevices;

  std::vector<std::string>& ids_of(QELMDeviceType type) { return type_index_[static_cast<std::size_t>(type)]; }
  const std::vector<std::string>& ids_of(QELMDeviceType type) const {
    return type_index_[static_cast<std::size_t>(type)];
  }
  void insert(QELMDevice device);
  void remove_stale(const std::string& id);

  KeyedMap<RecordPtr> devices_;
  std::array<std::vector<std::string>, kDeviceTypeCount> type_index_;
  KeyedMap<std::string> allocations_;
  std::shared_ptr<DeviceClock> clock_;
  std::shared_ptr<DeviceHealthSource> health_source_;
  std::shared_ptr<DeviceDiscoverySource> discovery_source_;
};

// The status the refresh gives a measured device of `type` with `metrics`.
QELMDeviceStatus refreshed_status(QELMDeviceType type, const QELMDeviceHealthMetrics& metrics);

// The status a health check gives a device in `status` whose readings score `score`.
QELMDeviceStatus checked_status(QELMDeviceStatus status, std::uint8_t score);

// find_suitable_device's score of a candidate: 10000 plus its compute units
// and its amounts weighted 10, 5 and 20, in 64 bits, saturating.
std::uint64_t selection_score(const QELMDevice& device);

}  // namespace qelm
