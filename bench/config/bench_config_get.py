"""QELMConfig.get from Python against its peer, a Python class whose get
method wraps dict.get, on the same 1,000 keys: keys present, keys absent
(1,000 of them, each asked again every pass), and 20,000 absent keys in turn
(more than the store keeps answers for).

Interleaved rounds over every key in turn, less an empty loop over the keys,
medians of CPU time (bench/peer_rounds.py); the ratio is peer time / qelm time
(> 1: qelm is faster). Both sides run in this interpreter.

    PYTHONPATH=build/rel/python $PY bench/config/bench_config_get.py [rounds]
"""

import os
import sys

from qelm import QELMConfig

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from peer_rounds import interleaved_medians  # noqa: E402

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

    absent = [f"bench.section{i % 10}.absent{i}" for i in range(KEYS)]
    many_absent = [f"bench.other{i}" for i in range(20 * KEYS)]
    assert all(config.get(k) is None and peer.get(k) is None for k in absent)
    print(f"QELMConfig.get, {KEYS:,} keys, median of {rounds} rounds")
    for label, names, passes in (("present", keys, PASSES), ("absent", absent, PASSES),
                                 ("absent, 20,000 in turn", many_absent, PASSES // 20)):
        env = {"config": config, "peer": peer, "keys": names}
        q, p = interleaved_medians("for k in keys: config.get(k)", "for k in keys: peer.get(k)",
                                   "for k in keys: pass", env, passes, passes * len(names), rounds)
        print(f"  {label}")
        print(f"    peer (method wrapping dict.get) {p:7.1f} ns")
        print(f"    qelm QELMConfig.get             {q:7.1f} ns")
        print(f"    ratio peer/qelm                 {p / q:7.2f}x (target >= 1x)")


if __name__ == "__main__":
    main()
