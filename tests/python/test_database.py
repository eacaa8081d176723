"""The database classes from Python: configuration, enumerations, pool,
repository and the query-model names."""

import ctypes
import ctypes.util
import os
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import qelm
from app_support import ProjectDir
from database_fork import check_fork_during_the_first_open, check_pool_across_fork
from database_memory import check_rows_under_failed_allocations
from support import UNDER_SANITIZER

db = qelm.database
QELMDatabaseConfig = db.QELMDatabaseConfig
DatabaseType = db.DatabaseType
SslMode = db.SslMode
QELMDatabasePool = qelm.QELMDatabasePool
QELMPyORMRepository = qelm.QELMPyORMRepository

DB_VARS = ["QELM_DB_HOST", "QELM_DB_PORT", "QELM_DB_NAME", "QELM_DB_USER", "QELM_DB_PASSWORD"]


def config_fields(c):
    return (int(c.get_database_type()), c.get_host(), c.get_port(), c.get_database(), c.get_username(),
            c.get_password(), c.get_max_connections(), c.get_min_idle_connections())


class CleanEnv(unittest.TestCase):
    def setUp(self):
        self._saved = {k: os.environ.pop(k) for k in DB_VARS if k in os.environ}

    def tearDown(self):
        for k in DB_VARS:
            os.environ.pop(k, None)
        os.environ.update(self._saved)


class Config(CleanEnv):
    def test_ready_made_configurations(self):
        self.assertEqual(config_fields(QELMDatabaseConfig.create_postgres()),
                         (0, "localhost", 5432, "qelm", "qelm", "", 10, 2))
        self.assertEqual(config_fields(QELMDatabaseConfig.create_mysql()),
                         (1, "localhost", 3306, "qelm", "qelm", "", 10, 2))
        os.environ.update({"QELM_DB_HOST": "", "QELM_DB_PORT": "+5433", "QELM_DB_NAME": "n"})
        self.assertEqual(config_fields(QELMDatabaseConfig.create_postgres())[:4], (0, "", 5433, "n"))
        os.environ["QELM_DB_PORT"] = "70000"
        self.assertEqual(QELMDatabaseConfig.create_mysql().get_port(), 3306)
        # create_sqlite ignores the environment.
        self.assertEqual(config_fields(QELMDatabaseConfig.create_sqlite()), (2, "", 0, ":memory:", "", "", 10, 1))

    def test_constructor_and_setters(self):
        c = QELMDatabaseConfig(DatabaseType.MySQL, "h", 1, "d", "u", "p", 3, 4, 5, 6, 7, SslMode.Require, 8)
        self.assertEqual(config_fields(c), (1, "h", 1, "d", "u", "p", 3, 4))
        c.set_host("h2")
        c.set_port(65535)
        c.set_database("d2")
        c.set_username("u2")
        c.set_password("p2")
        c.set_max_connections(4294967295)
        c.set_min_idle_connections(0)
        c.set_database_type(DatabaseType.SQLite)
        self.assertEqual(config_fields(c), (2, "h2", 65535, "d2", "u2", "p2", 4294967295, 0))
        with self.assertRaises(TypeError):
            QELMDatabaseConfig(DatabaseType.MySQL, "h", 1, "d", "u", "p", 3, 4, 5, 6, 7, 2, 8)

    def test_setter_errors_keep_the_value(self):
        c = QELMDatabaseConfig.create_sqlite()
        c.set_port(5432)
        cases = [(c.set_port, 65536, OverflowError), (c.set_port, -1, OverflowError),
                 (c.set_port, "5432", TypeError), (c.set_max_connections, 2**32, OverflowError),
                 (c.set_host, 5, TypeError), (c.set_database_type, 2, TypeError)]
        for setter, value, error in cases:
            with self.subTest(setter=setter.__name__, value=value), self.assertRaises(error) as ctx:
                setter(value)
            if error is TypeError:
                self.assertTrue(str(ctx.exception).startswith("argument '"), str(ctx.exception))
        with self.assertRaisesRegex(TypeError, "^argument 'port': "):
            c.set_port("5432")
        self.assertEqual(c.get_port(), 5432)
        self.assertEqual(int(c.get_database_type()), 2)

    def test_database_type_objects(self):
        c = QELMDatabaseConfig.create_postgres()
        a, b = c.get_database_type(), c.get_database_type()
        self.assertIsNot(a, b)
        self.assertEqual((int(a), repr(a), str(a)), (0, "DatabaseType.Postgres", "DatabaseType.Postgres"))
        self.assertEqual([int(getattr(DatabaseType, n)) for n in ("Postgres", "MySQL", "SQLite", "MongoDB", "Redis")],
                         [0, 1, 2, 3, 4])
        self.assertEqual([repr(getattr(SslMode, n)) for n in ("Disable", "Prefer", "Require")],
                         ["SslMode.Disable", "SslMode.Prefer", "SslMode.Require"])
        for cls in (DatabaseType, SslMode):
            with self.assertRaises(TypeError):
                cls()
        self.assertFalse(hasattr(qelm, "DatabaseType"))


