"""The system probe and the discovery refresh, against stand-in `wmic` and
`nvidia-smi` scripts first on PATH, scripted sources and a discovery system
on a set clock."""

import os
import threading
import time
import unittest

import qelm
from devicetest.standins import FOUND, StandIns
from qelm_devicetest import (Clock, Controller, QELMDevice, QELMDeviceCapabilities, QELMDeviceHealthMetrics,
                             QELMDeviceStatus, QELMDeviceType)

START = 1_700_000_000 * 10**9
SECOND = 10**9
ORDER = ["CPU", "GPU", "Memory", "Storage", "Network"]


def names(c, types=qelm.QELMDeviceType):
    return [(t, d.name()) for t in ORDER for d in c.get_devices_by_type(getattr(types, t))]


def discover_error(call):
    try:
        call()
    except RuntimeError as e:
        return str(e)
    return None


class Probe(unittest.TestCase):
    def test_five_kinds(self):
        with StandIns() as s:
            c = qelm.QELMDeviceController()
            self.assertIsNone(c.discover_system_devices(qelm.QELMDeviceControlConfig()))
            self.assertEqual(names(c), [(t, n) for t, n, _ in FOUND])
            self.assertEqual(s.args("wmic-nic"), ["nic", "where", "NetEnabled=true", "get", "Name,Speed",
                                                  "/format:list"])
            self.assertEqual(s.args("nvidia-smi"), ["--query-gpu=name,memory.total", "--format=csv,noheader"])
        caps = {d.name(): d.capabilities() for d in c.get_all_devices()}
        cpu, gpu = caps["CPU-8-cores-16-threads"], caps["GPU-1-NVIDIA GeForce RTX 3080"]
        memory, disk, nic = caps["Memory-16GB-total"], caps["Storage-1-Disk A"], caps["Network-1-Ethernet"]
        self.assertEqual((cpu.compute_units, cpu.memory_gb), (8, 0.0))
        self.assertEqual((gpu.compute_units, gpu.memory_gb), (1000, 10.0))
        self.assertEqual((memory.memory_gb, memory.bandwidth_gbps), (16.0, 25.6))
        self.assertEqual((disk.storage_gb, disk.bandwidth_gbps), (2.0, 6.0))
        self.assertEqual((nic.bandwidth_gbps, nic.compute_units), (1.0, None))
        self.assertTrue(all(d.is_available() for d in c.get_all_devices()))

    def test_missing_and_failing_programs(self):
        with StandIns(gpu=False):
            c = qelm.QELMDeviceController()
            c.discover_system_devices(qelm.QELMDeviceControlConfig())
            self.assertEqual([t for t, _ in names(c)], ["CPU", "Memory", "Storage", "Network"])
            os.environ["PATH"] = ""  # no wmic: the user learns why nothing was found
            empty = qelm.QELMDeviceController()
            self.assertEqual(discover_error(lambda: empty.discover_system_devices(qelm.QELMDeviceControlConfig())),
                             "System device discovery failed: Device error: Failed to query CPU info: "
                             "No such file or directory")
            self.assertEqual(empty.device_count(), 0)
            clock = Clock(START)
            self.assertEqual(discover_error(Controller(clock).discover_devices),
                             "Device discovery failed: Device error: Failed to query CPU info: "
                             "No such file or directory")
            self.assertEqual(clock.pauses(), [500_000_000, 500_000_000])
        with StandIns(wmic_before='[ "$1" = memorychip ] && exit 3\n') as s:
            c = qelm.QELMDeviceController()
            self.assertEqual(discover_error(lambda: c.discover_system_devices(qelm.QELMDeviceControlConfig())),
                             "System device discovery failed: Device error: Failed to query memory info: "
                             "exited with status 3")
            self.assertEqual([t for t, _ in names(c)], ["CPU", "GPU"])
            s.set_wmic("exit 3\n")
            clock = Clock(START)  # the refresh retries: its pauses pass on this clock
            self.assertEqual(discover_error(Controller(clock).discover_devices),
                             "Device discovery failed: Device error: Failed to query CPU info: exited with status 3")
            self.assertEqual(clock.pauses(), [500_000_000, 500_000_000])

    def test_configuration_is_taken_and_read(self):
        with StandIns():
            c = qelm.QELMDeviceController()
            config = qelm.QELMDeviceControlConfig.default_config()
            c.discover_system_devices(config)
            first = sorted(d.id() for d in c.get_all_devices())
            c.discover_system_devices(config)
        self.assertEqual(c.device_count(), 5, "a second run finds the same devices")
        self.assertEqual(sorted(d.id() for d in c.get_all_devices()), first)

    def test_slow_discovery_lets_python_run(self):
        # The CPU query waits until this thread tells it to go.
        with StandIns(wmic_before='[ "$1" = cpu ] && while [ ! -e "${0%/*}/go" ]; do /bin/sleep 0.01; done\n') as s:
            c = qelm.QELMDeviceController()
            outcome = {}
            worker = threading.Thread(target=lambda: outcome.setdefault("result", c.discover_devices()))
            worker.start()
            try:
                started = os.path.join(s.dir, "wmic-cpu.args")
                deadline = time.monotonic() + 90
                while not os.path.exists(started) and time.monotonic() < deadline:
                    time.sleep(0.005)
                spins = 0
                for _ in range(10000):
                    spins += 1
                with self.assertRaisesRegex(RuntimeError, "^Already mutably borrowed$"):
                    c.device_count()
            finally:
                open(os.path.join(s.dir, "go"), "w").close()
                worker.join(90)
            self.assertFalse(worker.is_alive())
        self.assertEqual(spins, 10000)
        self.assertEqual(len(outcome["result"].discovered_devices_impl()), 5)
        self.assertEqual(c.device_count(), 5)


