// Python classes of the gateway: its configuration, the policy records and
// enumerations, the router and routes, the gateway object, and the classes
// that Python meets only by their documentation (rate limiters, circuit
// breaker, load balancer, server statistics). Nothing here waits.

#include "gateway/gateway.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "gateway/gateway_config.hpp"
#include "gateway/load_balancer.hpp"
#include "gateway/policy.hpp"
#include "python/bind/bind.hpp"

namespace {

namespace py = qelm::py;
using qelm::QELMBackendServer;
using qelm::QELMCircuitBreakerConfig;
using qelm::QELMCircuitBreakerMetrics;
using qelm::QELMCircuitBreakerState;
using qelm::QELMGatewayConfig;
using qelm::QELMLoadBalancerStrategy;
using qelm::QELMRateLimitConfig;
using qelm::QELMRateLimitStats;
using qelm::QELMRoute;
using qelm::QELMRouter;

using std::uint32_t;
using std::uint64_t;

// ---- policy records -------------------------------------------------------------------

QELMBackendServer make_backend(std::string id, std::string url) {
  // Only the id and the URL come from the caller. Weight, connection limit and health check path
  // stay as default construction leaves them until the setters registered on the class change
  // them.
  QELMBackendServer s;
  s.id = std::move(id);
  s.url = std::move(url);
  return s;
}

// ---- router and routes ----------------------------------------------------------------

template <const char* Method>
void add_method_route(const QELMRouter& r, std::string path) {
  // The verb is a template argument rather than a parameter, so each verb has a function of its
  // own whose address can be given to c.method<>. The router is taken by const reference, which
  // works because add_route can be called on a const router.
  r.add_route(QELMRoute(Method, std::move(path)));
}
// Named arrays are needed because a string literal cannot be a template argument. At namespace
// scope they have static storage, which makes their addresses usable as arguments of
// add_method_route.
constexpr char kGet[] = "GET";
constexpr char kPost[] = "POST";
constexpr char kPut[] = "PUT";
constexpr char kDelete[] = "DELETE";
constexpr char kPatch[] = "PATCH";
constexpr char kOptions[] = "OPTIONS";

// The method text goes into the route exactly as Python gave it: nothing here changes its case or
// compares it with the verbs above, so "get" is passed on as "get". Passing "GET" builds the route
// from the same two values as add_get_route.
void add_custom_route(const QELMRouter& r, std::string method, std::string path) {
  r.add_route(QELMRoute(std::move(method), std::move(path)));
}

}  // namespace

QELM_PY_CLASS(QELMGatewayConfig, qelm::QELMGatewayConfig) {
  c.doc(
      "Configuration for the QELM Gateway.\n\n"
      "This struct defines the configuration options for the API gateway, including network settings,\n"
      "feature toggles, and CORS configuration.");
  // Called without arguments, it yields a value-by-default configuration; the attributes below
  // then expose the single options.
  c.constructor<&py::construct<QELMGatewayConfig>>({});
  // A static method rather than a second constructor, since a Python class has only one __init__
  // signature; it covers just the two network settings, address and port.
  c.static_method<&QELMGatewayConfig::with_address>("py_new_with_address", {"listen_address", "listen_port"});
  // Each option is bound by member pointer, so renaming or removing a member in the C++ struct
  // breaks the build here, while the quoted name is what Python code depends on and can stay
  // unchanged.
  c.field<&QELMGatewayConfig::listen_address>("listen_address", "Address to listen on");
  c.field<&QELMGatewayConfig::listen_port>("listen_port", "Port to listen on");
  c.field<&QELMGatewayConfig::max_connections>("max_connections", "Maximum number of concurrent connections");
  c.field<&QELMGatewayConfig::request_timeout_seconds>("request_timeout_seconds", "Request timeout in seconds");
  c.field<&QELMGatewayConfig::enable_rate_limiting>("enable_rate_limiting", "Whether to enable rate limiting");
  c.field<&QELMGatewayConfig::enable_circuit_breaker>("enable_circuit_breaker", "Whether to enable circuit breaker");
  c.field<&QELMGatewayConfig::enable_load_balancing>("enable_load_balancing", "Whether to enable load balancing");
  c.field<&QELMGatewayConfig::cors_enabled>("cors_enabled", "Whether to enable CORS");
  c.field<&QELMGatewayConfig::cors_origins>("cors_origins", "Allowed CORS origins");
  c.field<&QELMGatewayConfig::cors_methods>("cors_methods", "Allowed CORS methods");
  c.field<&QELMGatewayConfig::cors_headers>("cors_headers", "Allowed CORS headers");
  c.field<&QELMGatewayConfig::enable_logging>("enable_logging", "Whether to enable logging");
  c.field<&QELMGatewayConfig::log_level>("log_level", "Log level for gateway operations");
}

