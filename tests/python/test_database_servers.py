"""The repository on the PostgreSQL and MySQL test servers from Python: its
five methods over the engines' column types, a reserved-word table, ids that
are no plain number, failures, and threads on a pool of two connections as
the server counts them. qelm_dbtest.Database.server runs the set-up SQL."""

import os
import signal
import subprocess
import sys
import threading
import time
import unittest

import qelm
from database_fork import check_pool_across_fork
from database_memory import check_rows_under_failed_allocations
from qelm_dbtest import Database
from support import UNDER_SANITIZER, service_setting

db = qelm.database
QELMDatabaseConfig = db.QELMDatabaseConfig
DatabaseType = db.DatabaseType
SslMode = db.SslMode
QELMDatabasePool = qelm.QELMDatabasePool
QELMPyORMRepository = qelm.QELMPyORMRepository


MEMORY_CHILD = r"""
import sys
import _testcapi
import qelm

kind, host, port, database, user, password, table = sys.argv[1:]
db = qelm.database
config = db.QELMDatabaseConfig(db.DatabaseType.Postgres if kind == "0" else db.DatabaseType.MySQL, host, int(port),
                               database, user, password, 1, 0, 5, 600, 1800, db.SslMode.Disable, 100)
r = qelm.QELMPyORMRepository(qelm.QELMDatabasePool(config), table)
find_all, count = r.find_all, r.count
full = find_all()
raised = 0
for start in range(0, 600, 3):
    _testcapi.set_nomemory(start, 0)
    try:
        find_all()
    except MemoryError:
        raised += 1
    finally:
        _testcapi.remove_mem_hooks()
    if find_all() != full or count() != len(full):
        sys.exit(f"after a failure at allocation {start} the connection answers differently")
print(raised, len(full))
"""


