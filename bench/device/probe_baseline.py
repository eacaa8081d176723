"""The system probe written in plain Python: subprocess.run of the five
queries and the same parsing. Run by bench_device.py under the system
Python (3.11) with the stand-ins first on PATH; prints the best time of one
whole probe in nanoseconds and the number of devices found."""

import subprocess
import sys
import time

QUERIES = [
    ("cpu", ["wmic", "cpu", "get", "Name,NumberOfCores,NumberOfLogicalProcessors", "/format:list"]),
    ("gpu", ["nvidia-smi", "--query-gpu=name,memory.total", "--format=csv,noheader"]),
    ("memory", ["wmic", "memorychip", "get", "Capacity,Speed", "/format:list"]),
    ("disk", ["wmic", "diskdrive", "get", "Model,Size", "/format:list"]),
    ("nic", ["wmic", "nic", "where", "NetEnabled=true", "get", "Name,Speed", "/format:list"]),
]
GIB = 1073741824


def value(line, key):
    if not line.startswith(key + "="):
        return None
    return line[len(key) + 1:].split("=", 1)[0].strip()


def u64(text):
    t = text[1:] if text.startswith("+") else text
    if not t.isdigit() or not t.isascii():
        return None
    n = int(t)
    return n if n < 2**64 else None


def device(name, kind, location, **caps):
    return {"name": name, "type": kind, "location": location, "status": "Available", "caps": caps}


def parse(kind, lines):
    out = []
    if kind == "cpu":
        cores = threads = entries = 0
        for line in lines:
            if value(line, "Name") is not None:
                entries += 1
            v = value(line, "NumberOfCores")
            if v is not None and u64(v) is not None:
                cores += u64(v)
            v = value(line, "NumberOfLogicalProcessors")
            if v is not None and u64(v) is not None:
                threads += u64(v)
        if entries:
            out.append(device(f"CPU-{cores}-cores-{threads}-threads", "CPU", "System Hardware", compute_units=cores,
                              memory_gb=0.0))
    elif kind == "gpu":
        for number, line in enumerate(lines, 1):
            parts = line.split(",")
            if len(parts) < 2:
                continue
            try:
                gb = float(parts[1].strip().replace(" MiB", "")) / 1024
            except ValueError:
                gb = 0.0
            out.append(device(f"GPU-{number}-{parts[0].strip()}", "GPU", "NVIDIA GPU", compute_units=1000,
                              memory_gb=gb))
    elif kind == "memory":
        total, count = 0.0, 0
        for line in lines:
            v = value(line, "Capacity")
            if v is not None and u64(v) is not None:
                total += u64(v) / GIB
                count += 1
        if count:
            out.append(device(f"Memory-{round(total)}GB-total", "Memory", "System Memory", memory_gb=total,
                              bandwidth_gbps=25.6))
    elif kind == "disk":
        number = 0
        for i, line in enumerate(lines):
            model = value(line, "Model")
            if model is None:
                continue
            number += 1
            size = value(lines[i + 1], "Size") if i + 1 < len(lines) else None
            if size is not None and u64(size) is not None:
                out.append(device(f"Storage-{number}-{model}", "Storage", "System Storage",
                                  storage_gb=u64(size) / GIB, bandwidth_gbps=6.0))
    else:
        number = 0
        for i, line in enumerate(lines):
            name = value(line, "Name")
            if name is None:
                continue
            number += 1
            for later in lines[i + 1:]:
                if value(later, "Name") is not None:
                    break
                speed = value(later, "Speed")
                if speed is None:
                    continue
                if u64(speed) is not None:
                    out.append(device(f"Network-{number}-{name}", "Network", "System Network",
                                      bandwidth_gbps=u64(speed) / 1e9))
                break
    return out


def probe():
    devices = []
    for kind, argv in QUERIES:
        run = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        if run.returncode != 0:
            if kind == "gpu":
                continue
            raise RuntimeError(f"{kind} exited with status {run.returncode}")
        text = run.stdout.decode("utf-8", "replace")
        devices += parse(kind, text.split("\n")[:-1] if text.endswith("\n") else text.split("\n"))
    return devices


def main():
    runs = int(sys.argv[1])
    best = None
    for _ in range(runs):
        start = time.perf_counter_ns()
        found = probe()
        took = time.perf_counter_ns() - start
        best = took if best is None else min(best, took)
    print(best, len(found))


if __name__ == "__main__":
    main()
