"""Device pools from Python against plain-Python equivalents, in one run.

- QELMResourceAllocation created, its expires_at and its str, against a
  dataclass with datetime.now(timezone.utc), isoformat() and an f-string,
  under the system Python 3.11 (bench/device/pools_baseline.py).
- The discovery engine identifying 1,000 scan results (scan results from the
  test extension), against the same engine in plain Python (str.lower and
  `in`, a bounded deque for the history, uuid4 ids for the new devices).

Run by hand against a Release build tree (from the source root):

    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build/rel qelm
    PYTHONPATH=build/rel/python $PY bench/device/bench_pools.py
"""

import collections
import os
import subprocess
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cache"))
from bench_cache import per_call_ns  # noqa: E402

import qelm  # noqa: E402
from qelm_devicetest import DeviceScanResult, QELMDeviceDiscoveryEngine  # noqa: E402

SCANS = 1000
FINGERPRINTS = [
    ("GPU", {"compute_units": 512, "memory_gb": 16.0, "storage_gb": 500.0, "bandwidth_gbps": 900.0,
             "custom": {"cuda_support": "true", "tensor_cores": "true"}},
     [("device_name", "nvidia", 0.4), ("driver", "cuda", 0.6)]),
    ("Custom", {"compute_units": 128, "memory_gb": 32.0, "storage_gb": 1000.0, "bandwidth_gbps": 1200.0,
                "custom": {"tpu_support": "true", "ml_accelerator": "true"}},
     [("device_name", "tpu", 0.8), ("vendor", "google", 0.2)]),
]


class PyEngine:
    def __init__(self):
        self.history = collections.deque(maxlen=1000)
        self.threshold = 0.7

    def discover_devices(self, scans):
        out = []
        for device_id, device_name, info in scans:
            best, best_confidence = None, 0.0
            for kind, caps, patterns in FINGERPRINTS:
                matched = total = 0.0
                for key, text, weight in patterns:
                    total += weight
                    value = info.get(key)
                    if value is not None and text.lower() in value.lower():
                        matched += weight
                confidence = matched / total if total > 0 else 0.0
                if confidence > self.threshold and (best is None or confidence > best_confidence):
                    best, best_confidence = (kind, caps), confidence
            if best is None:
                self.history.append((device_id, dict(info), int(time.time()), 0.0, None))
                continue
            kind, caps = best
            out.append({"id": str(uuid.uuid4()), "name": device_name, "type": kind, "status": "Unknown",
                        "caps": {**caps, "custom": dict(caps["custom"])}})
            self.history.append((device_id, dict(info), int(time.time()), best_confidence, kind))
        return out


def scan_infos():
    kinds = [
        {"device_name": "NVIDIA GeForce RTX 4090", "driver": "CUDA 12.4", "vendor": "NVIDIA Corporation"},
        {"device_name": "Cloud TPU v4", "vendor": "Google LLC", "driver": "libtpu"},
        {"device_name": "NVIDIA Tesla T4", "driver": "nouveau"},
        {"device_name": "Intel Ethernet Controller I225-V", "driver": "igc", "vendor": "Intel"},
    ]
    return [(f"scan-{i}", f"device-{i}", dict(kinds[i % len(kinds)], serial=f"SN{i:06}")) for i in range(SCANS)]


def main():
    request = qelm.QELMResourceRequest("r1", qelm.QELMDeviceType.GPU, qelm.QELMDeviceCapabilities())
    env = {"A": qelm.QELMResourceAllocation, "r": request}
    stmt = "a = A('a1', 'd1', 'gpu0', r); a.expires_at(); str(a)"
    number = 100_000
    ours = per_call_ns(stmt, env, number)
    theirs = int(subprocess.run(["/usr/bin/python3", os.path.join(HERE, "pools_baseline.py"), str(number)],
                                capture_output=True, text=True, check=True).stdout)
    peer = subprocess.run(["/usr/bin/python3", "--version"], capture_output=True, text=True).stdout.split()[1]

    infos = scan_infos()
    scans = [DeviceScanResult(*s) for s in infos]
    engine, py_engine = QELMDeviceDiscoveryEngine(), PyEngine()
    found, py_found = engine.discover_devices(scans), py_engine.discover_devices(infos)
    assert len(found) == len(py_found) == SCANS // 2, (len(found), len(py_found))
    assert [int(d.device_type()) for d in found] == [1 if d["type"] == "GPU" else 7 for d in py_found]
    env = {"e": engine, "p": py_engine, "scans": scans, "infos": infos}
    identify = per_call_ns("e.discover_devices(scans)", env, 20)
    py_identify = per_call_ns("p.discover_devices(infos)", env, 20)

    print(f"Python {sys.version.split()[0]}")
    print(f"{'operation':44} {'qelm us':>10} {'python us':>10} {'qelm/python':>12}")
    print(f"{'allocation + expires_at + str':44} {ours / 1000:10.2f} {theirs / 1000:10.2f} {ours / theirs:12.2f}"
          f"   (baseline: dataclass under Python {peer})")
    print(f"{'discovery engine, 1,000 scan results':44} {identify / 1000:10.0f} {py_identify / 1000:10.0f} "
          f"{identify / py_identify:12.2f}")


if __name__ == "__main__":
    main()
