// Python classes of device demand: requests, weights, affinity rules,
// allocations, pool status, pools, scheduling and the discovery engine.

#include <Python.h>

#include <optional>
#include <string>

#include "device/allocation.hpp"
#include "device/pools.hpp"
#include "device/requests.hpp"
#include "python/device_glue.hpp"

// Binds the demand side of device control to Python: what is asked for, what was granted and how
// pools are described. Python builds a request from a device type and capabilities, may refine it
// through setters, and passes it with three strings to an allocation, which can refuse with
// OverflowError. The free functions in the unnamed namespace adapt construction, time values and
// affinity setters to what the builder can bind. Several classes have a doc text only; the
// discovery engine takes its members from device_glue.hpp.
QELM_PY_DECLARE(qelm::QELMRequestSlaClass)
QELM_PY_DECLARE(qelm::QELMResourceWeights)
QELM_PY_DECLARE(qelm::QELMAffinityRules)
QELM_PY_DECLARE(qelm::QELMResourceRequest)
QELM_PY_DECLARE(qelm::QELMConnectionPoolStatistics)

namespace {

namespace py = qelm::py;
using qelm::QELMAffinityRules;
using qelm::QELMResourceAllocation;
using qelm::QELMResourcePoolStatus;
using qelm::QELMResourceRequest;
using qelm::QELMResourceWeights;

// Starts from a default request and fills in five fields. The SLA class, the resource weights and
// both affinity rules keep their defaults until a setter is called, which keeps the Python
// constructor short.
QELMResourceRequest new_request(std::string request_id, qelm::QELMDeviceType device_type,
                                qelm::QELMDeviceCapabilities required_capabilities, std::uint8_t priority,
                                std::uint64_t timeout_secs) {
  // The strings and the capabilities arrive by value and are moved in, so they are not copied a
  // second time.
  QELMResourceRequest r;
  r.request_id = std::move(request_id);
  r.device_type = device_type;
  r.required_capabilities = std::move(required_capabilities);
  r.priority = priority;
  r.timeout_secs = timeout_secs;
  return r;
}
// Affinity rules once set stay set: None is refused.
void set_affinity(QELMResourceRequest& r, QELMAffinityRules affinity) { r.affinity = std::move(affinity); }
// The parameter is the rules type itself, not an optional, which is what leaves no room for None,
// just as in set_affinity. Making it optional would let Python clear rules that are meant to stay.
void set_anti_affinity(QELMResourceRequest& r, QELMAffinityRules anti_affinity) {
  r.anti_affinity = std::move(anti_affinity);
}

// Makes the allocation through create, which can come back empty, and turns that case into a
// Python exception. The PyResult return type carries either the allocation or the raised error, so
// Python never gets a half-made object.
py::PyResult<QELMResourceAllocation> new_allocation(std::string allocation_id, std::string device_id,
                                                    std::string device_name, QELMResourceRequest request) {
  auto a = QELMResourceAllocation::create(std::move(allocation_id), std::move(device_id), std::move(device_name),
                                          std::move(request));
  // Must come before the dereference below, since an empty result has no allocation to move from.
  // The message names the one cause of failure: an expiry too far in the future to be represented.
  if (!a) return py::raise(PyExc_OverflowError, "allocation expiry is beyond the year 262142");
  // Moves the allocation out of the result instead of copying its strings and the request.
  return std::move(*a);
}
// Python gets the time as RFC 3339 text in UTC, not as a datetime object. Both time accessors use
// the same formatter, so their texts have one form.
std::string allocated_at(const QELMResourceAllocation& a) { return qelm::utc_rfc3339(a.allocated_at()); }
std::string expires_at(const QELMResourceAllocation& a) { return qelm::utc_rfc3339(a.expires_at()); }
// The clock parameters take their defaults.
bool is_expired(const QELMResourceAllocation& a) { return a.is_expired(); }
// Wrapped for the same reason as is_expired: a direct binding would ask Python for the clock
// value. The return type is signed.
std::int64_t remaining_time(const QELMResourceAllocation& a) { return a.remaining_time(); }

// Sets only the name and the device type. The allocation limit, the timeout and the health check
// interval keep the defaults of the configuration and can be changed afterwards through the fields
// bound below.
qelm::QELMResourcePoolConfig pool_config_with_name(std::string name, qelm::QELMDeviceType device_type) {
  qelm::QELMResourcePoolConfig c;
  c.name = std::move(name);
  c.device_type = device_type;
  return c;
}

}  // namespace

