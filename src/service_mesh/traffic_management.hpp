#pragma once
// The traffic manager: the ordered traffic routes of each source service and
// one rate-limit and one circuit-breaker settings record per service. It only
// stores and hands back copies; no component matches requests against the
// routes or applies the settings.
//
// Service names are exact texts (case-sensitive; "" is a name like any
// other). A manager made disabled refuses every operation with the
// ServiceMesh error "Traffic management is disabled" and stays empty.
//
// Every operation runs on the calling thread and never waits on anything but
// its map's lock, which it holds only while it copies or changes that map; a
// manager can be shared and called from any number of threads. A moved-from
// manager may only be destroyed or assigned to.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "service_mesh/traffic_route.hpp"

namespace qelm {

inline constexpr std::string_view kTrafficManagementDisabled = "Traffic management is disabled";

class TrafficManager {
 public:
  explicit TrafficManager(bool enabled);
  ~TrafficManager();
  TrafficManager(TrafficManager&&) noexcept;
  TrafficManager& operator=(TrafficManager&&) noexcept;

  bool enabled() const { return enabled_; }

  // Appends the route to its source service's list; nothing about it is checked.
  QELMResult<void> add_traffic_route(QELMTrafficRoute route) const;
  // Copies of the service's routes in the order added; none for an unknown service.
  QELMResult<std::vector<QELMTrafficRoute>> get_traffic_routes(std::string_view service_name) const;
  // Removes every route of that name from the service's list (the service's
  // entry goes with its last route); no match is no failure.
  QELMResult<void> remove_traffic_route(std::string_view source_service, std::string_view route_name) const;
  // Stores the record for the service, replacing an earlier one.
  QELMResult<void> set_rate_limit_config(std::string service, MeshRateLimitConfig config) const;
  QELMResult<void> set_circuit_breaker_config(std::string service, MeshCircuitBreakerConfig config) const;

  // The stored records, for inspection (nothing in the system reads them).
  std::optional<MeshRateLimitConfig> rate_limit_config(std::string_view service) const;
  std::optional<MeshCircuitBreakerConfig> circuit_breaker_config(std::string_view service) const;
  // How many source services have routes.
  std::size_t source_service_count() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool enabled_;
};

}  // namespace qelm
