"""The gateway's records, configuration, enumerations, router and gateway
object from Python, with their documentation texts."""

import threading
import unittest

from qelm import (QELMBackendServer, QELMCircuitBreaker, QELMCircuitBreakerConfig, QELMCircuitBreakerMetrics,
                  QELMCircuitBreakerState, QELMGateway, QELMGatewayConfig, QELMLoadBalancer,
                  QELMLoadBalancerServerStats, QELMLoadBalancerStrategy, QELMRateLimitConfig, QELMRateLimiter,
                  QELMRateLimitStats, QELMRoute, QELMRouter, QELMSlidingWindowRateLimiter)

U16, U32, U64 = 2**16 - 1, 2**32 - 1, 2**64 - 1
METHODS = ["GET", "POST", "PUT", "DELETE", "OPTIONS"]
HEADERS = ["Content-Type", "Authorization", "X-Requested-With"]

# Per kind of field: values stored as given, and (value, error) refused.
KINDS = {
    "u16": ([0, U16], [(U16 + 1, OverflowError), (-1, OverflowError), ("1", TypeError), (1.0, TypeError)]),
    "u32": ([0, U32], [(U32 + 1, OverflowError), (-1, OverflowError), (1.5, TypeError)]),
    "u64": ([0, U64], [(U64 + 1, OverflowError), (-1, OverflowError), ("1", TypeError)]),
    "bool": ([False, True], [(0, TypeError), (None, TypeError)]),
    "str": (["", "any text ü"], [(1, TypeError), (b"x", TypeError)]),
    "list": ([["a", "b"], [], ["x"]], [("GET", TypeError), (["a", 1], TypeError), (None, TypeError)]),
}


def prop(name):
    return (lambda o: getattr(o, name), lambda o, v: setattr(o, name, v), name)


def accessors(name):
    return (lambda o: getattr(o, "get_" + name)(), lambda o, v: getattr(o, "set_" + name)(v), "value")


# (factory, field, access, default, kind); access gives read, write and the argument name in errors.
FIELDS = [
    (QELMRateLimitConfig, "requests_per_second", accessors, 10, "u32"),
    (QELMRateLimitConfig, "burst_size", accessors, 20, "u32"),
    (QELMRateLimitConfig, "window_seconds", accessors, 60, "u64"),
    (QELMCircuitBreakerConfig, "failure_threshold", accessors, 5, "u32"),
    (QELMCircuitBreakerConfig, "success_threshold", accessors, 3, "u32"),
    (QELMCircuitBreakerConfig, "timeout_seconds", accessors, 60, "u64"),
    (QELMCircuitBreakerConfig, "monitoring_period_seconds", accessors, 30, "u64"),
    (lambda: QELMRateLimitStats(1, 2), "current_tokens", prop, 1, "u64"),
    (lambda: QELMRateLimitStats(1, 2), "total_requests", prop, 2, "u64"),
    (QELMGatewayConfig, "listen_address", prop, "0.0.0.0", "str"),
    (QELMGatewayConfig, "listen_port", prop, 8080, "u16"),
    (QELMGatewayConfig, "max_connections", prop, 10000, "u64"),
    (QELMGatewayConfig, "request_timeout_seconds", prop, 30, "u64"),
    (QELMGatewayConfig, "enable_rate_limiting", prop, True, "bool"),
    (QELMGatewayConfig, "enable_circuit_breaker", prop, True, "bool"),
    (QELMGatewayConfig, "enable_load_balancing", prop, True, "bool"),
    (QELMGatewayConfig, "cors_enabled", prop, True, "bool"),
    (QELMGatewayConfig, "cors_origins", prop, ["*"], "list"),
    (QELMGatewayConfig, "cors_methods", prop, METHODS, "list"),
    (QELMGatewayConfig, "cors_headers", prop, HEADERS, "list"),
    (QELMGatewayConfig, "enable_logging", prop, True, "bool"),
    (QELMGatewayConfig, "log_level", prop, "info", "str"),
]

GATEWAY_CONFIG_DOCS = {
    "listen_address": "Address to listen on",
    "listen_port": "Port to listen on",
    "max_connections": "Maximum number of concurrent connections",
    "request_timeout_seconds": "Request timeout in seconds",
    "enable_rate_limiting": "Whether to enable rate limiting",
    "enable_circuit_breaker": "Whether to enable circuit breaker",
    "enable_load_balancing": "Whether to enable load balancing",
    "cors_enabled": "Whether to enable CORS",
    "cors_origins": "Allowed CORS origins",
    "cors_methods": "Allowed CORS methods",
    "cors_headers": "Allowed CORS headers",
    "enable_logging": "Whether to enable logging",
    "log_level": "Log level for gateway operations",
}

