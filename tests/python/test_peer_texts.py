"""A peer's text reaches Python as an ordinary, safe error: a str (U+FFFD for
bytes that are not UTF-8), control characters escaped, bounded, and never
qelm.PanicException, whatever the peer sent. The binding's own conversion is
checked with any bytes; the Redis clients against a stand-in server that
answers with each text; the database servers with errors that carry each
text; gRPC, HTTP and WebSocket peers of our own."""

import base64
import hashlib
import hmac
import logging
import os
import socket
import sqlite3
import tempfile
import threading
import time
import unittest

import qelm
from qelm_bindtest import Probe
from qelm_cachetest import CacheManager
from grpctest import SYSTEM_PYTHON, Peer, test_server as grpc_test_server
from qelm_dbtest import Database
from qelm_queuetest import Backend, Message
from qelm import QELMFileSystem, QELMJWTManager
from support import service_setting
from mesh_peers import HttpPeer as MeshHttpPeer, wait_for
from qelm_traffictest import HealthChecker
from text_peers import FakeMariaDB, FakePostgres, HostileCA, OnePeer, run_child
import qelm_grpctest

PanicException = Probe.panic_type()

# What a peer may send, as the bytes of its text.
TEXTS = {
    "invalid UTF-8": b"ERR caf\xe9 \xff\xfe",
    "CR and LF": b"ERR one\ntwo\rthree\n2026-01-01 INFO forged line",
    "ESC": b"ERR \x1b[31mred\x1b[0m \x1b]0;title\x07",
    "C1": b"ERR \xc2\x85next \xc2\x9bcsi \xc2\x9f",
    "1 MB": b"ERR " + b"x" * (1 << 20),
    "DEL": b"ERR \x7fdel\x7f \x7f",
    # Four-byte characters past every bound: a cut in the wrong place splits
    # one, whichever its offset, in one of the two.
    "straddle": b"ERR " + "\U0001F600".encode() * 5000,
    "straddle+1": b"ERR x" + "\U0001F600".encode() * 5000,
}


def raw_controls(text):
    return [hex(ord(ch)) for ch in text if ord(ch) < 0x20 or 0x7F <= ord(ch) <= 0x9F]


class SafeText:
    def assert_safe(self, text, what, bound, replaced=True):
        """`replaced`: the peer's bytes that are not UTF-8 reach us as they are."""
        self.assertIsInstance(text, str, what)
        self.assertEqual(raw_controls(text), [], f"{what}: {text[:200]!r}")
        self.assertLess(len(text.encode()), bound, what)
        if replaced and what.startswith("invalid UTF-8"):
            self.assertIn("\ufffd", text, what)
        if not what.startswith("invalid UTF-8"):  # a valid text is never cut inside a character
            self.assertNotIn("\ufffd", text, f"{what}: {text[:200]!r}")

    def assert_safe_lines(self, data, what, bound):
        """A log file's or standard error's bytes: UTF-8, each line free of
        control bytes, shorter than `bound`, and none forged."""
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError as e:
            self.fail(f"{what}: not UTF-8 ({e}): {data[:200]!r}")
        for line in text.split("\n"):
            self.assertEqual(raw_controls(line), [], f"{what}: {line[:200]!r}")
            self.assertLess(len(line.encode()), bound, what)
            self.assertFalse(line.startswith("2026-01-01"), f"{what}: a forged line {line[:200]!r}")

    def assert_ordinary_error(self, raised, what):
        self.assertIsInstance(raised, Exception, what)
        self.assertNotIsInstance(raised, PanicException, what)


class TheBinding(unittest.TestCase):
    """Any bytes become a str with U+FFFD: as an error's text, as a value and
    as a raised exception's message."""

    def test_any_bytes_become_text(self):
        for name, text in TEXTS.items():
            with self.subTest(name):
                want = text.decode("utf-8", "replace")
                with self.assertRaises(Exception) as raised:
                    Probe.fail_with_bytes(text)
                self.assertNotIsInstance(raised.exception, PanicException)
                self.assertEqual(str(raised.exception), "Invalid input: " + want)
                with self.assertRaises(ValueError) as value_error:
                    Probe.raise_bytes(text)
                self.assertEqual(str(value_error.exception), want)
                self.assertEqual(Probe.text_of_bytes(text), want)


