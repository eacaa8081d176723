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

namespace {

namespace py = qelm::py;

using MetricPtr = std::shared_ptr<qelm::QELMMetric>;
using RegistryPtr = std::shared_ptr<qelm::QELMMetricsRegistry>;
using TracerPtr = std::unique_ptr<qelm::QELMTracer>;

// Plain field access for the get_x / set_x methods and the snapshot's records.
template <class M>
struct MemberOf;
template <class S, class V>
struct MemberOf<V S::*> {
  using Self = S;
  using Value = V;
};
template <auto M>
typename MemberOf<decltype(M)>::Value get_member(const typename MemberOf<decltype(M)>::Self& self) {
  return self.*M;
}
template <auto M>
void set_member(typename MemberOf<decltype(M)>::Self& self, typename MemberOf<decltype(M)>::Value value) {
  self.*M = std::move(value);
}

// ---- metrics ------------------------------------------------------------------------

qelm::QELMMetricConfig make_metric_config(std::string name, qelm::QELMMetricType metric_type,
                                          py::Given<std::string> help, std::optional<std::vector<double>> buckets,
                                          std::optional<std::vector<double>> quantiles) {
  qelm::QELMMetricConfig config{.name = std::move(name), .metric_type = metric_type};
  if (help.value) config.help = std::move(*help.value);
  if (buckets) config.buckets = std::move(*buckets);
  if (quantiles) config.quantiles = std::move(*quantiles);
  return config;
}

MetricPtr make_metric(qelm::QELMMetricConfig config) { return std::make_shared<qelm::QELMMetric>(std::move(config)); }
qelm::QELMResult<void> metric_record(const MetricPtr& self, double value) { return self->record(value); }
double metric_value(const MetricPtr& self) { return self->value(); }
std::uint64_t metric_total_count(const MetricPtr& self) { return self->total_count(); }

RegistryPtr make_registry() { return qelm::QELMMetricsRegistry::create(); }
qelm::QELMResult<void> registry_register(const RegistryPtr& self, const MetricPtr& metric) {
  return self->register_metric(metric);
}
std::optional<double> registry_value(const RegistryPtr& self, std::string_view name) {
  return self->get_metric_value(name);
}
std::uint64_t registry_count(const RegistryPtr& self) { return self->get_metric_count(); }
std::vector<std::string> registry_names(const RegistryPtr& self) { return self->get_all_metric_names(); }
std::string registry_export(const RegistryPtr& self) { return self->export_prometheus(); }

// ---- tracer ---------------------------------------------------------------------------

// Plain data of the trace export, in the order of its keys.
PyObject* json_to_py(const nlohmann::ordered_json& j) {
  using Kind = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case Kind::boolean:
      return py::to_py(j.get<bool>());
    case Kind::number_unsigned:
      return py::to_py(j.get<std::uint64_t>());
    case Kind::number_integer:
      return py::to_py(j.get<std::int64_t>());
    case Kind::number_float:
      return py::to_py(j.get<double>());
    case Kind::string:
      return py::to_py(j.get_ref<const std::string&>());
    case Kind::array: {
      py::PyRef list = py::PyRef::steal(py::detail::new_list(static_cast<Py_ssize_t>(j.size())));
      Py_ssize_t i = 0;
      for (const auto& item : j) {
        PyObject* o = json_to_py(item);
        if (!o) return nullptr;
        PyList_SET_ITEM(list.get(), i++, o);
      }
      return list.take();
    }
    case Kind::object: {
      py::PyRef dict = py::PyRef::steal(py::detail::new_dict());
      for (const auto& [key, value] : j.items()) {
        PyObject* k = py::to_py(key);
        if (!k) return nullptr;
        PyObject* v = json_to_py(value);
        if (!v) {
          Py_DECREF(k);
          return nullptr;
        }
        if (!py::detail::dict_set(dict.get(), k, v)) return nullptr;
      }
      return dict.take();
    }
    default:
      return py::none();
  }
}

// The tracer's error raised as RuntimeError after the operation's prefix.
py::PyResult<void> with_prefix(std::string_view prefix, const qelm::QELMResult<void>& r) {
  if (!r) return py::raise(PyExc_RuntimeError, std::string(prefix) + r.error().message());
  return {};
}

