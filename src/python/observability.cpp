// Python classes of observability: metrics and their registry, the tracer,
// system metrics snapshots, and the observability settings.
//
// A metric and a registry are handles (std::shared_ptr), so a metric
// registered from Python is the one the registry exports, and the registry
// of a service context can be handed to Python as the same class.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "observability/metric.hpp"
#include "observability/metrics_registry.hpp"
#include "observability/observability_config.hpp"
#include "observability/system_metrics.hpp"
#include "observability/tracer.hpp"
#include "python/bind/bind.hpp"
#include "python/bind/json.hpp"

namespace {

namespace py = qelm::py;

using MetricPtr = std::shared_ptr<qelm::QELMMetric>;
using RegistryPtr = std::shared_ptr<qelm::QELMMetricsRegistry>;
using TracerPtr = std::unique_ptr<qelm::QELMTracer>;

// ---- metrics ------------------------------------------------------------------------

qelm::QELMMetricConfig make_metric_config(std::string name, qelm::QELMMetricType metric_type, std::string help,
                                          std::optional<std::vector<double>> buckets,
                                          std::optional<std::vector<double>> quantiles) {
  // Buckets and quantiles are left out here, so they start with the defaults that the
  // configuration type gives them.
  qelm::QELMMetricConfig config{.name = std::move(name), .metric_type = metric_type, .help = std::move(help)};
  // Only a given list replaces the default. None keeps it, while an empty list is a given value
  // and leaves the configuration with no buckets; the quantiles below work the same way.
  if (buckets) config.buckets = std::move(*buckets);
  if (quantiles) config.quantiles = std::move(*quantiles);
  return config;
}

// record is overloaded, and the binding needs one definite member function; the cast picks the
// overload that takes a single number.
constexpr auto kRecord = static_cast<qelm::QELMResult<void> (qelm::QELMMetric::*)(double)>(&qelm::QELMMetric::record);

// ---- tracer ---------------------------------------------------------------------------

PyObject* tracer_export(const qelm::QELMTracer& self) {
  // Goes through JSON, so Python receives ordinary dictionaries, lists and numbers and needs no
  // bound class for a trace or a span.
  return py::json_to_py(qelm::traces_to_json(self.export_traces()));
}

// ---- settings -------------------------------------------------------------------------

py::PyResult<void> set_sampling_rate(qelm::QELMObservabilityConfig& self, double tracing_sampling_rate) {
  // The configuration does the range check and reports a refused rate by returning false, which
  // becomes a ValueError here. The other settings are bound straight to their members, but this
  // one needs the check and so has a function of its own.
  if (!self.set_tracing_sampling_rate(tracing_sampling_rate))
    return py::raise(PyExc_ValueError, qelm::kSamplingRateRangeText);
  return {};
}

}  // namespace

QELM_PY_CLASS(QELMMetricType, qelm::QELMMetricType) {
  using T = qelm::QELMMetricType;
  c.doc("Metric types supported");
  c.enum_values({{"Counter", T::Counter}, {"Gauge", T::Gauge}, {"Histogram", T::Histogram}, {"Summary", T::Summary}});
}

QELM_PY_CLASS(QELMMetricConfig, qelm::QELMMetricConfig) {
  c.doc("Metric configuration");
  // The defaults make a call with only a name and a type valid. Buckets and quantiles have the
  // same type, so their order here has to follow the parameters of make_metric_config.
  c.constructor<&make_metric_config>({"name", "metric_type", py::arg("help", ""), py::arg("buckets", std::nullopt),
                                      py::arg("quantiles", std::nullopt)});
}

// No constructor is bound, so Python code can hold a sample that it is given but has no bound way
// to make one.
QELM_PY_CLASS(QELMMetricSample, qelm::QELMMetricSample) { c.doc("A single metric sample"); }

// The Python object holds the shared pointer and not the metric itself. The metric lives on while
// either a Python object or a registry still has a pointer to it.
QELM_PY_CLASS(QELMMetric, MetricPtr) {
  c.doc("A single metric with sliding window aggregation");
  // Creates the metric behind a shared pointer from the start, as the handle type requires.
  c.constructor<&py::construct_shared<qelm::QELMMetric, qelm::QELMMetricConfig>>({"config"});
  // Recording returns a result that can carry an error, so a refused value is not lost silently.
  c.method<kRecord>("record", {"value"}, "Record a value from Python");
  c.method<&qelm::QELMMetric::value>("get_value", {}, "Get current value from Python");
  c.method<&qelm::QELMMetric::total_count>("get_total_count", {}, "Get total count from Python");
}