CLASS_DOCS = {
    QELMGatewayConfig: "Configuration for the QELM Gateway.\n\nThis struct defines the configuration options for the API "
    "gateway, including network settings,\nfeature toggles, and CORS configuration.",
    QELMRateLimitConfig: "Configuration for rate limiting behavior.\n\nThis struct defines the parameters that control how "
    "the rate limiter behaves,\nincluding the steady rate, burst capacity, and window duration.",
    QELMRateLimitStats: "Statistics for rate limiting monitoring.\n\nThis struct contains metrics about a rate limiter "
    "bucket, including the current\nnumber of available tokens and the total number of requests processed.",
    QELMCircuitBreakerConfig: "Configuration for circuit breaker behavior.\n\nThis struct defines the thresholds and "
    "timeouts that control how the circuit breaker\ntransitions between states.",
    QELMCircuitBreakerMetrics: "Metrics for monitoring circuit breaker performance.\n\nThis struct contains statistics "
    "about the circuit breaker's performance, including\nsuccess and failure counts, consecutive success/failure "
    "streaks, and current state.",
    QELMBackendServer: "Represents a backend server in the load balancer.\n\nThis struct contains all the configuration "
    "and state information for a backend server,\nincluding its ID, URL, weight, max connections, health check path, "
    "and health status.",
    QELMLoadBalancerStrategy: "Load balancing strategies supported by QELM.\n\nThese strategies determine how the load "
    "balancer selects which backend server\nto route incoming requests to.",
    QELMCircuitBreakerState: "Represents the three states of a circuit breaker.\n\nThe circuit breaker transitions "
    "between these states based on the success and failure\npatterns of the protected operations.",
    QELMRateLimiter: "Token bucket based rate limiter implementation.\n\nThis struct implements the token bucket "
    "algorithm for rate limiting, allowing\nfor both steady-state rate limiting and temporary bursts of requests.",
    QELMSlidingWindowRateLimiter: "Sliding window rate limiter for fine-grained control.\n\nThis struct implements a "
    "sliding window rate limiter, which provides more precise\nrate limiting by tracking all requests within a sliding "
    "time window.",
    QELMCircuitBreaker: "Basic circuit breaker implementation.\n\nThis struct provides a thread-safe circuit breaker that "
    "protects against cascading failures\nby monitoring the success and failure patterns of operations and "
    "transitioning between states\n(Closed, Open, HalfOpen) based on configurable thresholds.",
    QELMLoadBalancer: "Main load balancer implementation.\n\nThis struct provides a comprehensive load balancing solution "
    "with support for multiple\nstrategies, health checking, connection management, and detailed statistics.",
    QELMLoadBalancerServerStats: "Load balancer server statistics for monitoring and reporting.\n\nThis struct contains "
    "metrics for a backend server, providing insights into its\nperformance, load, and reliability.",
    QELMGateway: "Main gateway struct implementing the QELMModule trait.\n\nThis struct provides the core gateway "
    "functionality, including request handling,\nrouting, middleware execution, rate limiting, and circuit breaking.",
    QELMRouter: "Router for managing API routes and matching requests to handlers.\n\nThis struct maintains a collection "
    "of routes and provides methods for adding routes,\nmatching requests to handlers, and mounting routers with "
    "prefixes.",
    QELMRoute: "Represents a single API route with method, path, handler, and middleware.\n\nThis struct encapsulates "
    "all the information needed for a single API endpoint,\nincluding the HTTP method, path pattern, request handler, "
    "and attached middleware.",
}

ROUTER_DOCS = {
    "add_get_route": ("($self, path)", "Adds a GET route to the router from Python"),
    "add_post_route": ("($self, path)", "Adds a POST route to the router from Python"),
    "add_put_route": ("($self, path)", "Adds a PUT route to the router from Python"),
    "add_delete_route": ("($self, path)", "Adds a DELETE route to the router from Python"),
    "add_patch_route": ("($self, path)", "Adds a PATCH route to the router from Python"),
    "add_options_route": ("($self, path)", "Adds an OPTIONS route to the router from Python"),
    "add_custom_route": ("($self, method, path)", "Adds a custom route to the router from Python"),
    "get_route_count": ("($self)", "Gets the number of routes registered in the router"),
    "clear_all_routes": ("($self)", "Clears all routes from the router"),
}