// A request is fixed in part: its id, device type and capabilities have getters only, while the
// priority, the timeout, the SLA class, the weights and the affinity rules can be changed after
// construction.
QELM_PY_CLASS(QELMResourceRequest, QELMResourceRequest) {
  using R = QELMResourceRequest;
  c.doc(
      "Request structure for resource allocation.\n\n"
      "Names the device type, the required capabilities, a priority and a timeout, and optionally an SLA class,\n"
      "resource weights and affinity rules.");
  // The names are matched to the parameters of new_request by position, so the two lists must keep
  // the same order. The first three are required; a request made from just those gets priority 5
  // and a timeout of 60 seconds.
  c.constructor<&new_request>(
      {"request_id", "device_type", "required_capabilities", py::arg("priority", 5), py::arg("timeout_secs", 60)});
  c.member_getter<&R::request_id>("request_id");
  c.member_getter<&R::device_type>("device_type");
  c.member_getter<&R::required_capabilities>("required_capabilities");
  c.member_getter<&R::priority>("priority");
  c.member_getter<&R::timeout_secs>("timeout_secs");
  c.member_getter<&R::sla_class>("sla_class");
  c.member_getter<&R::resource_weights>("resource_weights");
  c.member_getter<&R::affinity>("affinity");
  c.member_getter<&R::anti_affinity>("anti_affinity");
  // The priority is held in eight bits by new_request, so 255 is the highest value that its
  // parameter can carry.
  c.member_setter<&R::priority>("set_priority", "priority");
  c.member_setter<&R::timeout_secs>("set_timeout_secs", "timeout_secs");
  c.member_setter<&R::sla_class>("set_sla_class", "sla_class");
  c.member_setter<&R::resource_weights>("set_resource_weights", "resource_weights");
  // These two go through functions of their own instead of member_setter, as the other four do,
  // because they have to refuse None.
  c.method<&set_affinity>("set_affinity", {"affinity"});
  c.method<&set_anti_affinity>("set_anti_affinity", {"anti_affinity"});
  c.str<&R::text>();
}

// An allocation is read-only in Python: after the constructor there are only accessors, time
// queries and the text form.
QELM_PY_CLASS(QELMResourceAllocation, QELMResourceAllocation) {
  using A = QELMResourceAllocation;
  c.doc(
      "Result structure for resource allocation.\n\n"
      "Records the allocation, the device it went to, the request it serves and when it expires.");
  // Bound to new_allocation rather than py::construct because making an allocation can fail. The
  // first three arguments are all strings, so their order here must match that function; a swap
  // would compile.
  c.constructor<&new_allocation>({"allocation_id", "device_id", "device_name", "request"});
  c.method<&A::allocation_id>("allocation_id");
  c.method<&A::device_id>("device_id");
  c.method<&A::device_name>("device_name");
  c.method<&A::request>("request");
  // From here to remaining_time the free functions above are bound in place of the members, for
  // the text form of the times and for the defaulted clock.
  c.method<&allocated_at>("allocated_at");
  c.method<&expires_at>("expires_at");
  c.method<&is_expired>("is_expired");
  c.method<&remaining_time>("remaining_time");
  c.str<&A::text>();
}

// An enumeration with a text form: the table gives the Python names of the values, while str()
// asks sla_class_name. A new class needs an entry in both.
QELM_PY_CLASS(QELMRequestSlaClass, qelm::QELMRequestSlaClass) {
  using S = qelm::QELMRequestSlaClass;
  c.doc("SLA class for a resource request.");
  c.enum_values({{"Critical", S::Critical}, {"High", S::High}, {"Medium", S::Medium}, {"Low", S::Low}});
  c.str<&qelm::sla_class_name>();
}

