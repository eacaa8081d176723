"""Per-read cost of QELMConfigManager.get from Python against QELMConfig.get
and dict.get on the same store, at 10, 1,000 and 100,000 keys.

The manager comes from a QELMServiceContext made in a scratch directory whose
config/qlm.json holds the keys; the QELMConfig is filled with the same pairs.

    PYTHONPATH=build/rel/python $PY bench/config/bench_config.py
"""

import json
import os
import sys
import tempfile
import timeit

from qelm import QELMConfig, QELMServiceContext


def per_call_ns(fn, key):
    number = 200_000
    best = min(timeit.repeat(lambda: fn(key), number=number, repeat=5))
    return best / number * 1e9


def loaded_manager(pairs, scratch):
    os.makedirs(os.path.join(scratch, "config"), exist_ok=True)
    doc = {"fs": {"app_data_root": os.path.join(scratch, "data")}, "bench": pairs}
    with open(os.path.join(scratch, "config", "qlm.json"), "w") as f:
        json.dump(doc, f)
    here = os.getcwd()
    os.chdir(scratch)
    try:
        return QELMServiceContext().config()
    finally:
        os.chdir(here)


def main():
    print(f"{'keys':>8} {'dict.get':>10} {'QELMConfig.get':>15} {'Manager.get':>12} {'manager/config':>15}")
    for n in (10, 1_000, 100_000):
        pairs = {f"k{i}": f"value-{i}" for i in range(n)}
        with tempfile.TemporaryDirectory() as scratch:
            manager = loaded_manager(pairs, scratch)
        config = QELMConfig()
        for k, v in pairs.items():
            config.set(f"bench.{k}", v)
        flat = {f"bench.{k}": v for k, v in pairs.items()}
        key = f"bench.k{n // 2}"
        assert manager.get(key) == config.get(key) == flat[key]
        d = per_call_ns(flat.get, key)
        c = per_call_ns(config.get, key)
        m = per_call_ns(manager.get, key)
        print(f"{n:>8} {d:>8.0f}ns {c:>13.0f}ns {m:>10.0f}ns {m / c:>14.2f}x")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