class Records(unittest.TestCase):
    def test_fields(self):
        for factory, field, access, default, kind in FIELDS:
            read, write, arg = access(field)
            accepted, refused = KINDS[kind]
            with self.subTest(field=field):
                obj = factory()
                self.assertEqual(read(obj), default)
                self.assertIs(type(read(obj)), type(default))
                for value in accepted:
                    self.assertIsNone(write(obj, value))
                    self.assertEqual(read(obj), list(value) if kind == "list" else value)
                kept = read(obj)
                for value, error in refused:
                    with self.assertRaises(error) as cm:
                        write(obj, value)
                    if error is TypeError:
                        self.assertTrue(str(cm.exception).startswith(f"argument '{arg}': "), str(cm.exception))
                    self.assertEqual(read(obj), kept)
                if access is prop:
                    with self.assertRaisesRegex(AttributeError, "^can't delete attribute$"):
                        delattr(obj, field)
                    self.assertEqual(read(obj), kept)

    def test_lists_are_new_on_every_read(self):
        c = QELMGatewayConfig()
        methods = c.cors_methods
        self.assertIsNot(methods, c.cors_methods)
        methods.append("TRACE")
        c.cors_headers.clear()
        self.assertEqual((c.cors_methods, c.cors_headers), (METHODS, HEADERS))
        given = ["A"]
        c.cors_origins = given
        given.append("B")
        self.assertEqual(c.cors_origins, ["A"])
        c.cors_methods = ("GET", "PATCH")  # any sequence, in its order
        self.assertEqual(c.cors_methods, ["GET", "PATCH"])
        self.assertEqual(QELMGatewayConfig().cors_methods, METHODS)  # configurations share nothing

    def test_static_constructors(self):
        c = QELMGatewayConfig.py_new_with_address("127.0.0.1", 9000)
        expected = {name: getattr(QELMGatewayConfig(), name) for name in GATEWAY_CONFIG_DOCS}
        expected.update(listen_address="127.0.0.1", listen_port=9000)
        self.assertEqual({name: getattr(c, name) for name in GATEWAY_CONFIG_DOCS}, expected)
        with self.assertRaises(OverflowError):
            QELMGatewayConfig.py_new_with_address("h", 70000)
        with self.assertRaisesRegex(TypeError, "^argument 'listen_address': "):
            QELMGatewayConfig.py_new_with_address(1, 80)

        r = QELMRateLimitConfig.py_new_with_values(0, 0, 0)
        self.assertEqual((r.get_requests_per_second(), r.get_burst_size(), r.get_window_seconds()), (0, 0, 0))
        b = QELMCircuitBreakerConfig.py_new_with_values(1, 2, U64, 4)
        self.assertEqual((b.get_failure_threshold(), b.get_success_threshold(), b.get_timeout_seconds(),
                          b.get_monitoring_period_seconds()), (1, 2, U64, 4))
        self.assertIsInstance(b, QELMCircuitBreakerConfig)
        with self.assertRaises(OverflowError):
            QELMRateLimitConfig.py_new_with_values(U32 + 1, 0, 0)
        with self.assertRaisesRegex(TypeError, "^argument 'monitoring_period_seconds': "):
            QELMCircuitBreakerConfig.py_new_with_values(1, 2, 3, "4")

    def test_metrics_and_backend_server(self):
        for state in ["", "Open", "anything at all"]:
            m = QELMCircuitBreakerMetrics(state, 1, 2, 3, U64)
            self.assertEqual((m.get_state(), m.get_failure_count(), m.get_success_count(),
                              m.get_consecutive_failures(), m.get_consecutive_successes()), (state, 1, 2, 3, U64))
        with self.assertRaisesRegex(TypeError, "^argument 'state': "):
            QELMCircuitBreakerMetrics(QELMCircuitBreakerState.Open, 0, 0, 0, 0)
        with self.assertRaises(OverflowError):
            QELMCircuitBreakerMetrics("s", -1, 0, 0, 0)

        s = QELMBackendServer("id", "http://127.0.0.1:1")
        self.assertIsNone(s.set_weight(0))
        self.assertIsNone(s.set_max_connections(U64))
        self.assertIsNone(s.set_health_check_path(""))
        for call, value, error, arg in [(s.set_weight, U32 + 1, OverflowError, None),
                                        (s.set_max_connections, -1, OverflowError, None),
                                        (s.set_health_check_path, 1, TypeError, "path"),
                                        (s.set_weight, "1", TypeError, "weight")]:
            with self.assertRaises(error) as cm:
                call(value)
            if arg:
                self.assertTrue(str(cm.exception).startswith(f"argument '{arg}': "))
        with self.assertRaisesRegex(TypeError, "^argument 'url': "):
            QELMBackendServer("id", None)

    def test_enumerations(self):
        cases = [(QELMCircuitBreakerState, ["Closed", "Open", "HalfOpen"]),
                 (QELMLoadBalancerStrategy, ["RoundRobin", "WeightedRoundRobin", "LeastConnections", "Random",
                                             "IpHash", "LeastResponseTime", "ConsistentHash"])]
        for cls, names in cases:
            for number, name in enumerate(names):
                with self.subTest(value=f"{cls.__name__}.{name}"):
                    value = getattr(cls, name)
                    self.assertIsInstance(value, cls)
                    self.assertEqual(int(value), number)
                    self.assertEqual(repr(value), f"{cls.__name__}.{name}")
                    self.assertIs(getattr(cls, name), value)
                    self.assertNotEqual(value, number)
            with self.assertRaises(TypeError):
                cls()
        self.assertTrue(QELMLoadBalancerStrategy.RoundRobin != 0)
        self.assertFalse(QELMLoadBalancerStrategy.RoundRobin == 0)
        self.assertNotEqual(QELMCircuitBreakerState.Closed, QELMLoadBalancerStrategy.RoundRobin)

    def test_documentation(self):
        for cls, doc in CLASS_DOCS.items():
            with self.subTest(cls=cls.__name__):
                self.assertEqual(cls.__doc__, doc)
        for name, doc in GATEWAY_CONFIG_DOCS.items():
            self.assertEqual(getattr(QELMGatewayConfig, name).__doc__, doc)
        self.assertEqual(QELMRateLimitStats.current_tokens.__doc__, "Current number of available tokens in the bucket")
        self.assertEqual(QELMRateLimitStats.total_requests.__doc__, "Total number of requests processed by the bucket")
        signatures = [
            (QELMRateLimitConfig.py_new_with_values, "(requests_per_second, burst_size, window_seconds)"),
            (QELMCircuitBreakerConfig.py_new_with_values,
             "(failure_threshold, success_threshold, timeout_seconds, monitoring_period_seconds)"),
            (QELMGatewayConfig.py_new_with_address, "(listen_address, listen_port)"),
            (QELMRateLimitConfig.get_requests_per_second, "($self)"),
            (QELMRateLimitConfig.set_burst_size, "($self, value)"),
            (QELMBackendServer.set_health_check_path, "($self, path)"),
            (QELMBackendServer.set_max_connections, "($self, max_connections)"),
        ]
        for method, signature in signatures:
            self.assertEqual(method.__text_signature__, signature)
        for name, (signature, doc) in ROUTER_DOCS.items():
            method = getattr(QELMRouter, name)
            self.assertEqual((method.__text_signature__, method.__doc__), (signature, doc))


