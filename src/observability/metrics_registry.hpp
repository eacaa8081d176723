#pragma once
// Metrics by name and their Prometheus text export. One registry per service
// context, shared through std::shared_ptr.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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
  // Each metric's block is kept and rendered again only when the metric's
  // version moved, so an unchanged registry gives its kept text whatever
  // the clock says. The registry is locked only to see whether the list
  // changed (and then copy it), never while the windows are read.
  std::string export_prometheus() const;
  // Metric blocks export_prometheus has rendered so far.
  std::uint64_t rendered_blocks() const { return rendered_.load(std::memory_order_relaxed); }

 private:
  using Map = std::map<std::string, std::shared_ptr<QELMMetric>, std::less<>>;
  struct KeptBlock {
    std::string name;
    std::shared_ptr<QELMMetric> metric;
    std::uint64_t version = 0;
    bool rendered = false;
    std::string text;
  };

  Guarded<Map> metrics_;
  std::atomic<std::uint64_t> generation_{0};  // moves on at each register, under the write lock

  // The kept export, guarded by export_mu_ (taken before the registry lock).
  mutable std::mutex export_mu_;
  mutable std::vector<KeptBlock> kept_blocks_;
  mutable std::uint64_t kept_generation_ = 0;
  mutable bool kept_list_ = false;
  mutable bool kept_text_valid_ = false;
  mutable std::string kept_text_;
  mutable std::atomic<std::uint64_t> rendered_{0};
};

}  // namespace qelm