QELM_PY_CLASS(QELMResourceWeights, QELMResourceWeights) {
  using W = QELMResourceWeights;
  c.doc("Multi-dimensional resource weights for scheduling.");
  // The four weights are all doubles, so two exchanged names would still compile and put values in
  // the wrong place; keep the order compute, memory, storage, bandwidth. With these defaults
  // QELMResourceWeights(2.0) weighs compute at 2.0 and the rest at 1.0.
  c.constructor<&py::construct<W, double, double, double, double>>(
      {py::arg("compute_weight", 1.0), py::arg("memory_weight", 1.0), py::arg("storage_weight", 1.0),
       py::arg("bandwidth_weight", 1.0)});
  // Takes no arguments and so uses the defaults of the C++ type, not the 1.0 values listed above.
  // Changing the defaults in one place does not change them in the other.
  c.static_method<&py::construct<W>>("default_weights");
  c.member_getter<&W::compute_weight>("compute_weight");
  c.member_getter<&W::memory_weight>("memory_weight");
  c.member_getter<&W::storage_weight>("storage_weight");
  c.member_getter<&W::bandwidth_weight>("bandwidth_weight");
  // The parameter is called weight in all four setters, although the member names differ, so
  // keyword callers depend on that one name.
  c.member_setter<&W::compute_weight>("set_compute_weight", "weight");
  c.member_setter<&W::memory_weight>("set_memory_weight", "weight");
  c.member_setter<&W::storage_weight>("set_storage_weight", "weight");
  c.member_setter<&W::bandwidth_weight>("set_bandwidth_weight", "weight");
  c.str<&W::text>();
}

// The labels can be read but not set from Python: neither constructor takes arguments and only
// getters are bound.
QELM_PY_CLASS(QELMAffinityRules, QELMAffinityRules) {
  using R = QELMAffinityRules;
  c.doc("Affinity and anti-affinity rules for device selection.");
  c.constructor<&py::construct<R>>({});
  c.static_method<&py::construct<R>>("default_rules");
  c.member_getter<&R::required_labels>("required_labels");
  c.member_getter<&R::preferred_labels>("preferred_labels");
  c.member_getter<&R::forbidden_labels>("forbidden_labels");
  c.str<&R::text>();
}

QELM_PY_CLASS(QELMResourcePoolStatus, QELMResourcePoolStatus) {
  using S = QELMResourcePoolStatus;
  c.doc("Status structure for resource pools.");
  // The first four arguments are counts of the same type, so their order must be kept by hand. The
  // rate is an argument of its own: building a status from 10, 4 and 6 passes 0.0 for it, not a
  // rate worked out from the counts.
  c.constructor<&py::construct<S, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, double>>(
      {py::arg("total_capacity", 0), py::arg("available_capacity", 0), py::arg("allocated_capacity", 0),
       py::arg("pending_requests", 0), py::arg("utilization_rate", 0.0)});
  // Takes its values from the defaults of the C++ type, whereas the constructor passes the zeros
  // listed above.
  c.static_method<&py::construct<S>>("default_status");
  c.member_getter<&S::total_capacity>("total_capacity");
  c.member_getter<&S::available_capacity>("available_capacity");
  c.member_getter<&S::allocated_capacity>("allocated_capacity");
  c.member_getter<&S::pending_requests>("pending_requests");
  c.member_getter<&S::utilization_rate>("utilization_rate");
  c.str<&S::text>();
}

// No constructor or method is bound here, so Python knows the type by name and doc text only.
QELM_PY_CLASS(QELMResourcePool, qelm::QELMResourcePool) {
  c.doc("Resource pool for managing multiple similar devices");
}

QELM_PY_CLASS(QELMResourcePoolConfig, qelm::QELMResourcePoolConfig) {
  using C = qelm::QELMResourcePoolConfig;
  c.doc("Configuration for a resource pool");
  c.constructor<&py::construct<C>>({});
  // A second way to make a configuration, since the constructor takes no arguments. The Python
  // name differs from the C++ function and is the one callers use.
  c.static_method<&pool_config_with_name>("py_new_with_name", {"name", "device_type"});
  c.field<&C::name>("name", "Name of the resource pool");
  c.field<&C::device_type>("device_type", "Type of devices that will be in the pool");
  c.field<&C::max_concurrent_allocations>("max_concurrent_allocations",
                                          "Maximum number of concurrent allocations allowed");
  // This and the health check interval are in seconds, like timeout_secs of a request.
  c.field<&C::allocation_timeout_secs>("allocation_timeout_secs", "Timeout for device allocation in seconds");
  c.field<&C::health_check_interval_secs>("health_check_interval_secs", "Interval for health checks in seconds");
}