class HostileRedis:
    """Answers each command with what `answer(words)` returns."""

    def __init__(self, answer):
        self.answer = answer
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.url = f"redis://127.0.0.1:{self.port}"
        self.stopping = False
        self.conns = []
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def close(self):
        self.stopping = True
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # ends the accept under way
        except OSError:
            pass
        self.listener.close()
        for c in list(self.conns):
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()
        for t in self.threads:
            t.join()

    def _accept(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.conns.append(conn)
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self.threads.append(t)
            t.start()

    def _serve(self, conn):
        buf = b""
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                return
            if not data:
                return
            buf += data
            while True:
                words, rest = self._command(buf)
                if words is None:
                    break
                buf = rest
                try:
                    conn.sendall(self.answer(words))
                except OSError:
                    return

    @staticmethod
    def _command(buf):
        if not buf.startswith(b"*") or b"\r\n" not in buf:
            return None, buf
        head, rest = buf.split(b"\r\n", 1)
        words = []
        for _ in range(int(head[1:])):
            if b"\r\n" not in rest:
                return None, buf
            size, rest = rest.split(b"\r\n", 1)
            n = int(size[1:])
            if len(rest) < n + 2:
                return None, buf
            words.append(rest[:n])
            rest = rest[n + 2:]
        return words, rest


def consumer_setup_reply(words):
    """A stand-in Redis server's reply to a PING or a new queue consumer's set-up, else None."""
    if words[0] == b"PING":
        return b"+PONG\r\n"
    if words[0] == b"EVAL" and b"'TIME'" in words[1]:  # a new consumer's generation
        return b"$1\r\n1\r\n"
    if words[0] == b"EVAL" and len(words) == 8:  # a new consumer's first look
        return b":0\r\n"
    return None


class RedisPeer(SafeText, unittest.TestCase):
    """The server's error reply, in every text, through each path to Python."""

    def serve(self, answer):
        server = HostileRedis(answer)
        self.addCleanup(server.close)
        return server

    def test_queue_and_cache_errors(self):
        for name, text in TEXTS.items():
            error = b"-" + text + b"\r\n"

            def answer(words, error=error):
                return consumer_setup_reply(words) or error

            server = self.serve(answer)
            backend = Backend("redis", "q", server.url, receive_wait_ms=100)
            consumer = backend.create_consumer("c")
            cache = CacheManager("redis", server.url)
            calls = {
                "queue send": lambda: backend.create_producer().send(Message(b"m")),
                "queue stats": backend.get_queue_stats,
                "queue receive": consumer.receive,
                "cache set": lambda: cache.set("k", "v", None),
            }
            for call, run in calls.items():
                what = f"{name}, {call}"
                with self.subTest(what):
                    with self.assertRaises(BaseException) as raised:
                        run()
                    self.assert_ordinary_error(raised.exception, what)
                    self.assert_safe(str(raised.exception), what, 4096)

    def test_the_cache_modules_fallback_warning(self):
        # One text of every kind: opening retries for about 13 s. A CR or LF
        # inside an error line is refused as the protocol reads it.
        mixed = b"ERR caf\xe9 \x0bforged\x7f \x1b[31m \xc2\x85"
        for name, text in {"invalid UTF-8 and controls": mixed}.items():
            with self.subTest(name):
                server = self.serve(lambda words, text=text: b"-" + text + b"\r\n")
                c = qelm.QELMCacheConfig()
                c.backend_type = qelm.QELMCacheBackendType.Redis
                c.redis_url = f"redis://:pw@127.0.0.1:{server.port}"  # AUTH is sent at once
                with self.assertLogs("QELM.Cache", level=logging.WARNING) as logs:
                    m = qelm.QELMCacheModule(c)
                self.assertTrue(m.get_cache_manager_status().endswith("Memory"))
                (record,) = logs.records
                self.assert_safe(record.getMessage(), name, 4096)


def json_string(raw):
    """`raw` as a JSON string: quote, backslash and C0 escaped, other bytes as they are."""
    out = bytearray(b'"')
    for b in raw:
        out += b"\\u%04x" % b if b < 0x20 else b"\\" + bytes([b]) if b in b'"\\' else bytes([b])
    return bytes(out + b'"')


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class DecodedInput(SafeText, unittest.TestCase):
    """A decoder's message that quotes its input: a queue entry, a token's
    field, a JSON file; the text reaches Python escaped and bounded."""

    def entries(self, text):
        q = json_string(text)
        return [b'{"timestamp":{' + q + b':1}}', b'{"payload":' + q + b"}", q]

    def check(self, what, run, bound=1024):
        with self.subTest(what):
            with self.assertRaises(BaseException) as raised:
                run()
            self.assert_ordinary_error(raised.exception, what)
            self.assert_safe(str(raised.exception), what, bound, replaced=False)

    def test_queue_entries_that_do_not_decode(self):
        for name, text in TEXTS.items():
            for i, entry in enumerate(self.entries(text)):
                self.check(f"{name}, from_json {i}", lambda entry=entry: Message.from_json(entry.decode("utf-8", "replace")))

                def answer(words, entry=entry):
                    # Else the entry the take script moved.
                    return consumer_setup_reply(words) or b"$%d\r\n%s\r\n" % (len(entry), entry)

                server = HostileRedis(answer)
                self.addCleanup(server.close)
                consumer = Backend("redis", "q", server.url, receive_wait_ms=100).create_consumer("c")
                self.check(f"{name}, redis receive {i}", consumer.receive)

    def test_token_fields(self):
        manager = QELMJWTManager("k", 3600)
        payload = b'{"sub":"u","exp":%d,"iat":0,"roles":[],"permissions":[]}' % (int(time.time()) + 600)
        for name, text in TEXTS.items():
            q = json_string(text)
            tokens = [(b'{"alg":' + q + b"}", payload), (b'{"alg":"HS256","kid":[' + q + b"]}", payload),
                      (b'{"typ":"JWT","alg":"HS256"}', b'{"sub":"u","exp":' + q + b"}"),
                      (b'{"typ":"JWT","alg":"HS256"}', b'{"sub":"u","exp":1,"iat":1,"roles":' + q + b"}")]
            for i, (header, body) in enumerate(tokens):
                message = b64(header) + "." + b64(body)
                token = message + "." + b64(hmac.new(b"k", message.encode(), hashlib.sha256).digest())
                self.check(f"{name}, token {i}", lambda token=token: manager.py_validate_token(token))

    def test_json_files(self):
        with tempfile.TemporaryDirectory() as root:
            fs = QELMFileSystem(root)
            for name, text in TEXTS.items():
                for i, content in enumerate([b"[" + text + b"]", b'["' + text + b'\x01"]', b"[" + json_string(text)]):
                    path = os.path.join(root, "bad.json")
                    with open(path, "wb") as f:
                        f.write(content)
                    self.check(f"{name}, read_json {i}", lambda path=path: fs.read_json(path))


class NamesAnErrorQuotes(SafeText, unittest.TestCase):
    """A name the application passes on and an error then quotes (a service,
    a device, an allocation) is shown as a peer's text is: escaped, bounded."""

    def test_names(self):
        mesh = qelm.QELMServiceMesh(qelm.QELMServiceMeshConfig())
        devices = qelm.QELMDeviceController()
        for name, text in TEXTS.items():
            if name == "invalid UTF-8":
                continue  # a str carries no such bytes
            given = text.decode()
            calls = {
                "discover_service": lambda: mesh.discover_service(given),
                "allocate_device": lambda: devices.allocate_device(given, "a"),
                "get_device_health": lambda: devices.get_device_health(given),
                "release_device_by_allocation": lambda: devices.release_device_by_allocation(given),
            }
            for what, call in calls.items():
                with self.subTest(name=name, call=what):
                    with self.assertRaises(RuntimeError) as raised:
                        call()
                    self.assert_safe(str(raised.exception), f"{name}, {what}", 1024)
                    self.assertIn("ERR ", str(raised.exception))


class DatabasePeers(SafeText, unittest.TestCase):
    """A database's error text, in every kind, as the failed statement's
    exception. Each server is made to send the text: PostgreSQL raises it,
    MariaDB quotes it in a refusal, SQLite's trigger aborts with it. Bytes
    that are not UTF-8 come from a server that sends Latin-1."""

    # Each text as code points; "invalid UTF-8" is "café" sent as Latin-1.
    CODES = {
        "invalid UTF-8": "caf\xe9",
        "CR and LF": "one\ntwo\rthree\n2026-01-01 INFO forged line",
        "ESC": "\x1b[31mred\x1b[0m \x1b]0;title\x07",
        "C1": "\x85next \x9bcsi \x9f",
        "1 MB": "x" * (1 << 20),
        "DEL": "\x7fdel\x7f \x7f",
        "straddle": "\U0001F600" * 5000,
        "straddle+1": "x" + "\U0001F600" * 5000,
    }
    # A piece of each that the error must show.
    SHOWN = {"invalid UTF-8": ("caf",), "CR and LF": ("three",), "ESC": ("31mred",), "C1": ("next",),
             "1 MB": ("xxxxxxxx",), "DEL": ("del",), "straddle": ("\U0001F600", "\\xF0\\x9F"), "straddle+1": ("\U0001F600", "\\xF0\\x9F")}

    def check(self, engine, run, replaced=True):
        for name, text in self.CODES.items():
            what = f"{name}, {engine}"
            with self.subTest(what):
                with self.assertRaises(BaseException) as raised:
                    run(name, text)
                self.assert_ordinary_error(raised.exception, what)
                shown = str(raised.exception)
                self.assert_safe(shown, what, 4096, replaced)
                # MariaDB's own refusal of a four-byte character quotes its bytes.
                self.assertTrue(any(piece in shown for piece in self.SHOWN[name]), f"{what}: {shown[:200]!r}")

    @staticmethod
    def pg_literal(text):
        return "convert_from(decode('" + text.encode().hex() + "', 'hex'), 'UTF8')"

    def server(self, engine, prefix):
        setting = lambda key: service_setting(f"QELM_TEST_{prefix}_{key}")
        return Database.server(engine, setting("HOST"), int(setting("PORT")), setting("DB"), setting("USER"),
                               setting("PASSWORD"))

    def test_postgres(self):
        db = self.server("postgres", "PG")

        def run(name, text):
            encoding = "LATIN1" if name == "invalid UTF-8" else "UTF8"
            db.query("DO $$ BEGIN PERFORM set_config('client_encoding', '" + encoding + "', false); "
                     "RAISE EXCEPTION '%', " + self.pg_literal(text) + "; END $$", [])

        self.check("PostgreSQL", run)

    def test_mariadb(self):
        db = self.server("mysql", "MYSQL")

        def run(name, text):
            if name == "invalid UTF-8":  # the server sends its messages as UTF-8 whatever they hold
                db.query("SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = X'" + text.encode("latin-1").hex() + "'", [])
            db.query("SELECT * FROM `" + text.replace("`", "``") + "`", [])

        self.check("MariaDB", run, replaced=False)

    def test_sqlite(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)

        def run(name, text):
            raw = text.encode("latin-1") if name == "invalid UTF-8" else text.encode()
            path = os.path.join(folder.name, f"{len(os.listdir(folder.name))}.db")
            trigger = b"CREATE TRIGGER refuse BEFORE INSERT ON t BEGIN SELECT RAISE(ABORT, '" + raw + b"'); END"
            with sqlite3.connect(path) as setup:  # the schema takes the bytes as they are
                setup.execute("CREATE TABLE t (x)")
                setup.execute("PRAGMA writable_schema = ON")
                setup.execute("INSERT INTO sqlite_master VALUES ('trigger', 'refuse', 't', 0, CAST(? AS TEXT))",
                              (trigger,))
            setup.close()
            Database(path).execute("INSERT INTO t VALUES (1)", [])

        self.check("SQLite", run)


def answer_http(conn, reply):
    """Reads a request's head and body (Content-Length), answers `reply`, and ends the connection."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = next((int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                   if line.lower().startswith(b"content-length:")), 0)
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return
        body += chunk
    conn.sendall(reply)
    conn.shutdown(socket.SHUT_WR)
    while conn.recv(65536):  # until the client lets go
        pass


class HttpPeer(SafeText, unittest.TestCase):
    """A provider that redirects within its origin to a target holding each
    text, then drops the connection: the failure names the target's URL (or
    refuses the redirect), the URL in at most 2,048 bytes."""

    def exchange_after_redirect(self, text):
        listener = socket.create_server(("127.0.0.1", 0))
        port = listener.getsockname()[1]
        self.addCleanup(listener.close)
        redirect = b"HTTP/1.1 307 Temporary Redirect\r\nLocation: /t/" + text[4:] + b"\r\nContent-Length: 0\r\n\r\n"

        def serve():
            # The first request is redirected; any later one, on this
            # connection or a new one, finds its connection closed.
            answer = redirect
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                with conn:
                    try:
                        while answer:
                            head = b""
                            while b"\r\n\r\n" not in head:
                                chunk = conn.recv(65536)
                                if not chunk:
                                    raise OSError
                                head += chunk
                            conn.sendall(answer)
                            answer = None
                            head = conn.recv(65536)  # the redirected request, or the end
                    except OSError:
                        pass

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        m = qelm.QELMOAuthManager()
        m.register_provider(qelm.QELMOAuthProvider("p", "P", "client", "secret", "http://x/auth",
                                                   f"http://127.0.0.1:{port}/token", "http://x/u", [], True, None))
        try:
            m.exchange_code_for_token("p", "code", "r")
        except BaseException as e:  # noqa: B036 - the kind is checked
            raised = e
        else:
            raised = None
        listener.shutdown(socket.SHUT_RDWR)  # ends the accept under way
        listener.close()
        thread.join()
        return raised

    def exchange_answered(self, reply):
        """The token exchange against a provider that answers `reply` to every request."""
        peer = OnePeer(lambda conn: answer_http(conn, reply))
        self.addCleanup(peer.close)
        m = qelm.QELMOAuthManager()
        m.register_provider(qelm.QELMOAuthProvider("p", "P", "client", "secret", "http://x/auth",
                                                   f"http://127.0.0.1:{peer.port}/token", "http://x/u", [], True, None))
        try:
            m.exchange_code_for_token("p", "code", "r")
        except BaseException as e:  # noqa: B036 - the kind is checked
            return e
        return None

    def test_oauth_status_and_body(self):
        # A refused exchange gives None and a warning; neither quotes the provider.
        for name, text in TEXTS.items():
            replies = {
                "reason": b"HTTP/1.1 400 " + text.replace(b"\n", b" ").replace(b"\r", b" ")[:60000] +
                          b"\r\nContent-Length: 0\r\n\r\n",
                "body": b"HTTP/1.1 400 Bad Request\r\nContent-Length: %d\r\n\r\n%s" % (len(text), text),
                "error_description": (lambda body: b"HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\n"
                                      b"Content-Length: %d\r\n\r\n%s" % (len(body), body))(
                    b'{"error":' + json_string(text) + b',"error_description":' + json_string(text) + b"}"),
                "token": (lambda body: b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                          b"Content-Length: %d\r\n\r\n%s" % (len(body), body))(
                    b'{"access_token":1,"token_type":' + json_string(text) + b"}"),
            }
            for where, reply in replies.items():
                what = f"{name}, OAuth {where}"
                with self.subTest(what), self.assertLogs(level="DEBUG") as logs:
                    logging.getLogger("QELM").debug("a record of the test's")
                    raised = self.exchange_answered(reply)  # None: refused, in the log's words
                    if raised is not None:
                        self.assert_ordinary_error(raised, what)
                        self.assert_safe(str(raised), what, 4096, replaced=False)
                    for record in logs.records:
                        self.assert_safe(record.getMessage(), f"{what}, log", 4096, replaced=False)

    def test_oauth_errors(self):
        # Lengths between the head's limits too: 5 KB and 90 KB.
        for name, text in {**TEXTS, "5 KB": b"ERR " + b"x" * 5_000, "90 KB": b"ERR " + b"x" * 90_000}.items():
            what = f"{name}, OAuth"
            with self.subTest(what):
                raised = self.exchange_after_redirect(text)
                self.assert_ordinary_error(raised, what)
                # A URL's bytes that are not UTF-8 are sent percent-encoded.
                self.assert_safe(str(raised), what, 4096, replaced=False)


class GrpcPeer(SafeText, unittest.TestCase):
    """The server's status message, in every text, as the call's error."""

    def test_status_message(self):
        server = grpc_test_server()
        self.addCleanup(server.close)
        client = qelm.QELMGrpcClientPy(server.endpoint())
        client.connect()
        self.addCleanup(client.disconnect)
        # 1 MB is read whole and cut; 2000 ESC is 8000 bytes shown.
        for name, text in {**TEXTS, "2000 ESC": b"\x1b" * 2000}.items():
            with self.subTest(name):
                with self.assertRaises(BaseException) as raised:
                    client.call("t", "Message", text)
                self.assert_ordinary_error(raised.exception, name)
                self.assertIn("status: Internal", str(raised.exception), name)
                self.assert_safe(str(raised.exception), name, 4096)


class WebSocketPeer(SafeText, unittest.TestCase):
    """A server that refuses the handshake with each text in its status line
    and its body, and one that accepts it and closes with each text as its
    reason: the client's errors hold none of it."""

    def serve_once(self, answer):
        """Answers one client: `answer` takes the request head, returns the bytes to send."""
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)

        def serve():
            conn, _ = listener.accept()
            with conn:
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    head += chunk
                try:  # a client that refuses a long status line resets the connection
                    conn.sendall(answer(head))
                    conn.shutdown(socket.SHUT_WR)
                    while conn.recv(65536):  # until the client lets go
                        pass
                except OSError:
                    pass

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        self.addCleanup(thread.join)
        config = qelm.ws.QELMWSClientConfig()
        config.connect_timeout = 20  # far past the work
        config.heartbeat_interval = 0
        config.heartbeat_timeout = 0
        return qelm.ws.QELMWSClientPy.with_config(f"ws://127.0.0.1:{listener.getsockname()[1]}/", config)

    def test_refused_handshake(self):
        for name, text in TEXTS.items():
            for where in ("reason", "body"):
                what = f"{name}, {where}"
                with self.subTest(what):
                    reason = b"Forbidden" if where == "body" or b"\n" in text else text
                    body = text if where == "body" else b""
                    reply = b"HTTP/1.1 403 %s\r\nContent-Length: %d\r\n\r\n%s" % (reason, len(body), body)
                    client = self.serve_once(lambda head, reply=reply: reply)
                    with self.assertRaises(BaseException) as raised:
                        client.connect()
                    self.assert_ordinary_error(raised.exception, what)
                    self.assert_safe(str(raised.exception), what, 256, replaced=False)
                    self.assertNotIn("ERR", str(raised.exception), what)

    def test_close_reason(self):
        for name, text in TEXTS.items():
            with self.subTest(name):
                reason = text[:123]  # what a close frame holds, in whole characters
                if name != "invalid UTF-8":
                    reason = reason.decode("utf-8", "ignore").encode()

                def answer(head, reason=reason):
                    key = next(line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
                               if line.lower().startswith(b"sec-websocket-key:"))
                    accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
                    return (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n" +
                            bytes([0x88, 2 + len(reason), 0x03, 0xE8]) + reason)

                client = self.serve_once(answer)
                client.connect()
                deadline = time.monotonic() + 60  # far past the close's arrival
                with self.assertRaises(BaseException) as raised:
                    while time.monotonic() < deadline:  # until the close has been read
                        client.send(b"x")
                self.assert_ordinary_error(raised.exception, name)
                # Not connected, or a send under way when the close came: our words either way.
                self.assert_safe(str(raised.exception), name, 256, replaced=False)
                self.assertNotIn("ERR", str(raised.exception), name)
                client.close()