class ServerCase:
    """Shared by both engines; a subclass names the engine and its SQL."""

    engine = None  # "postgres" or "mysql"
    prefix = None  # the settings' prefix
    kind = None
    name = None  # the engine's name in error texts

    def setting(self, key):
        return service_setting(f"QELM_TEST_{self.prefix}_{key}")

    def setUp(self):
        self.host = self.setting("HOST")
        self.port = int(self.setting("PORT"))
        self.user, self.password, self.dbname = self.setting("USER"), self.setting("PASSWORD"), self.setting("DB")
        self.admin = Database.server(self.engine, self.host, self.port, self.dbname, self.user, self.password)
        self.table = f"py_{os.getpid()}_{self._testMethodName[-20:]}"
        self.sql(f"DROP TABLE IF EXISTS {self.table}")

    def tearDown(self):
        self.sql(f"DROP TABLE IF EXISTS {self.table}")

    def sql(self, statement, params=()):
        return self.admin.query(statement, list(params))

    def config(self, **changes):
        fields = dict(host=self.host, port=self.port, database=self.dbname, user=self.user,
                      password=self.password, max_connections=10, timeout=60)
        fields.update(changes)
        return QELMDatabaseConfig(self.kind, fields["host"], fields["port"], fields["database"], fields["user"],
                                  fields["password"], fields["max_connections"], 0, fields["timeout"], 600, 1800,
                                  SslMode.Disable, 100)

    def repo(self, table=None, **changes):
        pool = QELMDatabasePool(self.config(**changes))
        return QELMPyORMRepository(pool, table or self.table), pool

    def test_five_methods(self):
        self.sql(self.create_typed.format(t=self.table))
        self.sql(self.insert_typed.format(t=self.table))
        r, pool = self.repo()
        self.assertEqual(r.count(), 2)
        rows = sorted(r.find_all(), key=lambda row: row["id"])
        self.assertEqual(rows, self.typed_rows)
        self.assertEqual(r.find_by_id("2"), self.typed_rows[1])
        self.assertIsNone(r.find_by_id("3"))
        self.assertTrue(r.exists("1"))
        self.assertFalse(r.exists("3"))
        self.assertIsNone(r.delete("1"))
        self.assertEqual(r.count(), 1)
        self.assertTrue(pool.status().endswith("Errors: 0"))

    def test_column_added_between_two_reads(self):
        self.sql(f"CREATE TABLE {self.table}(id INT PRIMARY KEY)")
        self.sql(f"INSERT INTO {self.table} VALUES (1)")
        r, _ = self.repo()
        self.assertEqual(r.find_all(), [{"id": 1}])
        self.sql(f"ALTER TABLE {self.table} ADD COLUMN later VARCHAR(5) DEFAULT 'new'")
        self.assertEqual(r.find_all(), [{"id": 1, "later": "new"}])

    def test_reserved_word_table(self):
        quoted = self.quote("order")
        self.sql(f"DROP TABLE IF EXISTS {quoted}")
        try:
            self.sql(f"CREATE TABLE {quoted}(id INT, total INT)")
            self.sql(f"INSERT INTO {quoted} VALUES (1, 9)")
            r, _ = self.repo("order")
            self.assertEqual(r.count(), 1)
            self.assertEqual(r.find_by_id("1"), {"id": 1, "total": 9})
            self.assertTrue(r.exists("1"))
            r.delete("1")
            self.assertEqual(r.find_all(), [])
        finally:
            self.sql(f"DROP TABLE IF EXISTS {quoted}")

    def test_ids_that_are_no_plain_number(self):
        # An id the key cannot hold, or whose text is not the key's, finds nothing on every engine.
        self.sql(f"CREATE TABLE {self.table}(id INT PRIMARY KEY, name VARCHAR(9))")
        self.sql(f"INSERT INTO {self.table} VALUES (0, 'zero'), (5, 'five')")
        r, _ = self.repo()
        for id in ["abc", "5x", '"5"', "05", "5\0", "99999999999"]:
            with self.subTest(id=id):
                self.assertIsNone(r.find_by_id(id))
                self.assertFalse(r.exists(id))
                self.assertIsNone(r.delete(id))
        self.assertEqual(r.count(), 2)
        self.assertEqual(r.find_by_id("5")["name"], "five")

    def test_failures_name_no_password(self):
        r, pool = self.repo(port=1, timeout=3)
        start = time.monotonic()
        with self.assertRaisesRegex(RuntimeError, f"^Configuration error: Failed to connect to {self.name}: "):
            r.count()
        self.assertLess(time.monotonic() - start, 4)
        self.assertEqual(pool.status(), "Pool status - Active: 0, Idle: 0, Total: 0, Queries: 0, Errors: 1")
        r, pool = self.repo(password="not-the-pw-123")
        with self.assertRaises(RuntimeError) as ctx:
            r.find_all()
        self.assertTrue(str(ctx.exception).startswith(f"Configuration error: Failed to connect to {self.name}: "))
        self.assertNotIn("not-the-pw-123", str(ctx.exception))
        self.assertNotIn("not-the-pw-123", repr(pool.get_config()))
        r, pool = self.repo("missing_table_here")
        with self.assertRaisesRegex(RuntimeError, f"^{self.name} query error: error returned from database: "):
            r.find_all()
        # A failed statement is the caller's error: the pool counts failed connection requests only.
        self.assertEqual(pool.status(), "Pool status - Active: 0, Idle: 1, Total: 1, Queries: 1, Errors: 0")

    def test_find_all_under_failed_allocations(self):
        # Each allocation from the start-th on fails while find_all builds its rows: MemoryError, and the
        # connection serves the next call whole. In a child process: the fault aborted the interpreter.
        self.sql(f"CREATE TABLE {self.table}(id INT PRIMARY KEY, name VARCHAR(9), score FLOAT)")
        for i in range(0, 60, 20):
            self.sql(f"INSERT INTO {self.table} SELECT n, CONCAT('n', n), n / 2 FROM (" +
                     " UNION ALL ".join(f"SELECT {n} AS n" for n in range(i, i + 20)) + ") s")
        child = subprocess.run(
            [sys.executable, "-c", MEMORY_CHILD, str(int(self.kind)), self.host, str(self.port), self.dbname,
             self.user, self.password, self.table], capture_output=True, text=True, timeout=120)
        self.assertEqual(child.returncode, 0, child.stderr[-2000:])
        raised, total = map(int, child.stdout.split())
        self.assertGreater(raised, 0)
        self.assertEqual(total, 60)

    def test_rows_under_failed_allocations(self):
        # Nested arrays and objects where the engine gives them: each call raises MemoryError or gives all rows whole.
        self.sql(self.create_nested.format(t=self.table))
        self.sql(self.insert_nested.format(t=self.table))
        config = {"kind": self.engine, "host": self.host, "port": self.port, "database": self.dbname,
                  "user": self.user, "password": self.password}
        self.assertGreater(check_rows_under_failed_allocations(self, config, self.table, "2"), 1)

    def test_threads_on_two_connections(self):
        self.sql(f"CREATE TABLE {self.table}(id INT PRIMARY KEY, name VARCHAR(9))")
        for i in range(40):
            self.sql(f"INSERT INTO {self.table} VALUES ({i}, 'n{i}')")
        r, pool = self.watched_repo()
        seen, errors, done = [], [], threading.Event()

        def watch():
            while not done.is_set():
                seen.append(self.server_connections())
                time.sleep(0.002)

        def work(k):
            try:
                for i in range(k, 40, 6):
                    assert r.find_by_id(str(i))["name"] == f"n{i}"
                    assert r.exists(str(i))
                    assert r.count() == 40
                    assert len(r.find_all()) == 40
            except Exception as e:  # collected for the main thread
                errors.append(e)

        watcher = threading.Thread(target=watch)
        watcher.start()
        threads = [threading.Thread(target=work, args=(k,)) for k in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        done.set()
        watcher.join()
        self.assertEqual(errors, [])
        self.assertTrue(seen)
        self.assertLessEqual(max(seen), 2)
        self.assertGreaterEqual(max(seen), 1)


    def test_a_pool_used_on_both_sides_of_a_fork(self):
        self.sql(f"CREATE TABLE {self.table}(id INT PRIMARY KEY, total INT)")
        self.sql(f"INSERT INTO {self.table} VALUES (1, 10), (2, 50)")

        def skip(when, child):
            if when == "during a call" and UNDER_SANITIZER:
                return "a fork beside a thread in a call can leave the sanitizer's own locks held in the child"
            return None

        check_pool_across_fork(self, self.repo, skip)

class PostgresServer(ServerCase, unittest.TestCase):
    engine, prefix, kind, name = "postgres", "PG", DatabaseType.Postgres, "PostgreSQL"
    create_typed = ("CREATE TABLE {t}(id INT PRIMARY KEY, name TEXT, score FLOAT8, flag BOOLEAN, amount NUMERIC(6,2), "
                    "data JSONB, at DATE, raw BYTEA, note TEXT)")
    insert_typed = ("INSERT INTO {t} VALUES (1, 'ann', 1.5, true, 1.50, '{{\"k\": [1, null]}}', '2024-05-06', "
                    "'\\x0102', NULL), (2, 'bob', 'NaN', false, 2, '[]', '2024-05-07', '', 'x')")
    typed_rows = [
        {"id": 1, "name": "ann", "score": 1.5, "flag": True, "amount": "1.50", "data": {"k": [1, None]},
         "at": "2024-05-06", "raw": [1, 2], "note": None},
        {"id": 2, "name": "bob", "score": None, "flag": False, "amount": "2.00", "data": [], "at": "2024-05-07",
         "raw": [], "note": "x"},
    ]
    create_nested = "CREATE TABLE {t}(id INT PRIMARY KEY, name TEXT, data JSONB, raw BYTEA, note TEXT)"
    insert_nested = ("INSERT INTO {t} VALUES (1, 'ann', '[1, 2]', '\\x01', NULL), "
                     "(2, 'bob', '{{\"k\": [1, {{\"a\": \"x\", \"b\": null}}], \"n\": null, \"o\": {{}}}}', "
                     "'\\x0102', NULL), (3, 'cy', '\"s\"', '', 'z')")

    def quote(self, name):
        return f'"{name}"'

    def watched_repo(self):
        self.app = f"qelm-threads-{os.getpid()}"
        saved = os.environ.get("PGAPPNAME")
        os.environ["PGAPPNAME"] = self.app  # names the pool's connections for pg_stat_activity
        self.addCleanup(lambda: os.environ.pop("PGAPPNAME") if saved is None else os.environ.update(PGAPPNAME=saved))
        return self.repo(max_connections=2)

    def server_connections(self):
        rows = self.sql("SELECT count(*) AS n FROM pg_stat_activity WHERE application_name = $1", [self.app]).to_rows()
        return rows[0].value_dict()["n"]


class MySQLServer(ServerCase, unittest.TestCase):
    engine, prefix, kind, name = "mysql", "MYSQL", DatabaseType.MySQL, "MySQL"
    create_typed = ("CREATE TABLE {t}(id INT PRIMARY KEY, name TEXT, score DOUBLE, flag BOOLEAN, amount DECIMAL(6,2), "
                    "data JSON, at DATE, raw VARBINARY(4), bits BIT(12), big BIGINT UNSIGNED, note TEXT)")
    insert_typed = ("INSERT INTO {t} VALUES (1, 'ann', 1.5, true, 1.50, '{{\"k\": [1, null]}}', '2024-05-06', "
                    "x'0102', b'1', 18446744073709551615, NULL), "
                    "(2, 'bob', -2, false, 2, '[]', '2024-05-07', '', b'100000000000', 0, 'x')")
    typed_rows = [
        {"id": 1, "name": "ann", "score": 1.5, "flag": 1, "amount": "1.50", "data": '{"k": [1, null]}',
         "at": "2024-05-06", "raw": [1, 2], "bits": 1, "big": 18446744073709551615, "note": None},
        {"id": 2, "name": "bob", "score": -2.0, "flag": 0, "amount": "2.00", "data": "[]", "at": "2024-05-07",
         "raw": [], "bits": 2048, "big": 0, "note": "x"},
    ]
    create_nested = "CREATE TABLE {t}(id INT PRIMARY KEY, name TEXT, raw VARBINARY(4), score DOUBLE, note TEXT)"
    insert_nested = ("INSERT INTO {t} VALUES (1, 'ann', x'01', 1.5, NULL), (2, 'bob', x'0102', -2, NULL), "
                     "(3, 'cy', '', 0, 'z')")

    def quote(self, name):
        return f"`{name}`"

    def watched_repo(self):
        # The special user on information_schema: no other suite connects so.
        user, password = service_setting("QELM_TEST_DB_SPECIAL_USER"), service_setting("QELM_TEST_DB_SPECIAL_PASSWORD")
        self.watched_user = user
        return self.repo(f"{self.dbname}.{self.table}", max_connections=2, user=user, password=password,
                         database="information_schema")

    def server_connections(self):
        rows = self.sql("SELECT count(*) AS n FROM information_schema.PROCESSLIST WHERE USER = ? AND DB = ?",
                        [self.watched_user, "information_schema"]).to_rows()
        return rows[0].value_dict()["n"]

    def test_the_hosts_sigpipe_disposition_is_left_as_it_was(self):
        # A host that keeps SIGPIPE at its default, over TLS and TCP: after
        # its first connection a write to a pipe whose reader has gone still
        # ends it by SIGPIPE, as the host asked.
        self.sql(f"CREATE TABLE {self.table}(id INT PRIMARY KEY)")
        child = (
            "import os, signal, sys, qelm\n"
            "signal.signal(signal.SIGPIPE, signal.SIG_DFL)\n"
            "db = qelm.database\n"
            "host, port, name, user, password, table, mode = sys.argv[1:]\n"
            "config = db.QELMDatabaseConfig(db.DatabaseType.MySQL, host, int(port), name, user, password, 1, 0, 30,"
            " 600, 1800, db.SslMode.Prefer if mode == 'tls' else db.SslMode.Disable, 100)\n"
            "assert qelm.QELMPyORMRepository(qelm.QELMDatabasePool(config), table).count() == 0\n"
            "r, w = os.pipe()\n"
            "os.close(r)\n"
            "os.write(w, b'x')\n"
            "print('the write did not end the process')\n")
        for mode in ("tls", "tcp"):
            with self.subTest(mode=mode):
                done = subprocess.run([sys.executable, "-c", child, self.host, str(self.port), self.dbname, self.user,
                                       self.password, self.table, mode], capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, -signal.SIGPIPE, done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main()
