"""Faults of the process around the calls: no descriptor or thread to be had
is an ordinary exception (never PanicException), and a destruction that waits
on a peer does not hold the interpreter lock."""

import json
import os
import resource
import socket
import subprocess
import sys
import threading
import unittest
from urllib.parse import urlsplit, urlunsplit

from support import UNDER_SANITIZER, service_setting

CHILD = r"""
import json, os, resource, socket, sys, tempfile
import qelm
# What the calls need besides is had before the limit.
from qelm_cachetest import CacheManager
from qelm_dbtest import Database
from qelm_grpctest import Registry, Server
from qelm_queuetest import Backend, Message
log_root = tempfile.mkdtemp()

limit, what, settings = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
listener = socket.create_server(("127.0.0.1", 0))  # a peer that takes the connection and says nothing
port = listener.getsockname()[1]


def ws():
    qelm.ws.QELMWSClientPy(f"ws://127.0.0.1:{port}/").connect()


def ws_server():
    config = qelm.ws.QELMWSServerConfig()
    config.addr, config.port = "127.0.0.1", 0
    s = qelm.ws.QELMWSServerPy(config)
    s.start()
    return s.is_running() or "not running"


def rabbitmq():
    Backend("rabbitmq", f"host-faults-{os.getpid()}", settings["amqp"]).delete_queue()


def redis_queue():
    b = Backend("redis", f"host-faults-{os.getpid()}", settings["redis"])
    try:
        b.create_producer().send(Message(b"m"))
        got = b.create_consumer("c").receive()
        return got is not None and got.payload == b"m" or "lost"
    finally:
        b.delete_queue()


def redis_cache():
    m = CacheManager("redis", settings["redis"])
    key = f"host-faults-{os.getpid()}"
    m.set(key, "v", 60)
    return m.get(key) == "v" or "wrong value"


def database(engine):
    def call():
        host, port, name, user, password = settings[engine]
        return Database.server(engine, host, int(port), name, user, password).query("SELECT 1", []) is not None
    return call


def grpc(scheme):
    def call():
        c = qelm.QELMGrpcClientPy(f"{scheme}://127.0.0.1:{port}")
        c.with_timeout(3)
        c.connect()
        c.call("s", "m", b"x")
    return call


probe = socket.create_server(("127.0.0.1", 0))
grpc_port = probe.getsockname()[1]
probe.close()


def grpc_server():
    registry = Registry()
    registry.register("s", lambda method, body: body)
    server = Server(registry, grpc_port, 100)
    try:
        server.start()
    except Exception:
        for fd in held:
            os.close(fd)
        socket.create_server(("127.0.0.1", grpc_port)).close()  # OSError if the failed start left it bound
        raise
    server.stop()
    return "started"


def http():
    m = qelm.QELMOAuthManager()
    m.register_provider(qelm.QELMOAuthProvider("p", "P", "id", "secret", "http://127.0.0.1/a",
                                               f"http://127.0.0.1:{port}/token", f"http://127.0.0.1:{port}/info",
                                               ["openid"], True, "http://127.0.0.1/cb"))
    # None tells a failure of its own
    return m.exchange_code_for_token("p", "code", "http://127.0.0.1/cb") is None and "None"


def health():
    checker = qelm.QELMHealthChecker(1)
    checker.start_health_check("s", f"http://127.0.0.1:{port}/")
    return "started"


def logger():
    qelm.QELMLogger(qelm.QELMLogConfig(), qelm.QELMFileSystem(log_root)).info("t", "m")
    return "logged"


calls = {"ws": ws, "ws-server": ws_server, "rabbitmq": rabbitmq, "redis-queue": redis_queue,
         "redis-cache": redis_cache, "postgres": database("postgres"), "mysql": database("mysql"),
         "grpc": grpc("http"), "grpc-tls": grpc("https"), "grpc-server": grpc_server, "http": http, "health": health, "logger": logger}
held = []
if limit == "descriptors":
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
    try:
        while True:
            held.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        pass
try:
    result = calls[what]()
    print("no failure", result)
except Exception as e:
    print("Exception", type(e).__name__, str(e)[:200])
except BaseException as e:
    print("not an Exception", type(e).__name__, str(e)[:200])
"""