class DatabaseStartUp(SafeText, unittest.TestCase):
    """A PostgreSQL server that sends a NOTICE during start-up and then a
    FATAL error, or a NOTICE and an ERROR for every query; a MariaDB server
    that refuses the connection: each with every text. The error is safe
    (4,096 bytes), and nothing of the server's reaches standard error or the
    log raw (65,536 bytes a line)."""

    def test_postgres(self):
        for name, text in TEXTS.items():
            for fatal in (True, False):
                what = f"{name}, {'FATAL at start-up' if fatal else 'ERROR of a query'}"
                with self.subTest(what):
                    server = FakePostgres(text, fatal)
                    self.addCleanup(server.close)
                    out, stderr, logged = run_child(
                        "from qelm_dbtest import Database\n"
                        f"db = Database.server('postgres', '127.0.0.1', {server.port}, 'd', 'u', 'p')\n"
                        "db.query('SELECT 1', [])\n")
                    self.assertIn("ERR", out.get("error", ""), what)
                    self.assert_safe(out["error"], what, 4096)
                    self.assertNotIn(b"NOTICE:", stderr, f"{what}: {stderr[:300]!r}")
                    self.assert_safe_lines(stderr, f"{what}, standard error", 65536)
                    self.assert_safe_lines(logged, f"{what}, log", 65536)

    def test_mariadb_refusal(self):
        for name, text in TEXTS.items():
            with self.subTest(name):
                server = FakeMariaDB(text)
                self.addCleanup(server.close)
                with self.assertRaises(BaseException) as raised:
                    Database.server("mysql", "127.0.0.1", server.port, "d", "u", "p").query("SELECT 1", [])
                self.assert_ordinary_error(raised.exception, name)
                self.assert_safe(str(raised.exception), name, 4096)


