// Test extension: the traffic manager with qelm's method bodies, and its two
// settings classes, the rate-limit one with a constructor of its own here.

#include <cstdint>

#include "python/traffic.hpp"

namespace py = qelm::py;

namespace {
qelm::MeshRateLimitConfig make_rate_limit(std::uint32_t requests_per_second, std::uint32_t burst_size) {
  return qelm::MeshRateLimitConfig{requests_per_second, burst_size};
}
}  // namespace

QELM_PY_CLASS(TrafficManager, qelm::TrafficManager) { qelm::pytraffic::define_manager(c); }
QELM_PY_CLASS(TrafficRoute, qelm::QELMTrafficRoute) { qelm::pytraffic::define_route(c); }
QELM_PY_CLASS(CircuitBreakerSettings, qelm::MeshCircuitBreakerConfig) {
  qelm::pytraffic::define_mesh_circuit_breaker(c);
}
QELM_PY_CLASS(RateLimitSettings, qelm::MeshRateLimitConfig) {
  c.constructor<&make_rate_limit>({"requests_per_second", "burst_size"});
}

namespace {
constexpr const char* kTop[] = {"TrafficManager", "TrafficRoute", "CircuitBreakerSettings", "RateLimitSettings"};
PyModuleDef traffictest_module = {PyModuleDef_HEAD_INIT, "qelm_traffictest", "Traffic test module", 0, nullptr};
}  // namespace

PyMODINIT_FUNC PyInit_qelm_traffictest(void) {
  static py::ExtensionModule module(traffictest_module, py::ModuleLayout{kTop, {}});
  return module.init();
}
