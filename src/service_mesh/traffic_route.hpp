#pragma once
// Traffic route records: a route from a source service to a destination
// service with its match criteria and action, weighted destinations, and the
// per-service circuit-breaker and rate-limit settings the traffic manager
// keeps. All plain values: nothing here matches a request, picks a
// destination or applies a setting, and nothing checks a field (a weight of 0
// or an empty service name are kept as given).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qelm {

struct QELMWeightedDestination {
  std::string service;
  std::uint32_t weight = 0;

  bool operator==(const QELMWeightedDestination&) const = default;
};

// What a request that matched would be sent to: the destinations in order.
struct QELMRouteActionRoute {
  std::vector<QELMWeightedDestination> destinations;
  bool operator==(const QELMRouteActionRoute&) const = default;
};
struct QELMRouteActionRedirect {
  std::string target;
  bool operator==(const QELMRouteActionRedirect&) const = default;
};
struct QELMRouteActionDirectResponse {
  std::uint16_t status = 0;
  std::string body;
  bool operator==(const QELMRouteActionDirectResponse&) const = default;
};
// Route, Redirect or DirectResponse, in this order.
using QELMRouteAction = std::variant<QELMRouteActionRoute, QELMRouteActionRedirect, QELMRouteActionDirectResponse>;

struct QELMMatchCriteria {
  std::optional<std::string> path_prefix;
  std::optional<std::string> method;

  bool operator==(const QELMMatchCriteria&) const = default;
};

struct QELMTrafficRoute {
  std::string name;
  std::string source_service;
  std::string destination_service;
  QELMMatchCriteria match_criteria;                 // both fields absent
  QELMRouteAction action = QELMRouteActionRoute{};  // no destinations

  QELMTrafficRoute(std::string name, std::string source_service, std::string destination_service)
      : name(std::move(name)),
        source_service(std::move(source_service)),
        destination_service(std::move(destination_service)) {}

  bool operator==(const QELMTrafficRoute&) const = default;
};

// The traffic manager's circuit-breaker settings for one service (not the
// gateway's QELMCircuitBreakerConfig).
struct MeshCircuitBreakerConfig {
  std::uint32_t consecutive_errors = 0;
  double max_ejection_percent = 0.0;

  bool operator==(const MeshCircuitBreakerConfig&) const = default;
};

// The traffic manager's rate-limit settings for one service (not the
// gateway's QELMRateLimitConfig). Stored and replaced whole; nothing reads it.
struct MeshRateLimitConfig {
  std::uint32_t requests_per_second = 0;
  std::uint32_t burst_size = 0;

  bool operator==(const MeshRateLimitConfig&) const = default;
};

}  // namespace qelm