# A certificate's common name holds at most 64 characters.
CN_TEXTS = {
    "ESC and LF": ("\x1b[31mred\x1b[0m\n2026-01-01 INFO forged".encode(), True),
    "C1": ("\x85next \x9bcsi \x9f".encode(), True),
    "DEL": (b"\x7fdel\x7f", True),
    "invalid UTF-8": (b"caf\xe9 \xff\xfe", False),  # each byte a character of its own
    "straddle": ("\U0001F600".encode() * 64, True),
    "straddle+1": (b"x" + "\U0001F600".encode() * 63, True),
}


NOT_FOR = "the peer's certificate is not for 127.0.0.1"


class CertificatePeer(SafeText, unittest.TestCase):
    """A TLS server whose certificate, from a CA the client trusts, names
    another host only in its subject's common name, which holds each text:
    every TLS client's refusal is safe (4,096 bytes), in our words."""

    def test_subject_names(self):
        for name, (cn, utf8) in CN_TEXTS.items():
            ca = HostileCA(cn, utf8)
            self.addCleanup(ca.close)
            peer = MeshHttpPeer(ca.context)
            self.addCleanup(peer.close)
            saved = os.environ.get("SSL_CERT_FILE")
            os.environ["SSL_CERT_FILE"] = ca.ca_file
            try:
                checker = HealthChecker(120_000, 60_000, ca.ca_file, True)
                checker.start_health_check("s", peer.url("/ok"))
                self.assertTrue(wait_for(lambda: checker.get_health_status("s")), name)
                result = checker.get_health_status("s")[0]
                checker.stop_health_check("s", peer.url("/ok"))
                with self.subTest(f"{name}, health check"):
                    self.assertFalse(result.get_is_healthy(), name)
                    # The refusal is in our words; the name is not quoted.
                    self.assert_safe(result.get_error_message(), f"{name}, health check", 4096, replaced=False)
                    self.assertIn(NOT_FOR, result.get_error_message())
                m = qelm.QELMOAuthManager()
                m.register_provider(qelm.QELMOAuthProvider("p", "P", "client", "secret", "http://x/auth",
                                                           peer.url("/token"), "http://x/u", [], True, None))
                with self.subTest(f"{name}, OAuth"):
                    with self.assertRaises(BaseException) as raised:
                        m.exchange_code_for_token("p", "code", "r")
                    self.assert_ordinary_error(raised.exception, name)
                    self.assert_safe(str(raised.exception), f"{name}, OAuth", 4096, replaced=False)
                    self.assertIn(NOT_FOR, str(raised.exception))
                config = qelm.ws.QELMWSClientConfig()
                config.connect_timeout = 60  # far past the work
                config.heartbeat_interval = 0
                config.heartbeat_timeout = 0
                others = {
                    "amqps": lambda: Backend("rabbitmq", "q", f"amqps://u:p@127.0.0.1:{peer.port}/"),
                    "wss": qelm.ws.QELMWSClientPy.with_config(f"wss://127.0.0.1:{peer.port}/", config).connect,
                    "gRPC": qelm.QELMGrpcClientPy(f"https://127.0.0.1:{peer.port}").connect,
                }
                for client, run in others.items():
                    with self.subTest(f"{name}, {client}"):
                        with self.assertRaises(BaseException) as raised:
                            run()
                        self.assert_ordinary_error(raised.exception, name)
                        self.assert_safe(str(raised.exception), f"{name}, {client}", 4096, replaced=False)
                        self.assertIn(NOT_FOR, str(raised.exception))
                # The verification's failure stays with it: a file that cannot be read is said so alone.
                os.environ["SSL_CERT_FILE"] = os.path.join(ca.dir.name, "none.pem")
                with self.subTest(f"{name}, amqps after it"):
                    with self.assertRaises(BaseException) as raised:
                        others["amqps"]()
                    self.assertIn("cannot read the trusted certificates", str(raised.exception))
                    self.assertNotIn("verify", str(raised.exception))
            finally:
                if saved is None:
                    del os.environ["SSL_CERT_FILE"]
                else:
                    os.environ["SSL_CERT_FILE"] = saved