TracerPtr make_tracer(double sampling_rate) { return std::make_unique<qelm::QELMTracer>(sampling_rate); }
std::optional<std::string> tracer_start_trace(const TracerPtr& self, std::string_view name) {
  return self->start_trace(name);
}
std::optional<std::string> tracer_start_span(const TracerPtr& self, std::string_view name, std::string_view kind) {
  return self->start_span_from_context(name, kind);
}
py::PyResult<void> tracer_end_span(const TracerPtr& self, std::string_view span_id, std::string_view status) {
  return with_prefix(qelm::kEndSpanFailedPrefix, self->end_span(span_id, status));
}
py::PyResult<void> tracer_set_attribute(const TracerPtr& self, std::string_view span_id, std::string key,
                                        std::string value) {
  return with_prefix(qelm::kSetAttributeFailedPrefix,
                     self->span_set_attribute(span_id, std::move(key), std::move(value)));
}
py::PyResult<void> tracer_add_event(const TracerPtr& self, std::string_view span_id, std::string name,
                                    qelm::SpanAttributes attributes) {
  return with_prefix(qelm::kAddEventFailedPrefix,
                     self->span_add_event(span_id, std::move(name), std::move(attributes)));
}
PyObject* tracer_export(const TracerPtr& self) { return json_to_py(qelm::traces_to_json(self->export_traces())); }
std::uint64_t tracer_trace_count(const TracerPtr& self) { return self->active_trace_count(); }
std::uint64_t tracer_span_count(const TracerPtr& self) { return self->active_span_count(); }

// ---- system metrics -------------------------------------------------------------------

qelm::QELMSystemMetricsCollector make_collector() { return qelm::QELMSystemMetricsCollector(); }

// ---- settings -------------------------------------------------------------------------

qelm::QELMObservabilityConfig make_observability_config() { return {}; }
py::PyResult<void> set_sampling_rate(qelm::QELMObservabilityConfig& self, double tracing_sampling_rate) {
  if (!self.set_tracing_sampling_rate(tracing_sampling_rate))
    return py::raise(PyExc_ValueError, qelm::kSamplingRateRangeText);
  return {};
}

qelm::QELMObservabilityData make_observability_data(std::string metrics, std::uint64_t active_traces,
                                                    std::uint64_t active_spans) {
  return {std::move(metrics), active_traces, active_spans};
}

}  // namespace

QELM_PY_CLASS(QELMMetricType, qelm::QELMMetricType) {
  using T = qelm::QELMMetricType;
  c.doc("Metric types supported");
  c.enum_values({{"Counter", T::Counter}, {"Gauge", T::Gauge}, {"Histogram", T::Histogram}, {"Summary", T::Summary}});
}

QELM_PY_CLASS(QELMMetricConfig, qelm::QELMMetricConfig) {
  c.doc("Metric configuration");
  c.constructor<&make_metric_config>({"name", "metric_type", "help=\"\"", "buckets=None", "quantiles=None"});
}

QELM_PY_CLASS(QELMMetricSample, qelm::QELMMetricSample) { c.doc("A single metric sample"); }

QELM_PY_CLASS(QELMMetric, MetricPtr) {
  c.doc("A single metric with sliding window aggregation");
  c.constructor<&make_metric>({"config"});
  c.method<&metric_record>("record", {"value"}, "Record a value from Python");
  c.method<&metric_value>("get_value", {}, "Get current value from Python");
  c.method<&metric_total_count>("get_total_count", {}, "Get total count from Python");
}

QELM_PY_CLASS(QELMMetricsRegistry, RegistryPtr) {
  c.doc("Metrics registry to manage multiple metrics");
  c.constructor<&make_registry>({});
  c.method<&registry_register>("register", {"metric"}, "Register a metric from Python");
  c.method<&registry_value>("get_metric_value", {"name"}, "Get a metric's current value by name from Python");
  c.method<&registry_count>("get_metric_count", {}, "Get metric count from Python");
  c.method<&registry_names>("get_all_metric_names", {}, "Get all metric names from Python");
  c.method<&registry_export>("export_prometheus", {}, "Export metrics in Prometheus format from Python");
}

QELM_PY_CLASS(QELMTracer, TracerPtr) {
  c.doc("Distributed tracer");
  c.constructor<&make_tracer>({"sampling_rate"});
  c.method<&tracer_start_trace>("start_trace", {"name"}, "Start a new trace from Python");
  c.method<&tracer_start_span>("start_span_from_context", {"name", "kind"},
                               "Start a new span from Python using current context");
  c.method<&tracer_end_span>("end_span", {"span_id", "status"}, "End a span from Python");
  c.method<&tracer_set_attribute>("span_set_attribute", {"span_id", "key", "value"}, "Set span attribute from Python");
  c.method<&tracer_add_event>("span_add_event", {"span_id", "name", "attributes"}, "Add span event from Python");
  c.method<&tracer_export>("export_traces", {}, "Export traces from Python");
  c.method<&tracer_trace_count>("active_trace_count", {}, "Get active trace count from Python");
  c.method<&tracer_span_count>("active_span_count", {}, "Get active span count from Python");
}

