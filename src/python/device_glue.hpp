/*
 * Fills a class builder with the constructors, methods and fields of one device type per define_*
 * template, so that two extensions can offer the same Python interface. Members that fit are bound
 * directly; small wrappers and typed member pointers stand in where a default argument, an
 * overload or a released interpreter lock is involved. Controller failures get a fixed text in
 * front through py::error_prefix. Python names and parameter names are given here as strings, so
 * renaming a C++ member leaves the Python side as it was, while changing a string changes it for
 * both extensions.
 */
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

// The prefixes end in a colon and a space because the controller's own message follows. A refused
// allocation thus reads "Device allocation failed: " and then the reason.
inline constexpr std::string_view kAllocationFailed = "Device allocation failed: ";
inline constexpr std::string_view kReleaseFailed = "Device release failed: ";
inline constexpr std::string_view kDiscoveryFailed = "Device discovery failed: ";
inline constexpr std::string_view kSystemDiscoveryFailed = "System device discovery failed: ";
inline constexpr std::string_view kHealthFailed = "Failed to get device health: ";
// A whole message rather than a prefix: start_health_checks raises it as it stands, and it names
// the method to call instead.
inline constexpr std::string_view kHealthTaskNotStarted =
    "Health check task not started: periodic health checks are not supported; call perform_health_checks";

// ---- types and statuses ----------------------------------------------------------

template <QELMDeviceType T>
QELMDeviceType new_type() {
  // The value is a template argument, so each instantiation is a separate function without
  // parameters, the form a static method binding needs: new_type<T::GPU> takes nothing and returns
  // GPU.
  return T;
}

// Binds the device type as an enumeration and adds a factory for each value. The eight values
// therefore appear twice, in the table and in the new_* methods, and a new type needs an entry in
// both.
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
  // The text of str() comes from device_type_name, not from the strings in the table above, so a
  // new value needs a name there too.
  c.template str<&device_type_name>();
  c.template static_method<&new_type<T::CPU>>("new_cpu");
  c.template static_method<&new_type<T::GPU>>("new_gpu");
  c.template static_method<&new_type<T::Memory>>("new_memory");
  c.template static_method<&new_type<T::Storage>>("new_storage");
  c.template static_method<&new_type<T::Network>>("new_network");
  c.template static_method<&new_type<T::Sensor>>("new_sensor");
  c.template static_method<&new_type<T::Actuator>>("new_actuator");
  c.template static_method<&new_type<T::Custom>>("new_custom");
}

// Unlike the device type, the status gets neither factories nor a str function: the value table is
// the whole binding, and a new status needs one entry here.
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

// The copying overloads of the builder methods (the others consume their receiver).
template <class... A>
using CapsWith = QELMDeviceCapabilities (QELMDeviceCapabilities::*)(A...) const&;
// The declared type picks the overload. Without it the address of with_compute_units would be
// ambiguous, since a second overload consumes its receiver, and it could not serve as a template
// argument below.
inline constexpr CapsWith<std::uint64_t> kWithComputeUnits = &QELMDeviceCapabilities::with_compute_units;
inline constexpr CapsWith<double> kWithMemory = &QELMDeviceCapabilities::with_memory_gb;
inline constexpr CapsWith<double> kWithStorage = &QELMDeviceCapabilities::with_storage_gb;
inline constexpr CapsWith<double> kWithBandwidth = &QELMDeviceCapabilities::with_bandwidth_gbps;
// Key and value are both strings, so the parameter names in define_capabilities must keep this
// order; swapping them would still compile.
inline constexpr CapsWith<std::string, std::string> kWithCustom = &QELMDeviceCapabilities::with_custom_capability;