QELM_PY_CLASS(QELMRateLimitConfig, qelm::QELMRateLimitConfig) {
  using C = QELMRateLimitConfig;
  c.doc(
      "Configuration for rate limiting behavior.\n\n"
      "This struct defines the parameters that control how the rate limiter behaves,\n"
      "including the steady rate, burst capacity, and window duration.");
  c.constructor<&py::construct<C>>({});
  // Types and names are paired by position: requests_per_second and burst_size are the two
  // uint32_t values, window_seconds the uint64_t. The first two share a type, so swapping their
  // names would still compile and would quietly exchange rate and burst for callers who pass
  // keywords.
  c.static_method<&py::construct<C, uint32_t, uint32_t, uint64_t>>(
      "py_new_with_values", {"requests_per_second", "burst_size", "window_seconds"});
  // This class offers its values through get_ and set_ accessors instead of the attributes that
  // QELMGatewayConfig has, so a new option needs a pair of lines here as well as a place in
  // py_new_with_values.
  c.member_getter<&C::requests_per_second>("get_requests_per_second");
  c.member_setter<&C::requests_per_second>("set_requests_per_second", "value");
  c.member_getter<&C::burst_size>("get_burst_size");
  c.member_setter<&C::burst_size>("set_burst_size", "value");
  c.member_getter<&C::window_seconds>("get_window_seconds");
  c.member_setter<&C::window_seconds>("set_window_seconds", "value");
}

QELM_PY_CLASS(QELMRateLimitStats, qelm::QELMRateLimitStats) {
  using S = QELMRateLimitStats;
  c.doc(
      "Statistics for rate limiting monitoring.\n\n"
      "This struct contains metrics about a rate limiter bucket, including the current\n"
      "number of available tokens and the total number of requests processed.");
  // Both counts must be given, as no constructor without arguments is registered. They have the
  // same type, so only their order tells tokens from requests.
  c.constructor<&py::construct<S, uint64_t, uint64_t>>({"current_tokens", "total_requests"});
  c.member_getter<&S::current_tokens>("get_current_tokens");
  c.member_getter<&S::total_requests>("get_total_requests");
  // The same two members are reachable under a second set of names; the accessors above and these
  // attributes read the same storage and cannot disagree.
  c.field<&S::current_tokens>("current_tokens", "Current number of available tokens in the bucket");
  c.field<&S::total_requests>("total_requests", "Total number of requests processed by the bucket");
}

QELM_PY_CLASS(QELMCircuitBreakerConfig, qelm::QELMCircuitBreakerConfig) {
  using C = QELMCircuitBreakerConfig;
  c.doc(
      "Configuration for circuit breaker behavior.\n\n"
      "This struct defines the thresholds and timeouts that control how the circuit breaker\n"
      "transitions between states.");
  c.constructor<&py::construct<C>>({});
  // Two uint32_t thresholds come first, then two uint64_t durations in seconds. Within each pair
  // the compiler cannot detect an exchange, so the name list must follow the order of the C++
  // type: 5, 2, 30, 60 means 5 failures, 2 successes, a timeout of 30 and a monitoring period of
  // 60.
  c.static_method<&py::construct<C, uint32_t, uint32_t, uint64_t, uint64_t>>(
      "py_new_with_values", {"failure_threshold", "success_threshold", "timeout_seconds", "monitoring_period_seconds"});
  // Each setter changes one value on its own; nothing at this level compares the thresholds with
  // each other or refuses a zero.
  c.member_getter<&C::failure_threshold>("get_failure_threshold");
  c.member_setter<&C::failure_threshold>("set_failure_threshold", "value");
  c.member_getter<&C::success_threshold>("get_success_threshold");
  c.member_setter<&C::success_threshold>("set_success_threshold", "value");
  c.member_getter<&C::timeout_seconds>("get_timeout_seconds");
  c.member_setter<&C::timeout_seconds>("set_timeout_seconds", "value");
  c.member_getter<&C::monitoring_period_seconds>("get_monitoring_period_seconds");
  c.member_setter<&C::monitoring_period_seconds>("set_monitoring_period_seconds", "value");
}

