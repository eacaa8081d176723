"""Per-call cost of the repository's find_by_id and of a one-row insert on the PostgreSQL and MySQL
test servers from Python, against psycopg2, mysqlclient and PyMySQL.

find_by_id: qelm.QELMPyORMRepository.find_by_id against each peer running the same statement with a
dict cursor (psycopg2's RealDictCursor, MySQLdb's and PyMySQL's DictCursor) and fetching the row.
Insert: a one-row INSERT with two parameters through the test extension (qelm_dbtest.Database.execute,
the pool and backend the repository uses; qelm has no public insert) against the peer's execute in
autocommit mode; that statement is the caller's SQL text, so its connection's session is reset after it
(find_by_id runs the repository's own statement and pays no reset). The peers run in the system Python
(/usr/bin/python3, in a child process); all use the same server, table and TLS off, one after the other.

Run by hand against a Release build tree, with the services started (from the source root):

    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build/rel qelm
    scripts/start-services build/rel
    QELM_SERVICES_ENV=build/rel/services.env PYTHONPATH=build/rel/python $PY \\
        bench/database/bench_database_servers.py
"""

import json
import os
import subprocess
import sys
import timeit

SYSTEM_PYTHON = "/usr/bin/python3"
ROWS = 1000
TABLE = f"bench_find_{os.getpid()}"
INSERTS = f"bench_ins_{os.getpid()}"


def settings():
    values = dict(os.environ)
    path = os.environ.get("QELM_SERVICES_ENV", "build/rel/services.env")
    with open(path, encoding="utf-8") as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                k, v = line.rstrip("\n").split("=", 1)
                values.setdefault(k, v)
    return values


def server(s, engine):
    p = "PG" if engine == "postgres" else "MYSQL"
    return dict(host=s[f"QELM_TEST_{p}_HOST"], port=int(s[f"QELM_TEST_{p}_PORT"]), user=s[f"QELM_TEST_{p}_USER"],
                password=s[f"QELM_TEST_{p}_PASSWORD"], database=s[f"QELM_TEST_{p}_DB"])


def per_call_ns(stmt, env, number, repeat=5):
    timer = timeit.Timer(stmt, globals=env)
    empty = timeit.Timer("pass", globals=env)
    best = min(timer.repeat(repeat=repeat, number=number))
    loop = min(empty.repeat(repeat=repeat, number=number))
    return (best - loop) / number * 1e9


def peer(engine, driver, srv, find_n, insert_n):
    """find_by_id and insert with one peer driver, in this (the system) interpreter."""
    if driver == "psycopg2":
        import psycopg2
        import psycopg2.extras
        con = psycopg2.connect(host=srv["host"], port=srv["port"], user=srv["user"], password=srv["password"],
                               dbname=srv["database"], sslmode="disable")
        con.autocommit = True
        cur = con.cursor(cursor_factory=psycopg2.extras.RealDictCursor)
        find, insert, version = (f"SELECT * FROM {TABLE} WHERE id = %s", f"INSERT INTO {INSERTS}(name, age) "
                                 "VALUES (%s, %s)", psycopg2.__version__.split()[0])
    else:
        if driver == "mysqlclient":
            import MySQLdb as module
            import MySQLdb.cursors as cursors
            con = module.connect(host=srv["host"], port=srv["port"], user=srv["user"], password=srv["password"],
                                 database=srv["database"], cursorclass=cursors.DictCursor)
            version = ".".join(str(x) for x in module.version_info[:3])
        else:
            import pymysql as module
            import pymysql.cursors as cursors
            con = module.connect(host=srv["host"], port=srv["port"], user=srv["user"], password=srv["password"],
                                 database=srv["database"], cursorclass=cursors.DictCursor)
            version = module.__version__
        con.autocommit(True)
        cur = con.cursor()
        find, insert = f"SELECT * FROM {TABLE} WHERE id = %s", f"INSERT INTO {INSERTS}(name, age) VALUES (%s, %s)"

    def find_by_id(i):
        cur.execute(find, (i,))
        return cur.fetchone()

    assert find_by_id("500")["name"] == "user500"
    env = {"find_by_id": find_by_id, "cur": cur, "INSERT": insert}
    out = {"find_by_id": per_call_ns("find_by_id('500')", env, find_n),
           "insert": per_call_ns("cur.execute(INSERT, ('x', 1))", env, insert_n, repeat=3),
           "version": version}
    con.close()
    return out