class Refresh(unittest.TestCase):
    def setUp(self):
        self.clock = Clock(START)
        self.c = Controller(self.clock)

    def add(self, name, device_type=QELMDeviceType.CPU):
        d = QELMDevice(name, device_type)
        self.c.register_device(d, "rack")
        return d.id()

    def status(self, device_id):
        return next(int(d.status()) for d in self.c.get_all_devices() if d.id() == device_id)

    def test_stand_ins_register_once(self):
        with StandIns():
            first = self.c.discover_devices()
            self.clock.advance(10 * SECOND)
            second = self.c.discover_devices()
        self.assertEqual(len(first.discovered_devices_impl()), 5)
        self.assertEqual((len(first.updated_devices_impl()), first.removed_devices_impl(), first.total_devices_impl()),
                         (0, [], 5))
        self.assertEqual(second.discovered_devices_impl(), [])
        self.assertEqual(sorted(d.id() for d in second.updated_devices_impl()),
                         sorted(d.id() for d in first.discovered_devices_impl()))
        self.assertEqual(names(self.c, QELMDeviceType), [(t, n) for t, n, _ in FOUND])
        self.assertEqual(str(second), "QELMDiscoveryResult(discovered: 0, updated: 5, removed: 0, total: 5)")

    def test_thresholds_from_stored_readings(self):
        def reading(**fields):
            m = QELMDeviceHealthMetrics()
            m.battery_level_percent = 100
            for k, v in fields.items():
                setattr(m, k, v)
            return m

        cases = [
            (QELMDeviceType.CPU, reading(cpu_usage_percent=95, temperature_celsius=20), "Busy"),
            (QELMDeviceType.CPU, reading(cpu_usage_percent=95.5), "Degraded"),
            (QELMDeviceType.CPU, reading(temperature_celsius=90), "Busy"),
            (QELMDeviceType.GPU, reading(cpu_usage_percent=85, temperature_celsius=85), "Available"),
            (QELMDeviceType.Storage, reading(response_time_ms=50), "Available"),
            (QELMDeviceType.Storage, reading(response_time_ms=50.5), "Busy"),
            (QELMDeviceType.Network, reading(network_latency_ms=250), "Degraded"),
            (QELMDeviceType.Memory, reading(error_count=5, memory_usage_percent=99), "Available"),
            (QELMDeviceType.Memory, reading(error_count=6), "Degraded"),
        ]
        ids = []
        for device_type, metrics, _ in cases:
            ids.append(self.add("d", device_type))
            self.c.set_reading(ids[-1], metrics)
        unmeasured, allocated = self.add("unmeasured"), self.add("allocated")
        self.c.set_reading(allocated, reading(cpu_usage_percent=99))
        self.c.allocate_device(allocated, "a1")
        self.c.perform_health_checks()
        self.c.script_discovery([])
        result = self.c.discover_devices()
        for device_id, (device_type, _, status) in zip(ids, cases):
            self.assertEqual(self.status(device_id), int(getattr(QELMDeviceStatus, status)), (str(device_type), status))
        self.assertEqual((self.status(unmeasured), self.status(allocated)), (1, 2))
        self.assertEqual(sorted(d.id() for d in result.updated_devices_impl()), sorted(ids))

    def test_unreported_devices_go_after_300_seconds(self):
        self.c.script_discovery([])
        kept, gone = self.add("kept"), self.add("gone")
        self.c.allocate_device(kept, "a1")
        self.clock.advance(300 * SECOND)
        self.assertEqual(self.c.discover_devices().removed_devices_impl(), [])
        self.clock.advance(1)
        result = self.c.discover_devices()
        self.assertEqual((result.removed_devices_impl(), result.total_devices_impl()), ([gone], 1))
        self.c.release_device_by_allocation("a1")

    def test_three_failures_change_nothing(self):
        hot = self.add("hot")
        self.c.set_reading(hot, QELMDeviceHealthMetrics())
        self.c.perform_health_checks()  # all zero: scores 60, Degraded
        self.c.script_discovery(["one", "two", "three", [QELMDevice("late", QELMDeviceType.GPU)]])
        self.clock.advance(1000 * SECOND)
        self.assertEqual(discover_error(self.c.discover_devices), "Device discovery failed: Device error: three")
        self.assertEqual(self.clock.pauses(), [500_000_000, 500_000_000])
        self.assertEqual(self.c.gathers(), 3)
        self.assertEqual((self.c.device_count(), self.status(hot)), (1, 6))
        result = self.c.discover_devices()
        self.assertEqual([d.name() for d in result.discovered_devices_impl()], ["late"])
        self.assertEqual(result.removed_devices_impl(), [hot])