QELM_PY_CLASS(QELMCircuitBreakerState, qelm::QELMCircuitBreakerState) {
  c.doc(
      "Represents the three states of a circuit breaker.\n\n"
      "The circuit breaker transitions between these states based on the success and failure\n"
      "patterns of the protected operations.");
  // Names are tied to enumerators one by one, so reordering the C++ enumeration does no harm here,
  // but a new state stays unknown to Python until it gets a row.
  c.enum_values({{"Closed", QELMCircuitBreakerState::Closed},
                 {"Open", QELMCircuitBreakerState::Open},
                 {"HalfOpen", QELMCircuitBreakerState::HalfOpen}});
}

QELM_PY_CLASS(QELMCircuitBreakerMetrics, qelm::QELMCircuitBreakerMetrics) {
  using M = QELMCircuitBreakerMetrics;
  c.doc(
      "Metrics for monitoring circuit breaker performance.\n\n"
      "This struct contains statistics about the circuit breaker's performance, including\n"
      "success and failure counts, consecutive success/failure streaks, and current state.");
  // The state is plain text here, not a QELMCircuitBreakerState, and this binding does not compare
  // it with the three state names. Four uint64_t counts follow, failures before successes in both
  // pairs; exchanging two of them would compile without a word.
  c.constructor<&py::construct<M, std::string, uint64_t, uint64_t, uint64_t, uint64_t>>(
      {"state", "failure_count", "success_count", "consecutive_failures", "consecutive_successes"});
  // Only getters are registered, so from Python the record keeps the values it was constructed
  // with.
  c.member_getter<&M::state>("get_state");
  c.member_getter<&M::failure_count>("get_failure_count");
  c.member_getter<&M::success_count>("get_success_count");
  c.member_getter<&M::consecutive_failures>("get_consecutive_failures");
  c.member_getter<&M::consecutive_successes>("get_consecutive_successes");
}

QELM_PY_CLASS(QELMBackendServer, qelm::QELMBackendServer) {
  using B = QELMBackendServer;
  c.doc(
      "Represents a backend server in the load balancer.\n\n"
      "This struct contains all the configuration and state information for a backend server,\n"
      "including its ID, URL, weight, max connections, health check path, and health status.");
  // Goes through make_backend because the type has more members than the two that Python must
  // supply.
  c.constructor<&make_backend>({"id", "url"});
  // This class has setters but no getters: Python can configure a server but cannot read the
  // values back through it. The id and URL have no setter either, so they are settled at
  // construction.
  c.member_setter<&B::weight>("set_weight", "weight");
  c.member_setter<&B::max_connections>("set_max_connections", "max_connections");
  c.member_setter<&B::health_check_path>("set_health_check_path", "path");
}

QELM_PY_CLASS(QELMLoadBalancerStrategy, qelm::QELMLoadBalancerStrategy) {
  using S = QELMLoadBalancerStrategy;
  c.doc(
      "Load balancing strategies supported by QELM.\n\n"
      "These strategies determine how the load balancer selects which backend server\n"
      "to route incoming requests to.");
  // As with the breaker states, each strategy needs its own row to be visible in Python; the
  // quoted names are the public interface, whatever the numeric values of the enumerators.
  c.enum_values({{"RoundRobin", S::RoundRobin},
                 {"WeightedRoundRobin", S::WeightedRoundRobin},
                 {"LeastConnections", S::LeastConnections},
                 {"Random", S::Random},
                 {"IpHash", S::IpHash},
                 {"LeastResponseTime", S::LeastResponseTime},
                 {"ConsistentHash", S::ConsistentHash}});
}

// Only the documentation is registered, with no constructor or method. The rate and burst values
// that Python can set belong to QELMRateLimitConfig, and nothing here connects the two classes.
QELM_PY_CLASS(QELMRateLimiter, qelm::QELMRateLimiter) {
  c.doc(
      "Token bucket based rate limiter implementation.\n\n"
      "This struct implements the token bucket algorithm for rate limiting, allowing\n"
      "for both steady-state rate limiting and temporary bursts of requests.");
}

