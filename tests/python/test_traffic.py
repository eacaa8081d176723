"""Traffic routes, route actions and the traffic manager from Python.

The manager's circuit-breaker settings class is in no module; the tests
reach qelm's own type object among the interpreter's classes (the rate-limit
one has no constructor: see test_traffic_settings for both through a test
extension).
"""

import contextlib
import threading
import unittest

import qelm
import test_catalogue
from catalogue_data import IN_NO_MODULE
from qelm import (QELMMatchCriteria, QELMRouteAction, QELMTrafficManager, QELMTrafficRoute,
                  QELMWeightedDestination)

Route = QELMRouteAction.Route
Redirect = QELMRouteAction.Redirect
DirectResponse = QELMRouteAction.DirectResponse
DISABLED = "Service mesh error: Traffic management is disabled"


def mesh_type(name):
    """qelm's type of that name that no module holds (created on first need)."""
    manager = QELMTrafficManager(True)
    for call in (manager.set_rate_limit_config, manager.set_circuit_breaker_config):
        with contextlib.suppress(TypeError):
            call("s", None)
    found = [t for t in object.__subclasses__() if t.__name__ == name and t is not getattr(qelm, name)]
    assert len(found) == 1, found
    return found[0]


MeshCircuitBreakerConfig = mesh_type("QELMCircuitBreakerConfig")
MeshRateLimitConfig = mesh_type("QELMRateLimitConfig")


def route(name, source="s", destination="d"):
    return QELMTrafficRoute(name, source, destination)


def listed(manager, service):
    return [(r.get_name(), r.get_source_service(), r.get_destination_service())
            for r in manager.get_traffic_routes(service)]


class Records(unittest.TestCase):
    def test_route_and_criteria_fields(self):
        for texts in [("r", "orders", "billing"), ("", "", ""), ("Ünï", "a b", "\x00x")]:
            with self.subTest(texts=texts):
                r = QELMTrafficRoute(*texts)
                self.assertEqual((r.get_name(), r.get_source_service(), r.get_destination_service()), texts)
        c = QELMMatchCriteria()
        self.assertIsNone(c.get_path_prefix())
        self.assertIsNone(c.get_method())

    def test_argument_conversions(self):
        cases = [
            (lambda: QELMTrafficRoute("n", 1, "d"), TypeError, "argument 'source_service'"),
            (lambda: QELMWeightedDestination("s", 4294967296), OverflowError, None),
            (lambda: QELMWeightedDestination("s", -1), OverflowError, None),
            (lambda: QELMWeightedDestination("s", 1.5), TypeError, "argument 'weight'"),
            (lambda: QELMWeightedDestination(b"s", 1), TypeError, "argument 'service'"),
            (lambda: MeshCircuitBreakerConfig(4294967296, 1.0), OverflowError, None),
            (lambda: MeshCircuitBreakerConfig(1, "x"), TypeError, "argument 'max_ejection_percent'"),
        ]
        for make, error, text in cases:
            with self.subTest(error=error, text=text):
                with self.assertRaises(error) as cm:
                    make()
                if text:
                    self.assertIn(text, str(cm.exception))
        for weight in (0, 4294967295):
            self.assertEqual(QELMWeightedDestination("", weight).get_weight(), weight)

    def test_mesh_circuit_breaker_settings_kept_as_given(self):
        for given, read in [(10, 10.0), (250.0, 250.0), (-1.0, -1.0)]:
            c = MeshCircuitBreakerConfig(4294967295, given)
            self.assertEqual(c.get_consecutive_errors(), 4294967295)
            value = c.get_max_ejection_percent()
            self.assertIs(type(value), float)
            self.assertEqual(value, read)

    def test_values_compare_by_identity(self):
        self.assertNotEqual(route("a"), route("a"))
        self.assertNotEqual(QELMWeightedDestination("s", 1), QELMWeightedDestination("s", 1))
        self.assertNotEqual(Redirect("x"), Redirect("x"))

    def test_classes_in_no_module(self):
        modules = [qelm] + [getattr(qelm, name) for name in test_catalogue.SUBMODULE_NAMES]
        for key, cls in [("MeshCircuitBreakerConfig", MeshCircuitBreakerConfig),
                         ("MeshRateLimitConfig", MeshRateLimitConfig)]:
            with self.subTest(cls=key):
                spec = IN_NO_MODULE[key]
                test_catalogue.ClassShape.check_class(self, spec["name"], cls, spec)
                self.assertTrue(all(getattr(m, spec["name"], None) is not cls for m in modules))
        self.assertNotIsInstance(MeshCircuitBreakerConfig(1, 1.0), qelm.QELMCircuitBreakerConfig)
        self.assertNotIsInstance(qelm.QELMCircuitBreakerConfig(), MeshCircuitBreakerConfig)
        # One name, two classes: neither takes the other as its receiver.
        with self.assertRaises(TypeError):
            MeshCircuitBreakerConfig.get_consecutive_errors(qelm.QELMCircuitBreakerConfig())
        with self.assertRaises(TypeError):
            qelm.QELMCircuitBreakerConfig.get_failure_threshold(MeshCircuitBreakerConfig(1, 1.0))


