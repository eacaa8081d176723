#pragma once
// The gateway object: an empty router, an empty middleware chain, its
// configuration and, by two of the configuration's switches, a token-bucket
// rate limiter and a circuit breaker. It is built, held and released; no
// operation handles a request through it yet, and no application lifecycle
// drives it.

#include <memory>

#include "gateway/circuit_breaker.hpp"
#include "gateway/gateway_config.hpp"
#include "gateway/rate_limiter.hpp"
#include "gateway/routing.hpp"

namespace qelm {

// The settings the gateway gives its rate limiter and circuit breaker.
inline const QELMRateLimitConfig kGatewayRateLimitConfig{10, 20, 60};
inline const QELMCircuitBreakerConfig kGatewayCircuitBreakerConfig{5, 3, 60, 30};

// Moves; a moved-from gateway may only be destroyed or assigned to.
class QELMGateway {
 public:
  // From the default gateway configuration.
  QELMGateway();
  explicit QELMGateway(QELMGatewayConfig config);
  ~QELMGateway();
  QELMGateway(QELMGateway&&) noexcept;
  QELMGateway& operator=(QELMGateway&&) noexcept;

  const std::shared_ptr<QELMRouter>& router() const { return router_; }
  const std::shared_ptr<QELMMiddlewareList>& middleware_chain() const { return middleware_chain_; }
  QELMGatewayConfig config() const;
  // Null when the switch was off at construction.
  const std::shared_ptr<QELMRateLimiter>& rate_limiter() const { return rate_limiter_; }
  const std::shared_ptr<QELMCircuitBreaker>& circuit_breaker() const { return circuit_breaker_; }

 private:
  struct ConfigCell;
  std::shared_ptr<QELMRouter> router_;
  std::shared_ptr<QELMMiddlewareList> middleware_chain_;
  std::unique_ptr<ConfigCell> config_;
  std::shared_ptr<QELMRateLimiter> rate_limiter_;
  std::shared_ptr<QELMCircuitBreaker> circuit_breaker_;
};

}  // namespace qelm
