// Python classes of the application health report types, and the health
// checker's probe kinds and summary record.

#include "app/health.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/bind/bind.hpp"
#include "service_mesh/health_check.hpp"

// Gives Python the value types of health reporting: a status, a check result that carries one, a
// report built over a list of results, and the settings and summary of the checks. Most bindings
// point straight at C++ members. Small adapter functions stand in where a value changes form on
// the way: durations become whole seconds or milliseconds, and the summary's status becomes text.
// Status and result are declared ahead of the bindings that use them.
QELM_PY_DECLARE(qelm::QELMHealthStatus)
QELM_PY_DECLARE(qelm::QELMHealthCheckResult)

namespace {

namespace py = qelm::py;
using qelm::QELMHealthCheckConfig;
using qelm::QELMHealthCheckResult;
using qelm::QELMHealthReport;
using qelm::QELMHealthStatus;
using qelm::QELMHealthSummary;
using Seconds = std::chrono::duration<std::uint64_t>;

// ---- QELMHealthStatus ----

// ---- QELMHealthCheckResult ----

// ---- QELMHealthCheckConfig ----

QELMHealthCheckConfig new_config(std::uint64_t check_interval, std::uint64_t timeout, std::uint32_t failure_threshold,
                                 std::uint32_t success_threshold, bool enabled) {
  // The values are matched by position, here and in the constructor's list of argument names
  // below. The two thresholds share one type, so swapping them in just one place would still
  // compile and silently exchange their meaning.
  return {Seconds(check_interval), Seconds(timeout), failure_threshold, success_threshold, enabled};
}
// The two durations are read and written in whole seconds. A failed write
// names its argument `value`, so the setter converts the value itself.
template <Seconds QELMHealthCheckConfig::*Field>
std::uint64_t get_seconds(const QELMHealthCheckConfig& c) {
  return (c.*Field).count();
}
// The field is a template argument, so each instance is an ordinary function that can be bound
// like any other, and one body serves both check_interval and timeout.
template <Seconds QELMHealthCheckConfig::*Field>
py::PyResult<void> set_seconds(QELMHealthCheckConfig& c, PyObject* value) {
  std::optional<std::uint64_t> seconds;
  // A failed conversion returns before the assignment, so the config keeps its old duration and
  // the caller gets the conversion's own exception, relabelled.
  if (!py::FromPy<std::uint64_t>::extract(value, seconds)) {
    py::relabel_argument_error("value");
    return py::error_set();
  }
  // Seconds counts in the same unsigned 64-bit type that was extracted, so nothing is scaled or
  // cut: 30 is stored as 30 s and get_seconds returns 30.
  c.*Field = Seconds(*seconds);
  return {};
}

// ---- QELMHealthReport ----

// ---- QELMHealthSummary ----

std::uint64_t summary_average_ms(const QELMHealthSummary& s) {
  // duration_cast truncates toward zero: an average of 2.9 ms is reported as 2, and one below 1 ms
  // as 0.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(s.average_response_time).count());
}
// Python receives a string here, not a QELMHealthStatus member, so callers compare it with text;
// returning the enumeration instead would break those comparisons.
std::string summary_status(const QELMHealthSummary& s) { return std::string(qelm::debug_text(s.overall_status)); }

}  // namespace

QELM_PY_CLASS(QELMHealthStatus, qelm::QELMHealthStatus) {
  using S = qelm::QELMHealthStatus;
  c.doc("Health status enumeration representing the state of a component or service.");
  c.repr<&qelm::health_status_repr>();
  c.str<&qelm::health_status_text>();
  c.enum_values(
      {{"Healthy", S::Healthy}, {"Degraded", S::Degraded}, {"Unhealthy", S::Unhealthy}, {"Unknown", S::Unknown}});
  c.static_method<&qelm::merge_statuses>("merge_statuses", {"statuses"},
                                         "The worst of the statuses; Unknown for none.");
}

