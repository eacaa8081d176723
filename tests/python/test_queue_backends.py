"""Producers and consumers of the memory and Redis queues from Python, through
the test extension (qelm itself offers no way to send or receive): the same
messages come out, settling works, a snapshot file follows the queue, and a
waiting receive leaves other Python threads running."""

import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

from qelm_queuetest import Backend, Message
from support import UNDER_SANITIZER, service_setting


class MemoryQueue(unittest.TestCase):
    def test_send_receive_settle(self):
        b = Backend("memory", "jobs")
        p, c = b.create_producer(), b.create_consumer("c")
        first, second = Message(b"one"), Message([2, 3])
        first.headers = {"k": "v"}
        p.send(first)
        p.send_batch([second])
        got = c.receive()
        self.assertEqual((got.id, got.payload, got.headers), (first.id, b"one", {"k": "v"}))
        self.assertEqual(c.receive().id, second.id)
        self.assertIsNone(c.receive())
        c.ack(first.id)
        c.nack(second.id)
        again = c.receive()
        self.assertEqual((again.id, again.retry_count), (second.id, 1))
        self.assertEqual(b.get_queue_stats().consumer_count, 1)
        # Settled already, or never received: nothing settled, and said, every time.
        for settle, id in ((c.ack, first.id), (c.nack, first.id), (c.ack, "nope"), (c.ack, first.id)):
            with self.assertRaisesRegex(Exception, "message not held by this consumer"):
                settle(id)

    def test_snapshot_file(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "q.json")
            b = Backend("memory", "jobs", persistence_path=path)
            a, x = Message(b"a"), Message(b"\xff")
            b.create_producer().send_batch([a, x])
            with open(path, encoding="utf-8") as f:
                text = f.read()
            self.assertEqual(text, "[" + a.to_json() + "," + x.to_json() + "]")
            self.assertEqual([m["payload"] for m in json.loads(text)], [[97], [255]])
            b.create_consumer("c").receive()
            with open(path, encoding="utf-8") as f:
                self.assertEqual(f.read(), "[" + x.to_json() + "]")
            b.purge_queue()
            self.assertFalse(os.path.exists(path))


class RedisQueue(unittest.TestCase):
    def setUp(self):
        self.url = service_setting("QELM_TEST_REDIS_URL")
        self.name = "qelm-test-pyqueue-" + uuid.uuid4().hex
        self.backend = Backend("redis", self.name, self.url, receive_wait_ms=300)

    def tearDown(self):
        self.backend.delete_queue()

    def test_round_trip_and_nack(self):
        p, c = self.backend.create_producer(), self.backend.create_consumer("c")
        m = Message(bytes(range(256)))
        m.headers = {"\u00e9": "\"x\""}
        p.send(m)
        self.assertEqual(self.backend.get_queue_stats().message_count, 1)
        got = c.receive()
        self.assertEqual((got.id, got.payload, got.headers, got.timestamp_ticks),
                         (m.id, m.payload, m.headers, m.timestamp_ticks))
        started = time.monotonic()
        c.nack(got.id)
        self.assertGreaterEqual(time.monotonic() - started, 0.9)  # the first back-off
        again = c.receive()
        self.assertEqual((again.id, again.retry_count), (m.id, 1))
        c.ack(again.id)
        self.assertIsNone(c.receive())
        for settle in (c.ack, c.nack, c.ack):
            with self.assertRaisesRegex(Exception, "Redis error: message no longer held by this consumer"):
                settle(again.id)

    def test_waiting_receive_releases_the_interpreter(self):
        # Another Python thread sends the message the receive waits for: were
        # the interpreter lock held through the wait, that thread could send
        # only once the wait, far past the work, had run out empty.
        waiting = Backend("redis", self.name, self.url, receive_wait_ms=30000)
        c = waiting.create_consumer("c")
        m = Message(b"sent meanwhile")
        go = threading.Event()

        def send():
            go.wait()
            time.sleep(0.05)  # inside the receive by now, most likely; either way it gets the message
            self.backend.create_producer().send(m)

        t = threading.Thread(target=send)
        t.start()
        try:
            go.set()
            got = c.receive()
        finally:
            t.join()
        self.assertIsNotNone(got)
        self.assertEqual(got.id, m.id)
        c.ack(got.id)

    def test_errors_hide_the_password(self):
        with self.assertRaises(RuntimeError) as raised:
            Backend("redis", "q", "redis://u:s3cret@127.0.0.1:6379/x")
        self.assertTrue(str(raised.exception).startswith("Redis error: "))
        self.assertNotIn("s3cret", str(raised.exception))