class QueryModel(unittest.TestCase):
    ENUMS = {
        "LogicalOperator": ["And", "Or", "Not"],
        "ComparisonOperator": ["Equal", "NotEqual", "GreaterThan", "GreaterThanOrEqual", "LessThan",
                               "LessThanOrEqual", "Like", "ILike", "In", "NotIn", "IsNull", "IsNotNull", "Between"],
        "JoinType": ["Inner", "Left", "Right", "Full"],
    }
    CLASSES = ["QueryBuilder", "Criteria", "Pagination", "SortOrder", "JoinClause", "TableDefinition",
               "ColumnDefinition", "IndexDefinition", "ForeignKeyDefinition"]

    def test_enumerations(self):
        for name, values in self.ENUMS.items():
            cls = getattr(db, name)
            for i, v in enumerate(values):
                with self.subTest(value=f"{name}.{v}"):
                    member = getattr(cls, v)
                    self.assertEqual(int(member), i)
                    self.assertEqual(repr(member), f"{name}.{v}")
                    self.assertEqual(str(member), f"{name}.{v}")
                    self.assertNotEqual(member, i)
            with self.assertRaises(TypeError):
                cls.Inner < cls.Inner if name == "JoinType" else getattr(cls, values[0]) < getattr(cls, values[1])
            with self.assertRaises(TypeError):
                cls()

    def test_classes_hold_nothing_and_cannot_be_made(self):
        for name in self.CLASSES + ["QELMDatabaseMigration"]:
            cls = getattr(qelm if name == "QELMDatabaseMigration" else db, name)
            with self.subTest(cls=name):
                self.assertEqual([n for n in vars(cls) if not n.startswith("__")], [])
                with self.assertRaises(TypeError):
                    cls()
                with self.assertRaises(TypeError):
                    cls(1)
        self.assertTrue(hasattr(qelm, "QELMDatabaseMigration"))
        self.assertFalse(hasattr(db, "QELMDatabaseMigration"))
        self.assertFalse(hasattr(qelm, "QueryBuilder"))


