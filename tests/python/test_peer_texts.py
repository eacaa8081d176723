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
from grpctest import test_server as grpc_test_server
from qelm_dbtest import Database
from qelm_queuetest import Backend, Message
from qelm import QELMFileSystem, QELMJWTManager
from support import service_setting

PanicException = Probe.panic_type()

# What a peer may send, as the bytes of its text.
TEXTS = {
    "invalid UTF-8": b"ERR caf\xe9 \xff\xfe",
    "CR and LF": b"ERR one\ntwo\rthree\n2026-01-01 INFO forged line",
    "ESC": b"ERR \x1b[31mred\x1b[0m \x1b]0;title\x07",
    "C1": b"ERR \xc2\x85next \xc2\x9bcsi \xc2\x9f",
    "1 MB": b"ERR " + b"x" * (1 << 20),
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
    }
    # A piece of each that the error must show.
    SHOWN = {"invalid UTF-8": "caf", "CR and LF": "three", "ESC": "31mred", "C1": "next", "1 MB": "xxxxxxxx"}

    def check(self, engine, run, replaced=True):
        for name, text in self.CODES.items():
            what = f"{name}, {engine}"
            with self.subTest(what):
                with self.assertRaises(BaseException) as raised:
                    run(name, text)
                self.assert_ordinary_error(raised.exception, what)
                shown = str(raised.exception)
                self.assert_safe(shown, what, 4096, replaced)
                self.assertIn(self.SHOWN[name], shown, what)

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


class HttpPeer(SafeText, unittest.TestCase):
    """A provider that redirects within its origin to a target holding each
    text, then drops the connection: the failure names the target's URL (or
    refuses the redirect)."""

    def test_oauth_errors(self):
        for name, text in TEXTS.items():
            what = f"{name}, OAuth"
            with self.subTest(what):
                listener = socket.create_server(("127.0.0.1", 0))
                port = listener.getsockname()[1]
                self.addCleanup(listener.close)
                redirect = b"HTTP/1.1 307 Temporary Redirect\r\nLocation: /t/" + text[4:] + b"\r\nContent-Length: 0\r\n\r\n"

                def serve(listener=listener, redirect=redirect):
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
                                                           f"http://127.0.0.1:{port}/token", "http://x/u", [], True,
                                                           None))
                with self.assertRaises(BaseException) as raised:
                    m.exchange_code_for_token("p", "code", "r")
                listener.shutdown(socket.SHUT_RDWR)  # ends the accept under way
                listener.close()
                thread.join()
                self.assert_ordinary_error(raised.exception, what)
                # A URL's bytes that are not UTF-8 are sent percent-encoded.
                self.assert_safe(str(raised.exception), what, 4096, replaced=False)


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
                conn.sendall(answer(head))
                conn.shutdown(socket.SHUT_WR)
                while conn.recv(65536):  # until the client lets go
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
                reason = text[:123]  # what a close frame holds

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


if __name__ == "__main__":
    unittest.main()