class FakeRedis:
    """A Redis peer for a consumer: it answers the consumer's steps as an empty
    queue would, and holds the first step named `held` (LRANGE: a resync;
    BLMOVE: the wait) until `release` is set; `holding` says it came."""

    def __init__(self, held=None):
        self.held, self.holding, self.release = held, threading.Event(), threading.Event()
        self.recover_script = None
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = "redis://127.0.0.1:%d/0" % self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.takes = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.session, args=(conn,), daemon=True).start()

    def session(self, conn):
        with conn, conn.makefile("rb") as f:
            while True:
                line = f.readline()
                if not line.startswith(b"*"):
                    return
                words = []
                for _ in range(int(line[1:])):
                    n = int(f.readline()[1:])
                    words.append(f.read(n + 2)[:-2])
                reply = self.answer(words)
                if reply is None:  # the first take goes unanswered: the next receive resyncs
                    return
                conn.sendall(reply)

    def answer(self, words):
        name = words[0].upper()
        if name == b"PING":
            return b"+PONG\r\n"
        if name == b"EVAL" and len(words) == 4:  # a new generation
            return b"$1\r\n1\r\n"
        if name == b"EVAL" and words[-1] == b"own":
            self.recover_script = words[1]
        if name == b"EVAL" and words[1] != self.recover_script:
            with self.lock:
                self.takes += 1
                first = self.takes == 1
            return None if first and self.held == b"LRANGE" else b"$-1\r\n"
        if name == b"EVAL":
            return b":1\r\n"
        if name == self.held and not self.holding.is_set():
            self.holding.set()
            self.release.wait()
        if name == b"LRANGE":
            return b"*0\r\n"
        if name == b"BLMOVE":
            return b"*-1\r\n"
        return b"-ERR unexpected " + name + b"\r\n"

    def close(self):
        self.listener.close()


# A consumer across os.fork(), in a process of its own; argv: the peer's URL,
# when (idle, mid-wait: a thread's receive waits in the peer, mid-resync: a
# thread's receive holds the consumer's resync in the peer) and what the child
# does (inherited, new, nothing). The script says "ready" once its thread's
# receive has begun; told "held", it forks.
FORK_SCRIPT = r"""
import sys, threading
from qelm_queuetest import Backend
from support import outcomes, told_by_a_child

url, when, child_does = sys.argv[1:4]
backend = Backend("redis", "q", url, receive_wait_ms=60000)
consumer = backend.create_consumer("parent")
got = []
def receive():
    try:
        got.append(repr(consumer.receive()))
    except RuntimeError as e:
        got.append(str(e))
receiving = threading.Thread(target=receive)
if when == "mid-resync":
    try:
        consumer.receive()  # unanswered: the next receive resyncs first
    except RuntimeError:
        pass
if when != "idle":
    receiving.start()
print("ready", flush=True)
sys.stdin.readline()
def child():
    if child_does == "inherited":
        return repr(outcomes(consumer.receive, lambda: backend.create_consumer("child").receive()))
    if child_does == "new":
        mine = lambda: Backend("redis", "q", url, receive_wait_ms=60000).create_consumer("child").receive()
        return repr(outcomes(mine))
    return repr([])

print(told_by_a_child(child), flush=True)
if when != "idle":
    receiving.join()
print(repr(got), flush=True)
"""