class DbFile(unittest.TestCase):
    """A SQLite file with the table t, and a pool over it."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.path = os.path.join(self._tmp.name, "t.db")
        self.sql("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, age INTEGER, extra)")
        self.config = QELMDatabaseConfig.create_sqlite()
        self.config.set_database(self.path)
        self.pool = QELMDatabasePool(self.config)

    def tearDown(self):
        self._tmp.cleanup()

    def sql(self, statement, params=()):
        con = sqlite3.connect(self.path)
        with con:
            con.execute(statement, params)
        con.close()

    def repo(self, table="t"):
        return QELMPyORMRepository(self.pool, table)


class Pool(DbFile):
    def test_status_and_config(self):
        self.assertEqual(self.pool.status(), "Pool status - Active: 0, Idle: 0, Total: 0, Queries: 0, Errors: 0")
        got = self.pool.get_config()
        self.assertEqual(config_fields(got), config_fields(self.config))
        got.set_database("elsewhere")
        self.config.set_database("elsewhere too")
        self.assertEqual(self.pool.get_config().get_database(), self.path)
        with self.assertRaisesRegex(TypeError, "^argument 'config': "):
            QELMDatabasePool("sqlite")

    def test_two_repositories_share_the_pool(self):
        a, b = self.repo(), self.repo()
        a.count()
        b.exists("1")
        b.find_all()
        self.assertEqual(self.pool.status(), "Pool status - Active: 0, Idle: 1, Total: 1, Queries: 3, Errors: 0")

    def test_refused_engines_and_limits(self):
        for kind, text in [(DatabaseType.Redis, "Configuration error: Unsupported database type"),
                           (DatabaseType.MongoDB, "Configuration error: Unsupported database type")]:
            c = QELMDatabaseConfig.create_sqlite()
            c.set_database_type(kind)
            pool = QELMDatabasePool(c)
            with self.assertRaises(RuntimeError) as ctx:
                QELMPyORMRepository(pool, "t").count()
            self.assertEqual(str(ctx.exception), text)
            self.assertTrue(pool.status().endswith("Errors: 1"))
        c = QELMDatabaseConfig.create_sqlite()
        c.set_max_connections(0)
        with self.assertRaisesRegex(RuntimeError, "^Configuration error: max_connections must be at least 1$"):
            QELMPyORMRepository(QELMDatabasePool(c), "t").count()

    def test_unopenable_file(self):
        c = QELMDatabaseConfig.create_sqlite()
        c.set_database(os.path.join(self._tmp.name, "missing", "x.db"))
        with self.assertRaisesRegex(RuntimeError, r"^Configuration error: Failed to connect to SQLite database: "
                                    r"error returned from database: \(code: 14\) unable to open database file$"):
            QELMPyORMRepository(QELMDatabasePool(c), "t").find_all()

    def test_misspelt_path_creates_an_empty_database(self):
        c = QELMDatabaseConfig.create_sqlite()
        misspelt = os.path.join(self._tmp.name, "tt.db")
        c.set_database(misspelt)
        with self.assertRaisesRegex(RuntimeError, r"\(code: 1\) no such table: t$"):
            QELMPyORMRepository(QELMDatabasePool(c), "t").count()
        self.assertTrue(os.path.exists(misspelt))

    def test_path_holding_nul(self):
        # Cut at the NUL, the path would open real.db.
        c = QELMDatabaseConfig.create_sqlite()
        c.set_database(os.path.join(self._tmp.name, "real.db") + "\0.not-this-one")
        with self.assertRaisesRegex(RuntimeError, "^Configuration error: Failed to connect to SQLite database: "
                                    "the database path contains a NUL byte$"):
            QELMPyORMRepository(QELMDatabasePool(c), "t").count()
        self.assertFalse(os.path.exists(os.path.join(self._tmp.name, "real.db")))

    def test_memory_database_is_per_pool(self):
        a = QELMDatabasePool(QELMDatabaseConfig.create_sqlite())
        b = QELMDatabasePool(QELMDatabaseConfig.create_sqlite())
        with self.assertRaisesRegex(RuntimeError, "no such table: t"):
            QELMPyORMRepository(a, "t").count()
        with self.assertRaisesRegex(RuntimeError, "no such table: t"):
            QELMPyORMRepository(b, "t").count()


class Repository(DbFile):
    def test_table_names(self):
        for good in ["t", "_t1", "main.t", "T", "a_b.C_9"]:
            with self.subTest(name=good):
                self.assertEqual(QELMPyORMRepository(self.pool, good).get_table_name(), good)
        for bad in ["", "a b", "t'", 't"', "t;", "a-b", "a.b.c", "1t", "a.", ".a", "t\n", "é", "a..b"]:
            with self.subTest(name=bad), self.assertRaisesRegex(RuntimeError, "^Invalid input: "):
                QELMPyORMRepository(self.pool, bad)
        with self.assertRaisesRegex(TypeError, "^argument 'table_name': "):
            QELMPyORMRepository(self.pool, 5)
        with self.assertRaisesRegex(TypeError, "^argument 'pool': "):
            QELMPyORMRepository(self.config, "t")

    def test_empty_table(self):
        r = self.repo()
        self.assertEqual(r.count(), 0)
        self.assertEqual(r.find_all(), [])
        self.assertIsNone(r.find_by_id("1"))
        self.assertFalse(r.exists("1"))
        self.assertIsNone(r.delete("1"))

    def test_filled_table(self):
        self.sql("INSERT INTO t VALUES (5, 'ann', 30, NULL), (6, 'bob', NULL, x'0102'), (7, 'cy', 1, 2.5)")
        r = self.repo()
        self.assertEqual(r.count(), 3)
        rows = r.find_all()
        self.assertEqual(rows, [{"age": 30, "extra": None, "id": 5, "name": "ann"},
                                {"age": None, "extra": [1, 2], "id": 6, "name": "bob"},
                                {"age": 1, "extra": 2.5, "id": 7, "name": "cy"}])
        self.assertEqual(list(rows[0]), ["age", "extra", "id", "name"])  # sorted, not column order
        self.assertEqual(r.find_by_id("6")["name"], "bob")
        self.assertIsNone(r.find_by_id("8"))
        self.assertTrue(r.exists("7"))
        self.assertFalse(r.exists("'7'"))
        self.assertIsNone(r.delete("5"))
        self.assertIsNone(r.delete("5"))
        self.assertEqual(r.count(), 2)
        self.assertIsNone(r.find_by_id("5"))

    def test_rows_under_failed_allocations(self):
        for row in [(1, "ann", 30, None), (2, "bob", None, b"\x01\x02"), (3, "cy", 1, 2.5)]:
            self.sql("INSERT INTO t VALUES (?, ?, ?, ?)", row)
        counts = check_rows_under_failed_allocations(self, {"kind": "sqlite", "path": self.path}, "t", "2")
        self.assertGreater(counts, 1)

    def test_ids_match_by_value_whatever_the_column_type(self):
        self.sql("CREATE TABLE s(id TEXT, v)")
        self.sql("INSERT INTO s VALUES ('5', 'text five'), ('x y', 'spaced'), ('a''b', 'quoted')")
        self.sql("INSERT INTO t(id, name) VALUES (5, 'int five')")
        self.assertEqual(self.repo().find_by_id("5")["name"], "int five")
        s = self.repo("s")
        self.assertEqual(s.find_by_id("5")["v"], "text five")
        self.assertEqual(s.find_by_id("x y")["v"], "spaced")
        self.assertEqual(s.find_by_id("a'b")["v"], "quoted")
        self.assertIsNone(s.find_by_id("5' OR '1'='1"))
        s.delete("1 OR 1=1")
        self.assertEqual(s.count(), 3)

    def test_reserved_word_and_schema_qualified_tables(self):
        self.sql('CREATE TABLE "order"(id INTEGER, total INTEGER)')
        self.sql('INSERT INTO "order" VALUES (1, 9), (1, 10)')
        r = self.repo("order")
        self.assertEqual(r.count(), 2)
        self.assertEqual(r.find_by_id("1"), {"id": 1, "total": 9})  # the first of two rows
        self.assertEqual(self.repo("main.order").count(), 2)

    def test_find_by_id_takes_text(self):
        r = self.repo()
        for method in (r.find_by_id, r.exists, r.delete):
            with self.subTest(method=method.__name__), self.assertRaisesRegex(TypeError, "^argument 'id': "):
                method(5)
        self.assertEqual(self.pool.status(), "Pool status - Active: 0, Idle: 0, Total: 0, Queries: 0, Errors: 0")

    def test_missing_table_errors_and_recovery(self):
        r = self.repo("nowhere")
        with self.assertRaisesRegex(RuntimeError, r"^SQLite query_with_params error: error returned from database: "
                                    r"\(code: 1\) no such table: nowhere$"):
            r.find_by_id("1")
        self.sql("CREATE TABLE nowhere(id)")
        self.assertEqual(r.count(), 0)

    def test_column_added_between_two_reads(self):
        self.sql("INSERT INTO t(id, name) VALUES (1, 'a')")
        r = self.repo()
        self.assertEqual(set(r.find_all()[0]), {"age", "extra", "id", "name"})
        self.sql("ALTER TABLE t ADD COLUMN later TEXT DEFAULT 'new'")
        self.assertEqual(r.find_all()[0]["later"], "new")

    def test_find_all_gives_what_find_by_id_gives(self):
        # find_all converts SQLite's cells itself, in batches; find_by_id goes through the JSON value form.
        con = sqlite3.connect(self.path)
        with con:
            con.execute("CREATE TABLE k(id INTEGER PRIMARY KEY, v, w TEXT)")
            con.executemany("INSERT INTO k VALUES (?, ?, ?)", [
                (1, 0, ""), (2, -9223372036854775808, "é"), (3, 9223372036854775807, "\x00in"), (4, 1.5, None),
                (5, float("inf"), "x"), (6, float("-inf"), "y"), (7, b"", "z"), (8, b"\x00\xff", "\U0001f600"),
                (9, None, "n"), (10, "t" * 70000, "long"), (11, -0.0, "neg zero"), (12, 1e300, "big")])
            con.execute("INSERT INTO k VALUES (13, CAST(x'ff41' AS TEXT), CAST(x'c328' AS TEXT))")  # not UTF-8
            con.executemany("INSERT INTO k VALUES (?, ?, ?)", [(i, i * 3, f"r{i}") for i in range(100, 400)])
        con.close()
        r = self.repo("k")
        rows = r.find_all()
        self.assertEqual(len(rows), 313)
        for row in rows:
            one = r.find_by_id(str(row["id"]))
            with self.subTest(id=row["id"]):
                self.assertEqual(list(row), list(one))
                self.assertEqual([(type(x), x) for x in row.values()], [(type(x), x) for x in one.values()])
        rows = {row["id"]: row for row in rows}
        self.assertEqual(rows[5]["v"], None)  # not finite: the JSON null
        self.assertEqual(rows[8]["v"], [0, 255])
        self.assertEqual(rows[13], {"id": 13, "v": [255, 65], "w": [195, 40]})
        self.assertEqual(rows[3]["w"], "\x00in")
        self.assertEqual((rows[10]["v"], rows[399]), ("t" * 70000, {"id": 399, "v": 1197, "w": "r399"}))

    def test_column_names_that_are_not_utf8(self):
        # The C library lets a column be named with any bytes: both reads give each bad byte as U+FFFD.
        lib = ctypes.CDLL(ctypes.util.find_library("sqlite3"))
        lib.sqlite3_open.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
        lib.sqlite3_exec.argtypes = [ctypes.c_void_p, ctypes.c_char_p] + [ctypes.c_void_p] * 3
        lib.sqlite3_close.argtypes = [ctypes.c_void_p]
        handle = ctypes.c_void_p()
        self.assertEqual(lib.sqlite3_open(self.path.encode(), ctypes.byref(handle)), 0)
        rc = lib.sqlite3_exec(handle, b'CREATE TABLE odd(id INTEGER PRIMARY KEY, "a\xff" TEXT, "b\xc3" TEXT); '
                                      b"INSERT INTO odd VALUES (1, 'x', 'y')", None, None, None)
        lib.sqlite3_close(handle)
        self.assertEqual(rc, 0)
        r = self.repo("odd")
        expected = {"a\ufffd": "x", "b\ufffd": "y", "id": 1}
        rows, one = r.find_all(), r.find_by_id("1")
        self.assertEqual((rows, one), ([expected], expected))
        self.assertEqual(list(rows[0]), list(one))

    def test_threads_share_a_repository(self):
        for i in range(50):
            self.sql("INSERT INTO t(id, name) VALUES (?, ?)", (i, f"n{i}"))
        r = self.repo()
        errors = []

        def work(k):
            try:
                for i in range(k, 50, 4):
                    assert r.find_by_id(str(i))["name"] == f"n{i}"
                    assert r.exists(str(i))
                    assert r.count() >= 25
                for i in range(k, 25, 4):
                    r.delete(str(i))
            except Exception as e:  # collected for the main thread
                errors.append(e)

        threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual(r.count(), 25)
        self.assertTrue(self.pool.status().startswith("Pool status - Active: 0, "))

    def test_a_pool_used_on_both_sides_of_a_fork(self):
        # The connections a child inherits stay unused there (closing one
        # could roll back the parent's work in the shared file); its own serve.
        self.sql("CREATE TABLE f(id INTEGER PRIMARY KEY, total INTEGER)")
        self.sql("INSERT INTO f VALUES (1, 10), (2, 50)")

        def repo(max_connections=10):
            config = QELMDatabaseConfig.create_sqlite()
            config.set_database(self.path)
            config.set_max_connections(max_connections)
            pool = QELMDatabasePool(config)
            return QELMPyORMRepository(pool, "f"), pool

        def skip(when, child):
            if when == "during a call" and UNDER_SANITIZER:
                return "a fork beside a thread in a call can leave the sanitizer's own locks held in the child"
            return None

        check_pool_across_fork(self, repo, skip)


LOCKER = """import sqlite3, sys
lock = sqlite3.connect(sys.argv[1], isolation_level=None)
lock.execute("BEGIN EXCLUSIVE")
print("locked", flush=True)
sys.stdin.readline()
"""


class ForkDuringTheFirstOpen(unittest.TestCase):
    """A child forked while another thread opens a pool's backend opens its
    own: SQLite behind another connection's lock (given up after the fork),
    the servers behind a listener that never answers (both openings time out)."""

    def test_each_engine(self):
        for engine in ("sqlite", "postgres", "mysql"):
            with self.subTest(engine=engine):
                getattr(self, engine)()

    def sqlite(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        path = os.path.join(tmp.name, "f.db")
        con = sqlite3.connect(path)
        with con:
            con.execute("CREATE TABLE f(id INTEGER PRIMARY KEY, total INTEGER)")
            con.execute("INSERT INTO f VALUES (1, 10), (2, 50)")
        con.close()

        def repo():
            config = QELMDatabaseConfig.create_sqlite()
            config.set_database(path)
            return QELMPyORMRepository(QELMDatabasePool(config), "f")

        def opened_here():
            fds = os.listdir("/proc/self/fd")
            return sum(1 for fd in fds if os.path.realpath("/proc/self/fd/" + fd) == os.path.realpath(path))

        def held():
            # Another process holds the lock: a connection of this one would
            # be in the child too, its lock seen there as the child's own.
            locker = subprocess.Popen([sys.executable, "-c", LOCKER, path], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
            self.addCleanup(locker.stdout.close)
            self.addCleanup(locker.wait)
            self.assertEqual(locker.stdout.readline(), "locked\n")
            before = opened_here()

            def arrived():  # the pool's opening has the file open and waits for the lock
                deadline = time.monotonic() + 60
                while opened_here() == before and time.monotonic() < deadline:
                    time.sleep(0.001)

            def release():
                if not locker.stdin.closed:
                    locker.stdin.write("go\n")
                    locker.stdin.close()

            return arrived, release

        check_fork_during_the_first_open(self, repo, held, 2)

    def postgres(self):
        self.silent_server(DatabaseType.Postgres, "Configuration error: Failed to connect to PostgreSQL")

    def mysql(self):
        self.silent_server(DatabaseType.MySQL, "Configuration error: Failed to connect to MySQL")

    def silent_server(self, kind, failure):
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        listener.settimeout(60)
        port = listener.getsockname()[1]
        accepted = []

        def repo():
            config = QELMDatabaseConfig(kind, "127.0.0.1", port, "db", "u", "p", 1, 0, 2, 600, 1800,
                                        SslMode.Disable, 100)
            return QELMPyORMRepository(QELMDatabasePool(config), "f")

        def held():
            def arrived():
                conn, _ = listener.accept()
                accepted.append(conn)
                self.addCleanup(conn.close)

            return arrived, lambda: None

        check_fork_during_the_first_open(self, repo, held, failure)


class InsideAppRun(ProjectDir):
    def test_repository_calls_in_py_run_callback(self):
        path = os.path.join(self.root, "app.db")
        con = sqlite3.connect(path)
        con.execute("CREATE TABLE t(id INTEGER, name TEXT)")
        con.execute("INSERT INTO t VALUES (1, 'one')")
        con.commit()
        con.close()
        config = QELMDatabaseConfig.create_sqlite()
        config.set_database(path)
        seen = []

        def callback():
            r = QELMPyORMRepository(QELMDatabasePool(config), "t")
            seen.extend([r.count(), r.find_by_id("1"), r.exists("2")])

        self.run_app(qelm.QELMAppBuilder(), callback)
        self.assertEqual(seen, [1, {"id": 1, "name": "one"}, False])


if __name__ == "__main__":
    unittest.main()
