"""An exit while daemon threads are inside calls that released the
interpreter lock: whichever way the exit comes, the process ends with its own
status (no abort while a thread takes the lock back during finalisation)."""

import os
import subprocess
import sys
import unittest
from urllib.parse import urlsplit, urlunsplit

from qelm_dbtest import Database
from support import service_setting

CHILD = r"""
import atexit, os, socket, sys, threading
import qelm

client, mode, arg = sys.argv[1], sys.argv[2], sys.argv[3:]


def fs_call():
    fs = qelm.QELMFileSystem(arg[0])
    path = os.path.join(arg[0], f"{threading.get_ident()}.txt")
    return lambda: fs.append_text(path, "x")


def db_call():
    kind, host, port, database, user, password, table = arg
    d = qelm.database
    config = d.QELMDatabaseConfig(d.DatabaseType.Postgres if kind == "pg" else d.DatabaseType.MySQL, host,
                                  int(port), database, user, password, 1, 0, 60, 600, 1800, d.SslMode.Disable, 100)
    return qelm.QELMPyORMRepository(qelm.QELMDatabasePool(config), table).find_all


def redis_call():
    from qelm_cachetest import CacheManager
    m = CacheManager("redis", arg[0])
    key = f"exit-{os.getpid()}-{threading.get_ident()}"
    return lambda: (m.set(key, "v", 60), m.get(key))


def sink(listener):
    # Takes each handshake and reads whatever comes after it.
    import base64, hashlib, re
    while True:
        conn, _ = listener.accept()
        request = b""
        while b"\r\n\r\n" not in request:
            request += conn.recv(1)
        key = re.search(rb"(?i)sec-websocket-key: *(\S+)", request).group(1)
        accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        threading.Thread(target=lambda c=conn: [None for _ in iter(lambda: c.recv(65536), b"")],
                         daemon=True).start()


listener = None


def ws_call():
    global listener
    if listener is None:
        listener = socket.create_server(("127.0.0.1", 0))
        threading.Thread(target=sink, args=(listener,), daemon=True).start()
    c = qelm.ws.QELMWSClientPy(f"ws://127.0.0.1:{listener.getsockname()[1]}/")
    c.connect()
    return lambda: c.send(b"x" * 100)


make = {"fs": fs_call, "pg": db_call, "mysql": db_call, "redis": redis_call, "ws": ws_call}[client]
ready = threading.Semaphore(0)


def loop(call):
    call()
    ready.release()
    while True:
        call()


calls = [make() for _ in range(4)]
for call in calls:
    threading.Thread(target=loop, args=(call,), daemon=True).start()
for _ in calls:
    ready.acquire()
if mode == "exit":
    sys.exit(5)
elif mode == "thread":  # ends that thread only; main then returns
    t = threading.Thread(target=sys.exit, args=(5,))
    t.start()
    t.join()
elif mode == "atexit":
    atexit.register(calls[0])
"""

MODES = {"return": 0, "exit": 5, "thread": 0, "atexit": 0}


class ExitWhileCallsRun(unittest.TestCase):
    def run_child(self, client, args, rounds=3):
        for mode, status in MODES.items():
            for _ in range(rounds):
                with self.subTest(client=client, mode=mode):
                    p = subprocess.run([sys.executable, "-c", CHILD, client, mode, *args], capture_output=True,
                                       text=True, timeout=120)
                    self.assertEqual(p.returncode, status, p.stderr[-2000:])
                    self.assertNotIn("terminate called", p.stderr)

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