// A plain record with one field per figure. Nothing here keeps the figures consistent with one
// another: a new instance made in Python holds the defaults of the C++ type.
QELM_PY_CLASS(QELMResourcePoolStatistics, qelm::QELMResourcePoolStatistics) {
  using S = qelm::QELMResourcePoolStatistics;
  c.doc("Resource pool statistics structure");
  c.constructor<&py::construct<S>>({});
  c.field<&S::total_devices>("total_devices", "Total number of devices in the pool");
  c.field<&S::available_devices>("available_devices", "Number of available devices in the pool");
  c.field<&S::allocated_devices>("allocated_devices", "Number of allocated devices in the pool");
  // A fraction, unlike the *_percent fields below: a pool that is half in use shows 0.5 here,
  // while a processor that is half busy shows 50 there.
  c.field<&S::utilization_rate>("utilization_rate", "Utilization rate of the pool (0.0 - 1.0)");
  c.field<&S::total_compute_units>("total_compute_units", "Total compute units across all devices");
  c.field<&S::total_memory_gb>("total_memory_gb", "Total memory in gigabytes across all devices");
  c.field<&S::total_storage_gb>("total_storage_gb", "Total storage in gigabytes across all devices");
  c.field<&S::total_bandwidth_gbps>("total_bandwidth_gbps",
                                    "Total bandwidth in gigabits per second across all devices");
  c.field<&S::average_health_score>("average_health_score", "Average health score across all devices");
  c.field<&S::device_type>("device_type", "Type of devices in the pool");
  // The value is itself a bound class, QELMConnectionPoolStatistics, which is why that type is
  // declared at the top although its own class body comes later.
  c.field<&S::connection_pool_stats>("connection_pool_stats", "Connection pool statistics");
  c.field<&S::status_distribution>("status_distribution", "Device status distribution");
  c.field<&S::average_response_time_ms>("average_response_time_ms", "Average response time in milliseconds");
  c.field<&S::average_network_latency_ms>("average_network_latency_ms",
                                          "Average network latency in milliseconds (for network devices)");
  c.field<&S::average_disk_iops>("average_disk_iops", "Average disk IOPS (for storage devices)");
  c.field<&S::average_battery_level_percent>("average_battery_level_percent",
                                             "Average battery level percentage (for battery-powered devices)");
  c.field<&S::average_cpu_usage_percent>("average_cpu_usage_percent", "Average CPU usage percentage");
  c.field<&S::average_memory_usage_percent>("average_memory_usage_percent", "Average memory usage percentage");
  c.field<&S::average_temperature_celsius>("average_temperature_celsius", "Average temperature in Celsius");
  // A total over the devices, in the middle of fields that are averages; it grows with the size of
  // the pool and is not comparable between pools of different sizes.
  c.field<&S::total_error_count>("total_error_count", "Total error count across all devices");
  c.field<&S::average_throughput>("average_throughput", "Average throughput across all devices");
  c.field<&S::average_uptime_seconds>("average_uptime_seconds", "Average uptime in seconds");
}

// Python can make a manager, but no methods are bound on it here.
QELM_PY_CLASS(QELMResourcePoolManager, qelm::QELMResourcePoolManager) {
  c.doc("Resource pool manager for managing multiple resource pools");
  c.constructor<&py::construct<qelm::QELMResourcePoolManager>>({});
}

QELM_PY_CLASS(QELMConnectionPoolStatistics, qelm::QELMConnectionPoolStatistics) {
  using S = qelm::QELMConnectionPoolStatistics;
  c.doc("Connection pool statistics");
  c.constructor<&py::construct<S>>({});
  c.field<&S::total_connections>("total_connections", "Total number of connections");
  c.field<&S::active_connections>("active_connections", "Number of active connections");
  c.field<&S::idle_connections>("idle_connections", "Number of idle connections");
  c.field<&S::unhealthy_connections>("unhealthy_connections", "Number of unhealthy connections");
  c.field<&S::available_slots>("available_slots", "Number of available connection slots");
  c.field<&S::total_successful_operations>("total_successful_operations",
                                           "Total successful operations across all connections");
  c.field<&S::total_failed_operations>("total_failed_operations", "Total failed operations across all connections");
  c.field<&S::average_response_time_ms>("average_response_time_ms", "Average response time across all connections");
  // A length of time, while last_health_check_secs below is a point in time counted from the Unix
  // epoch. Both are in seconds, but only the second can be compared with a clock.
  c.field<&S::health_check_interval_secs>("health_check_interval_secs", "Health check interval in seconds");
  c.field<&S::last_health_check_secs>("last_health_check_secs",
                                      "Last health check timestamp (seconds since Unix epoch)");
}