def huge_thread_stacks():
    # Threads made without a stack size of their own take RLIMIT_STACK's:
    # no such stack fits, so no such thread can be made.
    resource.setrlimit(resource.RLIMIT_STACK, (1 << 44, resource.RLIM_INFINITY))


KNOWN_FAULTS = {}


class NoDescriptorOrThread(unittest.TestCase):
    def test_ordinary_exception(self):
        def db(prefix):
            return [service_setting(f"QELM_TEST_{prefix}_{k}") for k in ("HOST", "PORT", "DB", "USER", "PASSWORD")]

        settings = json.dumps({"amqp": service_setting("QELM_TEST_AMQP_URL"),
                               "redis": service_setting("QELM_TEST_REDIS_URL"),
                               "postgres": db("PG"), "mysql": db("MYSQL")})
        # Every client needs a descriptor; a call that needs no thread of
        # its own may work without one, and then it really worked.
        worked = r"^no failure (True|None|started|logged)$"
        for limit, preexec in (("descriptors", None), ("threads", huge_thread_stacks)):
            for what in ("ws", "ws-server", "rabbitmq", "redis-queue", "redis-cache", "postgres", "mysql", "grpc",
                         "grpc-tls", "grpc-server", "http", "health", "logger"):
                if limit == "descriptors" and UNDER_SANITIZER:
                    # UBSan's vptr check tests that a vtable is readable by writing it into a
                    # pipe of its own: with no descriptor free it cannot make one and reports
                    # every such call as made on no object (pipe2 fails EMFILE just before).
                    continue
                with self.subTest(limit=limit, what=what):
                    if (limit, what) in KNOWN_FAULTS:
                        self.skipTest(KNOWN_FAULTS[limit, what])
                    done = subprocess.run([sys.executable, "-c", CHILD, limit, what, settings], capture_output=True,
                                          text=True, timeout=300, preexec_fn=preexec)
                    self.assertEqual(done.returncode, 0, done.stderr[-2000:])
                    pattern = r"^Exception (RuntimeError|MemoryError) "
                    # The health probes tell their failures in their results, the logger writes to the console.
                    if what == "grpc-server":  # the server's own prefix, as every start failure has
                        pattern += "gRPC error: Server error: "
                    elif limit == "threads" or what in ("health", "logger"):
                        pattern += "|" + worked
                    self.assertRegex(done.stdout.strip(), pattern, done.stderr[-2000:])


NOMEMORY_CHILD = r"""
import json, os, sys
import _testcapi
import qelm
from qelm_cachetest import CacheManager
from qelm_queuetest import Backend, Message

what, settings = sys.argv[1], json.loads(sys.argv[2])
name = f"host-faults-nomem-{os.getpid()}"
server = None


def redis_cache():
    m = CacheManager("redis", settings["redis"])
    m.set(name, "a cached value", 60)
    return m.get(name) == "a cached value"


def queue(kind):
    def call():
        b = Backend(kind, name, settings[kind])
        b.create_producer().send(Message(b"m"))
        got = b.create_consumer("c").receive()
        return got is not None and got.payload == b"m"
    return call


def ws():
    global server
    if server is None:
        config = qelm.ws.QELMWSServerConfig()
        config.addr, config.port = "127.0.0.1", settings["port"]
        server = qelm.ws.QELMWSServerPy(config)
        server.start()
    c = qelm.ws.QELMWSClientPy(f"ws://127.0.0.1:{settings['port']}/")
    c.connect()
    c.send(b"m")
    c.close()
    return True


def grpc():
    c = qelm.QELMGrpcClientPy(settings["grpc"])
    c.connect()
    return c.call("pkg.Echo", "Say", b"m") == b"m"


call = {"redis-cache": redis_cache, "redis": queue("redis"), "rabbitmq": queue("rabbitmq"), "ws": ws,
        "grpc": grpc}[what]
call()  # what is made once per process is made
whole = failed = 0
for start in range(2000):
    _testcapi.set_nomemory(start, 0)
    try:
        got, error = call(), None
    except BaseException as e:
        got, error = None, e
    finally:
        _testcapi.remove_mem_hooks()
    if what in ("redis", "rabbitmq"):
        Backend(what, name, settings[what]).purge_queue()
    if error is None and got is True:
        whole += 1
        if whole == 3:  # the counts reach past the call's allocations
            break
    elif isinstance(error, MemoryError):
        failed += 1
    else:
        print(f"allocation {start}: {got!r}" if error is None else
              f"allocation {start}: {type(error).__name__}: {error}", flush=True)
        sys.exit(2)
if what in ("redis", "rabbitmq"):
    Backend(what, name, settings[what]).delete_queue()
print("whole" if whole == 3 and failed else f"whole {whole}, failed {failed}")
"""