class RouteActions(unittest.TestCase):
    def test_base_and_variant_classes(self):
        with self.assertRaises(TypeError):
            QELMRouteAction()
        for name, variant in [("Route", Route), ("Redirect", Redirect), ("DirectResponse", DirectResponse)]:
            self.assertEqual(variant.__name__, f"QELMRouteAction_{name}")
            self.assertIs(variant.__base__, QELMRouteAction)
            self.assertFalse(hasattr(qelm, variant.__name__) or hasattr(qelm.service_mesh, variant.__name__))

        class Own(QELMRouteAction):  # the base may be subclassed
            pass

        self.assertTrue(issubclass(Own, QELMRouteAction))

    def test_tuple_behaviour(self):
        dest = QELMWeightedDestination("a", 3)
        cases = [
            (Route([]), [[]], ("_0",)),
            (Redirect("/next"), ["/next"], ("_0",)),
            (DirectResponse(404, "not found"), [404, "not found"], ("_0", "_1")),
            (DirectResponse(65535, ""), [65535, ""], ("_0", "_1")),
        ]
        for action, fields, match_args in cases:
            with self.subTest(action=type(action).__name__, fields=fields):
                self.assertIsInstance(action, QELMRouteAction)
                self.assertEqual(len(action), len(fields))
                self.assertEqual(type(action).__match_args__, match_args)
                self.assertEqual([action[i] for i in range(len(fields))], fields)
                self.assertEqual([getattr(action, f) for f in match_args], fields)
                self.assertEqual(list(action), fields)
                with self.assertRaisesRegex(IndexError, "^tuple index out of range$"):
                    action[len(fields)]
                with self.assertRaises(OverflowError):
                    action[-1]
                with self.assertRaisesRegex(TypeError, "argument 'idx'"):
                    action["0"]
                with self.assertRaises(AttributeError):
                    action._0 = 1
        status, body = DirectResponse(404, "nf")
        self.assertEqual((status, body), (404, "nf"))
        match Route((dest,)):
            case QELMRouteAction.Redirect(_):
                self.fail("matched the wrong variant")
            case QELMRouteAction.Route(destinations):
                self.assertEqual([d.get_service() for d in destinations], ["a"])

    def test_route_destinations_are_copies(self):
        dests = [QELMWeightedDestination("a", 0), QELMWeightedDestination("b", 7)]
        action = Route(dests)
        first, second = action._0, action._0
        self.assertIsNot(first, second)
        for x, y, d in zip(first, second, dests):
            self.assertIsNot(x, y)
            self.assertIsNot(x, d)
            self.assertEqual((x.get_service(), x.get_weight()), (y.get_service(), y.get_weight()))
        first.append(dests[0])
        dests.pop()
        self.assertEqual([(d.get_service(), d.get_weight()) for d in action[0]], [("a", 0), ("b", 7)])

    def test_constructor_arguments(self):
        dest = QELMWeightedDestination("a", 1)
        cases = [
            (Route, ("x",), TypeError, "argument '_0': Can't extract `str` to `Vec`"),
            (Route, ([dest, 1],), TypeError, "argument '_0': 'int' object cannot be cast as 'QELMWeightedDestination'"),
            (Route, (5,), TypeError, "argument '_0'"),
            (Route, ((d for d in [dest]),), TypeError, "argument '_0'"),
            (Redirect, (1,), TypeError, "argument '_0'"),
            (DirectResponse, (65536, ""), OverflowError, None),
            (DirectResponse, (-1, ""), OverflowError, None),
            (DirectResponse, (200, None), TypeError, "argument '_1'"),
            (DirectResponse, (200,), TypeError, None),
        ]
        for cls, args, error, text in cases:
            with self.subTest(cls=cls.__name__, args=args):
                with self.assertRaises(error) as cm:
                    cls(*args)
                if text:
                    self.assertTrue(str(cm.exception).startswith(text), str(cm.exception))
        self.assertEqual(len(Route((dest, dest))._0), 2)


