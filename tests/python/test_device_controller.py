"""The device controller from Python: messages, allocation, selection,
copies and health checks. qelm's own controller holds only what its probe
finds; qelm_devicetest's controller (same methods) can register devices and
takes scripted readings."""

import unittest

import qelm
from qelm_devicetest import (Clock, Controller, QELMDevice, QELMDeviceCapabilities, QELMDeviceHealthMetrics,
                             QELMDeviceStatus, QELMDeviceType)

START = 1_700_000_000 * 10**9


def controller():
    return Controller(Clock(START))


def add(c, name="d", device_type=QELMDeviceType.CPU, caps=None, location="rack"):
    d = QELMDevice(name, device_type)
    if caps is not None:
        d = d.with_capabilities(caps)
    c.register_device(d, location)
    return d.id()


def by_id(c, device_id):
    return next(d for d in c.get_all_devices() if d.id() == device_id)


def scoring(score):
    """Readings that score exactly `score`."""
    m = QELMDeviceHealthMetrics()
    m.battery_level_percent = 100
    m.response_time_ms = 50 + (100 - score)
    return m


class EmptyController(unittest.TestCase):
    def test_messages(self):
        for c in (qelm.QELMDeviceController(), qelm.QELMDeviceController.default_controller()):
            self.assertEqual(c.device_count(), 0)
            self.assertEqual(c.get_all_devices(), [])
            self.assertEqual(c.get_devices_by_type(qelm.QELMDeviceType.GPU), [])
            self.assertIsNone(c.find_suitable_device(qelm.QELMDeviceType.CPU, qelm.QELMDeviceCapabilities()))
            self.assertIsNone(c.release_all_devices())
            self.assertEqual(c.get_all_device_health(), {})
            self.assertEqual(c.perform_health_checks(), [])
            cases = [
                (lambda: c.allocate_device("d1", "a1"), "Device allocation failed: Device not found: d1"),
                (lambda: c.release_device_by_allocation("a1"), "Device release failed: Allocation not found: a1"),
                (lambda: c.get_device_health("abc"), "Failed to get device health: Device not found: abc"),
                (lambda: c.start_health_checks(30), "Health check task not started: periodic health checks are "
                                                   "not supported; call perform_health_checks"),
            ]
            for call, message in cases:
                with self.subTest(message=message):
                    with self.assertRaises(RuntimeError) as caught:
                        call()
                    self.assertEqual(str(caught.exception), message)

    def test_arguments(self):
        c = qelm.QELMDeviceController()
        cases = [
            (lambda: c.start_health_checks(-1), OverflowError, None),
            (lambda: c.start_health_checks(18446744073709551616), OverflowError, None),
            (lambda: c.start_health_checks(1.0), TypeError, "^argument 'interval_secs'"),
            (lambda: c.allocate_device(1, "a"), TypeError, "^argument 'device_id'"),
            (lambda: c.get_devices_by_type(0), TypeError, "^argument 'device_type'"),
            (lambda: c.find_suitable_device(qelm.QELMDeviceType.CPU, None), TypeError, "^argument 'requirements'"),
            (lambda: c.discover_system_devices(qelm.QELMDeviceConfig()), TypeError, "^argument 'config'"),
        ]
        for call, error, text in cases:
            with self.assertRaises(error) as caught:
                call()
            if text:
                self.assertRegex(str(caught.exception), text)


class Allocation(unittest.TestCase):
    def test_allocate_and_release(self):
        c = controller()
        d1, d2 = add(c, "one"), add(c, "two")
        self.assertIsNone(c.allocate_device(d1, "a1"))
        dev = by_id(c, d1)
        self.assertEqual((int(dev.status()), dev.get_allocation_id()), (2, "a1"))
        refusals = [
            ((d1, "a2"), f"Device allocation failed: Device allocation failed for {d1}: Device not available"),
            ((d2, "a1"), f"Device allocation failed: Device allocation failed for {d2}: "
                         "Allocation id already in use: a1"),
        ]
        for args, message in refusals:
            with self.assertRaises(RuntimeError) as caught:
                c.allocate_device(*args)
            self.assertEqual(str(caught.exception), message)
        self.assertTrue(by_id(c, d2).is_available())
        c.release_device_by_allocation("a1")
        self.assertTrue(by_id(c, d1).is_available())
        with self.assertRaisesRegex(RuntimeError, "^Device release failed: Allocation not found: a1$"):
            c.release_device_by_allocation("a1")
        c.allocate_device(d2, "a1")
        c.allocate_device(d1, "a3")
        c.release_all_devices()
        self.assertTrue(all(d.is_available() for d in c.get_all_devices()))
        with self.assertRaises(RuntimeError):
            c.release_device_by_allocation("a3")

    def test_registering_an_id_again_replaces_it(self):
        c = controller()
        d = QELMDevice("d", QELMDeviceType.GPU)
        c.register_device(d, "first")
        c.register_device(d, "second")
        self.assertEqual(c.device_count(), 1)
        self.assertEqual(len(c.get_devices_by_type(QELMDeviceType.GPU)), 1)

    def test_results_are_copies(self):
        c = controller()
        d = add(c)
        for copy in (c.get_all_devices()[0], c.get_devices_by_type(QELMDeviceType.CPU)[0],
                     c.find_suitable_device(QELMDeviceType.CPU, QELMDeviceCapabilities())):
            copy.set_status(QELMDeviceStatus.Offline)
            copy.allocate("x")
        self.assertTrue(by_id(c, d).is_available())
        health = c.get_device_health(d)
        health.error_count = 9
        self.assertEqual(c.get_device_health(d).error_count, 0)