// Binds the capabilities for two styles of use: chained with_* calls that give a changed copy, and
// direct access to the members. A new quantity needs a with_* constant above and entries in the
// three groups below to be offered like the others.
template <class Builder>
void define_capabilities(Builder& c) {
  using C = QELMDeviceCapabilities;
  c.doc(
      "Device capabilities structure\n\n"
      "This struct defines the capabilities of a device, including compute power, memory, storage,\n"
      "bandwidth, and custom capabilities. It supports a fluent builder API for easy configuration.");
  c.template constructor<&py::construct<C>>({});
  c.template static_method<&py::construct<C>>("default_capabilities");
  // These return the changed capabilities and leave the receiver as it was, so a Python caller
  // must keep the result. Calling with_memory_gb(8.0) and dropping what it returns changes
  // nothing.
  c.template method<kWithComputeUnits>("with_compute_units", {"units"});
  c.template method<kWithMemory>("with_memory_gb", {"memory"});
  c.template method<kWithStorage>("with_storage_gb", {"storage"});
  c.template method<kWithBandwidth>("with_bandwidth_gbps", {"bandwidth"});
  c.template method<kWithCustom>("with_custom_capability", {"key", "value"});
  // The get_* methods read the same members that the field bindings below name, so both ways give
  // the same value.
  c.template member_getter<&C::compute_units>("get_compute_units");
  c.template member_getter<&C::memory_gb>("get_memory_gb");
  c.template member_getter<&C::storage_gb>("get_storage_gb");
  c.template member_getter<&C::bandwidth_gbps>("get_bandwidth_gbps");
  c.template member_getter<&C::custom_capabilities>("get_custom_capabilities");
  // The receiver is what is on offer and the argument is what is asked for; exchanging them asks a
  // different question.
  c.template method<&C::meets_requirements>("meets_requirements", {"requirements"});
  c.template field<&C::compute_units>("compute_units", "Number of compute units (e.g., CPU cores, GPU CUDA cores)");
  c.template field<&C::memory_gb>("memory_gb", "Memory capacity in gigabytes");
  c.template field<&C::storage_gb>("storage_gb", "Storage capacity in gigabytes");
  c.template field<&C::bandwidth_gbps>("bandwidth_gbps", "Bandwidth in gigabits per second");
  c.template field<&C::custom_capabilities>("custom_capabilities", "Custom capabilities as key-value pairs");
}

// ---- health metrics -----------------------------------------------------------------

template <class Builder>
void define_health_metrics(Builder& c) {
  using M = QELMDeviceHealthMetrics;
  // Metrics are a plain record: two ways to make one without arguments, then its fields. A record
  // made in Python can be handed to update_health_metrics, dynamic_health_score or is_healthy of a
  // device.
  c.doc(
      "Device health metrics structure\n\n"
      "This struct contains health metrics for monitoring device performance and reliability.");
  c.template constructor<&py::construct<M>>({});
  c.template static_method<&py::construct<M>>("default_metrics");
  c.template field<&M::cpu_usage_percent>("cpu_usage_percent", "CPU usage percentage (0-100)");
  c.template field<&M::memory_usage_percent>("memory_usage_percent", "Memory usage percentage (0-100)");
  c.template field<&M::temperature_celsius>("temperature_celsius", "Device temperature in Celsius");
  c.template field<&M::error_count>("error_count", "Number of errors encountered");
  c.template field<&M::throughput>("throughput", "Throughput in operations per second");
  // The unit is part of the names of the time fields: latency and response time are in
  // milliseconds, uptime in seconds.
  c.template field<&M::network_latency_ms>("network_latency_ms",
                                           "Network latency in milliseconds (for network devices)");
  c.template field<&M::disk_iops>("disk_iops", "Disk I/O operations per second (for storage devices)");
  c.template field<&M::battery_level_percent>("battery_level_percent",
                                              "Battery level percentage (for battery-powered devices, 0-100)");
  c.template field<&M::response_time_ms>("response_time_ms", "Response time in milliseconds");
  c.template field<&M::uptime_seconds>("uptime_seconds", "Uptime in seconds");
}

// ---- device --------------------------------------------------------------------------

// The clock parameters take their defaults.
inline void set_status(QELMDevice& d, QELMDeviceStatus s) { d.set_status(s); }
// A pointer to a member function carries no default arguments, so binding update_health_metrics
// itself would make the clock value a parameter in Python. Calling it from a wrapper lets C++ fill
// in the default; the same holds for the wrappers that follow.
inline void update_metrics(QELMDevice& d, const QELMDeviceHealthMetrics& m) { d.update_health_metrics(m); }
inline void increment_errors(QELMDevice& d) { d.increment_error_count(); }
// The throughput is unsigned, so the parameter has no room for a negative number.
inline void update_throughput(QELMDevice& d, std::uint64_t throughput) { d.update_throughput(throughput); }
inline void update_last_seen(QELMDevice& d) { d.update_last_seen(); }
// The timeout is in seconds and is passed on as given; only the clock is left to its default.
inline bool is_responsive(const QELMDevice& d, std::int64_t timeout_secs) { return d.is_responsive(timeout_secs); }
// Judges the device by the metrics the caller passes, which need not be the ones stored in it. To
// use the stored ones, Python passes the result of health_metrics().
inline bool is_healthy(const QELMDevice& d, const QELMDeviceHealthMetrics& m, std::int64_t timeout_secs) {
  return d.is_healthy(m, timeout_secs);
}
// The declared type selects the const& overload, as CapsWith does for the capabilities, so the
// Python object is not consumed by the call.
inline constexpr QELMDevice (QELMDevice::*kWithCapabilities)(QELMDeviceCapabilities) const& =
    &QELMDevice::with_capabilities;