class RedisConsumerFork(unittest.TestCase):
    def test_a_consumer_serves_only_the_process_that_made_it(self):
        if UNDER_SANITIZER:
            self.skipTest("a child forked beside the client's threads can find the sanitizer's allocator locked")
        # Every moment of a fork x what the child does: the inherited
        # consumer's receive fails at once in the child, whatever a thread of
        # the parent held at the fork (a resync held the consumer's lock across
        # its step: the child's receive waited on it for good); a consumer the
        # child makes works there; the parent's held receive ends as released.
        not_here = ("Redis error: the connection was opened by another process (this one was forked from it); open "
                    "a new connection here")
        told_by_child = {"inherited": [not_here, "None"], "new": ["None"], "nothing": []}
        for when, held in (("idle", None), ("mid-wait", b"BLMOVE"), ("mid-resync", b"LRANGE")):
            for child_does in ("inherited", "new", "nothing"):
                with self.subTest(when=when, child=child_does):
                    peer = FakeRedis(held)
                    script = subprocess.Popen(
                        [sys.executable, "-W", "ignore::DeprecationWarning", "-c", FORK_SCRIPT, peer.url, when,
                         child_does], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                    try:
                        self.assertEqual(script.stdout.readline(), "ready\n")
                        if held:
                            self.assertTrue(peer.holding.wait(120))  # the thread's receive is in the peer
                        script.stdin.write("held\n")
                        script.stdin.flush()
                        child = script.stdout.readline()
                        peer.release.set()
                        parent = script.stdout.readline()
                        self.assertEqual(script.wait(120), 0)
                    finally:
                        peer.release.set()
                        if script.poll() is None:
                            script.kill()
                            script.wait()
                        script.stdin.close()
                        script.stdout.close()
                        peer.close()
                    self.assertEqual(child, repr(told_by_child[child_does]) + "\n")
                    # Released, the held step answers; the resync's step has
                    # the reply timeout (5 s), which a slow child may outlast.
                    released = {"idle": [[]], "mid-wait": [["None"]],
                                "mid-resync": [["None"], ["Redis error: timed out waiting for the reply"]]}
                    self.assertIn(eval(parent), released[when])


# A RabbitMQ producer across os.fork(), in a process of its own; argv: the
# broker's URL, the queue, when (idle, or mid-send: a relay holds a thread's
# publish on its way to the broker) and what the child does (inherited, new,
# nothing). Prints what the child told, the thread's outcome and the queue.
RABBIT_FORK_SCRIPT = r"""
import sys, threading
from urllib.parse import urlsplit
from qelm_queuetest import Backend, Message
from support import outcomes, told_by_a_child
from test_cache_redis import Proxy

url, name, when, child_does = sys.argv[1:5]
parts = urlsplit(url)
m = Message(b"parent")
proxy = Proxy(parts.hostname, parts.port or 5672, m.id.encode())
creds = parts.netloc.rpartition("@")[0]
backend = Backend("rabbitmq", name, url.replace(parts.netloc, f"{creds}@127.0.0.1:{proxy.port}" if creds else
                                                 f"127.0.0.1:{proxy.port}"))
producer = backend.create_producer()
got = []
def send():
    try:
        producer.send(m)
        got.append("sent")
    except RuntimeError as e:
        got.append(str(e))
sending = threading.Thread(target=send)
if when == "mid-send":
    sending.start()
    proxy.holding.wait(120)  # far past the work: the relay holds the publish

def child():
    if child_does == "inherited":
        return repr(outcomes(lambda: producer.send(Message(b"child"))))
    if child_does == "new":
        return repr(outcomes(lambda: Backend("rabbitmq", name, url).create_producer().send(Message(b"child"))))
    return repr([])

told = told_by_a_child(child)
proxy.release.set()
if when == "mid-send":
    sending.join()
consumer = Backend("rabbitmq", name, url, receive_wait_ms=1000).create_consumer("c")
queued = []
while (r := consumer.receive()) is not None:
    queued.append(bytes(r.payload).decode())
    consumer.ack(r.id)
print(repr([told, got, sorted(queued)]))
del producer, backend  # closed while the relay's threads still run
"""


class RabbitMQProducerFork(unittest.TestCase):
    def test_a_producer_serves_only_the_process_that_made_it(self):
        if UNDER_SANITIZER:
            self.skipTest("a child forked beside the client's threads can find the sanitizer's allocator locked")
        # The inherited producer's send fails at once in the child, also while
        # a parent thread's publish is held on its way; a backend the child
        # makes sends there; the parent's held send ends as released.
        url = service_setting("QELM_TEST_AMQP_URL")
        not_here = ("RabbitMQ error: the connection was opened by another process (this one was forked from it); "
                    "open a new connection here")
        told_by_child = {"inherited": [not_here], "new": ["None"], "nothing": []}
        for when in ("idle", "mid-send"):
            for child_does in ("inherited", "new", "nothing"):
                with self.subTest(when=when, child=child_does):
                    name = "qelm-test-pyfork-" + uuid.uuid4().hex
                    self.addCleanup(lambda n=name: Backend("rabbitmq", n, url).delete_queue())
                    here = os.path.dirname(os.path.abspath(__file__))
                    run = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", RABBIT_FORK_SCRIPT,
                                          url, name, when, child_does], cwd=here, capture_output=True, text=True,
                                         timeout=300)  # far past the work
                    self.assertEqual(run.returncode, 0, run.stderr)
                    sent = ["sent"] if when == "mid-send" else []
                    queued = sorted(sent and ["parent"]) + (["child"] if child_does == "new" else [])
                    self.assertEqual(eval(run.stdout), [repr(told_by_child[child_does]), sent, sorted(queued)])