QELM_PY_CLASS(QELMMetricsRegistry, RegistryPtr) {
  c.doc("Metrics registry to manage multiple metrics");
  // The registry has a factory of its own, used here in place of the generic helper that makes a
  // metric.
  c.constructor<&qelm::QELMMetricsRegistry::create>({});
  // The C++ method has a longer name because register is a reserved word in C++. The argument is a
  // metric handle, so values recorded later through the Python object reach the registered metric
  // too.
  c.method<&qelm::QELMMetricsRegistry::register_metric>("register", {"metric"}, "Register a metric from Python");
  // Looks the metric up by name inside the registry, so Python can read a value without keeping
  // the metric object.
  c.method<&qelm::QELMMetricsRegistry::get_metric_value>("get_metric_value", {"name"},
                                                         "Get a metric's current value by name from Python");
  c.method<&qelm::QELMMetricsRegistry::get_metric_count>("get_metric_count", {}, "Get metric count from Python");
  c.method<&qelm::QELMMetricsRegistry::get_all_metric_names>("get_all_metric_names", {},
                                                             "Get all metric names from Python");
  // Returns the whole registry as text in the Prometheus exposition format, ready to be served to
  // a scraper.
  c.method<&qelm::QELMMetricsRegistry::export_prometheus>("export_prometheus", {},
                                                          "Export metrics in Prometheus format from Python");
}

// Held by a unique pointer: the Python object is the only owner, and the tracer ends with it.
// Nothing else can keep it alive, in contrast to metrics and registries.
QELM_PY_CLASS(QELMTracer, TracerPtr) {
  c.doc("Distributed tracer");
  c.constructor<&py::construct_unique<qelm::QELMTracer, double>>({"sampling_rate"});
  c.method<&qelm::QELMTracer::start_trace>("start_trace", {"name"}, "Start a new trace from Python");
  // The caller names no parent; the span takes its place from the tracer's current context, so the
  // order in which spans are started and ended matters.
  c.method<&qelm::QELMTracer::start_span_from_context>("start_span_from_context", {"name", "kind"},
                                                       "Start a new span from Python using current context");
  // This and the next two methods refer to a span by its identifier, and each puts a prefix of its
  // own before the error text. The exception then shows which of the three operations failed, even
  // if the cause is the same.
  c.method<&qelm::QELMTracer::end_span>("end_span", {"span_id", "status"}, py::error_prefix(qelm::kEndSpanFailedPrefix),
                                        "End a span from Python");
  c.method<&qelm::QELMTracer::span_set_attribute>("span_set_attribute", {"span_id", "key", "value"},
                                                  py::error_prefix(qelm::kSetAttributeFailedPrefix),
                                                  "Set span attribute from Python");
  c.method<&qelm::QELMTracer::span_add_event>("span_add_event", {"span_id", "name", "attributes"},
                                              py::error_prefix(qelm::kAddEventFailedPrefix),
                                              "Add span event from Python");
  // Bound to the helper above, since the method of the tracer returns C++ records that have no
  // Python class.
  c.method<&tracer_export>("export_traces", {}, "Export traces from Python");
  // Counts traces, while the next method counts spans; one trace can hold several spans, so the
  // two numbers need not agree.
  c.method<&qelm::QELMTracer::active_trace_count>("active_trace_count", {}, "Get active trace count from Python");
  c.method<&qelm::QELMTracer::active_span_count>("active_span_count", {}, "Get active span count from Python");
}

QELM_PY_CLASS(QELMSystemMetricsCollector, qelm::QELMSystemMetricsCollector) {
  using T = qelm::QELMSystemMetricsCollector;
  c.doc("System metrics collector.\n\nSamples the machine's CPU, memory, swap, disk and network figures.");
  // The collector is an object to be kept between calls, since collect and refresh both work on
  // the system information it holds.
  c.constructor<&py::construct<T>>({});
  c.method<&T::collect>("collect", {}, "Collect a snapshot of the system metrics");
  c.method<&T::refresh>("refresh", {}, "Refresh the system information without taking a snapshot");
}