if __name__ == "__main__":
    unittest.main()


class ThroughDiscoverySystem(unittest.TestCase):
    """A controller whose refresh gathers through a discovery system whose
    providers hand out copies of the test's devices, ids kept."""

    def test_found_again_later_copy_and_sweep(self):
        clock = Clock(time.time_ns())
        gpu, disk = QELMDevice("gpu", QELMDeviceType.GPU), QELMDevice("disk", QELMDeviceType.Storage)
        c = Controller.with_discovery_system(clock, [gpu, disk])
        first = c.discover_devices()
        self.assertEqual([d.id() for d in first.discovered_devices_impl()], [disk.id(), gpu.id()])  # type order
        first.discovered_devices_impl()[0].add_tag("changed")
        self.assertEqual(first.discovered_devices_impl()[0].tags(), [], "the result hands out copies")

        clock.advance(400 * SECOND)
        c.provide([gpu.with_capabilities(qelm_caps(memory_gb=24.0))])
        second = c.discover_devices()
        self.assertEqual(second.discovered_devices_impl(), [])
        self.assertEqual([(d.id(), d.capabilities().memory_gb) for d in second.updated_devices_impl()],
                         [(gpu.id(), 24.0)])
        self.assertEqual(second.removed_devices_impl(), [disk.id()])
        self.assertEqual([d.capabilities().memory_gb for d in c.get_all_devices()], [24.0])

    def test_mocks_only_when_asked(self):
        clock = Clock(time.time_ns())
        found = Controller.with_discovery_system(clock, [], mock_when_empty=True).discover_devices()
        mocks = found.discovered_devices_impl()
        self.assertEqual([d.name() for d in mocks],
                         ["Mock CPU (8 cores)", "Mock Memory (16.00 GB)", "Mock Loopback Interface"])
        self.assertTrue(all(d.has_tag("mock") for d in mocks))
        self.assertEqual(Controller.with_discovery_system(clock, []).discover_devices().total_devices_impl(), 0)

    def test_scripting_needs_a_scripted_controller(self):
        clock = Clock(START)
        with self.assertRaisesRegex(TypeError, "not of that kind"):
            Controller.with_discovery_system(clock, []).script_discovery([])
        with self.assertRaisesRegex(TypeError, "not of that kind"):
            Controller(clock).provide([])


def qelm_caps(**amounts):
    caps = QELMDeviceCapabilities()
    for key, value in amounts.items():
        caps = getattr(caps, "with_" + key)(value)
    return caps