def _amqp_method(channel, cls, method, args):
    payload = struct.pack(">HH", cls, method) + args
    return struct.pack(">BHI", 1, channel, len(payload)) + payload + b"\xce"


class RabbitMQBrokerTexts(unittest.TestCase):
    """A broker's text that is not UTF-8 reaches Python as the backend's own
    error, an Exception, with U+FFFD in place of the bytes."""

    def test_connection_close_text_that_is_not_utf8(self):
        listener = socket.create_server(("127.0.0.1", 0))
        port = listener.getsockname()[1]

        def broker():
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(5)
                conn.recv(8)  # the protocol header
                start = b"\x00\x09" + struct.pack(">I", 0) + struct.pack(">I", 5) + b"PLAIN" + \
                    struct.pack(">I", 5) + b"en_US"
                conn.sendall(_amqp_method(0, 10, 10, start))
                conn.recv(4096)  # start-ok
                text = b"NOT_ALLOWED \xff\xfe\x1b"
                conn.sendall(_amqp_method(0, 10, 50, struct.pack(">HB", 530, len(text)) + text + b"\x00" * 4))
                conn.recv(4096)  # close-ok

        t = threading.Thread(target=broker)
        t.start()
        try:
            with self.assertRaises(Exception) as raised:
                Backend("rabbitmq", "q", f"amqp://u:p@127.0.0.1:{port}/")
        finally:
            t.join()
            listener.close()
        self.assertEqual(str(raised.exception), "RabbitMQ error: login failed: connection closed by the broker: "
                         "530 NOT_ALLOWED \ufffd\ufffd\\x1b")


