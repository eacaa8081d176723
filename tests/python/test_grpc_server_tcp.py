"""The gRPC server over real loopback sockets."""

import select
import socket
import threading
import time
import unittest

import qelm
import qelm_grpctest

# Far above what the local server needs, even on a loaded machine; waits end as soon as they can.
LONG_WAIT = 60

HEAD = b"HTTP/2.0 200 OK\r\ncontent-type: application/grpc\r\n\r\n"


def ok_reply(payload):
    return HEAD + b"\x00" + len(payload).to_bytes(3, "big") + payload + b"\r\ngrpc-status: 0\r\n\r\n"


def error_reply(text):
    return HEAD + b"\r\ngrpc-status: 2\r\ngrpc-message: " + text.encode() + b"\r\n\r\n"


def request(path, body=b""):
    length = b"content-length: %d\r\n" % len(body) if body else b""
    return b":path " + path.encode() + b"\r\n" + length + b"\r\n" + body


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=LONG_WAIT)
    return s


def read(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            break
        out += chunk
    return out


def wait_for(cond):
    deadline = time.monotonic() + LONG_WAIT
    while not cond() and time.monotonic() < deadline:
        time.sleep(0.005)
    return cond()


class PythonHandlers(unittest.TestCase):
    def serve(self, handlers, permits=100):
        registry = qelm_grpctest.Registry()
        for name, fn in handlers.items():
            registry.register(name, fn)
        server = qelm_grpctest.Server(registry, free_port(), permits)
        server.start()
        self.addCleanup(server.stop)
        return server

    def test_replies_and_failures(self):
        def fails(method, body):
            raise ValueError("secret " + method)

        server = self.serve({
            "bytes": lambda m, b: b"hi", "bytearray": lambda m, b: bytearray(b"hi"), "list": lambda m, b: [104, 105],
            "echo": lambda m, b: m.encode() + b"|" + b, "fails": fails, "str": lambda m, b: "hi",
            "big": lambda m, b: [256],
        })
        cases = [
            ("/bytes/M", ok_reply(b"hi")), ("/bytearray/M", ok_reply(b"hi")), ("/list/M", ok_reply(b"hi")),
            ("/echo/a/b", ok_reply(b"a/b|body\r\n\r\nx")), ("/fails/M", error_reply("Python handler error")),
            ("/str/M", error_reply("Failed to extract response bytes")),
            ("/big/M", error_reply("Failed to extract response bytes")),
        ]
        with connect(server.port()) as s, self.assertLogs("QELM.Grpc", "ERROR") as logs:
            for path, want in cases:
                with self.subTest(path):
                    s.sendall(request(path, b"body\r\n\r\nx"))
                    self.assertEqual(read(s, len(want)), want)
        text = "\n".join(logs.output)
        self.assertIn("secret M", text)
        self.assertIn("in fails", text)  # the traceback stays in the log
        self.assertIn("fails", text)
        self.assertEqual(server.get_stats()[:3], [7, 4, 3])

    def test_default_request_limits(self):
        # Head and body together at most 4 MiB; the head, its empty line included, at most 64 KiB.
        server = self.serve({"s": lambda m, b: b"%d" % len(b)})
        head = b":path /s/m\r\ncontent-length: %d\r\n\r\n"
        self.assertEqual(len(head % 4194265), 39)
        padded = b":path /s/m\r\nx: %s\r\n\r\n"
        cases = [
            ("body of 4,194,265", head % 4194265 + bytes(4194265), ok_reply(b"4194265")),
            ("body of 4,194,266", head % 4194266, error_reply("Request too large")),
            ("head of 65,536", padded % (b"a" * (65536 - 19)), ok_reply(b"0")),
            ("head of 65,537", padded % (b"a" * (65537 - 19)), error_reply("Request too large")),
        ]
        for name, sent, want in cases:
            with self.subTest(name), connect(server.port()) as s:
                s.sendall(sent)
                self.assertEqual(read(s, len(want)), want)

    def test_stop_while_handlers_wait_for_the_lock(self):
        # Four handlers hold the stop until a Python thread lets them go, and
        # that thread runs only once the stop has begun (the listener is
        # closed) and only if the stop gave up the interpreter's lock while it
        # waits. A stop that kept the lock would sit out its 5 s grace and
        # drop the replies, whatever the machine's speed.
        arrived = threading.Semaphore(0)
        go = threading.Event()

        def held(method, body):
            arrived.release()
            go.wait(LONG_WAIT)
            return body

        server = self.serve({"s": held})
        port = server.port()
        socks = [connect(port) for _ in range(4)]
        for s in socks:
            s.sendall(request("/s/m", b"x"))
        for _ in socks:
            self.assertTrue(arrived.acquire(timeout=LONG_WAIT))

        def release_once_stopping():
            deadline = time.monotonic() + LONG_WAIT
            while time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=LONG_WAIT).close()
                except OSError:
                    break
                time.sleep(0.005)
            go.set()

        releaser = threading.Thread(target=release_once_stopping)
        releaser.start()
        self.addCleanup(releaser.join, LONG_WAIT)
        self.addCleanup(go.set)
        server.stop()
        self.assertTrue(go.is_set())
        want = ok_reply(b"x")
        for s in socks:
            self.assertEqual(read(s, len(want)), want)
            s.close()
        with self.assertRaises(OSError):
            connect(port).close()

    def test_permits(self):
        go = threading.Event()
        server = self.serve({"s": lambda m, b: b, "wait": lambda m, b: go.wait(LONG_WAIT) and b},
                            permits=2)
        a, b = connect(server.port()), connect(server.port())
        for s in (a, b):
            s.sendall(request("/wait/m", b"1"))
        self.assertTrue(wait_for(lambda: server.get_stats()[0] == 2))
        # Both handling: a third waits unread.
        c = connect(server.port())
        c.sendall(request("/s/m", b"3"))
        c.settimeout(0.2)
        with self.assertRaises(TimeoutError):
            c.recv(1)
        go.set()
        for s in (a, b):
            self.assertEqual(read(s, len(ok_reply(b"1"))), ok_reply(b"1"))
        c.settimeout(LONG_WAIT)
        self.assertEqual(read(c, len(ok_reply(b"3"))), ok_reply(b"3"))
        # c took the place of the first of a and b to become idle.
        self.assertTrue(select.select([a, b], [], [], LONG_WAIT)[0])
        left = []
        for s in (a, b):
            s.settimeout(0.3)
            try:
                left.append(s.recv(1) == b"")
            except TimeoutError:
                left.append(False)
        self.assertEqual(sorted(left), [False, True])
        for s in (a, b, c):
            s.close()


