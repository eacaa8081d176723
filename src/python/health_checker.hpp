#pragma once
// The Python classes of the health checker and of its per-probe results,
// written once for qelm (src/python/health_checker.cpp) and for the test
// extension that builds checkers with other probe settings.
//
// Nothing here needs a runtime: results and summaries are read under the
// checker's lock on the calling thread. Only stop_health_check waits (for the
// pair's task to end), with the interpreter lock released.

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/bind/bind.hpp"
#include "python/bind/wait.hpp"
#include "python/traffic.hpp"
#include "service_mesh/health_checker.hpp"

QELM_PY_DECLARE(qelm::EndpointCheckResult)
QELM_PY_DECLARE(qelm::QELMHealthSummary)

namespace qelm::pyhealth {

inline constexpr std::string_view kStartFailed = "Failed to start health check: ";
inline constexpr std::string_view kSummaryFailed = "Failed to get health summary: ";
inline constexpr std::string_view kZeroInterval = "check_interval must be greater than zero";

// Whole seconds as a duration, saturating.
inline std::chrono::nanoseconds seconds_saturated(std::uint64_t seconds) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
  if (seconds > kMax / 1'000'000'000) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

inline py::PyResult<QELMHealthChecker> make_checker(std::uint64_t check_interval) {
  if (check_interval == 0) return py::raise(PyExc_ValueError, std::string(kZeroInterval));
  return QELMHealthChecker(seconds_saturated(check_interval));
}

inline py::PyResult<QELMHealthSummary> summary(const QELMHealthChecker& c, std::string_view service_name) {
  return pytraffic::checked(QELMResult<QELMHealthSummary>(c.get_service_health_summary(service_name)), kSummaryFailed);
}
inline py::PyResult<void> start(const QELMHealthChecker& c, std::string_view service_name, std::string_view endpoint) {
  return pytraffic::checked(c.start_health_check(service_name, endpoint), kStartFailed);
}
inline void stop(const QELMHealthChecker& c, std::string service_name, std::string endpoint) {
  py::allow_threads([&] { c.stop_health_check(service_name, endpoint); });
}
inline std::vector<EndpointCheckResult> status(const QELMHealthChecker& c, std::string_view service_name) {
  return c.get_health_status(service_name);
}

// The four methods, in their order.
template <class Builder>
void define_checker_methods(Builder& c) {
  c.template method<&summary>("get_service_health_summary", {"service_name"}, "Get service health summary from Python");
  c.template method<&start>("start_health_check", {"service_name", "endpoint"}, "Start health check from Python");
  c.template method<&stop>("stop_health_check", {"service_name", "endpoint"}, "Stop health check from Python");
  c.template method<&status>("get_health_status", {"service_name"}, "Get health status from Python");
}

template <class Builder>
void define_checker(Builder& c) {
  c.doc(
      "Main health checker service.\n\n"
      "This struct provides the core functionality for managing health checks, including\n"
      "registering health checks, starting background monitoring, and retrieving health status.");
  c.template constructor<&make_checker>({"check_interval"});
  define_checker_methods(c);
}

inline const std::string& result_service(const EndpointCheckResult& r) { return r.service_name; }
inline const std::string& result_endpoint(const EndpointCheckResult& r) { return r.endpoint; }
inline bool result_healthy(const EndpointCheckResult& r) { return r.is_healthy; }
inline std::optional<std::uint16_t> result_status(const EndpointCheckResult& r) { return r.status_code; }
inline std::uint64_t result_ms(const EndpointCheckResult& r) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(r.response_time).count());
}
inline const std::optional<std::string>& result_error(const EndpointCheckResult& r) { return r.error_message; }

template <class Builder>
void define_result(Builder& c) {
  c.doc("Result of a health check operation.");
  c.template method<&result_service>("get_service_name");
  c.template method<&result_endpoint>("get_endpoint");
  c.template method<&result_healthy>("get_is_healthy");
  c.template method<&result_status>("get_status_code");
  c.template method<&result_ms>("get_response_time_ms");
  c.template method<&result_error>("get_error_message");
}

}  // namespace qelm::pyhealth
