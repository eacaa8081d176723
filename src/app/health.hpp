#pragma once
// Application health report types: a status, the result of checking one
// component, a report summing many results and the settings of a check.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qelm {

enum class QELMHealthStatus : std::uint8_t { Healthy, Degraded, Unhealthy, Unknown };

// "healthy", "degraded", "unhealthy", "unknown".
std::string_view health_status_text(QELMHealthStatus status);
// "Healthy", "Degraded", "Unhealthy", "Unknown".
std::string_view debug_text(QELMHealthStatus status);
// "QELMHealthStatus::healthy".
std::string health_status_repr(QELMHealthStatus status);

// Empty: Unknown; else the worst of Unhealthy > Degraded > Unknown > Healthy.
QELMHealthStatus merge_statuses(std::span<const QELMHealthStatus> statuses);

struct QELMHealthCheckResult {
  std::string name;
  QELMHealthStatus status = QELMHealthStatus::Unknown;
  std::optional<std::string> message;

  static QELMHealthCheckResult create_healthy(std::string name, std::optional<std::string> message);
  static QELMHealthCheckResult create_degraded(std::string name, std::optional<std::string> message);
  static QELMHealthCheckResult create_unhealthy(std::string name, std::optional<std::string> message);
  static QELMHealthCheckResult create_unknown(std::string name, std::optional<std::string> message);

  // "db: healthy"
  std::string display_text() const;
  // QELMHealthCheckResult { name: "db", status: Healthy }
  std::string repr() const;
};

struct QELMHealthCheckConfig {
  std::chrono::duration<std::uint64_t> check_interval{30};
  std::chrono::duration<std::uint64_t> timeout{5};
  std::uint32_t failure_threshold = 3;
  std::uint32_t success_threshold = 2;
  bool enabled = true;

  static QELMHealthCheckConfig default_config() { return {}; }
  // QELMHealthCheckConfig { check_interval: 30, timeout: 5, ... enabled: true }
  std::string repr() const;
};

class QELMHealthReport {
 public:
  QELMHealthReport() = default;
  static QELMHealthReport create() { return {}; }
  static QELMHealthReport from_results(std::span<const QELMHealthCheckResult> results);

  // Counts the result and keeps it as the latest for its name.
  void add_result(QELMHealthCheckResult result);

  QELMHealthStatus overall_status() const { return overall_status_; }
  std::uint64_t total_components() const { return total_components_; }
  std::uint64_t healthy_count() const { return healthy_count_; }
  std::uint64_t degraded_count() const { return degraded_count_; }
  std::uint64_t unhealthy_count() const { return unhealthy_count_; }
  std::uint64_t unknown_count() const { return unknown_count_; }
  const std::map<std::string, QELMHealthCheckResult, std::less<>>& components() const { return components_; }

  // QELMHealthReport: healthy (1/1 healthy, 0 degraded, 0 unhealthy, 0 unknown)
  std::string display_text() const;
  // QELMHealthReport { overall_status: Healthy, total_components: 1 }
  std::string repr() const;

 private:
  QELMHealthStatus overall_status_ = QELMHealthStatus::Unknown;
  std::uint64_t total_components_ = 0;
  std::uint64_t healthy_count_ = 0;
  std::uint64_t degraded_count_ = 0;
  std::uint64_t unhealthy_count_ = 0;
  std::uint64_t unknown_count_ = 0;
  std::map<std::string, QELMHealthCheckResult, std::less<>> components_;
};

}  // namespace qelm
