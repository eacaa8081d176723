#pragma once
// The service mesh: a registry of service endpoints with weights and health
// statuses, discovery of a service's healthy endpoints through a 30-second
// cache, and a health checker that registration starts checks on. It also
// holds a traffic manager, a circuit breaker, a discovery record and a load
// balancer that no mesh operation uses.
//
//   QELMServiceMesh mesh(QELMServiceMeshConfig{});
//   mesh.register_service("orders", "http://127.0.0.1:8080/health", 1);
//   mesh.update_service_health("orders", "http://127.0.0.1:8080/health", true);
//   auto endpoints = mesh.discover_service("orders");
//
// Every operation is synchronous and short: the registry and the cache each
// sit behind one shared_mutex (registry before cache, never the reverse).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "gateway/circuit_breaker.hpp"
#include "gateway/load_balancer.hpp"
#include "gateway/policy.hpp"
#include "service_mesh/health_checker.hpp"
#include "service_mesh/traffic_management.hpp"

namespace qelm {

enum class QELMServiceHealthStatus : std::uint8_t { Healthy = 0, Unhealthy = 1, Unknown = 2 };

enum class QELMServiceStatus : std::uint8_t { Starting = 0, Running = 1, Stopping = 2, Stopped = 3, Unhealthy = 4 };

struct QELMServiceEndpoint {
  std::string service_name;
  std::string endpoint;  // as given; never parsed here
  std::uint32_t weight = 0;
  std::map<std::string, std::string> metadata;
  QELMServiceHealthStatus health_status = QELMServiceHealthStatus::Unknown;
  std::chrono::system_clock::time_point last_health_check = std::chrono::system_clock::now();
};

// A free-standing record that no mesh operation uses.
struct QELMServiceInstance {
  std::string id;
  std::string service_name;
  std::string host;
  std::uint16_t port = 0;
  QELMServiceStatus status = QELMServiceStatus::Starting;
  std::map<std::string, std::string> metadata;
  std::chrono::system_clock::time_point registered_at = std::chrono::system_clock::now();
  std::chrono::system_clock::time_point last_heartbeat = registered_at;
};

// Held by each mesh; nothing reads it.
struct QELMServiceDiscovery {
  bool enabled = true;
};

struct QELMServiceMeshStats {
  std::uint64_t total_services = 0;
  std::uint64_t total_endpoints = 0;
  std::uint64_t healthy_endpoints = 0;
  std::uint64_t unhealthy_endpoints = 0;
};

struct QELMServiceMeshConfig {
  std::chrono::nanoseconds health_check_interval = std::chrono::seconds(30);
  std::chrono::nanoseconds health_check_timeout = std::chrono::seconds(5);  // the checker's probe timeout
  QELMCircuitBreakerConfig circuit_breaker_config;
  std::uint32_t max_retries = 3;
  bool enable_service_discovery = true;
  bool enable_health_check = true;
  bool enable_traffic_management = true;
  QELMLoadBalancerStrategy load_balancer_strategy = QELMLoadBalancerStrategy::RoundRobin;

  bool operator==(const QELMServiceMeshConfig&) const = default;
};

inline constexpr std::string_view kMeshEmptyServiceName = "Service name cannot be empty";
inline constexpr std::string_view kMeshEmptyEndpoint = "Endpoint cannot be empty";
inline constexpr std::string_view kMeshZeroWeight = "Weight must be greater than zero";
inline constexpr std::string_view kMeshDiscoveryDisabled = "Service discovery is disabled";
inline constexpr std::string_view kMeshServiceNotFound = "Service '{}' not found";
inline constexpr std::string_view kMeshNoHealthyEndpoints = "No healthy endpoints for service '{}'";
inline constexpr std::chrono::seconds kDiscoveryCacheTtl{30};

class QELMServiceMesh {
 public:
  // The monotonic clock of the discovery cache.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit QELMServiceMesh(QELMServiceMeshConfig config, Clock clock = {}, HealthCheckerSettings checker_settings = {});

  const QELMServiceMeshConfig& config() const;

  // Appends an endpoint record (Unknown health); starts its health check when
  // health checking is on. Fails, storing nothing, on an empty name or
  // endpoint or a zero weight.
  QELMResult<void> register_service(std::string_view service_name, std::string_view endpoint, std::uint32_t weight,
                                    std::optional<std::map<std::string, std::string>> metadata = std::nullopt) const;
  // Copies of the service's healthy endpoints in registration order.
  QELMResult<std::vector<QELMServiceEndpoint>> discover_service(std::string_view service_name) const;
  // Marks the first record of the pair; drops the service's cached discovery.
  QELMResult<void> update_service_health(std::string_view service_name, std::string_view endpoint,
                                         bool is_healthy) const;

  // Discoveries that read the registry (cache misses) so far.
  std::uint64_t registry_reads() const;

  const QELMHealthChecker& health_checker() const;
  const TrafficManager& traffic_manager() const;
  const QELMCircuitBreaker& circuit_breaker() const;
  const QELMServiceDiscovery& service_discovery() const;
  const QELMLoadBalancer& load_balancer() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qelm
