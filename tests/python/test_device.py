"""The device model from Python: enumerations, capabilities, health
metrics, devices, the configuration classes and the discovery result."""

import math
import unittest

import qelm
from qelm import (QELMDevice, QELMDeviceCapabilities, QELMDeviceHealthMetrics, QELMDeviceStatus, QELMDeviceType,
                  QELMDiscoveryResult)

RANGE = "out of range integral type conversion attempted"
TYPES = ["CPU", "GPU", "Memory", "Storage", "Network", "Sensor", "Actuator", "Custom"]
STATUSES = ["Unknown", "Available", "Busy", "Error", "Offline", "Maintenance", "Degraded", "Allocated"]


class Enumerations(unittest.TestCase):
    def test_values_and_texts(self):
        for number, name in enumerate(TYPES):
            value = getattr(QELMDeviceType, name)
            self.assertEqual((int(value), str(value), repr(value)), (number, name, f"QELMDeviceType.{name}"))
            made = getattr(QELMDeviceType, "new_" + name.lower())()
            self.assertIsNot(made, value)
            self.assertEqual(int(made), number)
        for number, name in enumerate(STATUSES):
            value = getattr(QELMDeviceStatus, name)
            text = f"QELMDeviceStatus.{name}"
            self.assertEqual((int(value), str(value), repr(value)), (number, text, text))

    def test_class_attributes_and_equality(self):
        self.assertIs(QELMDeviceType.GPU, QELMDeviceType.GPU)
        self.assertIsNot(QELMDeviceType.new_gpu(), QELMDeviceType.new_gpu())
        # Equal by value: a returned status equals the class attribute.
        self.assertEqual(QELMDeviceType.new_gpu(), QELMDeviceType.GPU)
        self.assertNotEqual(QELMDeviceType.GPU, QELMDeviceType.CPU)
        self.assertEqual(len({QELMDeviceType.new_cpu(), QELMDeviceType.CPU}), 1)
        for cls in (QELMDeviceType, QELMDeviceStatus):
            with self.assertRaises(TypeError):
                cls()

    def test_integers_are_refused(self):
        d = QELMDevice("d", QELMDeviceType.CPU)
        with self.assertRaisesRegex(TypeError, "^argument 'status'"):
            d.set_status(2)
        with self.assertRaisesRegex(TypeError, "^argument 'device_type'"):
            QELMDevice("d", 0)
        self.assertEqual(int(d.status()), 0)


class Capabilities(unittest.TestCase):
    def test_builders_leave_the_receiver(self):
        base = QELMDeviceCapabilities().with_custom_capability("arch", "x86")
        built = (base.with_compute_units(8).with_memory_gb(16).with_storage_gb(512).with_bandwidth_gbps(10)
                 .with_custom_capability("arch", "arm"))
        self.assertIsInstance(built, QELMDeviceCapabilities)
        self.assertEqual((base.get_compute_units(), base.get_memory_gb(), base.get_custom_capabilities()),
                         (None, None, {"arch": "x86"}))
        self.assertEqual((built.get_compute_units(), built.get_memory_gb(), built.get_storage_gb(),
                          built.get_bandwidth_gbps(), built.get_custom_capabilities()),
                         (8, 16.0, 512.0, 10.0, {"arch": "arm"}))
        copy = built.get_custom_capabilities()
        copy["x"] = "y"
        self.assertNotIn("x", built.custom_capabilities)

    def test_meets_requirements(self):
        C = QELMDeviceCapabilities
        cases = [
            (C(), C(), True),
            (C().with_compute_units(8), C().with_compute_units(8), True),
            (C().with_compute_units(8), C().with_compute_units(9), False),
            (C(), C().with_compute_units(0), False),
            (C().with_memory_gb(16), C().with_memory_gb(16.5), False),
            (C().with_memory_gb(math.nan), C().with_memory_gb(16), False),
            (C().with_memory_gb(16), C().with_memory_gb(math.nan), False),
            (C().with_bandwidth_gbps(10), C().with_bandwidth_gbps(10), True),
            (C().with_custom_capability("arch", "x86"), C().with_custom_capability("arch", "X86"), False),
            (C().with_custom_capability("arch", "x86").with_custom_capability("vendor", "a"),
             C().with_custom_capability("arch", "x86"), True),
        ]
        for offered, required, meets in cases:
            with self.subTest(offered=vars_of(offered), required=vars_of(required)):
                self.assertIs(offered.meets_requirements(required), meets)
        with self.assertRaisesRegex(TypeError, "^argument 'requirements'"):
            C().meets_requirements({})

    def test_properties(self):
        c = QELMDeviceCapabilities.default_capabilities()
        c.memory_gb = 8
        self.assertEqual(c.get_memory_gb(), 8.0)
        c.memory_gb = None
        self.assertIsNone(c.get_memory_gb())
        c.compute_units = 18446744073709551615
        for value, error in [(-1, OverflowError), (2.5, TypeError), (18446744073709551616, OverflowError)]:
            with self.subTest(value=value), self.assertRaises(error):
                c.compute_units = value
        self.assertEqual(c.compute_units, 18446744073709551615)
        with self.assertRaisesRegex(TypeError, "^argument 'custom_capabilities'"):
            c.custom_capabilities = None
        with self.assertRaisesRegex(TypeError, "^argument 'custom_capabilities'"):
            c.custom_capabilities = {"a": 1}
        c.custom_capabilities = {"a": "b"}
        self.assertEqual(c.get_custom_capabilities(), {"a": "b"})
        with self.assertRaisesRegex(AttributeError, "^can't delete attribute$"):
            del c.storage_gb
        with self.assertRaisesRegex(TypeError, "^argument 'units'"):
            c.with_compute_units(1.0)