def grpc_answer(sock):
    """One answer of the gRPC server: its head, and the failure's lines up to the empty one."""
    out = b""
    while not (out.count(b"\r\n\r\n") >= 2 or (out.startswith(b"HTTP/2.0 200 OK") and b"grpc-status: 0" in out)):
        chunk = sock.recv(65536)
        if not chunk:
            break
        out += chunk
    return out


class GrpcServerRequests(SafeText, unittest.TestCase):
    """A request whose service or method name holds each text: the reply's
    grpc-message and the failed handler's log record are safe (the name in
    256 bytes; the record in 4,096)."""

    def test_names(self):
        def fails(method, body):
            raise ValueError("refused")

        registry = qelm_grpctest.Registry()
        registry.register("fails", fails)
        server = qelm_grpctest.Server(registry, 0, 100)
        server.start()
        self.addCleanup(server.stop)
        texts = {**TEXTS, "60 KB": b"ERR " + b"x" * 60_000, "NUL and BEL": b"ERR \x00\x07 \x1b[2J"}
        for name, text in texts.items():
            text = text.replace(b" ", b"_")  # else a space ends the path
            for path in (b"/" + text + b"/M", b"/fails/" + text):
                what = f"{name}, {'service' if path.endswith(b'/M') else 'method'}"
                with self.subTest(what):
                    with socket.create_connection(("127.0.0.1", server.port()), timeout=120) as s, \
                            self.assertLogs("QELM.Grpc", "DEBUG") as logs:
                        logging.getLogger("QELM.Grpc").debug("a record of the test's")
                        s.sendall(b":path " + path + b"\r\n\r\n")
                        answer = grpc_answer(s)
                    if not answer and any(ch.isspace() for ch in text.decode("utf-8", "replace")):
                        continue  # white space (NEL too) ends the path: a request that does not parse
                    self.assertIn(b"grpc-status: 2", answer, what)
                    message = answer.split(b"grpc-message: ", 1)[-1].split(b"\r\n", 1)[0]
                    try:
                        shown = message.decode("utf-8")
                    except UnicodeDecodeError:
                        self.fail(f"{what}: the reply is not UTF-8: {message[:200]!r}")
                    self.assert_safe(shown, f"{what}, reply", 512, replaced=False)
                    for record in logs.records:
                        # The handler's own traceback follows its first line.
                        head = record.getMessage().split(": Python handler error", 1)[0]
                        self.assert_safe(head, f"{what}, log", 4096, replaced=False)


