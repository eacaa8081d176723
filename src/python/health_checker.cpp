// Python classes of the service mesh's health checker and of its results
// (in no module, under the second name QELMHealthCheckResult).

#include "python/health_checker.hpp"

QELM_PY_CLASS(QELMHealthChecker, qelm::QELMHealthChecker) {
  c.destroyed_without_lock();
  qelm::pyhealth::define_checker(c);
}

QELM_PY_VALUE_CLASS(EndpointCheckResult, "QELMHealthCheckResult", qelm::EndpointCheckResult) {
  qelm::pyhealth::define_result(c);
}
