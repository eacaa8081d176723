#pragma once
// The gateway's policy records: rate-limit settings and statistics,
// circuit-breaker settings, states and metrics, backend servers and the
// load-balancing strategies. Plain values; nothing checks a field (zero
// thresholds or windows, a weight of 0, an empty path are kept as given).

#include <cstdint>
#include <string>

namespace qelm {

struct QELMRateLimitConfig {
  std::uint32_t requests_per_second = 10;
  std::uint32_t burst_size = 20;
  std::uint64_t window_seconds = 60;

  bool operator==(const QELMRateLimitConfig&) const = default;
};

struct QELMRateLimitStats {
  std::uint64_t current_tokens = 0;
  std::uint64_t total_requests = 0;
};

struct QELMCircuitBreakerConfig {
  std::uint32_t failure_threshold = 5;
  std::uint32_t success_threshold = 3;
  std::uint64_t timeout_seconds = 60;
  std::uint64_t monitoring_period_seconds = 30;

  bool operator==(const QELMCircuitBreakerConfig&) const = default;
};

enum class QELMCircuitBreakerState : std::uint8_t { Closed = 0, Open = 1, HalfOpen = 2 };

// `state` is free text, not a QELMCircuitBreakerState.
struct QELMCircuitBreakerMetrics {
  std::string state;
  std::uint64_t failure_count = 0;
  std::uint64_t success_count = 0;
  std::uint64_t consecutive_failures = 0;
  std::uint64_t consecutive_successes = 0;
};

inline constexpr const char* kBackendDefaultHealthCheckPath = "/health";

struct QELMBackendServer {
  std::string id;
  std::string url;
  std::uint32_t weight = 1;
  std::uint64_t max_connections = 100;
  std::string health_check_path = kBackendDefaultHealthCheckPath;
  bool healthy = true;
};

enum class QELMLoadBalancerStrategy : std::uint8_t {
  RoundRobin = 0,
  WeightedRoundRobin = 1,
  LeastConnections = 2,
  Random = 3,
  IpHash = 4,
  LeastResponseTime = 5,
  ConsistentHash = 6,
};

}  // namespace qelm