QELM_PY_CLASS(QELMSystemMetricsCollector, qelm::QELMSystemMetricsCollector) {
  using T = qelm::QELMSystemMetricsCollector;
  c.doc("System metrics collector.\n\nSamples the machine's CPU, memory, swap, disk and network figures.");
  c.constructor<&make_collector>({});
  c.method<&T::collect>("collect", {}, "Collect a snapshot of the system metrics");
  c.method<&T::refresh>("refresh", {}, "Refresh the system information without taking a snapshot");
}

QELM_PY_CLASS(QELMSystemMetrics, qelm::QELMSystemMetrics) {
  using T = qelm::QELMSystemMetrics;
  c.doc("System metrics snapshot.\n\nImmutable; each record method returns a new copy.");
  c.method<&get_member<&T::cpu>>("cpu", {}, "CPU metrics of the snapshot");
  c.method<&get_member<&T::memory>>("memory", {}, "Memory metrics of the snapshot");
  c.method<&get_member<&T::disk>>("disk", {}, "Disk metrics of the snapshot");
  c.method<&get_member<&T::network>>("network", {}, "Network metrics of the snapshot");
  c.method<&get_member<&T::timestamp>>("timestamp", {},
                                       "Milliseconds since the Unix epoch when the snapshot was taken");
}

QELM_PY_CLASS(QELMCPUMetrics, qelm::QELMCPUMetrics) {
  using T = qelm::QELMCPUMetrics;
  c.doc("CPU metrics.");
  c.readonly_field<&T::total_usage_percent>("total_usage_percent", "Total CPU usage percentage");
  c.readonly_field<&T::per_core_usage>("per_core_usage", "Per-core CPU usage percentages");
  c.readonly_field<&T::context_switches>("context_switches", "Number of context switches (platform dependent)");
  c.readonly_field<&T::interrupts>("interrupts", "Number of interrupts (platform dependent)");
}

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

QELM_PY_CLASS(QELMObservabilityConfig, qelm::QELMObservabilityConfig) {
  using T = qelm::QELMObservabilityConfig;
  c.doc("Configuration for the observability module.");
  c.constructor<&make_observability_config>({});
  c.method<&get_member<&T::tracing_enabled>>("get_tracing_enabled", {}, "Get tracing enabled flag from Python");
  c.method<&set_member<&T::tracing_enabled>>("set_tracing_enabled", {"tracing_enabled"},
                                             "Set tracing enabled flag from Python");
  c.method<&get_member<&T::metrics_enabled>>("get_metrics_enabled", {}, "Get metrics enabled flag from Python");
  c.method<&set_member<&T::metrics_enabled>>("set_metrics_enabled", {"metrics_enabled"},
                                             "Set metrics enabled flag from Python");
  c.method<&get_member<&T::tracing_sampling_rate>>("get_tracing_sampling_rate", {},
                                                   "Get tracing sampling rate from Python");
  c.method<&set_sampling_rate>("set_tracing_sampling_rate", {"tracing_sampling_rate"},
                               "Set tracing sampling rate from Python");
  c.method<&get_member<&T::tracing_sampling_strategy>>("get_tracing_sampling_strategy", {},
                                                       "Get tracing sampling strategy from Python");
  c.method<&set_member<&T::tracing_sampling_strategy>>("set_tracing_sampling_strategy", {"tracing_sampling_strategy"},
                                                       "Set tracing sampling strategy from Python");
  c.method<&get_member<&T::metrics_window_size_secs>>("get_metrics_window_size_secs", {},
                                                      "Get metrics window size in seconds from Python");
  c.method<&set_member<&T::metrics_window_size_secs>>("set_metrics_window_size_secs", {"metrics_window_size_secs"},
                                                      "Set metrics window size in seconds from Python");
  c.method<&get_member<&T::metrics_bucket_size_secs>>("get_metrics_bucket_size_secs", {},
                                                      "Get metrics bucket size in seconds from Python");
  c.method<&set_member<&T::metrics_bucket_size_secs>>("set_metrics_bucket_size_secs", {"metrics_bucket_size_secs"},
                                                      "Set metrics bucket size in seconds from Python");
}

QELM_PY_CLASS(QELMObservabilityData, qelm::QELMObservabilityData) {
  using T = qelm::QELMObservabilityData;
  c.doc("Exported observability data structure.");
  c.constructor<&make_observability_data>({"metrics", "active_traces", "active_spans"});
  c.method<&get_member<&T::metrics>>("get_metrics", {}, "Get metrics data from Python");
  c.method<&get_member<&T::active_traces>>("get_active_traces", {}, "Get active traces count from Python");
  c.method<&get_member<&T::active_spans>>("get_active_spans", {}, "Get active spans count from Python");
}

QELM_PY_CLASS(QELMObservabilityModule, qelm::QELMObservabilityModule) {
  c.doc("Main observability module for QELM.");
  c.method<&qelm::QELMObservabilityModule::get_metrics>("get_metrics", {},
                                                        "Get a description of the module's configuration");
}