// Binds a device's methods under one flat set of Python names. Whether a name leads to the member
// itself or to a wrapper above does not show in Python; a member that gains a defaulted parameter
// has to move from the first kind to the second.
template <class Builder>
void define_device(Builder& c) {
  using D = QELMDevice;
  c.doc(
      "Smart device representation\n\n"
      "This struct represents a smart device in the QELM system, including its status, capabilities,\n"
      "health metrics, and lifecycle information.");
  // Only the name and the type are arguments. The id is not one of them and is read back through
  // id().
  c.template constructor<&py::construct<D, std::string, QELMDeviceType>>({"name", "device_type"});
  c.template static_method<&py::construct<D, std::string, QELMDeviceType>>("default_device", {"name", "device_type"});
  c.template method<&D::id>("id");
  c.template method<&D::name>("name");
  c.template method<&D::device_type>("device_type");
  c.template method<&D::status>("status");
  c.template method<&D::capabilities>("capabilities");
  c.template method<&D::health_metrics>("health_metrics");
  // The wrappers take the device by reference and return nothing, so these calls change the
  // receiver in place.
  c.template method<&set_status>("set_status", {"status"});
  c.template method<&update_metrics>("update_health_metrics", {"metrics"});
  c.template method<&increment_errors>("increment_error_count");
  c.template method<&update_throughput>("update_throughput", {"throughput"});
  // Unlike the set_* and update_* methods around it, this returns a device and leaves the receiver
  // alone; the caller has to go on with the returned one.
  c.template method<kWithCapabilities>("with_capabilities", {"capabilities"});
  c.template method<&D::set_location>("set_location", {"location"});
  c.template method<&D::add_metadata>("add_metadata", {"key", "value"});
  c.template method<&update_last_seen>("update_last_seen");
  c.template method<&D::is_available>("is_available");
  c.template method<&D::is_allocated>("is_allocated");
  c.template method<&D::allocate>("allocate", {"allocation_id"});
  c.template method<&D::release>("release");
  c.template method<&D::group>("group");
  c.template method<&D::set_group>("set_group", {"group"});
  c.template method<&D::tags>("tags");
  c.template method<&D::add_tag>("add_tag", {"tag"});
  c.template method<&D::remove_tag>("remove_tag", {"tag"});
  c.template method<&D::has_tag>("has_tag", {"tag"});
  // The Python name has a get_ that the C++ accessor lacks, while group and tags keep their names;
  // callers depend on the spelling as it is.
  c.template method<&D::allocation_id>("get_allocation_id");
  c.template method<&D::health_score>("health_score");
  c.template method<&is_responsive>("is_responsive", {"timeout_secs"});
  // Takes the metrics as an argument, where health_score above takes none and works from the
  // device alone.
  c.template method<&D::dynamic_health_score>("dynamic_health_score", {"health_metrics"});
  c.template method<&is_healthy>("is_healthy", {"health_metrics", "timeout_secs"});
  c.template method<&D::metadata>("metadata");
}

// ---- discovery result ------------------------------------------------------------------

template <class Builder>
void define_discovery_result(Builder& c) {
  using R = QELMDiscoveryResult;
  // Binds the result for reading: there are getters and a text form but no setters, so a result
  // made in Python through either constructor stays as it was made.
  c.doc("Result structure for device discovery operations.");
  c.template constructor<&py::construct<R>>({});
  c.template static_method<&py::construct<R>>("default_result");
  // The _impl ending belongs to the Python name only; the C++ members lack it. Dropping it here
  // would break callers that use these names.
  c.template member_getter<&R::discovered_devices>("discovered_devices_impl");
  c.template member_getter<&R::updated_devices>("updated_devices_impl");
  c.template member_getter<&R::removed_devices>("removed_devices_impl");
  c.template member_getter<&R::total_devices>("total_devices_impl");
  c.template str<&R::text>();
}

// ---- configuration ---------------------------------------------------------------------

