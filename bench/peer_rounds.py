"""Interleaved timing of qelm against a peer in one interpreter, for the
benchmark scripts of the subsystems (imported from bench/<name>/).

Each round times both statements (the order alternating from round to round),
less the empty statement measured just before; the result is the median over
the rounds of each side's time per call, in CPU time of the process, which
other load on the machine disturbs less than wall time.
"""

import statistics
import time
import timeit


def interleaved_medians(qelm_stmt, peer_stmt, empty_stmt, env, number, calls, rounds):
    """Median ns per call of the qelm and the peer statement, each run
    `number` times a sample for `calls` calls."""
    timers = {side: timeit.Timer(stmt, timer=time.process_time, globals=env)
              for side, stmt in (("qelm", qelm_stmt), ("peer", peer_stmt))}
    empty = timeit.Timer(empty_stmt, timer=time.process_time, globals=env)
    samples = {"qelm": [], "peer": []}
    for r in range(rounds):
        for side in ("qelm", "peer") if r % 2 == 0 else ("peer", "qelm"):
            base = empty.timeit(number)
            samples[side].append((timers[side].timeit(number) - base) / calls * 1e9)
    return statistics.median(samples["qelm"]), statistics.median(samples["peer"])


def print_rows(rows, env, number, rounds=9):
    """rows: (label, qelm statement, peer statement, target ratio or None).
    Prints one line per row: peer and qelm ns per call, ratio, target."""
    print(f"{'operation':44} {'peer ns':>8} {'qelm ns':>8} {'ratio':>6} {'target':>7}")
    out = []
    for label, qelm_stmt, peer_stmt, target in rows:
        q, p = interleaved_medians(qelm_stmt, peer_stmt, "pass", env, number, number, rounds)
        ratio = p / q
        wanted = "-" if target is None else f"{target:.1f}x"
        mark = "  (missed)" if target is not None and ratio < target else ""
        print(f"{label:44} {p:8.0f} {q:8.0f} {ratio:5.2f}x {wanted:>7}{mark}")
        out.append((label, p, q, ratio, target))
    return out
