"""Stand-in `wmic` and `nvidia-smi` programs for the device tests and the
benchmark: shell scripts written into a temporary directory that is put
first on PATH. Each records its arguments and prints its fixture text."""

import os
import shutil
import stat
import tempfile


def wmic_list(*entries):
    """wmic's list format: one block per entry, lines ending in CR CR LF."""
    out = "\r\r\n"
    for entry in entries:
        out += "\r\r\n"
        for key, value in entry:
            out += f"{key}={value}\r\r\n"
    return out + "\r\r\n\r\r\n"


CPU = wmic_list([("Name", "Intel(R) Core(TM) i7"), ("NumberOfCores", "8"), ("NumberOfLogicalProcessors", "16")])
MEMORY = wmic_list([("Capacity", "8589934592"), ("Speed", "3200")], [("Capacity", "8589934592"), ("Speed", "3200")])
DISKS = wmic_list([("Model", "Disk A"), ("Size", "2147483648")], [("Model", "Disk B"), ("Size", "")])
NICS = wmic_list([("Name", "Ethernet"), ("Speed", "1000000000")], [("Name", "Wi-Fi"), ("Speed", "")])
GPUS = "NVIDIA GeForce RTX 3080, 10240 MiB\r\n"

# What the five stand-ins above give, by type name: (name, location).
FOUND = [
    ("CPU", "CPU-8-cores-16-threads", "System Hardware"),
    ("GPU", "GPU-1-NVIDIA GeForce RTX 3080", "NVIDIA GPU"),
    ("Memory", "Memory-16GB-total", "System Memory"),
    ("Storage", "Storage-1-Disk A", "System Storage"),
    ("Network", "Network-1-Ethernet", "System Network"),
]


def many_disks(n):
    return wmic_list(*[[("Model", f"Disk {i}"), ("Size", str((i + 1) * 1073741824))] for i in range(n)])


class StandIns:
    """`with StandIns() as s:` puts the stand-ins first on PATH. `wmic_before`
    is shell code run before wmic prints ($1 is the query's class)."""

    def __init__(self, cpu=CPU, memory=MEMORY, disks=DISKS, nics=NICS, gpus=GPUS, wmic_before="", gpu=True):
        self.dir = tempfile.mkdtemp(prefix="qelm-device-")
        for name, text in (("cpu", cpu), ("memorychip", memory), ("diskdrive", disks), ("nic", nics), ("gpu", gpus)):
            with open(os.path.join(self.dir, name + ".txt"), "w", encoding="utf-8", newline="") as f:
                f.write(text)
        self.set_wmic(wmic_before)
        if gpu:
            self.script("nvidia-smi", f"printf '%s\\n' \"$@\" > '{self.dir}/nvidia-smi.args'\n"
                                      f"exec /bin/cat '{self.dir}/gpu.txt'\n")

    def script(self, name, body):
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP)

    def set_wmic(self, before):
        self.script("wmic", f"printf '%s\\n' \"$@\" > '{self.dir}/wmic-'\"$1\".args\n{before}"
                            f"exec /bin/cat '{self.dir}/'\"$1\".txt\n")

    def args(self, name):
        with open(os.path.join(self.dir, name + ".args"), encoding="utf-8") as f:
            return f.read().splitlines()

    def __enter__(self):
        self.old_path = os.environ.get("PATH", "")
        os.environ["PATH"] = self.dir + os.pathsep + self.old_path
        return self

    def __exit__(self, *exc):
        os.environ["PATH"] = self.old_path
        shutil.rmtree(self.dir, ignore_errors=True)
