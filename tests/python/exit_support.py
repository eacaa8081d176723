"""The child program of the exit tests: daemon threads loop on calls of one
client kind and the process ends as the mode says, the calls in flight."""

import signal
import subprocess
import sys
import unittest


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
    from test_ws import accept_websocket
    while True:
        conn, _ = listener.accept()
        accept_websocket(conn)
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


class ExitCase(unittest.TestCase):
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