def vars_of(c):
    return (c.compute_units, c.memory_gb, c.storage_gb, c.bandwidth_gbps, c.custom_capabilities)


class HealthMetrics(unittest.TestCase):
    FLOATS = ["cpu_usage_percent", "memory_usage_percent", "temperature_celsius", "network_latency_ms",
              "battery_level_percent", "response_time_ms"]
    INTS = ["error_count", "throughput", "disk_iops", "uptime_seconds"]

    def test_defaults(self):
        for m in (QELMDeviceHealthMetrics(), QELMDeviceHealthMetrics.default_metrics()):
            self.assertEqual([getattr(m, f) for f in self.FLOATS], [0.0] * 6)
            self.assertEqual([getattr(m, f) for f in self.INTS], [0] * 4)
            self.assertIsInstance(m.cpu_usage_percent, float)

    def test_conversions(self):
        m = QELMDeviceHealthMetrics()
        for field, value, stored in [("cpu_usage_percent", 150.0, 150.0), ("cpu_usage_percent", -3.5, -3.5),
                                     ("response_time_ms", 7, 7.0), ("error_count", 4294967295, 4294967295),
                                     ("disk_iops", 18446744073709551615, 18446744073709551615)]:
            setattr(m, field, value)
            self.assertEqual(getattr(m, field), stored)
        refused = [("error_count", 4294967296, OverflowError, RANGE), ("error_count", -1, OverflowError, None),
                   ("disk_iops", -1, OverflowError, None), ("uptime_seconds", 2.0, TypeError, "^argument"),
                   ("throughput", "1", TypeError, "^argument 'throughput'"),
                   ("temperature_celsius", "hot", TypeError, "^argument 'temperature_celsius'")]
        for field, value, error, text in refused:
            before = getattr(m, field)
            with self.subTest(field=field, value=value):
                with self.assertRaises(error) as caught:
                    setattr(m, field, value)
                if text:
                    self.assertRegex(str(caught.exception), text)
                self.assertEqual(getattr(m, field), before)
        with self.assertRaisesRegex(AttributeError, "^can't delete attribute$"):
            del m.throughput
        self.assertEqual(m.throughput, 0)