class GrpcStatusParts(SafeText, unittest.TestCase):
    """A status whose message, details or metadata (a key, a value, a binary
    value) hold each text, from the scripted libgrpc++ server and from a bare
    peer that sends the bytes as they are: the error is safe, within 4,096
    bytes (message and details 1,024 each, the metadata 512)."""

    def client(self, peer):
        self.addCleanup(peer.close)
        client = qelm.QELMGrpcClientPy(peer.endpoint())
        client.connect()
        self.addCleanup(client.disconnect)
        return client

    def test_parts(self):
        scripted = self.client(grpc_test_server())
        bare = self.client(Peer([SYSTEM_PYTHON, os.path.join(os.path.dirname(__file__), "text_grpc_peer.py")]))
        calls = [(scripted, "Details", "scripted details")] + [
            (bare, part, "status: Unknown") for part in ("Message", "Value", "Key", "BinValue", "Details")]
        for name, text in TEXTS.items():
            for client, part, shown in calls:
                what = f"{name}, {'scripted' if client is scripted else 'bare'} {part}"
                with self.subTest(what):
                    with self.assertRaises(BaseException) as raised:
                        client.call("t", part, text)
                    self.assert_ordinary_error(raised.exception, what)
                    self.assert_safe(str(raised.exception), what, 4096, replaced=False)


