"""An exit while daemon threads are inside calls that released the
interpreter lock: whichever way the exit comes, the process ends with its own
status (no abort while a thread takes the lock back during finalisation)."""

import os
import signal
import socket
import subprocess
import sys
import unittest
from urllib.parse import urlsplit, urlunsplit

from grpctest import test_server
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


def memory_cache_call():
    from qelm_cachetest import CacheManager
    m = CacheManager("memory", "")
    return lambda: (m.set("k", "v" * 100, 60), m.get("k"))


consumers = []


def queue_call():
    # A receive on an empty queue: each waits in the library (the memory
    # queue's returns at once).
    from qelm_queuetest import Backend
    kind, url, name = arg
    b = Backend(kind, name, url or None, receive_wait_ms=200)
    c = b.create_consumer(f"c{len(consumers)}")
    consumers.append((b, c))
    return c.receive


answering = None


def answering_peer():
    # An HTTP peer that answers every request at once.
    global answering
    if answering is None:
        import http.server

        class Answer(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                body = b'{"id":"u","email":"u@x"}'
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        answering = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answer)
        answering.daemon_threads = True
        threading.Thread(target=answering.serve_forever, daemon=True).start()
    return answering.server_address[1]


def http_call():
    port = answering_peer()
    m = qelm.QELMOAuthManager()
    m.register_provider(qelm.QELMOAuthProvider("p", "P", "id", "secret", "http://127.0.0.1/a",
                                               f"http://127.0.0.1:{port}/token", f"http://127.0.0.1:{port}/info",
                                               ["openid"], True, "http://127.0.0.1/cb"))
    return lambda: m.get_user_info("p", "token")


def health_call():
    # The checker's own threads probe the peer besides.
    checker = qelm.QELMHealthChecker(1)
    checker.start_health_check("s", f"http://127.0.0.1:{answering_peer()}/")
    return lambda: checker.get_health_status("s")


def grpc_call():
    c = qelm.QELMGrpcClientPy(arg[0])
    c.connect()
    return lambda: c.call("pkg.Echo", "Say", b"x" * 100)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


grpc_server = None


def grpc_server_call():
    # A Python handler that the server's threads call while the interpreter
    # ends; each call a request on a connection of its own.
    global grpc_server
    import qelm_grpctest
    if grpc_server is None:
        registry = qelm_grpctest.Registry()
        registry.register("svc", lambda method, body: bytes(body))
        grpc_server = qelm_grpctest.Server(registry, free_port(), 100)
        grpc_server.start()
    port = grpc_server.port()

    def call():
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(b":path /svc/M\r\ncontent-length: 1\r\n\r\nx")
            s.shutdown(socket.SHUT_WR)
            reply = b"".join(iter(lambda: s.recv(4096), b""))
        assert b"grpc-status: 0" in reply, reply
    return call


ws_server = None


def ws_server_call():
    global ws_server, ws_port
    if ws_server is None:
        config = qelm.ws.QELMWSServerConfig()
        config.addr, config.port = "127.0.0.1", free_port()
        ws_server = qelm.ws.QELMWSServerPy(config)
        ws_server.start()
        ws_port = config.port
    c = qelm.ws.QELMWSClientPy(f"ws://127.0.0.1:{ws_port}/")
    c.connect()
    return lambda: (c.send(b"x" * 100), ws_server.broadcast(b"y" * 100))


def observability_call():
    registry, tracer = qelm.QELMMetricsRegistry(), qelm.QELMTracer(1.0)
    metric = qelm.QELMMetric(qelm.QELMMetricConfig("m", qelm.QELMMetricType.Counter, "help"))
    registry.register(metric)

    def call():
        metric.record(1.0)
        tracer.end_span(tracer.start_trace("t"), "Ok")
        return registry.export_prometheus(), tracer.export_traces()
    return call


def gateway_call():
    def call():
        router = qelm.QELMRouter()
        router.add_get_route("/a")
        return qelm.QELMGateway(), qelm.QELMServiceMesh(qelm.QELMServiceMeshConfig())
    return call


def app_call():
    # A run on its own thread, its module waiting in start.
    started = threading.Event()

    class Waits(qelm.QELMPythonServiceModule):
        def start(self, context):
            started.set()
            threading.Event().wait()

    runtime = qelm.QELMAppBuilder().py_with_module(Waits("waits")).py_build()
    threading.Thread(target=runtime.py_run, args=(lambda: None,), daemon=True).start()
    started.wait()
    return lambda: runtime.logger().info("exit", "in flight")


make = {"fs": fs_call, "pg": db_call, "mysql": db_call, "redis": redis_call, "ws": ws_call,
        "memory-cache": memory_cache_call, "queue": queue_call, "http": http_call, "health": health_call,
        "grpc": grpc_call, "grpc-server": grpc_server_call, "ws-server": ws_server_call,
        "observability": observability_call, "gateway": gateway_call, "app": app_call}[client]
ready = threading.Semaphore(0)


def loop(call):
    try:
        call()
    except BaseException:
        import traceback
        traceback.print_exc()
        os._exit(99)  # the row's call itself fails
    ready.release()
    while True:
        call()


calls = [make() for _ in range(1 if client == "app" else 4)]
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
elif mode == "os_exit":
    os._exit(6)
elif mode == "sigterm":  # a handler that exits; the latch is told once it is set
    import select, signal
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(6))
    wake, wakeup = os.pipe()
    os.set_blocking(wakeup, False)
    signal.set_wakeup_fd(wakeup)
    print("ready", flush=True)
    while True:
        select.select([wake], [], [])
"""

MODES = {"return": 0, "exit": 5, "thread": 0, "atexit": 0, "os_exit": 6, "sigterm": 6}


class ExitWhileCallsRun(unittest.TestCase):
    def run_child(self, client, args, rounds=3):
        for mode, status in MODES.items():
            for _ in range(rounds):
                with self.subTest(client=client, mode=mode), subprocess.Popen(
                        [sys.executable, "-c", CHILD, client, mode, *args], stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True) as child:
                    try:
                        if mode == "sigterm":
                            self.assertEqual(child.stdout.readline(), "ready\n")
                            child.send_signal(signal.SIGTERM)
                        _, err = child.communicate(timeout=120)
                    finally:
                        child.kill()
                    self.assertEqual(child.returncode, status, err[-2000:])
                    self.assertNotIn("terminate called", err)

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

    def test_websocket_server(self):
        self.run_child("ws-server", [])

    def test_queues(self):
        from qelm_queuetest import Backend
        for kind, url in (("memory", ""), ("redis", service_setting("QELM_TEST_REDIS_URL")),
                          ("rabbitmq", service_setting("QELM_TEST_AMQP_URL"))):
            name = f"py-exit-{os.getpid()}"
            self.run_child("queue", [kind, url, name], rounds=2)
            if url:
                Backend(kind, name, url).delete_queue()

    def test_grpc_client_and_server(self):
        with test_server() as server:
            self.run_child("grpc", [server.endpoint()], rounds=2)
        self.run_child("grpc-server", [], rounds=2)

    def test_http_client_and_health_probes(self):
        self.run_child("http", [], rounds=2)
        self.run_child("health", [], rounds=2)

    def test_in_process_clients(self):
        for client in ("memory-cache", "observability", "gateway", "app"):
            self.run_child(client, [], rounds=2)


if __name__ == "__main__":
    unittest.main()