class RouterAndGateway(unittest.TestCase):
    def test_counts(self):
        r = QELMRouter()
        self.assertEqual(r.get_route_count(), 0)
        self.assertIsNone(r.add_get_route("/same"))
        r.add_get_route("/same")
        self.assertEqual(r.get_route_count(), 2)
        for add in [r.add_post_route, r.add_put_route, r.add_delete_route, r.add_patch_route, r.add_options_route]:
            self.assertIsNone(add("/x"))
        self.assertIsNone(r.add_custom_route("get", "/lower"))
        self.assertIsNone(r.add_custom_route("", ""))
        self.assertEqual(r.get_route_count(), 9)
        self.assertEqual(QELMRouter().get_route_count(), 0)  # routers share nothing
        self.assertIsNone(r.clear_all_routes())
        self.assertEqual(r.get_route_count(), 0)
        r.add_put_route("/again")
        self.assertEqual(r.get_route_count(), 1)

    def test_argument_errors_add_nothing(self):
        r = QELMRouter()
        r.add_get_route("/")
        cases = [(r.add_get_route, (1,), "path"), (r.add_options_route, (None,), "path"),
                 (r.add_custom_route, (1, "/"), "method"), (r.add_custom_route, ("GET", b"/"), "path")]
        for call, args, arg in cases:
            with self.subTest(method=call.__name__, arg=arg):
                with self.assertRaisesRegex(TypeError, f"^argument '{arg}': "):
                    call(*args)
        with self.assertRaises(TypeError):
            r.add_custom_route("GET")
        self.assertEqual(r.get_route_count(), 1)

    def test_threads_lose_no_route(self):
        r = QELMRouter()
        seen = []

        def work():
            last = 0
            for i in range(500):
                r.add_custom_route("GET", str(i))
                count = r.get_route_count()
                seen.append(count > last)
                last = count

        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(r.get_route_count(), 2000)
        self.assertTrue(all(seen))

    def test_route_and_gateway_objects(self):
        self.assertIsInstance(QELMRoute("get", ""), QELMRoute)
        with self.assertRaisesRegex(TypeError, "^argument 'path': "):
            QELMRoute("GET", 1)
        self.assertIsInstance(QELMGateway(), QELMGateway)
        with self.assertRaises(TypeError):
            QELMGateway(QELMGatewayConfig())
        for cls in [QELMRateLimiter, QELMSlidingWindowRateLimiter, QELMCircuitBreaker, QELMLoadBalancer,
                    QELMLoadBalancerServerStats]:
            with self.assertRaises(TypeError):
                cls()


if __name__ == "__main__":
    unittest.main()
