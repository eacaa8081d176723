"""Requests, weights, affinity rules, allocations, pool status, pools,
scheduling and the discovery engine, from Python."""

import re
import unittest

import qelm
from qelm import (QELMAffinityRules, QELMConnectionPoolStatistics, QELMDeviceCapabilities,
                  QELMDeviceDiscoveryEngine, QELMDeviceStatus, QELMDeviceType, QELMRequestSlaClass,
                  QELMResourceAllocation, QELMResourcePoolConfig, QELMResourcePoolStatistics,
                  QELMResourcePoolStatus, QELMResourceRequest, QELMResourceScheduler, QELMResourceWeights,
                  QELMSchedulingPolicy, QELMSchedulingRecommendationType)

OUT_OF_RANGE = "out of range integral type conversion attempted"


def request(**kw):
    return QELMResourceRequest("r1", QELMDeviceType.GPU, QELMDeviceCapabilities(), **kw)


class Texts(unittest.TestCase):
    def test_weights(self):
        cases = [
            ((), "compute: 1, memory: 1, storage: 1, bandwidth: 1"),
            ((0.25, -2, 1e300, float("inf")), "compute: 0.25, memory: -2, storage: 1" + "0" * 300 + ", bandwidth: inf"),
            ((float("nan"), float("-inf")), "compute: NaN, memory: -inf, storage: 1, bandwidth: 1"),
        ]
        for args, body in cases:
            with self.subTest(args=args):
                self.assertEqual(str(QELMResourceWeights(*args)), f"QELMResourceWeights({body})")
        self.assertEqual(QELMResourceWeights.default_weights().memory_weight(), 1.0)

    def test_request_rules_and_pool_status(self):
        self.assertEqual(str(request()), "QELMResourceRequest(id: r1, type: GPU, priority: 5, timeout: 60s)")
        self.assertEqual(str(QELMAffinityRules()), "QELMAffinityRules(required: 0, preferred: 0, forbidden: 0)")
        self.assertEqual(QELMAffinityRules.default_rules().required_labels(), {})
        self.assertEqual(str(QELMResourcePoolStatus(utilization_rate=0.756)),
                         "QELMResourcePoolStatus(total: 0, available: 0, allocated: 0, utilization: 0.76%)")
        self.assertTrue(str(QELMResourcePoolStatus(utilization_rate=float("nan"))).endswith("utilization: NaN%)"))
        self.assertEqual(str(QELMRequestSlaClass.High), "High")
        self.assertEqual(repr(QELMRequestSlaClass.Low), "QELMRequestSlaClass.Low")


class Requests(unittest.TestCase):
    def test_defaults_and_copies(self):
        caps = QELMDeviceCapabilities().with_compute_units(4)
        r = QELMResourceRequest("r1", QELMDeviceType.CPU, caps)
        self.assertEqual((r.priority(), r.timeout_secs()), (5, 60))
        for getter in (r.sla_class, r.resource_weights, r.affinity, r.anti_affinity):
            self.assertIsNone(getter())
        caps.compute_units = 9
        r.required_capabilities().compute_units = 7
        self.assertEqual(r.required_capabilities().compute_units, 4)
        w = QELMResourceWeights()
        r.set_resource_weights(w)
        w.set_compute_weight(5.0)
        r.resource_weights().set_compute_weight(6.0)
        self.assertEqual(r.resource_weights().compute_weight(), 1.0)
        r.set_sla_class(QELMRequestSlaClass.High)
        self.assertEqual(int(r.sla_class()), 1)
        r.set_sla_class(None)
        r.set_resource_weights(None)
        self.assertIsNone(r.sla_class())
        self.assertIsNone(r.resource_weights())

    def test_affinity_not_cleared_by_none(self):
        r = request()
        r.set_affinity(QELMAffinityRules())
        for setter in (r.set_affinity, r.set_anti_affinity):
            with self.assertRaisesRegex(TypeError, "^argument '"):
                setter(None)
        self.assertIsNotNone(r.affinity())
        self.assertIsNone(r.anti_affinity())

    def test_priority_and_timeout_ranges(self):
        self.assertEqual(request(priority=255).priority(), 255)
        self.assertEqual(request(timeout_secs=0).timeout_secs(), 0)
        for bad in (256, -1):
            with self.subTest(priority=bad), self.assertRaisesRegex(OverflowError, OUT_OF_RANGE):
                request(priority=bad)
        with self.assertRaises(OverflowError):
            request(priority=2**70)
        r = request(priority=3)
        with self.assertRaisesRegex(OverflowError, OUT_OF_RANGE):
            r.set_priority(256)
        with self.assertRaises(OverflowError):
            r.set_timeout_secs(-1)
        with self.assertRaisesRegex(TypeError, "argument 'priority'"):
            r.set_priority(1.5)
        self.assertEqual(r.priority(), 3)


RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")