class Device(unittest.TestCase):
    def test_new_device(self):
        d = QELMDevice("gpu", QELMDeviceType.GPU)
        other = QELMDevice.default_device("gpu", QELMDeviceType.GPU)
        self.assertRegex(d.id(), "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertNotEqual(d.id(), other.id())
        self.assertEqual((d.name(), int(d.device_type()), int(d.status()), d.is_available(), d.health_score()),
                         ("gpu", 1, 0, False, 0))
        self.assertFalse(d.allocate("x"))
        self.assertIsNone(d.get_allocation_id())
        self.assertFalse(d.is_responsive(0))
        self.assertTrue(d.is_responsive(1))

    def test_allocate_release(self):
        d = QELMDevice("d", QELMDeviceType.CPU)
        d.set_status(QELMDeviceStatus.Available)
        self.assertTrue(d.allocate("x"))
        self.assertEqual((d.get_allocation_id(), int(d.status()), d.is_allocated(), d.is_available()),
                         ("x", 2, True, False))
        self.assertFalse(d.allocate("y"))
        d.set_status(QELMDeviceStatus.Maintenance)
        d.release()
        self.assertEqual((d.get_allocation_id(), int(d.status())), (None, 5))

    def test_scores(self):
        d = QELMDevice("d", QELMDeviceType.CPU)
        d.set_status(QELMDeviceStatus.Available)
        zero = QELMDeviceHealthMetrics()
        self.assertEqual(d.dynamic_health_score(zero), 60)
        m = QELMDeviceHealthMetrics()
        m.cpu_usage_percent, m.memory_usage_percent, m.temperature_celsius = 50, 40, 90
        m.error_count, m.battery_level_percent, m.response_time_ms = 2, 100, 10
        self.assertEqual(d.dynamic_health_score(m), 54)
        self.assertTrue(d.is_healthy(m, 60))
        m.response_time_ms = 54  # 54 - 4 = 50: not healthy
        self.assertEqual(d.dynamic_health_score(m), 50)
        self.assertFalse(d.is_healthy(m, 60))
        d.set_status(QELMDeviceStatus.Busy)
        self.assertEqual((d.health_score(), d.dynamic_health_score(zero)), (80, 40))
        m.cpu_usage_percent = math.nan
        self.assertEqual(d.dynamic_health_score(m), 0)
        with self.assertRaises(OverflowError):
            d.is_healthy(m, 9223372036854775808)
        self.assertFalse(d.is_responsive(-9223372036854775808))

    def test_labels_and_copies(self):
        d = QELMDevice("d", QELMDeviceType.Storage)
        d.add_tag("a")
        d.add_tag("a")
        d.add_tag("b")
        self.assertEqual(d.tags(), ["a", "b"])
        self.assertTrue(d.remove_tag("a"))
        self.assertFalse(d.remove_tag("a"))
        self.assertTrue(d.has_tag("b"))
        d.add_metadata("k", "1")
        d.add_metadata("k", "2")
        self.assertEqual(d.metadata(), {"k": "2"})
        d.set_group("g")
        self.assertEqual(d.group(), "g")
        d.set_group(None)
        self.assertIsNone(d.group())
        d.set_location("rack")
        copy = d.with_capabilities(QELMDeviceCapabilities().with_storage_gb(2))
        self.assertEqual((copy.id(), copy.tags(), copy.capabilities().get_storage_gb()), (d.id(), ["b"], 2.0))
        self.assertIsNone(d.capabilities().get_storage_gb())
        caps = d.capabilities()
        caps.storage_gb = 9
        metrics = d.health_metrics()
        metrics.disk_iops = 9
        self.assertEqual((d.capabilities().get_storage_gb(), d.health_metrics().disk_iops), (None, 0))
        d.update_health_metrics(metrics)
        self.assertEqual(d.health_metrics().disk_iops, 9)
        d.update_throughput(18446744073709551615)
        with self.assertRaises(OverflowError):
            d.update_throughput(-1)
        self.assertEqual(d.health_metrics().throughput, 18446744073709551615)

    def test_error_count_saturates(self):
        d = QELMDevice("d", QELMDeviceType.CPU)
        m = QELMDeviceHealthMetrics()
        m.error_count = 4294967295
        d.update_health_metrics(m)
        d.increment_error_count()
        self.assertEqual(d.health_metrics().error_count, 4294967295)


class ConfigurationClasses(unittest.TestCase):
    def test_constructors(self):
        for cls in (qelm.QELMDeviceConfig, qelm.QELMDeviceControlConfig, qelm.QELMDeviceSchedulingConfig):
            a, b = cls(), cls.default_config()
            self.assertIsInstance(b, cls)
            self.assertNotEqual(a, b)
        with self.assertRaises(TypeError):
            qelm.QELMDeviceControlModule()
        qelm.QELMNetworkDeviceInfo("", "", "")
        qelm.QELMNetworkDeviceInfo.default_info("id", "printer", "mdns")
        with self.assertRaisesRegex(TypeError, "^argument 'device_type'"):
            qelm.QELMNetworkDeviceInfo("id", QELMDeviceType.CPU, "mdns")

    def test_discovery_result(self):
        for r in (QELMDiscoveryResult(), QELMDiscoveryResult.default_result()):
            self.assertEqual(str(r), "QELMDiscoveryResult(discovered: 0, updated: 0, removed: 0, total: 0)")
            self.assertEqual((r.discovered_devices_impl(), r.updated_devices_impl(), r.removed_devices_impl(),
                              r.total_devices_impl()), ([], [], [], 0))


if __name__ == "__main__":
    unittest.main()
