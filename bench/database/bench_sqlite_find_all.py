"""SQLite find_all of 1,000 rows as dicts: qelm.QELMPyORMRepository.find_all against the sqlite3 module
with a dict row factory, on copies of bench_database.py's database file (same rows, same statement).

The peer is the system Python's sqlite3 (/usr/bin/python3, in a child process that runs one round at a
time on request), as in bench_database.py; this interpreter's own sqlite3 is timed as well. Rounds
interleave the three; each round times a batch of calls, and each figure is the median of the rounds'
per-call times. The ratio is peer time / qelm time (above 1: qelm is faster).

Run by hand against a Release build tree (from the source root):

    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build/rel qelm
    PYTHONPATH=build/rel/python $PY bench/database/bench_sqlite_find_all.py [directory]

The directory (default: a fresh temporary one) holds the database files.
"""

import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

from bench_database import ROWS, SYSTEM_PYTHON, make_database  # the same table t of 1,000 rows

ROUNDS = 9
CALLS = 200
SELECT = "SELECT * FROM t"


def per_call_ns(call):
    start = time.perf_counter_ns()
    for _ in range(CALLS):
        call()
    return (time.perf_counter_ns() - start) / CALLS


def sqlite3_find_all(path):
    con = sqlite3.connect(path, isolation_level=None)
    con.row_factory = lambda cur, row: {d[0]: v for d, v in zip(cur.description, row)}
    return lambda: con.execute(SELECT).fetchall()


def peer_child(path):
    """One round per line read; prints its per-call time."""
    find_all = sqlite3_find_all(path)
    print(f"{sys.version.split()[0]} {sqlite3.sqlite_version}", flush=True)
    for _ in sys.stdin:
        print(per_call_ns(find_all), flush=True)


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--peer":
        peer_child(sys.argv[2])
        return
    import qelm

    directory = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="qelm-bench-find-all-")
    paths = {name: os.path.join(directory, f"{name}.db") for name in ("qelm", "peer", "here")}
    for p in paths.values():
        if os.path.exists(p):
            os.remove(p)
        make_database(p)

    config = qelm.QELMDatabaseConfig.create_sqlite()
    config.set_database(paths["qelm"])
    ours = qelm.QELMPyORMRepository(qelm.QELMDatabasePool(config), "t").find_all
    here = sqlite3_find_all(paths["here"])
    # The same rows: the same values of the same types (qelm's dicts list their keys sorted).
    mine, theirs = ours(), here()
    assert len(mine) == ROWS and [sorted(r.items()) for r in mine] == [sorted(r.items()) for r in theirs]
    assert all(type(a[k]) is type(b[k]) for a, b in zip(mine, theirs) for k in a)

    child = subprocess.Popen([SYSTEM_PYTHON, os.path.abspath(__file__), "--peer", paths["peer"]],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    peer_python, peer_sqlite = child.stdout.readline().split()
    times = {"qelm": [], "peer": [], "here": []}
    for _ in range(ROUNDS):
        child.stdin.write("round\n")
        child.stdin.flush()
        times["peer"].append(float(child.stdout.readline()))
        times["qelm"].append(per_call_ns(ours))
        times["here"].append(per_call_ns(here))
    child.stdin.close()
    child.wait()
    q, p, h = (statistics.median(times[k]) for k in ("qelm", "peer", "here"))
    print(f"SQLite find_all, {ROWS} rows as dicts; median of {ROUNDS} interleaved rounds of {CALLS} calls; "
          f"peer: Python {peer_python} sqlite3 (SQLite {peer_sqlite}); this interpreter: Python "
          f"{sys.version.split()[0]} sqlite3 (SQLite {sqlite3.sqlite_version})")
    print(f"{'operation':<10}{'qelm us':>10}{'sys sqlite3 us':>16}{'ratio':>8}{'3.13 sqlite3 us':>17}{'ratio':>8}")
    print(f"{'find_all':<10}{q / 1000:>10.1f}{p / 1000:>16.1f}{p / q:>8.2f}{h / 1000:>17.1f}{h / q:>8.2f}")


if __name__ == "__main__":
    main()