class RabbitMQTls(unittest.TestCase):
    """amqps trusts the file SSL_CERT_FILE names, as every TLS client here
    does, and a broker that ends the connection says it in one text over TLS
    and over TCP, inside the TLS handshake too."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.cert = os.path.join(self.tmp.name, "broker.pem")
        self.key = os.path.join(self.tmp.name, "broker.key")
        import subprocess
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", self.key,
                        "-out", self.cert], check=True, capture_output=True)
        self.saved = os.environ.get("SSL_CERT_FILE")

    def tearDown(self):
        if self.saved is None:
            os.environ.pop("SSL_CERT_FILE", None)
        else:
            os.environ["SSL_CERT_FILE"] = self.saved
        self.tmp.cleanup()

    def error_of(self, scheme, tls_handshake):
        """The error of a backend whose broker takes the protocol header (over
        TLS: after the handshake, or instead of it) and then closes."""
        import ssl
        listener = socket.create_server(("127.0.0.1", 0))
        port = listener.getsockname()[1]
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, self.key)

        def broker():
            conn, _ = listener.accept()
            conn.settimeout(5)
            try:
                if tls_handshake:
                    conn = context.wrap_socket(conn, server_side=True)
                conn.recv(4096)  # the header, or the client's hello
            except (OSError, ssl.SSLError):
                pass
            time.sleep(0.2)  # the client's bytes are all read: a close, not a reset
            conn.close()

        t = threading.Thread(target=broker)
        t.start()
        try:
            with self.assertRaises(Exception) as raised:
                Backend("rabbitmq", "q", f"{scheme}://u:p@127.0.0.1:{port}/")
        finally:
            t.join()
            listener.close()
        return str(raised.exception)

    def test_ssl_cert_file_is_trusted_and_a_cut_reads_as_over_tcp(self):
        closed = "the broker closed the connection"
        os.environ["SSL_CERT_FILE"] = self.cert
        self.assertEqual(self.error_of("amqp", False), "RabbitMQ error: login failed: " + closed)
        self.assertEqual(self.error_of("amqps", True), "RabbitMQ error: login failed: " + closed)
        self.assertEqual(self.error_of("amqps", False), "RabbitMQ error: cannot connect: " + closed)
        none = os.path.join(self.tmp.name, "none.pem")
        os.environ["SSL_CERT_FILE"] = none
        self.assertEqual(self.error_of("amqps", True), "RabbitMQ error: cannot connect: TLS set-up failed: cannot read "
                         f"the trusted certificates in {none} (set SSL_CERT_FILE to a readable PEM file)")
        os.environ.pop("SSL_CERT_FILE")
        self.assertTrue(self.error_of("amqps", True).endswith(
            "; the peer's certificate is not trusted (set SSL_CERT_FILE to a PEM file holding the CA that issued it)"))


class RabbitMQSurplus(unittest.TestCase):
    """A reply the broker began before an ack's round trip was written, and
    finished after it, is no answer to it: the ack is reported not sent, and
    the broker never had it."""

    def test_a_reply_begun_before_the_round_trip_settles_nothing(self):
        listener = socket.create_server(("127.0.0.1", 0))
        port = listener.getsockname()[1]
        body = Message(b"m").to_json().encode()
        qos_ok = _amqp_method(1, 60, 11, b"")
        seen = []

        def broker():
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(30)

                def exactly(n):
                    got = b""
                    while len(got) < n:
                        part = conn.recv(n - len(got))
                        if not part:
                            raise EOFError
                        got += part
                    return got

                def method():
                    while True:
                        kind, channel, size = struct.unpack(">BHI", exactly(7))
                        payload = exactly(size + 1)[:-1]
                        if kind == 1:
                            return channel, struct.unpack(">HH", payload[:4]), payload[4:]

                def shortstr(args, at):
                    return args[at + 1:at + 1 + args[at]]

                exactly(8)
                conn.sendall(_amqp_method(0, 10, 10, b"\x00\x09" + struct.pack(">I", 0) + struct.pack(">I", 5) +
                                          b"PLAIN" + struct.pack(">I", 5) + b"en_US"))
                replies = {(10, 11): (10, 30, struct.pack(">HIH", 2047, 131072, 0)),
                           (10, 40): (10, 41, b"\x00"), (20, 10): (20, 11, struct.pack(">I", 0)),
                           (85, 10): (85, 11, b""), (60, 10): (60, 11, b""), (10, 50): (10, 51, b"")}
                try:
                    while True:
                        channel, m, args = method()
                        seen.append(m)
                        if m == (50, 10):
                            name = shortstr(args, 2)
                            conn.sendall(_amqp_method(channel, 50, 11, bytes([len(name)]) + name + b"\x00" * 8))
                        elif m == (60, 20):
                            tag = shortstr(args, 3 + args[2])
                            conn.sendall(_amqp_method(channel, 60, 21, bytes([len(tag)]) + tag))
                            deliver = bytes([len(tag)]) + tag + struct.pack(">QB", 1, 0) + b"\x00\x01q"
                            header = struct.pack(">HHQH", 60, 0, len(body), 0)
                            conn.sendall(_amqp_method(1, 60, 60, deliver) +
                                         struct.pack(">BHI", 2, 1, len(header)) + header + b"\xce" +
                                         struct.pack(">BHI", 3, 1, len(body)) + body + b"\xce" +
                                         qos_ok[:9])  # begun before any ack
                        elif m == (60, 10) and (60, 80) in seen:
                            conn.sendall(qos_ok[9:])  # finished after the round trip; never answered itself
                        elif m in replies:
                            cls, mid, reply = replies[m]
                            conn.sendall(_amqp_method(0 if cls == 10 else channel, cls, mid, reply))
                            if m == (10, 50):
                                return
                except (EOFError, OSError):
                    pass

        t = threading.Thread(target=broker)
        t.start()
        try:
            backend = Backend("rabbitmq", "q", f"amqp://u:p@127.0.0.1:{port}/")
            consumer = backend.create_consumer("c")
            message = consumer.receive()
            self.assertIsNotNone(message)
            with self.assertRaises(Exception) as raised:
                consumer.ack(message.id)
            self.assertIn("the settlement was not sent: timed out waiting for the broker to finish what it started "
                          "sending", str(raised.exception))
            del consumer, backend
        finally:
            t.join()
            listener.close()
        self.assertNotIn((60, 80), seen)


if __name__ == "__main__":
    unittest.main()
