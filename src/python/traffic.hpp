#pragma once
// The Python classes of the traffic manager and of the records it takes,
// written once for qelm (src/python/traffic.cpp) and for the test extension
// that reaches the settings classes no qelm module holds.
//
// Nothing here waits: every method runs on the calling thread under the
// interpreter lock, with no runtime. Arguments are converted (records
// copied) before the manager tests whether it is enabled.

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

// RuntimeError: the method's prefix followed by the error's text.
template <class T>
py::PyResult<T> checked(QELMResult<T>&& r, std::string_view prefix) {
  if (!r) {
    std::string text(prefix);
    text += r.error().message();
    return py::raise(PyExc_RuntimeError, text);
  }
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

inline TrafficManager make_manager(bool enabled) { return TrafficManager(enabled); }
inline py::PyResult<void> add_route(const TrafficManager& m, QELMTrafficRoute route) {
  return checked(m.add_traffic_route(std::move(route)), kAddFailed);
}
inline py::PyResult<std::vector<QELMTrafficRoute>> get_routes(const TrafficManager& m, std::string_view service_name) {
  return checked(m.get_traffic_routes(service_name), kGetFailed);
}
inline py::PyResult<void> remove_route(const TrafficManager& m, std::string_view source_service,
                                       std::string_view route_name) {
  return checked(m.remove_traffic_route(source_service, route_name), kRemoveFailed);
}
inline py::PyResult<void> set_rate_limit(const TrafficManager& m, std::string service, MeshRateLimitConfig config) {
  return checked(m.set_rate_limit_config(std::move(service), config), kRateLimitFailed);
}
inline py::PyResult<void> set_circuit_breaker(const TrafficManager& m, std::string service,
                                              MeshCircuitBreakerConfig config) {
  return checked(m.set_circuit_breaker_config(std::move(service), config), kCircuitBreakerFailed);
}

template <class Builder>
void define_manager(Builder& c) {
  c.template constructor<&make_manager>({"enabled"});
  c.template method<&add_route>("add_traffic_route", {"route"}, "Add traffic route from Python");
  c.template method<&get_routes>("get_traffic_routes", {"service_name"}, "Get traffic routes from Python");
  c.template method<&remove_route>("remove_traffic_route", {"source_service", "route_name"},
                                   "Remove traffic route from Python");
  c.template method<&set_rate_limit>("set_rate_limit_config", {"service", "config"},
                                     "Set rate limit config from Python");
  c.template method<&set_circuit_breaker>("set_circuit_breaker_config", {"service", "config"},
                                          "Set circuit breaker config from Python");
}

inline QELMTrafficRoute make_route(std::string name, std::string source_service, std::string destination_service) {
  return QELMTrafficRoute(std::move(name), std::move(source_service), std::move(destination_service));
}
inline const std::string& route_name(const QELMTrafficRoute& r) { return r.name; }
inline const std::string& route_source(const QELMTrafficRoute& r) { return r.source_service; }
inline const std::string& route_destination(const QELMTrafficRoute& r) { return r.destination_service; }

template <class Builder>
void define_route(Builder& c) {
  c.template constructor<&make_route>({"name", "source_service", "destination_service"});
  c.template method<&route_name>("get_name");
  c.template method<&route_source>("get_source_service");
  c.template method<&route_destination>("get_destination_service");
}

inline MeshCircuitBreakerConfig make_circuit_breaker(std::uint32_t consecutive_errors, double max_ejection_percent) {
  return MeshCircuitBreakerConfig{consecutive_errors, max_ejection_percent};
}
inline std::uint32_t consecutive_errors(const MeshCircuitBreakerConfig& c) { return c.consecutive_errors; }
inline double max_ejection_percent(const MeshCircuitBreakerConfig& c) { return c.max_ejection_percent; }

template <class Builder>
void define_mesh_circuit_breaker(Builder& c) {
  c.template constructor<&make_circuit_breaker>({"consecutive_errors", "max_ejection_percent"});
  c.template method<&consecutive_errors>("get_consecutive_errors");
  c.template method<&max_ejection_percent>("get_max_ejection_percent");
}

}  // namespace qelm::pytraffic