class FailedPythonAllocations(unittest.TestCase):
    """Each client's connect and call with every Python allocation from the
    N-th on failing: MemoryError or the whole result, never another error,
    a wrong result or the end of the process."""

    def test_connect_and_call(self):
        from grpctest import test_server

        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        server = test_server()
        self.addCleanup(server.close)
        settings = json.dumps({"redis": service_setting("QELM_TEST_REDIS_URL"),
                               "rabbitmq": service_setting("QELM_TEST_AMQP_URL"), "port": port,
                               "grpc": server.endpoint()})
        for what in ("redis-cache", "redis", "rabbitmq", "ws", "grpc"):
            with self.subTest(what):
                done = subprocess.run([sys.executable, "-c", NOMEMORY_CHILD, what, settings], capture_output=True,
                                      text=True, timeout=600)
                self.assertEqual((done.returncode, done.stdout.strip()), (0, "whole"), done.stderr[-2000:])


class StallingRelay:
    """A TCP relay to the broker. Once stalled, what the client sends is held
    back (the broker never answers it), and a basic.cancel among it is told
    by `cancel_seen`. Its pumps are Python threads: they run only while no
    call holds the interpreter lock."""

    BASIC_CANCEL = b"\x00\x3c\x00\x1e"  # class 60, method 30

    def __init__(self, host, port):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.target = (host, port)
        self.stalled = threading.Event()
        self.cancel_seen = threading.Event()
        self.socks = []
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(self.target)
            self.socks += [client, upstream]
            for src, dst, watch in ((client, upstream, True), (upstream, client, False)):
                t = threading.Thread(target=self._pump, args=(src, dst, watch), daemon=True)
                self.threads.append(t)
                t.start()

    def _pump(self, src, dst, watch):
        try:
            while data := src.recv(65536):
                if watch and self.stalled.is_set():
                    if self.BASIC_CANCEL in data:
                        self.cancel_seen.set()
                    continue
                dst.sendall(data)
        except OSError:
            pass

    def close(self):
        self.listener.close()
        for s in self.socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


class DestroyReleasesTheLock(unittest.TestCase):
    def test_consumer_destroyed_while_its_cancel_goes_unanswered(self):
        from qelm_queuetest import Backend

        parts = urlsplit(service_setting("QELM_TEST_AMQP_URL"))
        relay = StallingRelay(parts.hostname, parts.port or 5672)
        self.addCleanup(relay.close)
        netloc = parts.netloc.rsplit("@", 1)[0] + "@" if "@" in parts.netloc else ""
        url = urlunsplit(parts._replace(netloc=f"{netloc}127.0.0.1:{relay.port}"))
        backend = Backend("rabbitmq", f"destroy-{os.getpid()}", url)
        holder = [backend.create_consumer("c")]
        relay.stalled.set()
        done = threading.Event()

        def destroy():
            holder.clear()  # the last reference: the destruction cancels the consumer
            done.set()

        t = threading.Thread(target=destroy)
        t.start()
        try:
            # The relay, a Python thread, sees the cancel while the
            # destruction still waits for its answer.
            self.assertTrue(relay.cancel_seen.wait(timeout=120))
            self.assertFalse(done.is_set())
        finally:
            relay.close()  # the connection ends, and with it the wait
            t.join()
        del backend


if __name__ == "__main__":
    unittest.main()
