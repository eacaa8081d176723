"""Side-by-side timing of a qelm call and its peer: interleaved rounds (qelm, peer, empty loop in turn), the
median of the rounds' per-call times, ratio = peer time / qelm time (> 1: qelm is faster)."""

import statistics
import timeit


def interleaved_ns(qelm_stmt, peer_stmt, env, number, rounds=9):
    """Median nanoseconds per call of (qelm_stmt, peer_stmt), the empty loop taken off."""
    timers = [timeit.Timer(s, globals=env) for s in (qelm_stmt, peer_stmt, "pass")]
    for t in timers:
        t.timeit(number // 10 or 1)  # warm-up
    qelm, peer = [], []
    for _ in range(rounds):
        a, b, empty = (t.timeit(number) for t in timers)
        qelm.append((a - empty) / number * 1e9)
        peer.append((b - empty) / number * 1e9)
    return statistics.median(qelm), statistics.median(peer)


def print_rows(rows, env, number):
    """rows: (label, qelm statement, peer statement, target ratio or None). Prints one line per row."""
    print(f"{'operation':44} {'peer ns':>8} {'qelm ns':>8} {'ratio':>6} {'target':>7}")
    out = []
    for label, qelm_stmt, peer_stmt, target in rows:
        q, p = interleaved_ns(qelm_stmt, peer_stmt, env, number)
        ratio = p / q
        wanted = "-" if target is None else f"{target:.1f}x"
        mark = "  (missed)" if target is not None and ratio < target else ""
        print(f"{label:44} {p:8.0f} {q:8.0f} {ratio:5.2f}x {wanted:>7}{mark}")
        out.append((label, p, q, ratio, target))
    return out
