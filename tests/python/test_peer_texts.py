"""A peer's text reaches Python as an ordinary, safe error: a str (U+FFFD for
bytes that are not UTF-8), control characters escaped, bounded, and never
qelm.PanicException, whatever the peer sent. The binding's own conversion is
checked with any bytes; the Redis clients against a stand-in server that
answers with each text."""

import logging
import socket
import threading
import unittest

import qelm
from qelm_bindtest import Probe
from qelm_cachetest import CacheManager
from qelm_queuetest import Backend, Message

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
    def assert_safe(self, text, what, bound):
        self.assertIsInstance(text, str, what)
        self.assertEqual(raw_controls(text), [], f"{what}: {text[:200]!r}")
        self.assertLess(len(text.encode()), bound, what)
        if what.startswith("invalid UTF-8"):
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
                if words[0] == b"PING":
                    return b"+PONG\r\n"
                if words[0] == b"EVAL" and len(words) == 7:  # a new consumer's first look
                    return b":0\r\n"
                return error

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
        # One text of every kind: opening retries for about 13 s.
        mixed = b"ERR caf\xe9 \nforged\r \x1b[31m \xc2\x85"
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


if __name__ == "__main__":
    unittest.main()
