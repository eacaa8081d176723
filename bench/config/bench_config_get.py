"""QELMConfig.get from Python against its peer, a Python class whose get
method wraps dict.get, on the same 1,000 keys.

Each round times both sides (the order alternating from round to round) over
every key in turn, less an empty loop over the keys; the figures are the
medians over the rounds, and the ratio is peer time / qelm time (> 1: qelm is
faster). Both sides run in this interpreter; the time is the process's CPU
time, which other load on the machine disturbs less than wall time.

    PYTHONPATH=build/rel/python python3.13 bench/config/bench_config_get.py [rounds]
"""

import statistics
import sys
import time
import timeit

from qelm import QELMConfig

KEYS = 1_000
PASSES = 300


class DictConfig:
    """The peer: a method wrapping dict.get."""

    def __init__(self, pairs):
        self._d = dict(pairs)

    def get(self, key):
        return self._d.get(key)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    pairs = {f"bench.section{i % 10}.key{i}": f"value-{i}" for i in range(KEYS)}
    config = QELMConfig()
    for key, value in pairs.items():
        config.set(key, value)
    peer = DictConfig(pairs)
    keys = list(pairs)
    assert [config.get(k) for k in keys] == [peer.get(k) for k in keys]
    assert config.get("absent") is None and peer.get("absent") is None

    env = {"config": config, "peer": peer, "keys": keys}
    timers = {
        "qelm": timeit.Timer("for k in keys: config.get(k)", timer=time.process_time, globals=env),
        "peer": timeit.Timer("for k in keys: peer.get(k)", timer=time.process_time, globals=env),
    }
    empty = timeit.Timer("for k in keys: pass", timer=time.process_time, globals=env)
    calls = PASSES * KEYS
    samples = {"qelm": [], "peer": []}
    for r in range(rounds):
        order = ("qelm", "peer") if r % 2 == 0 else ("peer", "qelm")
        for side in order:
            base = empty.timeit(PASSES)
            samples[side].append((timers[side].timeit(PASSES) - base) / calls * 1e9)
    q = statistics.median(samples["qelm"])
    p = statistics.median(samples["peer"])
    print(f"QELMConfig.get, {KEYS:,} keys, median of {rounds} rounds")
    print(f"  peer (method wrapping dict.get) {p:7.1f} ns")
    print(f"  qelm QELMConfig.get             {q:7.1f} ns")
    print(f"  ratio peer/qelm                 {p / q:7.2f}x (target >= 1x)")


if __name__ == "__main__":
    main()
