#pragma once
// The load balancer that the service mesh holds: a strategy and its backend
// servers, none when built. Nothing selects a server yet. The server
// statistics record is a class without state.

#include <vector>

#include "gateway/policy.hpp"

namespace qelm {

struct QELMLoadBalancer {
  QELMLoadBalancerStrategy strategy = QELMLoadBalancerStrategy::RoundRobin;
  std::vector<QELMBackendServer> servers;
};

struct QELMLoadBalancerServerStats {};

}  // namespace qelm