QELM_PY_CLASS(QELMHealthCheckResult, qelm::QELMHealthCheckResult) {
  c.doc("Result of a health check execution.");
  // The template arguments are the C++ types the three Python arguments are converted to, in the
  // order of the names. Only message is optional and may be None.
  c.constructor<&py::construct<QELMHealthCheckResult, std::string, QELMHealthStatus, std::optional<std::string>>>(
      {"name", "status", "message"});
  c.static_method<&QELMHealthCheckResult::create_healthy>("create_healthy", {"name", "message"});
  c.static_method<&QELMHealthCheckResult::create_degraded>("create_degraded", {"name", "message"});
  c.static_method<&QELMHealthCheckResult::create_unhealthy>("create_unhealthy", {"name", "message"});
  c.static_method<&QELMHealthCheckResult::create_unknown>("create_unknown", {"name", "message"});
  c.getter<&QELMHealthCheckResult::name>("name");
  c.getter<&QELMHealthCheckResult::status>("status");
  c.getter<&QELMHealthCheckResult::message>("message");
  c.str<&QELMHealthCheckResult::display_text>();
  c.repr<&QELMHealthCheckResult::repr>();
}

QELM_PY_CLASS(QELMHealthCheckConfig, qelm::QELMHealthCheckConfig) {
  c.doc("Configuration for health checks.");
  c.constructor<&new_config>({"check_interval", "timeout", "failure_threshold", "success_threshold", "enabled"});
  c.static_method<&QELMHealthCheckConfig::default_config>("default_config", {}, "The default settings.");
  c.getter<&get_seconds<&QELMHealthCheckConfig::check_interval>>("check_interval", "Seconds between two checks.");
  c.setter<&set_seconds<&QELMHealthCheckConfig::check_interval>>("check_interval");
  c.getter<&get_seconds<&QELMHealthCheckConfig::timeout>>("timeout", "Seconds a check may take.");
  c.setter<&set_seconds<&QELMHealthCheckConfig::timeout>>("timeout");
  // Unlike the two durations, the thresholds and the enabled flag have no setter: changing one
  // from Python means building a new config.
  c.readonly_field<&QELMHealthCheckConfig::failure_threshold>("failure_threshold");
  c.readonly_field<&QELMHealthCheckConfig::success_threshold>("success_threshold");
  c.readonly_field<&QELMHealthCheckConfig::enabled>("enabled");
  c.repr<&QELMHealthCheckConfig::repr>();
}

QELM_PY_CLASS(QELMHealthReport, qelm::QELMHealthReport) {
  c.doc("Comprehensive health report containing status of all components.");
  c.constructor<&py::construct<QELMHealthReport>>({});
  c.static_method<&QELMHealthReport::create>("create", {}, "A new empty report.");
  c.static_method<&QELMHealthReport::from_results>("from_results", {"results"}, "A report over the results, in order.");
  // The status and the counts have getters only. From Python a report is filled by from_results
  // alone, so a changed set of results needs a new report.
  c.getter<&QELMHealthReport::overall_status>("overall_status");
  c.getter<&QELMHealthReport::total_components>("total_components");
  c.getter<&QELMHealthReport::healthy_count>("healthy_count");
  c.getter<&QELMHealthReport::degraded_count>("degraded_count");
  c.getter<&QELMHealthReport::unhealthy_count>("unhealthy_count");
  c.getter<&QELMHealthReport::unknown_count>("unknown_count");
  c.str<&QELMHealthReport::display_text>();
  c.repr<&QELMHealthReport::repr>();
}

QELM_PY_CLASS(QELMHealthCheckType, qelm::QELMHealthCheckType) {
  using T = qelm::QELMHealthCheckType;
  c.doc("Types of health checks supported.");
  c.enum_values({{"Http", T::Http}, {"Tcp", T::Tcp}, {"Grpc", T::Grpc}, {"Custom", T::Custom}});
}

// No constructor is bound, so a summary reaches Python only as a value handed over by C++ code.
QELM_PY_CLASS(QELMHealthSummary, qelm::QELMHealthSummary) {
  c.doc("Summary of health check results.");
  using S = QELMHealthSummary;
  c.member_getter<&S::service_name>("get_service_name");
  c.member_getter<&S::total_checks>("get_total_checks");
  c.member_getter<&S::healthy_checks>("get_healthy_checks");
  c.member_getter<&S::unhealthy_checks>("get_unhealthy_checks");
  c.member_getter<&S::success_rate>("get_success_rate");
  c.method<&summary_average_ms>("get_average_response_time_ms");
  c.method<&summary_status>("get_overall_status");
}