def qelm_side(engine, srv, find_n, insert_n):
    import qelm
    from qelm_dbtest import Database

    kind = qelm.database.DatabaseType.Postgres if engine == "postgres" else qelm.database.DatabaseType.MySQL
    config = qelm.database.QELMDatabaseConfig(kind, srv["host"], srv["port"], srv["database"], srv["user"],
                                              srv["password"], 10, 0, 30, 600, 1800,
                                              qelm.database.SslMode.Disable, 100)
    repo = qelm.QELMPyORMRepository(qelm.QELMDatabasePool(config), TABLE)
    assert repo.find_by_id("500")["name"] == "user500"
    db = Database.server(engine, srv["host"], srv["port"], srv["database"], srv["user"], srv["password"])
    mark = "$1, $2" if engine == "postgres" else "?, ?"
    env = {"repo": repo, "db": db, "INSERT": f"INSERT INTO {INSERTS}(name, age) VALUES ({mark})", "P": ["x", 1]}
    return {"find_by_id": per_call_ns("repo.find_by_id('500')", env, find_n),
            "insert": per_call_ns("db.execute(INSERT, P)", env, insert_n, repeat=3)}


def make_tables(engine, srv):
    from qelm_dbtest import Database

    db = Database.server(engine, srv["host"], srv["port"], srv["database"], srv["user"], srv["password"])
    real = "DOUBLE PRECISION" if engine == "postgres" else "DOUBLE"
    serial = "SERIAL PRIMARY KEY" if engine == "postgres" else "INT AUTO_INCREMENT PRIMARY KEY"
    mark = "$1, $2, $3, $4, $5" if engine == "postgres" else "?, ?, ?, ?, ?"
    for t in (TABLE, INSERTS):
        db.execute(f"DROP TABLE IF EXISTS {t}", [])
    db.execute(f"CREATE TABLE {TABLE}(id INT PRIMARY KEY, name VARCHAR(40), email VARCHAR(80), age INT, "
               f"score {real})", [])
    for i in range(ROWS):
        db.execute(f"INSERT INTO {TABLE} VALUES ({mark})", [i, f"user{i}", f"user{i}@example.org", 20 + i % 50, i / 7])
    db.execute(f"CREATE TABLE {INSERTS}(id {serial}, name VARCHAR(40), age INT)", [])
    return db


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--peer":
        engine, driver, find_n, insert_n = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
        print(json.dumps(peer(engine, driver, json.loads(sys.argv[6]), find_n, insert_n)))
        return
    s = settings()
    find_n, insert_n = 3000, 1000
    print(f"{'engine':<10}{'operation':<12}{'qelm ns':>10}{'peer':>22}{'peer ns':>10}{'ratio':>8}")
    for engine, drivers in (("postgres", ["psycopg2"]), ("mysql", ["mysqlclient", "pymysql"])):
        srv = server(s, engine)
        db = make_tables(engine, srv)
        try:
            ours = qelm_side(engine, srv, find_n, insert_n)
            for driver in drivers:
                env = dict(os.environ, PYTHONPATH="")
                theirs = json.loads(subprocess.run(
                    [SYSTEM_PYTHON, os.path.abspath(__file__), "--peer", engine, driver, str(find_n), str(insert_n),
                     json.dumps(srv), TABLE, INSERTS], check=True, capture_output=True, text=True, env=env).stdout)
                for op in ("find_by_id", "insert"):
                    print(f"{engine:<10}{op:<12}{ours[op]:>10.0f}{driver + ' ' + theirs['version']:>22}"
                          f"{theirs[op]:>10.0f}{ours[op] / theirs[op]:>8.2f}")
        finally:
            for t in (TABLE, INSERTS):
                db.execute(f"DROP TABLE IF EXISTS {t}", [])


if __name__ == "__main__":
    if len(sys.argv) > 8 and sys.argv[1] == "--peer":
        TABLE, INSERTS = sys.argv[7], sys.argv[8]
    main()