class RabbitMQBroker(SafeText, unittest.TestCase):
    """The real broker's texts about a queue whose name holds each text (cut
    to what a name holds, 255 bytes; the broker's text is at most 255 too):
    a failure is safe, within 512 bytes. The broker drops CR and LF from the
    name it declares, so a consumer of the name as given is refused with a
    text that quotes it."""

    def test_queue_names(self):
        url = service_setting("QELM_TEST_AMQP_URL")
        for name, text in TEXTS.items():
            if name == "invalid UTF-8":
                continue  # a str carries no such bytes
            for size in (100, 240):
                queue = os.urandom(4).hex() + text[:size].decode("utf-8", "ignore")  # a queue no one declared
                while len(queue.encode()) > size:
                    queue = queue[:-1]
                what = f"{name}, {size} bytes"
                with self.subTest(what):
                    backend = Backend("rabbitmq", queue, url, receive_wait_ms=100)
                    self.addCleanup(Backend("rabbitmq", queue.replace("\r", "").replace("\n", ""), url).delete_queue)
                    try:
                        backend.create_consumer("c").receive()
                        backend.create_producer().send(Message(b"m"))
                        backend.get_queue_stats()
                    except BaseException as e:  # noqa: B036 - the kind is checked
                        self.assert_ordinary_error(e, what)
                        self.assert_safe(str(e), what, 512)
                        if "\n" in queue:
                            self.assertIn("NOT_FOUND", str(e), what)
                    else:
                        self.assertNotIn("\n", queue, what)