class Selection(unittest.TestCase):
    def pick(self, c, requirements=None, device_type=QELMDeviceType.CPU):
        found = c.find_suitable_device(device_type, requirements or QELMDeviceCapabilities())
        return found and found.name()

    def test_best_score_wins_ties_keep_the_first(self):
        c = controller()
        add(c, "eight", caps=QELMDeviceCapabilities().with_memory_gb(8))
        add(c, "sixteen", caps=QELMDeviceCapabilities().with_memory_gb(16))
        self.assertEqual(self.pick(c), "sixteen")
        t = controller()
        add(t, "first", caps=QELMDeviceCapabilities().with_memory_gb(8))
        add(t, "second", caps=QELMDeviceCapabilities().with_memory_gb(8))
        self.assertEqual(self.pick(t), "first")

    def test_wide_compute_units_count_in_full(self):
        c = controller()
        add(c, "none")
        add(c, "wide", caps=QELMDeviceCapabilities().with_compute_units(2**32))
        add(c, "widest-but-short", caps=QELMDeviceCapabilities().with_compute_units(2**64 - 1).with_memory_gb(1))
        self.assertEqual(self.pick(c), "widest-but-short")
        self.assertEqual(self.pick(c, QELMDeviceCapabilities().with_memory_gb(2)), None)

    def test_never_busy_allocated_or_unmatched(self):
        c = controller()
        big = add(c, "big", caps=QELMDeviceCapabilities().with_memory_gb(64))
        small = add(c, "small", caps=QELMDeviceCapabilities().with_memory_gb(8).with_custom_capability("a", "b"))
        c.allocate_device(big, "a1")
        self.assertEqual(self.pick(c), "small")
        self.assertIsNone(self.pick(c, QELMDeviceCapabilities().with_memory_gb(16)))
        self.assertIsNone(self.pick(c, QELMDeviceCapabilities().with_custom_capability("a", "B")))
        busy = QELMDevice("busy", QELMDeviceType.CPU).with_capabilities(QELMDeviceCapabilities().with_memory_gb(99))
        busy.set_status(QELMDeviceStatus.Busy)  # unallocated, but Busy
        c.script_discovery([[busy]])
        c.discover_devices()
        self.assertEqual(c.device_count(), 3)
        self.assertEqual(self.pick(c), "small")
        c.allocate_device(small, "a2")
        self.assertIsNone(self.pick(c))
        self.assertIsNone(self.pick(c, device_type=QELMDeviceType.GPU))


class HealthChecks(unittest.TestCase):
    ROWS = [(19, "Error"), (20, "Maintenance"), (49, "Maintenance"), (50, "Degraded"), (69, "Degraded"),
            (70, "Available")]

    def test_statuses_by_score(self):
        c = controller()
        ids = {score: add(c, str(score)) for score, _ in self.ROWS}
        for score, device_id in ids.items():
            c.set_reading(device_id, scoring(score))
        self.assertEqual(sorted(c.perform_health_checks()), sorted((ids[s], s) for s, _ in self.ROWS))
        for score, status in self.ROWS:
            self.assertEqual(int(by_id(c, ids[score]).status()), int(getattr(QELMDeviceStatus, status)), score)
        # Recovery: good readings return Error, Maintenance and Degraded devices.
        for device_id in ids.values():
            c.set_reading(device_id, scoring(90))
        c.perform_health_checks()
        self.assertTrue(all(d.is_available() for d in c.get_all_devices()))
        self.assertEqual(c.get_device_health(ids[19]).response_time_ms, 60.0)

    def test_allocation_kept_unmeasured_unlisted(self):
        c = controller()
        measured, quiet = add(c, "measured"), add(c, "quiet")
        c.allocate_device(measured, "a1")
        c.set_reading(measured, scoring(40))
        self.assertEqual(c.perform_health_checks(), [(measured, 40)])
        dev = by_id(c, measured)
        self.assertEqual((int(dev.status()), dev.get_allocation_id()), (5, "a1"))
        self.assertEqual(int(by_id(c, quiet).status()), 1)
        self.assertEqual(set(c.get_all_device_health()), {measured, quiet})
        c.release_device_by_allocation("a1")
        self.assertEqual(int(by_id(c, measured).status()), 5)


if __name__ == "__main__":
    unittest.main()