QELM_PY_CLASS(QELMSlidingWindowRateLimiter, qelm::QELMSlidingWindowRateLimiter) {
  c.doc(
      "Sliding window rate limiter for fine-grained control.\n\n"
      "This struct implements a sliding window rate limiter, which provides more precise\n"
      "rate limiting by tracking all requests within a sliding time window.");
}

// The thresholds mentioned in the text are not reachable from this class; the Python type that
// carries them is QELMCircuitBreakerConfig.
QELM_PY_CLASS(QELMCircuitBreaker, qelm::QELMCircuitBreaker) {
  c.doc(
      "Basic circuit breaker implementation.\n\n"
      "This struct provides a thread-safe circuit breaker that protects against cascading failures\n"
      "by monitoring the success and failure patterns of operations and transitioning between states\n"
      "(Closed, Open, HalfOpen) based on configurable thresholds.");
}

// Neither servers nor a strategy can be handed over here: QELMBackendServer and
// QELMLoadBalancerStrategy are registered above as types of their own, without a method on this
// class that takes them.
QELM_PY_CLASS(QELMLoadBalancer, qelm::QELMLoadBalancer) {
  c.doc(
      "Main load balancer implementation.\n\n"
      "This struct provides a comprehensive load balancing solution with support for multiple\n"
      "strategies, health checking, connection management, and detailed statistics.");
}

QELM_PY_CLASS(QELMLoadBalancerServerStats, qelm::QELMLoadBalancerServerStats) {
  c.doc(
      "Load balancer server statistics for monitoring and reporting.\n\n"
      "This struct contains metrics for a backend server, providing insights into its\n"
      "performance, load, and reliability.");
}

QELM_PY_CLASS(QELMRoute, qelm::QELMRoute) {
  c.doc(
      "Represents a single API route with method, path, handler, and middleware.\n\n"
      "This struct encapsulates all the information needed for a single API endpoint,\n"
      "including the HTTP method, path pattern, request handler, and attached middleware.");
  // Takes the method first and the path second, both as strings, so an exchange goes unnoticed by
  // the compiler. The handler and middleware named in the documentation have no parameter here.
  c.constructor<&py::construct<QELMRoute, std::string, std::string>>({"method", "path"});
}

QELM_PY_CLASS(QELMRouter, qelm::QELMRouter) {
  c.doc(
      "Router for managing API routes and matching requests to handlers.\n\n"
      "This struct maintains a collection of routes and provides methods for adding routes,\n"
      "matching requests to handlers, and mounting routers with prefixes.");
  c.constructor<&py::construct<QELMRouter>>({});
  // Each line binds its own instantiation of add_method_route, so the constant and the Python name
  // must be kept in step by hand: kGet under "add_post_route" would compile and register the wrong
  // verb.
  c.method<&add_method_route<kGet>>("add_get_route", {"path"}, "Adds a GET route to the router from Python");
  c.method<&add_method_route<kPost>>("add_post_route", {"path"}, "Adds a POST route to the router from Python");
  c.method<&add_method_route<kPut>>("add_put_route", {"path"}, "Adds a PUT route to the router from Python");
  c.method<&add_method_route<kDelete>>("add_delete_route", {"path"}, "Adds a DELETE route to the router from Python");
  c.method<&add_method_route<kPatch>>("add_patch_route", {"path"}, "Adds a PATCH route to the router from Python");
  c.method<&add_method_route<kOptions>>("add_options_route", {"path"},
                                        "Adds an OPTIONS route to the router from Python");
  // The way in for verbs without a method of their own, such as HEAD. Like the methods above it
  // takes strings and builds the QELMRoute itself, so no router method registered here accepts a
  // route object made in Python.
  c.method<&add_custom_route>("add_custom_route", {"method", "path"}, "Adds a custom route to the router from Python");
  c.method<&QELMRouter::get_route_count>("get_route_count", {}, "Gets the number of routes registered in the router");
  c.method<&QELMRouter::clear_all_routes>("clear_all_routes", {}, "Clears all routes from the router");
}

QELM_PY_CLASS(QELMGateway, qelm::QELMGateway) {
  c.doc(
      "Main gateway struct implementing the QELMModule trait.\n\n"
      "This struct provides the core gateway functionality, including request handling,\n"
      "routing, middleware execution, rate limiting, and circuit breaking.");
  // Takes no arguments, so a QELMGatewayConfig prepared in Python is not passed in here; the
  // gateway starts from its default construction.
  c.constructor<&py::construct<qelm::QELMGateway>>({});
}
