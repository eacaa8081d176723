"""Device control from Python against plain-Python equivalents, in one run.

- find_suitable_device and an allocate/release pair on a controller holding
  1,000 disks (found by the system probe from a stand-in `wmic` listing them),
  against a pure-Python controller of dicts and lists that returns copies.
- discover_system_devices (five stand-in programs, 1,000 disks parsed)
  against subprocess.run of the same five stand-ins with the same parsing,
  under the system Python 3.11 (bench/device/probe_baseline.py).

Run by hand against a Release build tree (from the source root):

    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build/rel qelm
    PYTHONPATH=build/rel/python $PY bench/device/bench_device.py
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cache"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "python"))
from bench_cache import per_call_ns  # noqa: E402
from devicetest.standins import StandIns, many_disks  # noqa: E402

import qelm  # noqa: E402

DISKS = 1000
BASE = {"Unknown": 0, "Available": 100, "Busy": 80}


class PyController:
    """The pure-Python baseline: id to a device dict, type to ids, allocation to id."""

    def __init__(self):
        self.devices, self.type_index, self.allocations = {}, {}, {}

    def register(self, d):
        self.devices[d["id"]] = d
        self.type_index.setdefault(d["type"], []).append(d["id"])

    @staticmethod
    def meets(caps, req):
        for key in ("compute_units", "memory_gb", "storage_gb", "bandwidth_gbps"):
            want = req.get(key)
            if want is not None:
                have = caps.get(key)
                if have is None or not have >= want:
                    return False
        custom = caps.get("custom", {})
        return all(custom.get(k) == v for k, v in req.get("custom", {}).items())

    @staticmethod
    def score(d):
        c = d["caps"]
        s = 100 * BASE[d["status"]] + c.get("compute_units", 0)
        s += int(max(0.0, c.get("memory_gb", 0.0) * 10)) + int(max(0.0, c.get("storage_gb", 0.0) * 5))
        return s + int(max(0.0, c.get("bandwidth_gbps", 0.0) * 20))

    def find_suitable_device(self, kind, req):
        best, best_score = None, 0
        for device_id in self.type_index.get(kind, ()):
            d = self.devices.get(device_id)
            if d is None or d["status"] != "Available" or d["allocation_id"] is not None:
                continue
            if not self.meets(d["caps"], req):
                continue
            s = self.score(d)
            if best is None or s > best_score:
                best, best_score = d, s
        return None if best is None else {**best, "caps": dict(best["caps"])}

    def allocate_device(self, device_id, allocation_id):
        d = self.devices.get(device_id)
        if d is None:
            raise RuntimeError("Device allocation failed: Device not found: " + device_id)
        if d["status"] != "Available" or d["allocation_id"] is not None or allocation_id in self.allocations:
            raise RuntimeError("Device allocation failed: Device not available")
        d["allocation_id"], d["status"] = allocation_id, "Busy"
        self.allocations[allocation_id] = device_id

    def release_device_by_allocation(self, allocation_id):
        device_id = self.allocations.pop(allocation_id)
        d = self.devices[device_id]
        d["allocation_id"] = None
        if d["status"] == "Busy":
            d["status"] = "Available"


def python_twin(c):
    p = PyController()
    for t in ("CPU", "GPU", "Memory", "Storage", "Network"):
        for d in c.get_devices_by_type(getattr(qelm.QELMDeviceType, t)):
            caps = d.capabilities()
            p.register({"id": d.id(), "name": d.name(), "type": t, "status": "Available", "allocation_id": None,
                        "caps": {k: v for k, v in (("compute_units", caps.compute_units),
                                                   ("memory_gb", caps.memory_gb),
                                                   ("storage_gb", caps.storage_gb),
                                                   ("bandwidth_gbps", caps.bandwidth_gbps)) if v is not None}})
    return p


def probe_ns(runs):
    best = None
    for _ in range(runs):
        c = qelm.QELMDeviceController()
        start = time.perf_counter_ns()
        c.discover_system_devices(qelm.QELMDeviceControlConfig())
        took = time.perf_counter_ns() - start
        best = took if best is None else min(best, took)
    return best, c.device_count()


def main():
    with StandIns(disks=many_disks(DISKS)):
        c = qelm.QELMDeviceController()
        c.discover_system_devices(qelm.QELMDeviceControlConfig())
        p = python_twin(c)
        req = qelm.QELMDeviceCapabilities().with_storage_gb(500)
        preq = {"storage_gb": 500}
        assert c.find_suitable_device(qelm.QELMDeviceType.Storage, req).name() == \
            p.find_suitable_device("Storage", preq)["name"] == f"Storage-{DISKS}-Disk {DISKS - 1}"
        some = c.get_devices_by_type(qelm.QELMDeviceType.Storage)[DISKS // 2].id()
        env = {"c": c, "p": p, "req": req, "preq": preq, "some": some, "Storage": qelm.QELMDeviceType.Storage}

        rows = [
            ("find_suitable_device, 1,000 disks", "c.find_suitable_device(Storage, req)",
             "p.find_suitable_device('Storage', preq)", 2_000),
            ("allocate + release", "c.allocate_device(some, 'a'); c.release_device_by_allocation('a')",
             "p.allocate_device(some, 'a'); p.release_device_by_allocation('a')", 200_000),
        ]
        print(f"Python {sys.version.split()[0]}; {c.device_count()} devices, {DISKS} of them disks")
        print(f"{'operation':36} {'qelm us':>10} {'python us':>10} {'qelm/python':>12}")
        for label, a_stmt, b_stmt, n in rows:
            a = per_call_ns(a_stmt, env, n) / 1000
            b = per_call_ns(b_stmt, env, n) / 1000
            print(f"{label:36} {a:10.2f} {b:10.2f} {a / b:12.2f}")

        ours, count = probe_ns(20)
        base = subprocess.run(["/usr/bin/python3.11", os.path.join(HERE, "probe_baseline.py"), "20"],
                              capture_output=True, text=True, check=True).stdout.split()
        theirs, their_count = int(base[0]), int(base[1])
        assert count == their_count, (count, their_count)
        print(f"{'discover_system_devices (5 programs)':36} {ours / 1000:10.0f} {theirs / 1000:10.0f} "
              f"{ours / theirs:12.2f}   (baseline: subprocess.run under Python 3.11)")


if __name__ == "__main__":
    main()
