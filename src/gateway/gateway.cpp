/*
 * Builds the gateway's parts from its configuration and gives that configuration back as a copy
 * made under a shared lock. The two switches are read only during construction.
 */
#include "gateway/gateway.hpp"

#include <mutex>
#include <shared_mutex>

namespace qelm {

struct QELMGateway::ConfigCell {
  mutable std::shared_mutex mutex;
  QELMGatewayConfig config;
};

QELMGateway::QELMGateway() : QELMGateway(QELMGatewayConfig{}) {}

QELMGateway::QELMGateway(QELMGatewayConfig config)
    : router_(std::make_shared<QELMRouter>()),
      middleware_chain_(std::make_shared<QELMMiddlewareList>()),
      config_(std::make_unique<ConfigCell>()) {
  if (config.enable_rate_limiting) rate_limiter_ = std::make_shared<QELMRateLimiter>(kGatewayRateLimitConfig);
  if (config.enable_circuit_breaker)
    circuit_breaker_ = std::make_shared<QELMCircuitBreaker>(kGatewayCircuitBreakerConfig);
  config_->config = std::move(config);
}

// Defaulted here, where ConfigCell is complete: the unique_ptr needs the full type to delete the
// cell.
QELMGateway::~QELMGateway() = default;
QELMGateway::QELMGateway(QELMGateway&&) noexcept = default;
QELMGateway& QELMGateway::operator=(QELMGateway&&) noexcept = default;

QELMGatewayConfig QELMGateway::config() const {
  std::shared_lock lock(config_->mutex);
  return config_->config;
}

}  // namespace qelm
