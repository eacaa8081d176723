#pragma once
// Metrics by name and their Prometheus text export. One registry per service
// context, shared through std::shared_ptr.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "observability/guarded.hpp"
#include "observability/metric.hpp"

namespace qelm {

inline constexpr std::string_view kRegistryLockContext = "metrics registry";
inline constexpr std::string_view kRegistryCountLockContext = "metrics registry for count";
inline constexpr std::string_view kRegistryNamesLockContext = "metrics registry for names";
inline constexpr std::string_view kRegistryExportLockContext = "metrics registry for export";
inline constexpr std::string_view kRegistryExportLockFailedText = "# Error: Failed to acquire metrics registry lock";
inline constexpr std::string_view kInvalidMetricNamePrefix = "Invalid metric name: ";
inline constexpr std::string_view kNullMetricText = "No metric given";

// Prometheus metric names: [a-zA-Z_:][a-zA-Z0-9_:]*.
bool is_valid_metric_name(std::string_view name);
// "counter", "gauge", "histogram", "summary".
std::string_view prometheus_type_name(QELMMetricType type);

class QELMMetricsRegistry {
 public:
  static std::shared_ptr<QELMMetricsRegistry> create() { return std::make_shared<QELMMetricsRegistry>(); }

  // Keeps `metric` itself under its configured name, so what is recorded
  // into it later shows here; replaces a metric of the same name. Fails with
  // InvalidInput for a name that is not a valid metric name.
  QELMResult<void> register_metric(std::shared_ptr<QELMMetric> metric);

  std::optional<double> get_metric_value(std::string_view name) const;
  std::uint64_t get_metric_count() const;
  // Ascending by name, the order of the export.
  std::vector<std::string> get_all_metric_names() const;
  // Prometheus text format 0.0.4: per metric a HELP line (help escaped), a
  // TYPE line and its value lines, then an empty line.
  // Renders a copy of the metric list, so the registry is not locked while
  // the windows are read.
  std::string export_prometheus() const;

 private:
  using Map = std::map<std::string, std::shared_ptr<QELMMetric>, std::less<>>;
  Guarded<Map> metrics_;
};

}  // namespace qelm
