// Test extension: the traffic manager with qelm's method bodies, and its two
// settings classes, the rate-limit one with a constructor of its own here;
// the health checker with qelm's method bodies, built here with other probe
// settings (interval and timeout in milliseconds, CA file, verification).

#include <chrono>
#include <cstdint>
#include <string>

#include "python/health_checker.hpp"
#include "python/traffic.hpp"

namespace py = qelm::py;

namespace {
// The fields are filled by position. Both are 32-bit integers, so swapping the arguments or the
// struct's fields would still compile and quietly exchange rate and burst.
qelm::MeshRateLimitConfig make_rate_limit(std::uint32_t requests_per_second, std::uint32_t burst_size) {
  return qelm::MeshRateLimitConfig{requests_per_second, burst_size};
}

// The interval goes to the checker's constructor, the other three values into its settings. With
// interval_ms 200 and probe_timeout_ms 50, a checker gets an interval of 200 ms and a probe
// timeout of 50 ms. Settings not named here keep their defaults.
qelm::QELMHealthChecker make_checker(std::uint64_t interval_ms, std::uint64_t probe_timeout_ms, std::string ca_file,
                                     bool verify_peer) {
  qelm::HealthCheckerSettings settings;
  settings.probe_timeout = std::chrono::milliseconds(probe_timeout_ms);
  settings.ca_file = std::move(ca_file);
  settings.verify_peer = verify_peer;
  // Constructed directly in the return statement, so the checker itself is neither copied nor
  // moved on the way out.
  return qelm::QELMHealthChecker(std::chrono::milliseconds(interval_ms), std::move(settings));
}
std::uint64_t summary_total(const qelm::QELMHealthSummary& s) { return s.total_checks; }
// Gives the status as its debug text, so Python compares a string and needs no binding for the
// enum.
std::string summary_status(const qelm::QELMHealthSummary& s) { return std::string(qelm::debug_text(s.overall_status)); }
std::uint64_t running_checks(const qelm::QELMHealthChecker& c) { return c.running_checks(); }
}  // namespace

QELM_PY_CLASS(TrafficManager, qelm::TrafficManager) {
  c.destroyed_without_lock();
  qelm::pytraffic::define_manager(c);
}
QELM_PY_CLASS(TrafficRoute, qelm::QELMTrafficRoute) { qelm::pytraffic::define_route(c); }
QELM_PY_CLASS(CircuitBreakerSettings, qelm::MeshCircuitBreakerConfig) {
  qelm::pytraffic::define_mesh_circuit_breaker(c);
}
// Only the constructor is declared, so Python cannot read the two values back from this class.
QELM_PY_CLASS(RateLimitSettings, qelm::MeshRateLimitConfig) {
  c.constructor<&make_rate_limit>({"requests_per_second", "burst_size"});
}
QELM_PY_CLASS(HealthChecker, qelm::QELMHealthChecker) {
  c.destroyed_without_lock();
  c.constructor<&make_checker>({"interval_ms", "probe_timeout_ms", "ca_file", "verify_peer"});
  // The shared definitions supply the checker's usual methods; the constructor above and
  // running_checks below belong to this module alone.
  qelm::pyhealth::define_checker_methods(c);
  c.method<&running_checks>("running_checks");
}
QELM_PY_CLASS(HealthCheckResult, qelm::EndpointCheckResult) { qelm::pyhealth::define_result(c); }
QELM_PY_CLASS(HealthSummary, qelm::QELMHealthSummary) {
  c.method<&summary_total>("get_total_checks");
  c.method<&summary_status>("get_overall_status");
}

namespace {
// One entry for each QELM_PY_CLASS above, spelled alike.
constexpr const char* kTop[] = {"TrafficManager", "TrafficRoute",      "CircuitBreakerSettings", "RateLimitSettings",
                                "HealthChecker",  "HealthCheckResult", "HealthSummary"};
PyModuleDef traffictest_module = {PyModuleDef_HEAD_INIT, "qelm_traffictest", "Traffic test module", 0, nullptr};
}  // namespace

PyMODINIT_FUNC PyInit_qelm_traffictest(void) {
  static py::ExtensionModule module(traffictest_module, py::ModuleLayout{kTop, {}});
  return module.init();
}
