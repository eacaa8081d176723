"""Per-call cost of recording into a metric from Python, against prometheus_client.

QELMMetric.record on a counter, a gauge and a histogram, and the export of a
registry holding one histogram of 100,000 samples, against prometheus_client's
Counter.inc, Gauge.set, Histogram.observe, Summary.observe and
generate_latest of a registry holding one histogram fed as many samples.
prometheus_client is Debian's (python3-prometheus-client), for the system
Python: it runs in a child /usr/bin/python3, which also times an empty method
call so that the two interpreters can be told apart.

Run by hand against a Release build tree (from the source root):

    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build/rel qelm
    PYTHONPATH=build/rel/python $PY bench/observability/bench_metrics.py
"""

import json
import subprocess
import sys
import timeit

SYSTEM_PYTHON = "/usr/bin/python3"
EXPORT_SAMPLES = 100_000


def per_call_ns(stmt, env, number=200_000, repeat=7):
    timer = timeit.Timer(stmt, globals=env)
    empty = timeit.Timer("pass", globals=env)
    best = min(timer.repeat(repeat=repeat, number=number))
    loop = min(empty.repeat(repeat=repeat, number=number))
    return (best - loop) / number * 1e9


EXPORT_ROUNDS = 9


def export_round(stmt, env, number=2000):
    """Microseconds per export in one round."""
    return timeit.Timer(stmt, globals=env).timeit(number=number) / number * 1e6


class Empty:
    def call(self, value):
        pass


PEER = r"""
import json, sys, timeit
sys.path.insert(0, sys.argv[1])
from bench_metrics import per_call_ns, export_round, Empty, EXPORT_SAMPLES
from prometheus_client import CollectorRegistry, Counter, Gauge, Histogram, Summary, generate_latest

registry = CollectorRegistry()
env = {
    "c": Counter("c", "c", registry=registry),
    "g": Gauge("g", "g", registry=registry),
    "h": Histogram("h", "h", registry=registry),
    "s": Summary("s", "s", registry=registry),
    "e": Empty(),
}
out = {
    "empty method": per_call_ns("e.call(1.5)", env),
    "counter": per_call_ns("c.inc(1.5)", env),
    "gauge": per_call_ns("g.set(1.5)", env),
    "histogram": per_call_ns("h.observe(0.3)", env),
    "summary": per_call_ns("s.observe(0.3)", env),
}
export_registry = CollectorRegistry()
lat = Histogram("lat", "lat", registry=export_registry)
for i in range(EXPORT_SAMPLES):
    lat.observe((i * 7919) % 1000 * 0.001)
env["r"], env["generate_latest"] = export_registry, generate_latest
print(json.dumps(out), flush=True)
# Export rounds on demand, one per line read, interleaved with the caller's.
for _ in sys.stdin:
    print(export_round("generate_latest(r)", env), flush=True)
"""


def start_peer():
    here = __file__.rsplit("/", 1)[0] or "."
    proc = subprocess.Popen([SYSTEM_PYTHON, "-c", PEER, here], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    return proc, json.loads(proc.stdout.readline())


def peer_round(proc):
    proc.stdin.write("\n")
    proc.stdin.flush()
    return float(proc.stdout.readline())


def qelm_rows():
    from qelm import QELMMetric, QELMMetricConfig, QELMMetricsRegistry, QELMMetricType

    def make(name, metric_type):
        return QELMMetric(QELMMetricConfig(name, metric_type))

    env = {
        "c": make("c", QELMMetricType.Counter),
        "g": make("g", QELMMetricType.Gauge),
        "h": make("h", QELMMetricType.Histogram),
        "s": make("s", QELMMetricType.Summary),
        "e": Empty(),
    }
    out = {
        "empty method": per_call_ns("e.call(1.5)", env),
        "counter": per_call_ns("c.record(1.5)", env),
        "gauge": per_call_ns("g.record(1.5)", env),
        "histogram": per_call_ns("h.record(0.3)", env),
        "summary": per_call_ns("s.record(0.3)", env),
    }
    registry = QELMMetricsRegistry()
    lat = make("lat", QELMMetricType.Histogram)
    for i in range(EXPORT_SAMPLES):
        lat.record((i * 7919) % 1000 * 0.001)
    registry.register(lat)
    env["r"], env["lat"] = registry, lat
    return out, env


def export_after_a_pause_us(env):
    """The first export of the unchanged registry after a pause of a second,
    as a scrape meets it (wall and CPU microseconds), and (the control) the
    next one, at once."""
    import time

    def one():
        wall, cpu = time.perf_counter(), time.thread_time()
        env["r"].export_prometheus()
        return (time.perf_counter() - wall) * 1e6, (time.thread_time() - cpu) * 1e6

    time.sleep(1.0)
    first = one()
    return first, one()


def spread(xs):
    xs = sorted(xs)
    return f"{xs[0]:.1f}-{xs[-1]:.1f}"


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def main():
    (ours, env), (proc, peer) = qelm_rows(), start_peer()
    # Export: interleaved rounds, the median of each side. The fresh figure
    # records one sample before each export, so nothing kept is reused.
    mine, theirs, fresh, later = [], [], [], []
    for _ in range(EXPORT_ROUNDS):
        mine.append(export_round("r.export_prometheus()", env))
        theirs.append(peer_round(proc))
        fresh.append(export_round("lat.record(0.5); r.export_prometheus()", env, number=50))
        later.append(export_after_a_pause_us(env))
    proc.stdin.close()
    proc.wait()
    ours["export"], peer["export"] = median(mine) * 1e3, median(theirs) * 1e3
    print(f"Python {sys.version.split()[0]} (qelm) against {SYSTEM_PYTHON} "
          f"(Python {subprocess.check_output([SYSTEM_PYTHON, '-V'], text=True).split()[1]}, prometheus_client), "
          "ns per call")
    print(f"{'operation':<34}{'qelm':>12}{'prometheus_client':>20}{'peer / qelm':>14}")
    names = {
        "empty method": "an empty Python method",
        "counter": "counter record / inc",
        "gauge": "gauge record / set",
        "histogram": "histogram record / observe",
        "summary": "summary record / observe",
        "export": f"export, one histogram of {EXPORT_SAMPLES:,}",
    }
    for key, label in names.items():
        print(f"{label:<34}{ours[key]:>12.0f}{peer[key]:>20.0f}{peer[key] / ours[key]:>14.2f}")
    print(f"export: median of {EXPORT_ROUNDS} interleaved rounds (spread {spread(mine)} us, peer {spread(theirs)} us); "
          f"after a record: {median(fresh):.1f} us per record and export (spread {spread(fresh)}); "
          f"unchanged, first after a 1 s pause: {median([a[0] for a, _ in later]):.1f} us wall "
          f"(spread {spread([a[0] for a, _ in later])}), {median([a[1] for a, _ in later]):.1f} us CPU "
          f"(spread {spread([a[1] for a, _ in later])}); the call right after it "
          f"{median([b[0] for _, b in later]):.1f} us wall, spread {spread([b[0] for _, b in later])})")
    print("(qelm's export computes window percentiles from the samples, kept while the metric is unchanged;")
    print(" prometheus_client's histogram only keeps fixed bucket counts)")


if __name__ == "__main__":
    main()
