"""QELMServiceMesh and its records from Python: configuration, registration
and discovery with their error texts, argument conversion, and the health
checks that registration starts."""

import unittest

import qelm
from mesh_peers import HttpPeer, wait_for

PREFIX_REGISTER = "Failed to register service: Service mesh error: "
PREFIX_DISCOVER = "Failed to discover service: Service mesh error: "


def new_mesh():
    return qelm.QELMServiceMesh(qelm.QELMServiceMeshConfig())


class Mesh(unittest.TestCase):
    def test_registration_errors(self):
        mesh = new_mesh()
        cases = [
            (("", "", 0), "Service name cannot be empty"),
            (("s", "", 0), "Endpoint cannot be empty"),
            (("s", "e", 0), "Weight must be greater than zero"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                with self.assertRaises(RuntimeError) as cm:
                    mesh.register_service(*args)
                self.assertEqual(str(cm.exception), PREFIX_REGISTER + text)
        with self.assertRaises(RuntimeError) as cm:
            mesh.discover_service("s")  # nothing was stored
        self.assertEqual(str(cm.exception), PREFIX_DISCOVER + "Service 's' not found")

    def test_discovery(self):
        mesh = new_mesh()
        for endpoint in ["127.0.0.1:1", "127.0.0.1:2", "127.0.0.1:3"]:
            self.assertIsNone(mesh.register_service("orders", endpoint, 5))
        with self.assertRaises(RuntimeError) as cm:
            mesh.discover_service("orders")
        self.assertEqual(str(cm.exception), PREFIX_DISCOVER + "No healthy endpoints for service 'orders'")
        self.assertIsNone(mesh.update_service_health("orders", "127.0.0.1:3", True))
        mesh.update_service_health(service_name="orders", endpoint="127.0.0.1:1", is_healthy=True)
        mesh.update_service_health("nope", "x", True)
        found = mesh.discover_service("orders")
        self.assertEqual([e.endpoint for e in found], ["127.0.0.1:1", "127.0.0.1:3"])
        e = found[0]
        self.assertIsInstance(e, qelm.service_mesh.QELMServiceEndpoint)
        self.assertEqual((e.service_name, e.weight), ("orders", 5))
        self.assertEqual(e.health_status, qelm.QELMServiceHealthStatus.Healthy)
        mesh.update_service_health("orders", "127.0.0.1:1", False)
        self.assertEqual([x.endpoint for x in mesh.discover_service("orders")], ["127.0.0.1:3"])
        self.assertEqual(e.health_status, qelm.QELMServiceHealthStatus.Healthy)  # a copy

    def test_argument_conversion(self):
        mesh = new_mesh()
        self.assertIsNone(mesh.register_service("s", "e", 2**32 - 1))
        for weight in (-1, 2**32, 2**64):
            with self.subTest(weight=weight):
                with self.assertRaises(OverflowError):
                    mesh.register_service("s", "e", weight)
        for value in (1, 0, None, "yes"):
            with self.subTest(is_healthy=value):
                with self.assertRaises(TypeError) as cm:
                    mesh.update_service_health("s", "e", value)
                self.assertIn("argument 'is_healthy'", str(cm.exception))
        with self.assertRaises(TypeError) as cm:
            mesh.register_service(1, "e", 1)
        self.assertIn("argument 'service_name'", str(cm.exception))

    def test_config(self):
        for wrong in (qelm.QELMGatewayConfig(), qelm.QELMCircuitBreakerConfig(), None):
            with self.subTest(wrong=type(wrong).__name__):
                with self.assertRaises(TypeError) as cm:
                    qelm.QELMServiceMesh(wrong)
                self.assertIn("argument 'config'", str(cm.exception))
        config = qelm.service_mesh.QELMServiceMeshConfig()
        first = qelm.QELMServiceMesh(config)
        copied = first.get_config()
        self.assertIsInstance(copied, qelm.QELMServiceMeshConfig)
        self.assertIsNot(copied, first.get_config())
        self.assertEqual([n for n in dir(copied) if not n.startswith("_")], [])
        second = qelm.QELMServiceMesh(copied)
        for mesh in (first, second):
            mesh.register_service("s", "127.0.0.1:1", 1)
            mesh.update_service_health("s", "127.0.0.1:1", True)
            self.assertEqual([e.endpoint for e in mesh.discover_service("s")], ["127.0.0.1:1"])

    def test_default_config_checks_registered_endpoints(self):
        peer = HttpPeer()
        try:
            mesh = new_mesh()
            mesh.register_service("s", peer.url("/ok"), 1)
            self.assertTrue(wait_for(lambda: peer.requests()))
            # The check's results never change the registry.
            with self.assertRaises(RuntimeError) as cm:
                mesh.discover_service("s")
            self.assertIn("No healthy endpoints", str(cm.exception))
            del mesh
        finally:
            peer.close()


class Records(unittest.TestCase):
    def test_endpoint(self):
        e = qelm.QELMServiceEndpoint("", "", 0)
        self.assertEqual((e.service_name, e.endpoint, e.weight), ("", "", 0))
        self.assertEqual(e.health_status, qelm.QELMServiceHealthStatus.Unknown)  # a new object each read
        with self.assertRaises(AttributeError):
            e.weight = 3
        with self.assertRaises(OverflowError):
            qelm.QELMServiceEndpoint("s", "e", 2**32)

    def test_instance_and_stats(self):
        i = qelm.QELMServiceInstance("id", "svc", "host", 65535)
        self.assertEqual((i.id, i.service_name, i.host, i.port), ("id", "svc", "host", 65535))
        self.assertEqual(i.status, qelm.QELMServiceStatus.Starting)
        with self.assertRaises(OverflowError):
            qelm.QELMServiceInstance("id", "svc", "host", 65536)
        s = qelm.QELMServiceMeshStats()
        self.assertEqual((s.total_services, s.total_endpoints, s.healthy_endpoints, s.unhealthy_endpoints),
                         (0, 0, 0, 0))

    def test_enumerations(self):
        cases = [
            (qelm.QELMServiceHealthStatus, ["Healthy", "Unhealthy", "Unknown"]),
            (qelm.QELMServiceStatus, ["Starting", "Running", "Stopping", "Stopped", "Unhealthy"]),
        ]
        for cls, names in cases:
            for number, name in enumerate(names):
                value = getattr(cls, name)
                self.assertEqual(int(value), number)
                self.assertEqual(repr(value), f"{cls.__name__}.{name}")
        with self.assertRaises(TypeError):
            qelm.QELMServiceDiscovery()


if __name__ == "__main__":
    unittest.main()