// No constructor is bound; a snapshot comes from the collector. The records are reached by calling
// a method and their figures by reading an attribute, as in snapshot.cpu().total_usage_percent.
// Since every call makes a copy, code that reads many figures should keep the record.
QELM_PY_CLASS(QELMSystemMetrics, qelm::QELMSystemMetrics) {
  using T = qelm::QELMSystemMetrics;
  c.doc("System metrics snapshot.\n\nImmutable; each record method returns a new copy.");
  c.member_getter<&T::cpu>("cpu", "CPU metrics of the snapshot");
  c.member_getter<&T::memory>("memory", "Memory metrics of the snapshot");
  c.member_getter<&T::disk>("disk", "Disk metrics of the snapshot");
  c.member_getter<&T::network>("network", "Network metrics of the snapshot");
  c.member_getter<&T::timestamp>("timestamp", "Milliseconds since the Unix epoch when the snapshot was taken");
}

// Like the other three records of a snapshot, it has no bound constructor and only read-only
// attributes, so its figures stay as they were when it was taken.
QELM_PY_CLASS(QELMCPUMetrics, qelm::QELMCPUMetrics) {
  using T = qelm::QELMCPUMetrics;
  c.doc("CPU metrics.");
  c.readonly_field<&T::total_usage_percent>("total_usage_percent", "Total CPU usage percentage");
  // One entry per core, so the length of the list depends on the machine.
  c.readonly_field<&T::per_core_usage>("per_core_usage", "Per-core CPU usage percentages");
  c.readonly_field<&T::context_switches>("context_switches", "Number of context switches (platform dependent)");
  c.readonly_field<&T::interrupts>("interrupts", "Number of interrupts (platform dependent)");
}

// Memory and swap are described by the same four figures each: total, used, free and a percentage.
QELM_PY_CLASS(QELMMemoryMetrics, qelm::QELMMemoryMetrics) {
  using T = qelm::QELMMemoryMetrics;
  c.doc("Memory metrics.");
  c.readonly_field<&T::total_bytes>("total_bytes", "Total memory in bytes");
  c.readonly_field<&T::used_bytes>("used_bytes", "Used memory in bytes");
  c.readonly_field<&T::free_bytes>("free_bytes", "Free memory in bytes");
  c.readonly_field<&T::usage_percent>("usage_percent", "Memory usage percentage");
  c.readonly_field<&T::swap_total_bytes>("swap_total_bytes", "Total swap memory in bytes");
  c.readonly_field<&T::swap_used_bytes>("swap_used_bytes", "Used swap memory in bytes");
  c.readonly_field<&T::swap_free_bytes>("swap_free_bytes", "Free swap memory in bytes");
  c.readonly_field<&T::swap_usage_percent>("swap_usage_percent", "Swap usage percentage");
}

// The first four figures describe space at the time of the snapshot; the other four count activity
// and depend on the platform, so portable code should not rely on them.
QELM_PY_CLASS(QELMDiskMetrics, qelm::QELMDiskMetrics) {
  using T = qelm::QELMDiskMetrics;
  c.doc("Disk metrics.");
  c.readonly_field<&T::total_bytes>("total_bytes", "Total disk space in bytes");
  c.readonly_field<&T::used_bytes>("used_bytes", "Used disk space in bytes");
  c.readonly_field<&T::free_bytes>("free_bytes", "Free disk space in bytes");
  c.readonly_field<&T::usage_percent>("usage_percent", "Disk usage percentage");
  c.readonly_field<&T::read_bytes>("read_bytes", "Total bytes read (platform dependent)");
  c.readonly_field<&T::write_bytes>("write_bytes", "Total bytes written (platform dependent)");
  c.readonly_field<&T::read_count>("read_count", "Total read operations (platform dependent)");
  c.readonly_field<&T::write_count>("write_count", "Total write operations (platform dependent)");
}

