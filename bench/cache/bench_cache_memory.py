"""QELMCacheManager (memory backend) get hit, get miss and set from Python against its
peer, a hand-written dict of (value, deadline) pairs with a time.monotonic()
check, as methods (DictTTLCache of bench_cache.py); the same 64-character
value under the same key, TTL 3600 s; a miss asks for a key never set.

Interleaved rounds, medians of CPU time (bench/peer_rounds.py); the ratio is
peer time / qelm time (> 1: qelm is faster). Both sides run in this
interpreter.

    PYTHONPATH=build/rel/python $PY bench/cache/bench_cache_memory.py [rounds]
"""

import os
import sys

from qelm import QELMCacheManager

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from bench_cache import DictTTLCache  # noqa: E402  (the peer, beside this script)
from peer_rounds import interleaved_medians  # noqa: E402

KEY = "bench:cache:key"
MISSING = "bench:cache:missing"
VALUE = "v" * 64
TTL = 3600
CALLS = 300_000


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    qelm = QELMCacheManager()
    peer = DictTTLCache()
    for side in (qelm, peer):
        side.set(KEY, VALUE, TTL)
        assert side.get(KEY) == VALUE and side.get("absent") is None
    env = {"qelm": qelm, "peer": peer, "KEY": KEY, "MISSING": MISSING, "VALUE": VALUE, "TTL": TTL}
    ops = {
        "get hit": ("qelm.get(KEY)", "peer.get(KEY)"),
        "get miss": ("qelm.get(MISSING)", "peer.get(MISSING)"),
        "set": ("qelm.set(KEY, VALUE, TTL)", "peer.set(KEY, VALUE, TTL)"),
    }
    print(f"memory cache from Python, median of {rounds} rounds")
    for op, (qelm_stmt, peer_stmt) in ops.items():
        q, p = interleaved_medians(qelm_stmt, peer_stmt, "pass", env, CALLS, CALLS, rounds)
        target = "1.0x" if op == "get miss" else "1.3x"
        print(f"  {op:8} peer {p:6.1f} ns  qelm {q:6.1f} ns  ratio peer/qelm {p / q:5.2f}x (target >= {target})")
    assert qelm.get(KEY) == VALUE


if __name__ == "__main__":
    main()