class Manager(unittest.TestCase):
    def test_route_table(self):
        m = QELMTrafficManager(True)
        self.assertEqual(m.get_traffic_routes("orders"), [])
        added = route("a", "orders", "billing")
        for r in [added, route("b", "orders"), route("a", "orders", "other"), route("x", "Orders"), route("", "")]:
            self.assertIsNone(m.add_traffic_route(r))
        self.assertEqual(listed(m, "orders"),
                         [("a", "orders", "billing"), ("b", "orders", "d"), ("a", "orders", "other")])
        self.assertEqual(listed(m, "Orders"), [("x", "Orders", "d")])
        self.assertEqual(listed(m, ""), [("", "", "d")])
        self.assertEqual(listed(m, "billing"), [])

        first, second = m.get_traffic_routes("orders"), m.get_traffic_routes("orders")
        self.assertIsNot(first[0], second[0])
        self.assertIsNot(first[0], added)

        self.assertIsNone(m.remove_traffic_route("orders", "a"))
        self.assertEqual(listed(m, "orders"), [("b", "orders", "d")])
        for source, name in [("orders", "missing"), ("nobody", "b"), ("ORDERS", "b")]:
            self.assertIsNone(m.remove_traffic_route(source, name))
        self.assertEqual(listed(m, "orders"), [("b", "orders", "d")])
        m.remove_traffic_route("orders", "b")
        self.assertEqual(m.get_traffic_routes("orders"), [])
        m.add_traffic_route(route("c", "orders"))
        self.assertEqual(listed(m, "orders"), [("c", "orders", "d")])

    def test_settings_records(self):
        m = QELMTrafficManager(True)
        self.assertIsNone(m.set_circuit_breaker_config("s", MeshCircuitBreakerConfig(1, 2.0)))
        self.assertIsNone(m.set_circuit_breaker_config("s", MeshCircuitBreakerConfig(3, 4.0)))
        for call in (m.set_rate_limit_config, m.set_circuit_breaker_config):
            for wrong in (qelm.QELMRateLimitConfig(), qelm.QELMCircuitBreakerConfig(), None):
                with self.subTest(call=call.__name__, wrong=type(wrong).__name__):
                    with self.assertRaisesRegex(TypeError, "^argument 'config': "):
                        call("s", wrong)

    def test_disabled_manager(self):
        m = QELMTrafficManager(False)
        calls = [
            ("add_traffic_route", (route("a"),), "Failed to add traffic route: "),
            ("get_traffic_routes", ("s",), "Failed to get traffic routes: "),
            ("remove_traffic_route", ("s", "a"), "Failed to remove traffic route: "),
            ("set_circuit_breaker_config", ("s", MeshCircuitBreakerConfig(1, 1.0)),
             "Failed to set circuit breaker config: "),
        ]
        for name, args, prefix in calls:
            with self.subTest(method=name):
                with self.assertRaises(RuntimeError) as cm:
                    getattr(m, name)(*args)
                self.assertEqual(str(cm.exception), prefix + DISABLED)
        # Arguments are converted before the manager looks at its switch.
        wrong = [
            ("add_traffic_route", (QELMMatchCriteria(),), "route"),
            ("get_traffic_routes", (1,), "service_name"),
            ("remove_traffic_route", ("s", None), "route_name"),
            ("set_rate_limit_config", ("s", qelm.QELMRateLimitConfig()), "config"),
            ("set_circuit_breaker_config", (b"s", MeshCircuitBreakerConfig(1, 1.0)), "service"),
        ]
        for name, args, param in wrong:
            with self.subTest(method=name, param=param):
                with self.assertRaisesRegex(TypeError, f"^argument '{param}': "):
                    getattr(m, name)(*args)
        with self.assertRaisesRegex(TypeError, "^argument 'enabled': "):
            QELMTrafficManager(1)
        with self.assertRaises(TypeError):
            QELMTrafficManager()

    def test_method_docs(self):
        docs = {
            "add_traffic_route": ("($self, route)", "Add traffic route from Python"),
            "get_traffic_routes": ("($self, service_name)", "Get traffic routes from Python"),
            "remove_traffic_route": ("($self, source_service, route_name)", "Remove traffic route from Python"),
            "set_rate_limit_config": ("($self, service, config)", "Set rate limit config from Python"),
            "set_circuit_breaker_config": ("($self, service, config)", "Set circuit breaker config from Python"),
        }
        for name, (signature, doc) in docs.items():
            method = getattr(QELMTrafficManager, name)
            self.assertEqual((method.__text_signature__, method.__doc__), (signature, doc))
        self.assertEqual(QELMTrafficRoute.get_name.__text_signature__, "($self)")

    def test_threads_lose_nothing(self):
        m = QELMTrafficManager(True)

        def work(t):
            for i in range(300):
                m.add_traffic_route(route(f"{t}:{i}", f"svc{t % 2}"))
                if i % 30 == 0:
                    m.get_traffic_routes(f"svc{t % 2}")
                    m.remove_traffic_route(f"svc{t % 2}", "never added")

        threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        for s in (0, 1):
            names = [n for n, _, _ in listed(m, f"svc{s}")]
            self.assertEqual(len(names), 600)
            for t in (s, s + 2):
                self.assertEqual([n for n in names if n.startswith(f"{t}:")], [f"{t}:{i}" for i in range(300)])


if __name__ == "__main__":
    unittest.main()
