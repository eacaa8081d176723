/*
 * Turns single health check results into a report with one overall status, and renders statuses,
 * results and reports as text. add_result is the centre: it counts the result by status, stores it
 * under its name and passes the stored statuses to merge_statuses. from_results feeds a whole span
 * through the same path, so both ways of filling a report give the same outcome. The display texts
 * use the lowercase status names, the result and report repr forms the capitalised ones.
 */
#include "app/health.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/debug_text.hpp"

namespace qelm {
namespace {
// Both tables are indexed by the enumerator's numeric value, so their order must follow
// QELMHealthStatus; at() throws std::out_of_range for a value above 3.
constexpr std::array<std::string_view, 4> kStatusTexts{"healthy", "degraded", "unhealthy", "unknown"};
constexpr std::array<std::string_view, 4> kStatusNames{"Healthy", "Degraded", "Unhealthy", "Unknown"};
constexpr std::string_view kStatusReprPrefix = "QELMHealthStatus::";
}  // namespace

std::string_view health_status_text(QELMHealthStatus s) { return kStatusTexts.at(static_cast<std::size_t>(s)); }
std::string_view debug_text(QELMHealthStatus s) { return kStatusNames.at(static_cast<std::size_t>(s)); }
std::string health_status_repr(QELMHealthStatus s) {
  return std::string(kStatusReprPrefix) + std::string(health_status_text(s));
}

// Precedence runs Unhealthy, Degraded, Unknown, Healthy, which is not the numeric order: {Healthy,
// Unknown} gives Unknown, while {Unknown, Degraded} gives Degraded. Healthy therefore needs a
// non-empty set in which every status is Healthy.
QELMHealthStatus merge_statuses(std::span<const QELMHealthStatus> statuses) {
  if (statuses.empty()) return QELMHealthStatus::Unknown;
  auto any = [&](QELMHealthStatus s) { return std::find(statuses.begin(), statuses.end(), s) != statuses.end(); };
  if (any(QELMHealthStatus::Unhealthy)) return QELMHealthStatus::Unhealthy;
  if (any(QELMHealthStatus::Degraded)) return QELMHealthStatus::Degraded;
  if (any(QELMHealthStatus::Unknown)) return QELMHealthStatus::Unknown;
  return QELMHealthStatus::Healthy;
}

QELMHealthCheckResult QELMHealthCheckResult::create_healthy(std::string name, std::optional<std::string> message) {
  return {std::move(name), QELMHealthStatus::Healthy, std::move(message)};
}
QELMHealthCheckResult QELMHealthCheckResult::create_degraded(std::string name, std::optional<std::string> message) {
  return {std::move(name), QELMHealthStatus::Degraded, std::move(message)};
}
QELMHealthCheckResult QELMHealthCheckResult::create_unhealthy(std::string name, std::optional<std::string> message) {
  return {std::move(name), QELMHealthStatus::Unhealthy, std::move(message)};
}
QELMHealthCheckResult QELMHealthCheckResult::create_unknown(std::string name, std::optional<std::string> message) {
  return {std::move(name), QELMHealthStatus::Unknown, std::move(message)};
}

std::string QELMHealthCheckResult::display_text() const {
  return fmt::format("{}: {}", name, health_status_text(status));
}

std::string QELMHealthCheckResult::repr() const {
  return fmt::format("QELMHealthCheckResult {{ name: {}, status: {} }}", quote_debug(name), debug_text(status));
}

std::string QELMHealthCheckConfig::repr() const {
  // count() drops the unit, so both durations appear as bare numbers.
  return fmt::format(
      "QELMHealthCheckConfig {{ check_interval: {}, timeout: {}, failure_threshold: {}, success_threshold: {}, "
      "enabled: {} }}",
      check_interval.count(), timeout.count(), failure_threshold, success_threshold, enabled);
}

QELMHealthReport QELMHealthReport::from_results(std::span<const QELMHealthCheckResult> results) {
  QELMHealthReport report;
  for (const auto& r : results) report.add_result(r);
  return report;
}

void QELMHealthReport::add_result(QELMHealthCheckResult result) {
  switch (result.status) {
    case QELMHealthStatus::Healthy:
      ++healthy_count_;
      break;
    case QELMHealthStatus::Degraded:
      ++degraded_count_;
      break;
    case QELMHealthStatus::Unhealthy:
      ++unhealthy_count_;
      break;
    case QELMHealthStatus::Unknown:
      ++unknown_count_;
      break;
  }
  ++total_components_;
  // The name is copied out first because the whole result, name included, is moved into the map.
  auto key = result.name;
  components_.insert_or_assign(std::move(key), std::move(result));
  // Recomputed from the stored entries instead of merged into the old value, because a replaced
  // entry can improve the status: "db" Unhealthy followed by "db" Healthy ends as Healthy.
  std::vector<QELMHealthStatus> statuses;
  statuses.reserve(components_.size());
  for (const auto& [name, r] : components_) statuses.push_back(r.status);
  overall_status_ = merge_statuses(statuses);
}

// Two healthy components and one degraded, all with different names, read "QELMHealthReport:
// degraded (2/3 healthy, 1 degraded, 0 unhealthy, 0 unknown)".
std::string QELMHealthReport::display_text() const {
  return fmt::format("QELMHealthReport: {} ({}/{} healthy, {} degraded, {} unhealthy, {} unknown)",
                     health_status_text(overall_status_), healthy_count_, total_components_, degraded_count_,
                     unhealthy_count_, unknown_count_);
}

std::string QELMHealthReport::repr() const {
  return fmt::format("QELMHealthReport {{ overall_status: {}, total_components: {} }}", debug_text(overall_status_),
                     total_components_);
}

}  // namespace qelm
