"""The logger from Python: the cost of one QELMLogger.info call while the
writer keeps up (bursts of 1,000 calls, each followed by an untimed pause in
which the writer writes them), against the 150 ns budget; then, when the
build directory is given, the C++ comparison with spdlog (log_compare).

    PYTHONPATH=build/rel/python $PY bench/log/bench_log.py [build/rel]
"""

import os
import subprocess
import sys
import tempfile
import time

from qelm import QELMFileSystem, QELMLogConfig, QELMLogger

BUDGET_NS = 150
TARGET = "QELM.Bench"
MESSAGE = "request handled path=/api/v1/items status=200 took_ms=3"


def info_ns_while_writer_keeps_up(logger, bursts=2000, burst=1000):
    info = logger.info
    best = float("inf")
    total = 0.0
    for _ in range(bursts):
        start = time.perf_counter_ns()
        for _ in range(burst):
            info(TARGET, MESSAGE)
        spent = time.perf_counter_ns() - start
        total += spent
        best = min(best, spent)
        time.sleep(0.002)
    return total / (bursts * burst), best / burst


def count_lines(path):
    with open(path, "rb") as f:
        return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 16), b""))


def main():
    with tempfile.TemporaryDirectory() as root:
        config = QELMLogConfig()
        config.console_enabled = False
        config.rotate_when = "none"
        logger = QELMLogger(config, QELMFileSystem(root))
        mean, best = info_ns_while_writer_keeps_up(logger)
        del logger  # the last holder: the writer writes what is left
        lines = count_lines(os.path.join(root, ".qlm", "logs", "qlm.log"))
    print(f"Python QELMLogger.info while the writer keeps up: {mean:.0f} ns mean, {best:.0f} ns best burst "
          f"(budget {BUDGET_NS} ns, mean {mean / BUDGET_NS:.2f} of it); lines in the file {lines} of {2000 * 1000}")
    sys.stdout.flush()
    if len(sys.argv) > 1:
        subprocess.run([os.path.join(sys.argv[1], "bench", "log", "log_compare")], check=True)


if __name__ == "__main__":
    main()
