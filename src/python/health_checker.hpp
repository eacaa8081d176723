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
#include "service_mesh/health_checker.hpp"

QELM_PY_DECLARE(qelm::EndpointCheckResult)
QELM_PY_DECLARE(qelm::QELMHealthSummary)

namespace qelm::pyhealth {

inline constexpr std::string_view kStartFailed = "Failed to start health check: ";
inline constexpr std::string_view kSummaryFailed = "Failed to get health summary: ";  // the summary never fails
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

inline void stop(const QELMHealthChecker& c, std::string service_name, std::string endpoint) {
  py::allow_threads([&] { c.stop_health_check(service_name, endpoint); });
}

// The four methods, in their order.
template <class Builder>
void define_checker_methods(Builder& c) {
  using C = QELMHealthChecker;
  c.template method<&C::get_service_health_summary>("get_service_health_summary", {"service_name"},
                                                    py::error_prefix(kSummaryFailed),
                                                    "Get service health summary from Python");
  c.template method<&C::start_health_check>("start_health_check", {"service_name", "endpoint"},
                                            py::error_prefix(kStartFailed), "Start health check from Python");
  c.template method<&stop>("stop_health_check", {"service_name", "endpoint"}, "Stop health check from Python");
  c.template method<&C::get_health_status>("get_health_status", {"service_name"}, "Get health status from Python");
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

inline std::uint64_t result_ms(const EndpointCheckResult& r) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(r.response_time).count());
}

template <class Builder>
void define_result(Builder& c) {
  c.doc("Result of a health check operation.");
  using R = EndpointCheckResult;
  c.template member_getter<&R::service_name>("get_service_name");
  c.template member_getter<&R::endpoint>("get_endpoint");
  c.template member_getter<&R::is_healthy>("get_is_healthy");
  c.template member_getter<&R::status_code>("get_status_code");
  c.template method<&result_ms>("get_response_time_ms");
  c.template member_getter<&R::error_message>("get_error_message");
}

}  // namespace qelm::pyhealth
