"""An exit while daemon threads are inside calls that released the
interpreter lock: whichever way the exit comes, the process ends with its own
status (no abort while a thread takes the lock back during finalisation)."""

import os
import subprocess
import unittest
from urllib.parse import urlsplit, urlunsplit

from exit_support import ExitCase
from qelm_dbtest import Database
from support import service_setting


class ExitWhileCallsRun(ExitCase):
    def test_file_system(self):
        root = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"qelm-exit-{os.getpid()}")
        os.makedirs(root, exist_ok=True)
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", root]))
        self.run_child("fs", [root], rounds=5)

    def database(self, engine, prefix):
        def setting(key):
            return service_setting(f"QELM_TEST_{prefix}_{key}")

        host, port, user = setting("HOST"), setting("PORT"), setting("USER")
        password, dbname = setting("PASSWORD"), setting("DB")
        admin = Database.server(engine, host, int(port), dbname, user, password)
        table = f"py_exit_{os.getpid()}"
        admin.query(f"CREATE TABLE {table} (id INTEGER PRIMARY KEY, name VARCHAR(20))", [])
        self.addCleanup(admin.query, f"DROP TABLE {table}", [])
        admin.query(f"INSERT INTO {table} VALUES (1, 'a'), (2, 'b')", [])
        return [host, port, dbname, user, password, table]

    def test_postgres(self):
        self.run_child("pg", ["pg", *self.database("postgres", "PG")])

    def test_mysql(self):
        self.run_child("mysql", ["mysql", *self.database("mysql", "MYSQL")])

    def test_redis_cache(self):
        parts = urlsplit(service_setting("QELM_TEST_REDIS_URL"))
        self.run_child("redis", [urlunsplit(parts._replace(path="/11"))])

    def test_websocket_client(self):
        self.run_child("ws", [])


if __name__ == "__main__":
    unittest.main()
