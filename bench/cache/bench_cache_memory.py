"""QELMCacheManager (memory backend) get hit and set from Python against its
peer, a hand-written dict of (value, deadline) pairs with a time.monotonic()
check, as methods; the same 64-character value under the same key, TTL 3600 s.

Each round times both sides (the order alternating from round to round), less
an empty loop; the figures are the medians over the rounds, and the ratio is
peer time / qelm time (> 1: qelm is faster). Both sides run in this
interpreter.

    PYTHONPATH=build/rel/python python3.13 bench/cache/bench_cache_memory.py [rounds]
"""

import statistics
import sys
import time
import timeit

from qelm import QELMCacheManager

KEY = "bench:cache:key"
VALUE = "v" * 64
TTL = 3600
CALLS = 300_000


class DictTTLCache:
    """The peer: a dict of (value, deadline) pairs."""

    def __init__(self):
        self._d = {}

    def set(self, key, value, ttl_seconds):
        self._d[key] = (value, None if ttl_seconds is None else time.monotonic() + ttl_seconds)

    def get(self, key):
        entry = self._d.get(key)
        if entry is None:
            return None
        value, deadline = entry
        if deadline is not None and time.monotonic() >= deadline:
            del self._d[key]
            return None
        return value


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    qelm = QELMCacheManager()
    peer = DictTTLCache()
    for side in (qelm, peer):
        side.set(KEY, VALUE, TTL)
        assert side.get(KEY) == VALUE and side.get("absent") is None
    env = {"qelm": qelm, "peer": peer, "KEY": KEY, "VALUE": VALUE, "TTL": TTL}
    ops = {
        "get hit": ("qelm.get(KEY)", "peer.get(KEY)"),
        "set": ("qelm.set(KEY, VALUE, TTL)", "peer.set(KEY, VALUE, TTL)"),
    }
    empty = timeit.Timer("pass", timer=time.process_time, globals=env)
    print(f"memory cache from Python, median of {rounds} rounds")
    for op, (qelm_stmt, peer_stmt) in ops.items():
        timers = {
            "qelm": timeit.Timer(qelm_stmt, timer=time.process_time, globals=env),
            "peer": timeit.Timer(peer_stmt, timer=time.process_time, globals=env),
        }
        samples = {"qelm": [], "peer": []}
        for r in range(rounds):
            order = ("qelm", "peer") if r % 2 == 0 else ("peer", "qelm")
            for side in order:
                base = empty.timeit(CALLS)
                samples[side].append((timers[side].timeit(CALLS) - base) / CALLS * 1e9)
        q = statistics.median(samples["qelm"])
        p = statistics.median(samples["peer"])
        print(f"  {op:8} peer {p:6.1f} ns  qelm {q:6.1f} ns  ratio peer/qelm {p / q:5.2f}x (target >= 1.3x)")
    assert qelm.get(KEY) == VALUE


if __name__ == "__main__":
    main()