def reply_length(reply):
    """An HTTP reply's length, head and body, as its head says."""
    head, _, _ = reply.partition(b"\r\n\r\n")
    length = next((int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                   if line.lower().startswith(b"content-length:")), 0)
    return len(head) + 4 + length


class WebSocketServerRequests(SafeText, unittest.TestCase):
    """A handshake whose path, Host, key, version or upgrade holds each text:
    the server refuses it, or closes, in its own words only."""

    def test_handshakes(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        config = qelm.ws.QELMWSServerConfig()
        config.addr = "127.0.0.1"
        config.port = port
        server = qelm.ws.QELMWSServerPy(config)
        server.start()
        self.addCleanup(server.stop)
        fields = {"path": b"/", "host": b"x", "key": b"dGhlIHNhbXBsZSBub25jZQ==", "version": b"13",
                  "upgrade": b"websocket"}
        for name, text in TEXTS.items():
            for where in fields:
                what = f"{name}, {where}"
                with self.subTest(what):
                    f = {**fields, where: (b"/" if where == "path" else b"") + text.replace(b"\n", b" ")}
                    request = (b"GET " + f["path"].replace(b" ", b"_") + b" HTTP/1.1\r\nHost: " + f["host"] +
                               b"\r\nUpgrade: " + f["upgrade"] + b"\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                               f["key"] + b"\r\nSec-WebSocket-Version: " + f["version"] + b"\r\n\r\n")
                    reply = b""
                    with socket.create_connection(("127.0.0.1", port), timeout=120) as c:
                        try:
                            c.sendall(request)
                            while b"\r\n\r\n" not in reply or len(reply) < reply_length(reply):
                                chunk = c.recv(65536)
                                if not chunk:
                                    break
                                reply += chunk
                        except OSError:
                            pass  # refused while it still sent: a reset
                    self.assertNotIn(b"ERR", reply, what)
                    self.assertEqual(raw_controls(reply.replace(b"\r\n", b"").decode("ascii")), [], what)


CONFIG_BUILD = """
import os, qelm
path = os.fsdecode(os.environb[b"CONFIG_PATH"])
qelm.QELMAppBuilder().py_with_config(path).py_build()
"""


class ConfigurationFiles(SafeText, unittest.TestCase):
    """A configuration file in each format whose path or content holds each
    text: the build's error is safe (4,096 bytes), standard error and the log
    too (65,536 bytes a line)."""

    # The contents that each format refuses, quoting the text.
    FAULTS = {"yaml": (b"a: [", b"]\n: x"), "toml": (b"a = ", b"\n"), "json": (b"[", b"")}
    # A path holds no NUL and at most 4,095 bytes; a str holds no bytes that
    # are not UTF-8 (the C face's table passes such a path).
    PATH_TEXTS = {
        "ESC and LF": b"\x1b[31mred\x1b[0m\n2026-01-01 INFO forged",
        "C1": "\x85next \x9bcsi \x9f".encode(),
        "DEL": b"\x7fdel\x7f",
        "straddle": "\U0001F600".encode() * 60,
        "straddle+1": b"x" + "\U0001F600".encode() * 60,
    }

    def build(self, what, path):
        out, stderr, logged = run_child(CONFIG_BUILD, {"CONFIG_PATH": os.fsdecode(path)})
        self.assertIn("error", out, what)
        self.assert_safe(out["error"], what, 4096, replaced=False)
        self.assert_safe_lines(stderr, f"{what}, standard error", 65536)
        self.assert_safe_lines(logged, f"{what}, log", 65536)

    def test_paths(self):
        for name, text in self.PATH_TEXTS.items():
            for kind in self.FAULTS:
                with tempfile.TemporaryDirectory() as root:
                    folder = os.path.join(os.fsencode(root), text.replace(b"/", b"_"))
                    deep = folder
                    for _ in range(15):  # past every bound, within PATH_MAX
                        deep = os.path.join(deep, text)
                    for where, target in (("", folder), (", deep", deep)):
                        what = f"{name}, a {kind} file's path{where}"
                        os.makedirs(target, exist_ok=True)
                        path = os.path.join(target, b"qlm." + kind.encode())
                        with open(path, "wb") as f:
                            f.write(self.FAULTS[kind][0])  # the head alone does not parse
                        with self.subTest(what):
                            self.build(what, path)
                        folder_path = os.path.join(target, b"folder." + kind.encode())
                        os.makedirs(folder_path, exist_ok=True)
                        with self.subTest(what + ", a folder"):
                            self.build(what + ", a folder", folder_path)

    def test_contents(self):
        for name, text in TEXTS.items():
            for kind, (head, tail) in self.FAULTS.items():
                what = f"{name}, {kind} content"
                with self.subTest(what), tempfile.TemporaryDirectory() as root:
                    path = os.path.join(root, "qlm." + kind)
                    with open(path, "wb") as f:
                        f.write(head + text + tail)
                    self.build(what, path)


if __name__ == "__main__":
    unittest.main()