template <class Builder>
void define_control_config(Builder& c) {
  // Only creation is bound, with no getters or fields. Python makes the object and passes it on,
  // for example to discover_system_devices.
  c.doc("Configuration for device control module");
  c.template constructor<&py::construct<QELMDeviceControlConfig>>({});
  c.template static_method<&py::construct<QELMDeviceControlConfig>>("default_config");
}

// ---- controller ------------------------------------------------------------------------

// The two waits run with the interpreter lock released.
inline QELMResult<QELMDiscoveryResult> discover(QELMDeviceController& c) {
  // The lambda runs without the interpreter lock, so nothing in it may touch a Python object. The
  // result is turned into one only after allow_threads has returned and the lock is held again.
  return py::allow_threads([&] { return c.discover_devices(); });
}
inline QELMResult<void> discover_system(QELMDeviceController& c, const QELMDeviceControlConfig& config) {
  // Both the controller and the configuration are captured by reference and used while other
  // Python threads may run, so both must outlive the wait.
  return py::allow_threads([&] { return c.discover_system_devices(config); });
}
// Raises RuntimeError whatever the arguments are: an interval of 0 and one of 30 give the same
// message. The parameters are unnamed because neither is read, but they must stay for the method
// to accept interval_secs.
inline py::PyResult<std::string> start_health_checks(const QELMDeviceController&, std::uint64_t) {
  return py::raise(PyExc_RuntimeError, std::string(kHealthTaskNotStarted));
}

// The controller's methods after the static constructor, in table order.
template <class Builder>
void define_controller_methods(Builder& c) {
  using C = QELMDeviceController;
  // Bound to the wrapper, not to the member, so that the lock is released during the wait. The
  // empty list says that there are no named parameters and makes room for the error prefix after
  // it.
  c.template method<&discover>("discover_devices", {}, py::error_prefix(kDiscoveryFailed));
  c.template method<&discover_system>("discover_system_devices", {"config"}, py::error_prefix(kSystemDiscoveryFailed));
  // Bound without an error prefix, unlike allocate_device below. It only looks for a device;
  // reserving it takes a separate call with an allocation id.
  c.template method<&C::find_suitable_device>("find_suitable_device", {"device_type", "requirements"});
  c.template method<&C::allocate_device>("allocate_device", {"device_id", "allocation_id"},
                                         py::error_prefix(kAllocationFailed));
  // The key is the allocation id given to allocate_device, not the device id.
  c.template method<&C::release_device_by_allocation>("release_device_by_allocation", {"allocation_id"},
                                                      py::error_prefix(kReleaseFailed));
  c.template method<&C::get_all_devices>("get_all_devices");
  c.template method<&C::release_all_devices>("release_all_devices");
  // Runs the checks once, on demand and with the interpreter lock held, in the thread that calls
  // it. This is the call that the message of start_health_checks points to.
  c.template method<&C::perform_health_checks>("perform_health_checks");
  c.template method<&C::get_device_health>("get_device_health", {"device_id"}, py::error_prefix(kHealthFailed));
  c.template method<&C::get_all_device_health>("get_all_device_health");
  c.template method<&C::device_count>("device_count");
  c.template method<&C::get_devices_by_type>("get_devices_by_type", {"device_type"});
  c.template method<&start_health_checks>("start_health_checks", {"interval_secs"});
}

// ---- discovery engine -------------------------------------------------------------

template <class Builder>
void define_discovery_engine(Builder& c) {
  using E = QELMDeviceDiscoveryEngine;
  // Used from device_pools.cpp, where the engine's class is defined next to the scan result and
  // the statistics it works with.
  c.doc(
      "Device Discovery and Resource Scheduling\n\n"
      "Identifies devices from scan results by weighted fingerprints and keeps a history of the attempts.\n\n"
      "Advanced device discovery algorithm using machine learning and heuristics");
  c.template constructor<&py::construct<E>>({});
  // Bound directly, so it runs with the interpreter lock held: the engine works on scan results it
  // is handed, unlike the controller's method of the same name, which takes none and waits with
  // the lock released.
  c.template method<&E::discover_devices>("discover_devices", {"scan_results"});
  c.template method<&E::get_confidence_threshold>("get_confidence_threshold");
  // The value goes to the engine's own setter rather than to a member, so any rule about its range
  // belongs in the engine, not in this binding.
  c.template method<&E::set_confidence_threshold>("set_confidence_threshold", {"threshold"});
  c.template method<&E::get_discovery_stats>("get_discovery_stats");
}

}  // namespace qelm::pydevice
