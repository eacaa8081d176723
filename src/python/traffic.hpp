#pragma once
// The Python classes of the traffic manager and of the records it takes,
// written once for qelm (src/python/traffic.cpp) and for the test extension
// that reaches the settings classes no qelm module holds.
//
// Nothing here waits: every method runs on the calling thread under the
// interpreter lock, with no runtime. Arguments are converted (records
// copied) before the manager tests whether it is enabled.

#include <cstdint>
#include <string>
#include <string_view>

#include "python/bind/bind.hpp"
#include "service_mesh/traffic_management.hpp"

QELM_PY_DECLARE(qelm::QELMTrafficRoute)
QELM_PY_DECLARE(qelm::MeshRateLimitConfig)
QELM_PY_DECLARE(qelm::MeshCircuitBreakerConfig)

namespace qelm::pytraffic {

inline constexpr std::string_view kAddFailed = "Failed to add traffic route: ";
inline constexpr std::string_view kGetFailed = "Failed to get traffic routes: ";
inline constexpr std::string_view kRemoveFailed = "Failed to remove traffic route: ";
inline constexpr std::string_view kRateLimitFailed = "Failed to set rate limit config: ";
inline constexpr std::string_view kCircuitBreakerFailed = "Failed to set circuit breaker config: ";

template <class Builder>
void define_manager(Builder& c) {
  using M = TrafficManager;
  c.template constructor<&py::construct<M, bool>>({"enabled"});
  c.template method<&M::add_traffic_route>("add_traffic_route", {"route"}, py::error_prefix(kAddFailed),
                                           "Add traffic route from Python");
  c.template method<&M::get_traffic_routes>("get_traffic_routes", {"service_name"}, py::error_prefix(kGetFailed),
                                            "Get traffic routes from Python");
  c.template method<&M::remove_traffic_route>("remove_traffic_route", {"source_service", "route_name"},
                                              py::error_prefix(kRemoveFailed), "Remove traffic route from Python");
  c.template method<&M::set_rate_limit_config>("set_rate_limit_config", {"service", "config"},
                                               py::error_prefix(kRateLimitFailed), "Set rate limit config from Python");
  c.template method<&M::set_circuit_breaker_config>("set_circuit_breaker_config", {"service", "config"},
                                                    py::error_prefix(kCircuitBreakerFailed),
                                                    "Set circuit breaker config from Python");
}

template <class Builder>
void define_route(Builder& c) {
  using R = QELMTrafficRoute;
  c.template constructor<&py::construct<R, std::string, std::string, std::string>>(
      {"name", "source_service", "destination_service"});
  c.template member_getter<&R::name>("get_name");
  c.template member_getter<&R::source_service>("get_source_service");
  c.template member_getter<&R::destination_service>("get_destination_service");
}

template <class Builder>
void define_mesh_circuit_breaker(Builder& c) {
  using C = MeshCircuitBreakerConfig;
  c.template constructor<&py::construct<C, std::uint32_t, double>>({"consecutive_errors", "max_ejection_percent"});
  c.template member_getter<&C::consecutive_errors>("get_consecutive_errors");
  c.template member_getter<&C::max_ejection_percent>("get_max_ejection_percent");
}

}  // namespace qelm::pytraffic