// Has a constructor, which QELMDeviceScheduler below does not; the two are separate types despite
// the similar names.
QELM_PY_CLASS(QELMResourceScheduler, qelm::QELMResourceScheduler) {
  c.doc("Resource scheduler for device management");
  c.constructor<&py::construct<qelm::QELMResourceScheduler>>({});
}

QELM_PY_CLASS(QELMDeviceScheduler, qelm::QELMDeviceScheduler) {
  c.doc("# Device Scheduler\n\nSchedules device allocations.");
}

// The table is the whole binding: no str function is given, unlike for the SLA class. A policy
// added in C++ stays unknown to Python until it is listed here.
QELM_PY_CLASS(QELMSchedulingPolicy, qelm::QELMSchedulingPolicy) {
  using P = qelm::QELMSchedulingPolicy;
  c.doc("Scheduling policy enum - defines different algorithms for device selection");
  c.enum_values({{"FirstFit", P::FirstFit},
                 {"BestFit", P::BestFit},
                 {"WorstFit", P::WorstFit},
                 {"RoundRobin", P::RoundRobin},
                 {"PriorityBased", P::PriorityBased},
                 {"LoadBalanced", P::LoadBalanced}});
}

// This and the next four classes carry a doc text and nothing else: no constructor, getter or
// field is bound, so their contents are not readable through these bindings.
QELM_PY_CLASS(QELMAllocationRecord, qelm::QELMAllocationRecord) {
  c.doc("Allocation record - details of a device allocation");
}
QELM_PY_CLASS(QELMAllocationRequest, qelm::QELMAllocationRequest) {
  c.doc("Allocation request - request for device resources");
}
QELM_PY_CLASS(QELMAllocationStatistics, qelm::QELMAllocationStatistics) {
  c.doc("Allocation statistics - comprehensive metrics about device allocations");
}
QELM_PY_CLASS(QELMDeviceTypeStatistics, qelm::QELMDeviceTypeStatistics) {
  c.doc("Device type statistics - metrics for a specific device type");
}
QELM_PY_CLASS(QELMSchedulingRecommendation, qelm::QELMSchedulingRecommendation) {
  c.doc("Scheduling recommendation - suggestion for optimizing scheduling");
}

// The categories are bound as an enumeration of their own, apart from
// QELMSchedulingRecommendation, whose body above has no member that returns one.
QELM_PY_CLASS(QELMSchedulingRecommendationType, qelm::QELMSchedulingRecommendationType) {
  using T = qelm::QELMSchedulingRecommendationType;
  c.doc("Scheduling recommendation types - categories of scheduling recommendations");
  c.enum_values({{"UseDefaultPolicy", T::UseDefaultPolicy},
                 {"ContinueCurrentPolicy", T::ContinueCurrentPolicy},
                 {"ConsiderPolicyChange", T::ConsiderPolicyChange},
                 {"OptimizeForLongRunning", T::OptimizeForLongRunning},
                 {"OptimizeForShortRunning", T::OptimizeForShortRunning},
                 {"LoadBalance", T::LoadBalance},
                 {"Prioritize", T::Prioritize}});
}

// The members come from the shared template in device_glue.hpp; edit them there, since the body
// here only passes the builder on.
QELM_PY_CLASS(QELMDeviceDiscoveryEngine, qelm::QELMDeviceDiscoveryEngine) {
  qelm::pydevice::define_discovery_engine(c);
}

// Python can build an empty scan result, so that discover_devices can be called.
QELM_PY_CLASS(DeviceScanResult, qelm::DeviceScanResult) {
  c.doc("Device scan result from hardware discovery");
  c.constructor<&py::construct<qelm::DeviceScanResult>>({});
}
// This macro takes the Python name as a separate string. No constructor is bound, so a Python
// caller does not make the statistics itself.
QELM_PY_VALUE_CLASS(DiscoveryStats, "DiscoveryStats", qelm::DiscoveryStats) {
  c.doc("Discovery statistics and performance metrics");
}