class Allocations(unittest.TestCase):
    def test_system_clock(self):
        r = request()
        a = QELMResourceAllocation("a1", "d1", "gpu0", r)
        r.set_timeout_secs(5)
        a.request().set_timeout_secs(7)
        self.assertEqual(a.request().timeout_secs(), 60)
        self.assertRegex(a.allocated_at(), RFC3339)
        self.assertFalse(a.is_expired())
        self.assertIn(a.remaining_time(), (59, 60))
        self.assertRegex(str(a), r"^QELMResourceAllocation\(id: a1, device: gpu0 \(d1\), expires: "
                         r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? UTC\)$")

    def test_far_expiry(self):
        far = QELMResourceAllocation("a", "d", "n", request(timeout_secs=10**12))
        self.assertTrue(far.expires_at().startswith("+3371"))
        with self.assertRaisesRegex(OverflowError, "allocation expiry is beyond the year 262142"):
            QELMResourceAllocation("a", "d", "n", request(timeout_secs=2**64 - 1))


class Pools(unittest.TestCase):
    def test_config(self):
        c = QELMResourcePoolConfig()
        self.assertEqual((c.name, int(c.device_type), c.max_concurrent_allocations, c.allocation_timeout_secs,
                          c.health_check_interval_secs), ("default_pool", 0, 10, 60, 30))
        g = QELMResourcePoolConfig.py_new_with_name("gpus", QELMDeviceType.GPU)
        self.assertEqual((g.name, int(g.device_type), g.max_concurrent_allocations), ("gpus", 1, 10))
        with self.assertRaises(TypeError):
            QELMResourcePoolConfig.py_new_with_name("gpus", 1)
        with self.assertRaisesRegex(AttributeError, "can't delete attribute"):
            del c.name

    def test_statistics(self):
        s = QELMResourcePoolStatistics()
        self.assertIsNone(s.connection_pool_stats)
        self.assertEqual(s.status_distribution, {})
        s.total_error_count = 2**32 - 1
        with self.assertRaises(OverflowError):
            s.total_error_count = 2**32
        self.assertEqual(s.total_error_count, 2**32 - 1)
        s.status_distribution = {QELMDeviceStatus.Available: 3}
        dist = s.status_distribution
        self.assertEqual(dist[QELMDeviceStatus.Available], 3)
        dist[QELMDeviceStatus.Busy] = 1
        with self.assertRaises(TypeError):
            s.status_distribution = {1: 2}
        self.assertEqual(list(s.status_distribution.values()), [3])
        c = QELMConnectionPoolStatistics()
        c.active_connections = 4
        s.connection_pool_stats = c
        c.active_connections = 5
        s.connection_pool_stats.active_connections = 6
        self.assertEqual(s.connection_pool_stats.active_connections, 4)
        s.connection_pool_stats = None
        self.assertIsNone(s.connection_pool_stats)
        s.utilization_rate = -1.5
        self.assertEqual(s.utilization_rate, -1.5)

    def test_pool_status_names_read_only(self):
        p = QELMResourcePoolStatus(total_capacity=1, available_capacity=5)
        with self.assertRaises(AttributeError):
            p.total_capacity = 3
        self.assertEqual((p.total_capacity(), p.available_capacity()), (1, 5))
        with self.assertRaises(OverflowError):
            QELMResourcePoolStatus(total_capacity=-1)


class Scheduling(unittest.TestCase):
    def test_enumerations(self):
        self.assertEqual(int(QELMSchedulingPolicy.PriorityBased), 4)
        self.assertEqual(int(QELMSchedulingPolicy.LoadBalanced), 5)
        self.assertEqual(int(QELMSchedulingRecommendationType.Prioritize), 6)
        self.assertEqual(repr(QELMSchedulingPolicy.FirstFit), "QELMSchedulingPolicy.FirstFit")
        self.assertIs(QELMSchedulingPolicy.BestFit, QELMSchedulingPolicy.BestFit)

    def test_constructors(self):
        QELMResourceScheduler()
        for call in (lambda: QELMResourceScheduler(1), qelm.QELMSchedulingPolicy, qelm.QELMDeviceScheduler,
                     qelm.QELMResourcePool, qelm.QELMAllocationRecord, qelm.QELMSchedulingRecommendation):
            with self.assertRaises(TypeError):
                call()


class Engine(unittest.TestCase):
    def test_empty_scan_result_from_python(self):
        e = QELMDeviceDiscoveryEngine()
        self.assertEqual(e.discover_devices([]), [])
        self.assertEqual(e.discover_devices([qelm.device.DeviceScanResult()]), [])
        e.set_confidence_threshold(-1.0)
        found = e.discover_devices([qelm.device.DeviceScanResult()])
        self.assertEqual([int(d.device_type()) for d in found], [1])
        with self.assertRaisesRegex(TypeError, "argument 'scan_results'"):
            e.discover_devices("abc")
        with self.assertRaisesRegex(TypeError, "argument 'scan_results'"):
            e.discover_devices([1])
        self.assertEqual(e.get_confidence_threshold(), -1.0)


if __name__ == "__main__":
    unittest.main()
