"""The traffic manager's two settings records through the test extension
qelm_traffictest: qelm's method bodies over settings classes that Python can
construct there (qelm's own are in no module and returned by no method)."""

import unittest

import qelm
from qelm_traffictest import CircuitBreakerSettings, RateLimitSettings, TrafficManager, TrafficRoute

DISABLED = "Service mesh error: Traffic management is disabled"


class Settings(unittest.TestCase):
    def test_stored_and_replaced(self):
        m = TrafficManager(True)
        for service in ["s", "s", "S", ""]:
            self.assertIsNone(m.set_rate_limit_config(service, RateLimitSettings(10, 20)))
            self.assertIsNone(m.set_circuit_breaker_config(service, CircuitBreakerSettings(5, 50.0)))

    def test_disabled_templates(self):
        m = TrafficManager(False)
        cases = [
            (m.set_rate_limit_config, RateLimitSettings(1, 2), "Failed to set rate limit config: "),
            (m.set_circuit_breaker_config, CircuitBreakerSettings(1, 2.0), "Failed to set circuit breaker config: "),
        ]
        for call, config, prefix in cases:
            with self.subTest(method=call.__name__):
                with self.assertRaises(RuntimeError) as cm:
                    call("s", config)
                self.assertEqual(str(cm.exception), prefix + DISABLED)
        with self.assertRaisesRegex(RuntimeError, "^Failed to add traffic route: " + DISABLED):
            m.add_traffic_route(TrafficRoute("r", "s", "d"))

    def test_other_settings_classes_refused(self):
        for manager in (TrafficManager(True), TrafficManager(False)):
            cases = [
                (manager.set_rate_limit_config, qelm.QELMRateLimitConfig()),
                (manager.set_rate_limit_config, CircuitBreakerSettings(1, 1.0)),
                (manager.set_circuit_breaker_config, qelm.QELMCircuitBreakerConfig()),
                (manager.set_circuit_breaker_config, RateLimitSettings(1, 1)),
            ]
            for call, config in cases:
                with self.subTest(method=call.__name__, config=type(config).__name__):
                    with self.assertRaisesRegex(TypeError, "^argument 'config': "):
                        call("s", config)
        # qelm's own manager takes none of the extension's records either.
        with self.assertRaises(TypeError):
            qelm.QELMTrafficManager(True).set_rate_limit_config("s", RateLimitSettings(1, 1))


if __name__ == "__main__":
    unittest.main()
