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
    PYTHONPATH=build/rel/python python3.13 bench/observability/bench_metrics.py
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


class Empty:
    def call(self, value):
        pass


PEER = r"""
import json, sys, timeit
sys.path.insert(0, sys.argv[1])
from bench_metrics import per_call_ns, Empty, EXPORT_SAMPLES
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
out["export"] = per_call_ns("generate_latest(r)", env, number=200, repeat=5)
print(json.dumps(out))
"""


def peer_rows():
    here = __file__.rsplit("/", 1)[0] or "."
    result = subprocess.run([SYSTEM_PYTHON, "-c", PEER, here], capture_output=True, text=True, check=True)
    return json.loads(result.stdout)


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
    env["r"] = registry
    out["export"] = per_call_ns("r.export_prometheus()", env, number=200, repeat=5)
    return out


def main():
    ours, peer = qelm_rows(), peer_rows()
    print(f"Python {sys.version.split()[0]} (qelm) against {SYSTEM_PYTHON} (prometheus_client), ns per call")
    print(f"{'operation':<34}{'qelm':>12}{'prometheus_client':>20}{'qelm / peer':>14}")
    names = {
        "empty method": "an empty Python method",
        "counter": "counter record / inc",
        "gauge": "gauge record / set",
        "histogram": "histogram record / observe",
        "summary": "summary record / observe",
        "export": f"export, one histogram of {EXPORT_SAMPLES:,}",
    }
    for key, label in names.items():
        print(f"{label:<34}{ours[key]:>12.0f}{peer[key]:>20.0f}{ours[key] / peer[key]:>14.2f}")
    print("(qelm's export computes window percentiles from the samples; prometheus_client's histogram only keeps")
    print(" fixed bucket counts)")


if __name__ == "__main__":
    main()
