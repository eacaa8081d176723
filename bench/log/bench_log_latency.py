"""Time from one log call until its line is in the file, QELMLogger against
logging.FileHandler, and the cost of a burst while the writer keeps up.

Latency: each sample waits an idle spell first (longer than the writer's
500 ms interval), then logs one record on each logger in turn and polls the
file size until the line is there. Prints p50, p99 and max per logger. With
--back-to-back the next record follows the previous one's write at once (no
idle spell): the writer then batches.

    PYTHONPATH=build/rel/python $PY bench/log/bench_log_latency.py [samples] [--back-to-back]
"""

import logging
import os
import sys
import tempfile
import time

from qelm import QELMFileSystem, QELMLogConfig, QELMLogger

TARGET = "QELM.Bench"
MESSAGE = "request handled path=/api/v1/items status=200 took_ms=3"
IDLE_SPELL_S = 0.6


def size(path):
    try:
        return os.stat(path).st_size
    except FileNotFoundError:
        return 0


def until_written(log, path):
    before = size(path)
    start = time.perf_counter()
    log()
    while size(path) <= before:
        time.sleep(0.00005)
    return (time.perf_counter() - start) * 1e3


def percentile(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p * (len(xs) - 1))))]


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    samples = int(args[0]) if args else 60
    back_to_back = "--back-to-back" in sys.argv
    with tempfile.TemporaryDirectory() as root:
        config = QELMLogConfig()
        config.console_enabled = False
        config.rotate_when = "none"
        ours = QELMLogger(config, QELMFileSystem(root))
        ours_path = os.path.join(root, ".qlm", "logs", "qlm.log")
        peer_path = os.path.join(root, "peer.log")
        handler = logging.FileHandler(peer_path)
        handler.setFormatter(logging.Formatter("%(created)f | %(levelname)-5s | %(name)s | %(message)s"))
        peer = logging.getLogger(TARGET)
        peer.propagate = False
        peer.addHandler(handler)
        peer.setLevel(logging.INFO)
        mine, theirs = [], []
        for _ in range(samples):
            if not back_to_back:
                time.sleep(IDLE_SPELL_S)
            mine.append(until_written(lambda: ours.info(TARGET, MESSAGE), ours_path))
            theirs.append(until_written(lambda: peer.info(MESSAGE), peer_path))
        handler.close()
        del ours
    mode = "back to back" if back_to_back else f"after an idle spell of {IDLE_SPELL_S * 1e3:.0f} ms"
    print(f"one record until it is in the file, {mode}, {samples} samples (ms)")
    print(f"{'logger':<28}{'p50':>10}{'p99':>10}{'max':>10}")
    for name, xs in (("QELMLogger", mine), ("logging.FileHandler", theirs)):
        print(f"{name:<28}{percentile(xs, 0.5):>10.3f}{percentile(xs, 0.99):>10.3f}{max(xs):>10.3f}")


if __name__ == "__main__":
    main()
