#pragma once
// The Python classes of the device model and the controller's methods,
// written once for qelm (src/python/device.cpp) and for the test extension
// (tests/python/devicetest), whose controller has a set clock and scripted
// sources.
//
// No method waits but the probe and the discovery refresh: they run with
// the interpreter lock released, the receiver borrowed throughout.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "device/config.hpp"
#include "device/controller.hpp"
#include "device/device.hpp"
#include "device/discovery_engine.hpp"
#include "device/discovery_result.hpp"
#include "python/bind/bind.hpp"
#include "python/bind/wait.hpp"

QELM_PY_DECLARE(qelm::QELMDevice)
QELM_PY_DECLARE(qelm::QELMDeviceType)
QELM_PY_DECLARE(qelm::QELMDeviceStatus)
QELM_PY_DECLARE(qelm::QELMDeviceCapabilities)
QELM_PY_DECLARE(qelm::QELMDeviceHealthMetrics)
QELM_PY_DECLARE(qelm::QELMDiscoveryResult)
QELM_PY_DECLARE(qelm::DeviceScanResult)
QELM_PY_DECLARE(qelm::DiscoveryStats)

namespace qelm::pydevice {

inline constexpr std::string_view kAllocationFailed = "Device allocation failed: ";
inline constexpr std::string_view kReleaseFailed = "Device release failed: ";
inline constexpr std::string_view kDiscoveryFailed = "Device discovery failed: ";
inline constexpr std::string_view kSystemDiscoveryFailed = "System device discovery failed: ";
inline constexpr std::string_view kHealthFailed = "Failed to get device health: ";
inline constexpr std::string_view kHealthTaskNotStarted =
    "Health check task not started: periodic health checks are not supported; call perform_health_checks";

// RuntimeError: `prefix` followed by the error's text.
template <class T>
py::PyResult<T> prefixed(std::string_view prefix, QELMResult<T>&& r) {
  if (!r) return py::raise(PyExc_RuntimeError, std::string(prefix) + r.error().message());
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// ---- types and statuses ----------------------------------------------------------

inline std::string_view type_str(const QELMDeviceType& t) { return device_type_name(t); }
template <QELMDeviceType T>
QELMDeviceType new_type() {
  return T;
}

template <class Builder>
void define_device_type(Builder& c) {
  using T = QELMDeviceType;
  c.doc(
      "Device type enumeration\n\n"
      "This enum defines the different types of devices supported by QELM. Each device type\n"
      "has specific capabilities and use cases in the system.");
  c.enum_values({{"CPU", T::CPU},
                 {"GPU", T::GPU},
                 {"Memory", T::Memory},
                 {"Storage", T::Storage},
                 {"Network", T::Network},
                 {"Sensor", T::Sensor},
                 {"Actuator", T::Actuator},
                 {"Custom", T::Custom}});
  c.template str<&type_str>();
  c.template static_method<&new_type<T::CPU>>("new_cpu");
  c.template static_method<&new_type<T::GPU>>("new_gpu");
  c.template static_method<&new_type<T::Memory>>("new_memory");
  c.template static_method<&new_type<T::Storage>>("new_storage");
  c.template static_method<&new_type<T::Network>>("new_network");
  c.template static_method<&new_type<T::Sensor>>("new_sensor");
  c.template static_method<&new_type<T::Actuator>>("new_actuator");
  c.template static_method<&new_type<T::Custom>>("new_custom");
}

template <class Builder>
void define_device_status(Builder& c) {
  using S = QELMDeviceStatus;
  c.doc(
      "Device status enumeration\n\n"
      "This enum defines the different statuses a device can have during its lifecycle.");
  c.enum_values({{"Unknown", S::Unknown},
                 {"Available", S::Available},
                 {"Busy", S::Busy},
                 {"Error", S::Error},
                 {"Offline", S::Offline},
                 {"Maintenance", S::Maintenance},
                 {"Degraded", S::Degraded},
                 {"Allocated", S::Allocated}});
}

// ---- capabilities ------------------------------------------------------------------

inline QELMDeviceCapabilities new_capabilities() { return {}; }
inline QELMDeviceCapabilities default_capabilities() { return {}; }
inline QELMDeviceCapabilities caps_with_units(const QELMDeviceCapabilities& c, std::uint64_t units) {
  return c.with_compute_units(units);
}
inline QELMDeviceCapabilities caps_with_memory(const QELMDeviceCapabilities& c, double memory) {
  return c.with_memory_gb(memory);
}
inline QELMDeviceCapabilities caps_with_storage(const QELMDeviceCapabilities& c, double storage) {
  return c.with_storage_gb(storage);
}
inline QELMDeviceCapabilities caps_with_bandwidth(const QELMDeviceCapabilities& c, double bandwidth) {
  return c.with_bandwidth_gbps(bandwidth);
}
inline QELMDeviceCapabilities caps_with_custom(const QELMDeviceCapabilities& c, std::string key, std::string value) {
  return c.with_custom_capability(std::move(key), std::move(value));
}
inline std::optional<std::uint64_t> caps_units(const QELMDeviceCapabilities& c) { return c.compute_units; }
inline std::optional<double> caps_memory(const QELMDeviceCapabilities& c) { return c.memory_gb; }
inline std::optional<double> caps_storage(const QELMDeviceCapabilities& c) { return c.storage_gb; }
inline std::optional<double> caps_bandwidth(const QELMDeviceCapabilities& c) { return c.bandwidth_gbps; }
inline std::unordered_map<std::string, std::string> caps_custom(const QELMDeviceCapabilities& c) {
  return c.custom_capabilities;
}
inline bool caps_meets(const QELMDeviceCapabilities& c, const QELMDeviceCapabilities& requirements) {
  return c.meets_requirements(requirements);
}

template <class Builder>
void define_capabilities(Builder& c) {
  using C = QELMDeviceCapabilities;
  c.doc(
      "Device capabilities structure\n\n"
      "This struct defines the capabilities of a device, including compute power, memory, storage,\n"
      "bandwidth, and custom capabilities. It supports a fluent builder API for easy configuration.");
  c.template constructor<&new_capabilities>({});
  c.template static_method<&default_capabilities>("default_capabilities");
  c.template method<&caps_with_units>("with_compute_units", {"units"});
  c.template method<&caps_with_memory>("with_memory_gb", {"memory"});
  c.template method<&caps_with_storage>("with_storage_gb", {"storage"});
  c.template method<&caps_with_bandwidth>("with_bandwidth_gbps", {"bandwidth"});
  c.template method<&caps_with_custom>("with_custom_capability", {"key", "value"});
  c.template method<&caps_units>("get_compute_units");
  c.template method<&caps_memory>("get_memory_gb");
  c.template method<&caps_storage>("get_storage_gb");
  c.template method<&caps_bandwidth>("get_bandwidth_gbps");
  c.template method<&caps_custom>("get_custom_capabilities");
  c.template method<&caps_meets>("meets_requirements", {"requirements"});
  c.template field<&C::compute_units>("compute_units", "Number of compute units (e.g., CPU cores, GPU CUDA cores)");
  c.template field<&C::memory_gb>("memory_gb", "Memory capacity in gigabytes");
  c.template field<&C::storage_gb>("storage_gb", "Storage capacity in gigabytes");
  c.template field<&C::bandwidth_gbps>("bandwidth_gbps", "Bandwidth in gigabits per second");
  c.template field<&C::custom_capabilities>("custom_capabilities", "Custom capabilities as key-value pairs");
}

// ---- health metrics -----------------------------------------------------------------

inline QELMDeviceHealthMetrics new_metrics() { return {}; }
inline QELMDeviceHealthMetrics default_metrics() { return {}; }

template <class Builder>
void define_health_metrics(Builder& c) {
  using M = QELMDeviceHealthMetrics;
  c.doc(
      "Device health metrics structure\n\n"
      "This struct contains health metrics for monitoring device performance and reliability.");
  c.template constructor<&new_metrics>({});
  c.template static_method<&default_metrics>("default_metrics");
  c.template field<&M::cpu_usage_percent>("cpu_usage_percent", "CPU usage percentage (0-100)");
  c.template field<&M::memory_usage_percent>("memory_usage_percent", "Memory usage percentage (0-100)");
  c.template field<&M::temperature_celsius>("temperature_celsius", "Device temperature in Celsius");
  c.template field<&M::error_count>("error_count", "Number of errors encountered");
  c.template field<&M::throughput>("throughput", "Throughput in operations per second");
  c.template field<&M::network_latency_ms>("network_latency_ms",
                                           "Network latency in milliseconds (for network devices)");
  c.template field<&M::disk_iops>("disk_iops", "Disk I/O operations per second (for storage devices)");
  c.template field<&M::battery_level_percent>("battery_level_percent",
                                              "Battery level percentage (for battery-powered devices, 0-100)");
  c.template field<&M::response_time_ms>("response_time_ms", "Response time in milliseconds");
  c.template field<&M::uptime_seconds>("uptime_seconds", "Uptime in seconds");
}

// ---- device --------------------------------------------------------------------------

inline QELMDevice new_device(std::string name, QELMDeviceType type) { return QELMDevice(std::move(name), type); }
inline QELMDevice default_device(std::string name, QELMDeviceType type) { return QELMDevice(std::move(name), type); }
inline std::string device_id(const QELMDevice& d) { return d.id(); }
inline std::string device_name(const QELMDevice& d) { return d.name(); }
inline QELMDeviceType device_type(const QELMDevice& d) { return d.device_type(); }
inline QELMDeviceStatus device_status(const QELMDevice& d) { return d.status(); }
inline QELMDeviceCapabilities device_capabilities(const QELMDevice& d) { return d.capabilities(); }
inline QELMDeviceHealthMetrics device_metrics(const QELMDevice& d) { return d.health_metrics(); }
inline void set_status(QELMDevice& d, QELMDeviceStatus s) { d.set_status(s); }
inline void update_metrics(QELMDevice& d, const QELMDeviceHealthMetrics& m) { d.update_health_metrics(m); }
inline void increment_errors(QELMDevice& d) { d.increment_error_count(); }
inline void update_throughput(QELMDevice& d, std::uint64_t throughput) { d.update_throughput(throughput); }
inline QELMDevice with_capabilities(const QELMDevice& d, QELMDeviceCapabilities caps) {
  return d.with_capabilities(std::move(caps));
}
inline void set_location(QELMDevice& d, std::string location) { d.set_location(std::move(location)); }
inline void add_metadata(QELMDevice& d, std::string key, std::string value) {
  d.add_metadata(std::move(key), std::move(value));
}
inline void update_last_seen(QELMDevice& d) { d.update_last_seen(); }
inline bool is_available(const QELMDevice& d) { return d.is_available(); }
inline bool is_allocated(const QELMDevice& d) { return d.is_allocated(); }
inline bool allocate(QELMDevice& d, std::string allocation_id) { return d.allocate(std::move(allocation_id)); }
inline void release(QELMDevice& d) { d.release(); }
inline std::optional<std::string> group(const QELMDevice& d) { return d.group(); }
inline void set_group(QELMDevice& d, std::optional<std::string> group) { d.set_group(std::move(group)); }
inline std::vector<std::string> tags(const QELMDevice& d) { return d.tags(); }
inline void add_tag(QELMDevice& d, std::string tag) { d.add_tag(std::move(tag)); }
inline bool remove_tag(QELMDevice& d, std::string tag) { return d.remove_tag(tag); }
inline bool has_tag(const QELMDevice& d, std::string tag) { return d.has_tag(tag); }
inline std::optional<std::string> allocation_id(const QELMDevice& d) { return d.allocation_id(); }
inline std::uint8_t health_score(const QELMDevice& d) { return d.health_score(); }
inline bool is_responsive(const QELMDevice& d, std::int64_t timeout_secs) { return d.is_responsive(timeout_secs); }
inline std::uint8_t dynamic_score(const QELMDevice& d, const QELMDeviceHealthMetrics& m) {
  return d.dynamic_health_score(m);
}
inline bool is_healthy(const QELMDevice& d, const QELMDeviceHealthMetrics& m, std::int64_t timeout_secs) {
  return d.is_healthy(m, timeout_secs);
}
inline std::unordered_map<std::string, std::string> metadata(const QELMDevice& d) { return d.metadata(); }

template <class Builder>
void define_device(Builder& c) {
  c.doc(
      "Smart device representation\n\n"
      "This struct represents a smart device in the QELM system, including its status, capabilities,\n"
      "health metrics, and lifecycle information.");
  c.template constructor<&new_device>({"name", "device_type"});
  c.template static_method<&default_device>("default_device", {"name", "device_type"});
  c.template method<&device_id>("id");
  c.template method<&device_name>("name");
  c.template method<&device_type>("device_type");
  c.template method<&device_status>("status");
  c.template method<&device_capabilities>("capabilities");
  c.template method<&device_metrics>("health_metrics");
  c.template method<&set_status>("set_status", {"status"});
  c.template method<&update_metrics>("update_health_metrics", {"metrics"});
  c.template method<&increment_errors>("increment_error_count");
  c.template method<&update_throughput>("update_throughput", {"throughput"});
  c.template method<&with_capabilities>("with_capabilities", {"capabilities"});
  c.template method<&set_location>("set_location", {"location"});
  c.template method<&add_metadata>("add_metadata", {"key", "value"});
  c.template method<&update_last_seen>("update_last_seen");
  c.template method<&is_available>("is_available");
  c.template method<&is_allocated>("is_allocated");
  c.template method<&allocate>("allocate", {"allocation_id"});
  c.template method<&release>("release");
  c.template method<&group>("group");
  c.template method<&set_group>("set_group", {"group"});
  c.template method<&tags>("tags");
  c.template method<&add_tag>("add_tag", {"tag"});
  c.template method<&remove_tag>("remove_tag", {"tag"});
  c.template method<&has_tag>("has_tag", {"tag"});
  c.template method<&allocation_id>("get_allocation_id");
  c.template method<&health_score>("health_score");
  c.template method<&is_responsive>("is_responsive", {"timeout_secs"});
  c.template method<&dynamic_score>("dynamic_health_score", {"health_metrics"});
  c.template method<&is_healthy>("is_healthy", {"health_metrics", "timeout_secs"});
  c.template method<&metadata>("metadata");
}

// ---- discovery result ------------------------------------------------------------------

inline QELMDiscoveryResult new_result() { return {}; }
inline QELMDiscoveryResult default_result() { return {}; }
inline std::vector<QELMDevice> result_discovered(const QELMDiscoveryResult& r) { return r.discovered_devices; }
inline std::vector<QELMDevice> result_updated(const QELMDiscoveryResult& r) { return r.updated_devices; }
inline std::vector<std::string> result_removed(const QELMDiscoveryResult& r) { return r.removed_devices; }
inline std::uint64_t result_total(const QELMDiscoveryResult& r) { return r.total_devices; }
inline std::string result_text(const QELMDiscoveryResult& r) { return r.text(); }

template <class Builder>
void define_discovery_result(Builder& c) {
  c.doc("Result structure for device discovery operations.");
  c.template constructor<&new_result>({});
  c.template static_method<&default_result>("default_result");
  c.template method<&result_discovered>("discovered_devices_impl");
  c.template method<&result_updated>("updated_devices_impl");
  c.template method<&result_removed>("removed_devices_impl");
  c.template method<&result_total>("total_devices_impl");
  c.template str<&result_text>();
}

// ---- configuration ---------------------------------------------------------------------

inline QELMDeviceControlConfig new_control_config() { return {}; }
inline QELMDeviceControlConfig default_control_config() { return {}; }

template <class Builder>
void define_control_config(Builder& c) {
  c.doc("Configuration for device control module");
  c.template constructor<&new_control_config>({});
  c.template static_method<&default_control_config>("default_config");
}

// ---- controller ------------------------------------------------------------------------

inline std::optional<QELMDevice> find_suitable(const QELMDeviceController& c, QELMDeviceType device_type,
                                               const QELMDeviceCapabilities& requirements) {
  return c.find_suitable_device(device_type, requirements);
}
inline py::PyResult<void> allocate_device(QELMDeviceController& c, std::string device_id, std::string allocation_id) {
  return prefixed(kAllocationFailed, c.allocate_device(device_id, allocation_id));
}
inline py::PyResult<void> release_by_allocation(QELMDeviceController& c, std::string allocation_id) {
  return prefixed(kReleaseFailed, c.release_device_by_allocation(allocation_id));
}
inline std::vector<QELMDevice> all_devices(const QELMDeviceController& c) { return c.get_all_devices(); }
inline void release_all(QELMDeviceController& c) { c.release_all_devices(); }
inline std::uint64_t device_count(const QELMDeviceController& c) { return c.device_count(); }
inline std::vector<QELMDevice> devices_by_type(const QELMDeviceController& c, QELMDeviceType device_type) {
  return c.get_devices_by_type(device_type);
}
inline py::PyResult<QELMDiscoveryResult> discover(QELMDeviceController& c) {
  return prefixed(kDiscoveryFailed, py::allow_threads([&] { return c.discover_devices(); }));
}
inline py::PyResult<void> discover_system(QELMDeviceController& c, const QELMDeviceControlConfig& config) {
  return prefixed(kSystemDiscoveryFailed, py::allow_threads([&] { return c.discover_system_devices(config); }));
}
inline py::PyResult<QELMDeviceHealthMetrics> device_health(const QELMDeviceController& c, std::string device_id) {
  return prefixed(kHealthFailed, c.get_device_health(device_id));
}
inline std::unordered_map<std::string, QELMDeviceHealthMetrics> all_health(const QELMDeviceController& c) {
  return c.get_all_device_health();
}
inline std::vector<std::pair<std::string, std::uint8_t>> health_checks(QELMDeviceController& c) {
  return c.perform_health_checks();
}
inline py::PyResult<std::string> start_health_checks(const QELMDeviceController&, std::uint64_t) {
  return py::raise(PyExc_RuntimeError, std::string(kHealthTaskNotStarted));
}

// The controller's methods after the static constructor, in table order.
template <class Builder>
void define_controller_methods(Builder& c) {
  c.template method<&discover>("discover_devices");
  c.template method<&discover_system>("discover_system_devices", {"config"});
  c.template method<&find_suitable>("find_suitable_device", {"device_type", "requirements"});
  c.template method<&allocate_device>("allocate_device", {"device_id", "allocation_id"});
  c.template method<&release_by_allocation>("release_device_by_allocation", {"allocation_id"});
  c.template method<&all_devices>("get_all_devices");
  c.template method<&release_all>("release_all_devices");
  c.template method<&health_checks>("perform_health_checks");
  c.template method<&device_health>("get_device_health", {"device_id"});
  c.template method<&all_health>("get_all_device_health");
  c.template method<&device_count>("device_count");
  c.template method<&devices_by_type>("get_devices_by_type", {"device_type"});
  c.template method<&start_health_checks>("start_health_checks", {"interval_secs"});
}

// ---- discovery engine -------------------------------------------------------------

inline std::vector<QELMDevice> engine_discover(QELMDeviceDiscoveryEngine& e, std::vector<DeviceScanResult> scans) {
  return e.discover_devices(scans);
}

template <class Builder>
void define_discovery_engine(Builder& c) {
  using E = QELMDeviceDiscoveryEngine;
  c.doc(
      "Device Discovery and Resource Scheduling\n\n"
      "Identifies devices from scan results by weighted fingerprints and keeps a history of the attempts.\n\n"
      "Advanced device discovery algorithm using machine learning and heuristics");
  c.template constructor<&py::construct<E>>({});
  c.template method<&engine_discover>("discover_devices", {"scan_results"});
  c.template method<&E::get_confidence_threshold>("get_confidence_threshold");
  c.template method<&E::set_confidence_threshold>("set_confidence_threshold", {"threshold"});
  c.template method<&E::get_discovery_stats>("get_discovery_stats");
}

}  // namespace qelm::pydevice