// The eight figures are every combination of bytes or packets, received or transmitted, and
// running total or rate per second.
QELM_PY_CLASS(QELMNetworkMetrics, qelm::QELMNetworkMetrics) {
  using T = qelm::QELMNetworkMetrics;
  c.doc("Network metrics.");
  c.readonly_field<&T::total_received_bytes>("total_received_bytes", "Total bytes received");
  c.readonly_field<&T::total_transmitted_bytes>("total_transmitted_bytes", "Total bytes transmitted");
  c.readonly_field<&T::received_bytes_per_sec>("received_bytes_per_sec", "Bytes received per second");
  c.readonly_field<&T::transmitted_bytes_per_sec>("transmitted_bytes_per_sec", "Bytes transmitted per second");
  c.readonly_field<&T::total_received_packets>("total_received_packets", "Total packets received");
  c.readonly_field<&T::total_transmitted_packets>("total_transmitted_packets", "Total packets transmitted");
  c.readonly_field<&T::received_packets_per_sec>("received_packets_per_sec", "Packets received per second");
  c.readonly_field<&T::transmitted_packets_per_sec>("transmitted_packets_per_sec", "Packets transmitted per second");
}

// Python reads and changes the settings through pairs of get and set methods, not attributes. A
// new setting needs both entries, and one with a limited range needs a checking function in place
// of the plain member setter.
QELM_PY_CLASS(QELMObservabilityConfig, qelm::QELMObservabilityConfig) {
  using T = qelm::QELMObservabilityConfig;
  c.doc("Configuration for the observability module.");
  c.constructor<&py::construct<T>>({});
  c.member_getter<&T::tracing_enabled>("get_tracing_enabled", "Get tracing enabled flag from Python");
  c.member_setter<&T::tracing_enabled>("set_tracing_enabled", "tracing_enabled",
                                       "Set tracing enabled flag from Python");
  c.member_getter<&T::metrics_enabled>("get_metrics_enabled", "Get metrics enabled flag from Python");
  c.member_setter<&T::metrics_enabled>("set_metrics_enabled", "metrics_enabled",
                                       "Set metrics enabled flag from Python");
  c.member_getter<&T::tracing_sampling_rate>("get_tracing_sampling_rate", "Get tracing sampling rate from Python");
  // Goes through the checking function above, not a member setter, so that a rate out of range
  // raises ValueError.
  c.method<&set_sampling_rate>("set_tracing_sampling_rate", {"tracing_sampling_rate"},
                               "Set tracing sampling rate from Python");
  c.member_getter<&T::tracing_sampling_strategy>("get_tracing_sampling_strategy",
                                                 "Get tracing sampling strategy from Python");
  c.member_setter<&T::tracing_sampling_strategy>("set_tracing_sampling_strategy", "tracing_sampling_strategy",
                                                 "Set tracing sampling strategy from Python");
  // The window and the bucket size are both given in whole settings of seconds and are changed by
  // separate calls, so a caller adjusting both passes through a state where only one is new.
  c.member_getter<&T::metrics_window_size_secs>("get_metrics_window_size_secs",
                                                "Get metrics window size in seconds from Python");
  c.member_setter<&T::metrics_window_size_secs>("set_metrics_window_size_secs", "metrics_window_size_secs",
                                                "Set metrics window size in seconds from Python");
  c.member_getter<&T::metrics_bucket_size_secs>("get_metrics_bucket_size_secs",
                                                "Get metrics bucket size in seconds from Python");
  c.member_setter<&T::metrics_bucket_size_secs>("set_metrics_bucket_size_secs", "metrics_bucket_size_secs",
                                                "Set metrics bucket size in seconds from Python");
}

QELM_PY_CLASS(QELMObservabilityData, qelm::QELMObservabilityData) {
  using T = qelm::QELMObservabilityData;
  c.doc("Exported observability data structure.");
  // The metrics are passed as finished text. The two counts have the same type, so only their
  // position decides which one is traces and which is spans.
  c.constructor<&py::construct<T, std::string, std::uint64_t, std::uint64_t>>(
      {"metrics", "active_traces", "active_spans"});
  // Only getters are bound, so from Python the contents are fixed once the object has been made.
  c.member_getter<&T::metrics>("get_metrics", "Get metrics data from Python");
  c.member_getter<&T::active_traces>("get_active_traces", "Get active traces count from Python");
  c.member_getter<&T::active_spans>("get_active_spans", "Get active spans count from Python");
}

QELM_PY_CLASS(QELMObservabilityModule, qelm::QELMObservabilityModule) {
  c.doc("Main observability module for QELM.");
  // Describes how the module is set up and does not return measured values; those come from a
  // registry's export or its lookups by name. No constructor is bound for the module.
  c.method<&qelm::QELMObservabilityModule::get_metrics>("get_metrics", {},
                                                        "Get a description of the module's configuration");
}
