"""Per-call cost of the SQLite repository and of a one-row insert from Python, against sqlite3.

find_by_id: qelm.QELMPyORMRepository.find_by_id on a SQLite file against the sqlite3 module running
the same statement and making the row a dict. Insert: a one-row INSERT with two parameters through
the test extension (qelm_dbtest.Database.execute, the pool and backend the repository uses; qelm has
no public insert) against sqlite3's autocommit execute. The peer is the system Python's sqlite3
(/usr/bin/python3, in a child process); this interpreter's own sqlite3 is timed as well. Both run
on the same file with the library's default settings (rollback journal, full sync), so an insert
costs mostly its sync.

Run by hand against a Release build tree (from the source root):

    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build/rel qelm
    PYTHONPATH=build/rel/python $PY bench/database/bench_database.py [directory]

The directory (default: a fresh temporary one) holds the database files.
"""

import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import timeit

SYSTEM_PYTHON = "/usr/bin/python3"
ROWS = 1000
FIND = "SELECT * FROM t WHERE id = ?"
INSERT = "INSERT INTO ins(name, age) VALUES (?, ?)"


def per_call_ns(stmt, env, number, repeat=7):
    timer = timeit.Timer(stmt, globals=env)
    empty = timeit.Timer("pass", globals=env)
    best = min(timer.repeat(repeat=repeat, number=number))
    loop = min(empty.repeat(repeat=repeat, number=number))
    return (best - loop) / number * 1e9


def make_database(path):
    con = sqlite3.connect(path)
    with con:
        con.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, email TEXT, age INTEGER, score REAL)")
        con.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                        [(i, f"user{i}", f"user{i}@example.org", 20 + i % 50, i / 7) for i in range(ROWS)])
        con.execute("CREATE TABLE ins(id INTEGER PRIMARY KEY, name TEXT, age INTEGER)")
    con.close()


def sqlite3_rows(path, inserts):
    """find_by_id and insert with this interpreter's sqlite3."""
    con = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    con.row_factory = lambda cur, row: {d[0]: v for d, v in zip(cur.description, row)}
    assert con.execute(FIND, ("500",)).fetchone()["name"] == "user500"
    env = {"con": con, "FIND": FIND, "INSERT": INSERT}
    out = {
        "find_by_id": per_call_ns("con.execute(FIND, ('500',)).fetchone()", env, 20_000),
        "insert": per_call_ns("con.execute(INSERT, ('x', 1))", env, inserts, repeat=3),
        "python": sys.version.split()[0],
        "sqlite": sqlite3.sqlite_version,
    }
    con.close()
    return out


def qelm_rows(path, inserts):
    import qelm
    from qelm_dbtest import Database

    config = qelm.QELMDatabaseConfig.create_sqlite()
    config.set_database(path)
    repo = qelm.QELMPyORMRepository(qelm.QELMDatabasePool(config), "t")
    assert repo.find_by_id("500")["name"] == "user500"
    db = Database(path)
    env = {"repo": repo, "db": db, "INSERT": INSERT, "P": ["x", 1]}
    return {
        "find_by_id": per_call_ns("repo.find_by_id('500')", env, 20_000),
        "insert": per_call_ns("db.execute(INSERT, P)", env, inserts, repeat=3),
    }


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--peer":
        print(json.dumps(sqlite3_rows(sys.argv[2], int(sys.argv[3]))))
        return
    directory = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="qelm-bench-db-")
    inserts = 300
    paths = {name: os.path.join(directory, f"{name}.db") for name in ("qelm", "peer", "here")}
    for p in paths.values():
        if os.path.exists(p):
            os.remove(p)
        make_database(p)
    peer = json.loads(subprocess.run([SYSTEM_PYTHON, os.path.abspath(__file__), "--peer", paths["peer"],
                                      str(inserts)], check=True, capture_output=True, text=True).stdout)
    ours = qelm_rows(paths["qelm"], inserts)
    here = sqlite3_rows(paths["here"], inserts)
    print(f"files in {directory}; peer: Python {peer['python']} sqlite3 (SQLite {peer['sqlite']}); "
          f"this interpreter: Python {here['python']} sqlite3 (SQLite {here['sqlite']})")
    print(f"{'operation':<12}{'qelm ns':>12}{'sys sqlite3':>14}{'ratio':>8}{'3.13 sqlite3':>15}{'ratio':>8}")
    for op in ("find_by_id", "insert"):
        print(f"{op:<12}{ours[op]:>12.0f}{peer[op]:>14.0f}{ours[op] / peer[op]:>8.2f}"
              f"{here[op]:>15.0f}{ours[op] / here[op]:>8.2f}")


if __name__ == "__main__":
    main()