class DefaultServer(unittest.TestCase):
    """The one server Python can build listens on 127.0.0.1:50051."""

    def test_lifecycle(self):
        server = qelm.QELMGrpcServerPy()
        self.assertIs(qelm.grpc.QELMGrpcServerPy, qelm.QELMGrpcServerPy)
        with self.assertRaises(TypeError):
            qelm.QELMGrpcServerPy(1)
        self.assertFalse(server.is_running())
        self.assertEqual(server.list_services(), [])
        self.assertIsNone(server.stop())  # never started
        with socket.socket() as holder:
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind(("127.0.0.1", 50051))
            holder.listen()
            with self.assertRaisesRegex(RuntimeError,
                                        "^gRPC error: Server error: Failed to bind: Address already in use$"):
                server.start()
            self.assertFalse(server.is_running())
        self.assertIsNone(server.start())
        self.assertTrue(server.is_running())
        with connect(50051) as s:
            s.sendall(request("/pkg.Svc/M"))
            want = error_reply("Service not found: pkg.Svc")
            self.assertEqual(read(s, len(want)), want)
            stats = server.get_stats()
            self.assertEqual((stats.requests_failed, stats.active_connections), (1, 1))
        self.assertTrue(wait_for(lambda: server.get_stats().active_connections == 0))
        self.assertEqual(stats.active_connections, 1)  # a copy
        self.assertIsNone(server.stop())
        self.assertIsNone(server.stop())
        self.assertFalse(server.is_running())
        with self.assertRaises(ConnectionRefusedError):
            connect(50051)
        server.start()
        self.assertTrue(server.is_running())
        del server  # its end stops it
        with self.assertRaises(ConnectionRefusedError):
            connect(50051)


if __name__ == "__main__":
    unittest.main()
