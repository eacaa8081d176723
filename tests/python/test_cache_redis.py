"""Cache managers over the real Redis server from Python: round trips of
awkward values through the Redis and hybrid backends, the server's view
through a second client, and the interpreter lock released while waiting.

qelm's own QELMCacheManager always works over memory; qelm_cachetest gives
managers with the same methods over the other backends."""

import os
import socket
import threading
import unittest
from urllib.parse import urlsplit, urlunsplit

import qelm
from app_support import ProjectDir
from qelm_cachetest import CacheManager
from support import service_setting
from test_cache import AWKWARD_VALUES

TEST_DB = 11  # the tests' own database: clear() touches no other helper's keys


def redis_url():
    parts = urlsplit(service_setting("QELM_TEST_REDIS_URL"))
    return urlunsplit(parts._replace(path=f"/{TEST_DB}"))


class Resp:
    """A second client speaking RESP on its own socket."""

    def __init__(self, url):
        parts = urlsplit(url)
        self.sock = socket.create_connection((parts.hostname, parts.port or 6379), timeout=60)  # far above what a local server needs
        self.buf = b""
        self("SELECT", str(TEST_DB))

    def close(self):
        self.sock.close()

    def __call__(self, *args):
        out = b"*%d\r\n" % len(args)
        for a in args:
            a = a.encode() if isinstance(a, str) else a
            out += b"$%d\r\n%s\r\n" % (len(a), a)
        self.sock.sendall(out)
        return self._reply()

    def _line(self):
        while b"\r\n" not in self.buf:
            self.buf += self.sock.recv(65536)
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _reply(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind == b"+":
            return rest.decode()
        if kind == b"-":
            raise RuntimeError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            if n < 0:
                return None
            while len(self.buf) < n + 2:
                self.buf += self.sock.recv(65536)
            data, self.buf = self.buf[:n], self.buf[n + 2:]
            return data
        if kind == b"*":
            return [self._reply() for _ in range(int(rest))]
        raise AssertionError(f"unexpected reply {line!r}")


def json_literal(text):
    out = ['"']
    for ch in text:
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch in "\b\f\n\r\t":
            out.append({"\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}[ch])
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


class RedisCase(unittest.TestCase):
    def setUp(self):
        self.url = redis_url()
        self.server = Resp(self.url)
        self.addCleanup(self.server.close)
        self.prefix = f"pytest:{os.getpid()}:{self.id().rsplit('.', 1)[-1]}:"

    def key(self, name):
        return self.prefix + name

    def tearDown(self):
        for k in self.server("KEYS", self.prefix + "*"):
            self.server("DEL", k)


class RoundTrips(RedisCase):
    def test_awkward_values_through_redis_and_hybrid(self):
        for backend in ["redis", "hybrid"]:
            m = CacheManager(backend, self.url)
            for i, value in enumerate(AWKWARD_VALUES):
                with self.subTest(backend=backend, value=value[:40]):
                    key = self.key(f"{backend}:{i}:caf\u00e9")
                    m.set(key, value, None)
                    self.assertEqual(m.get(key), value)
                    self.assertEqual(self.server("GET", key).decode(), json_literal(value))
                    # A fresh manager reads the server's copy, not a memory level.
                    self.assertEqual(CacheManager(backend, self.url).get(key), value)

    def test_value_written_by_another_client(self):
        m = CacheManager("redis", self.url)
        self.server("SET", self.key("ext"), json_literal('a "b" \\ c'))
        self.assertEqual(m.get(self.key("ext")), 'a "b" \\ c')
        self.server("SET", self.key("bad"), "not json")
        with self.assertRaises(RuntimeError) as cm:
            m.get(self.key("bad"))
        self.assertTrue(str(cm.exception).startswith("Cache error: "), str(cm.exception))


class ServerView(RedisCase):
    def test_set_delete_exists_and_lifetimes(self):
        m = CacheManager("redis", self.url)
        k = self.key("k")
        m.set(k, "v", 100)
        self.assertTrue(0 < self.server("TTL", k) <= 100)
        m.set(k, "v", None)
        self.assertEqual(self.server("TTL", k), -1)
        self.assertTrue(m.exists(k))
        self.assertTrue(m.delete(k))
        self.assertEqual(self.server("EXISTS", k), 0)
        self.assertFalse(m.exists(k))
        self.assertIsNone(m.get(k))

    def test_zero_lifetime_is_refused(self):
        m = CacheManager("redis", self.url)
        with self.assertRaises(RuntimeError) as cm:
            m.set(self.key("zero"), "v", 0)
        self.assertTrue(str(cm.exception).startswith("Cache error: Redis set error: "), str(cm.exception))
        self.assertEqual(self.server("EXISTS", self.key("zero")), 0)

    def test_stats_and_cleanup(self):
        m = CacheManager("redis", self.url)
        m.set(self.key("a"), "v", None)
        s = m.stats()
        self.assertEqual(s.entries, self.server("DBSIZE"))
        self.assertEqual(m.cleanup_expired(), 0)

    def test_hybrid_write_back_keeps_the_key_lifetime(self):
        m = CacheManager("hybrid", self.url)
        k = self.key("wb")
        self.server("SET", k, json_literal("from redis"), "EX", "1000")
        self.assertEqual(m.get(k), "from redis")
        self.server("DEL", k)  # now only the memory level has it
        self.assertEqual(m.get(k), "from redis")
        self.assertTrue(m.delete(k))
        self.assertIsNone(m.get(k))


class Proxy:
    """A TCP relay to the real server, pumped by Python threads: it moves
    bytes only while no call holds the interpreter lock. The first request
    that holds the bytes `hold` goes on only once `release` is set
    (`holding` says it came)."""

    def __init__(self, host, port, hold=None):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.target = (host, port)
        self.socks = []
        self.hold, self.holding, self.release = hold, threading.Event(), threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(self.target)
            self.socks += [client, upstream]
            for a, b, asks in [(client, upstream, True), (upstream, client, False)]:
                threading.Thread(target=self._pump, args=(a, b, asks), daemon=True).start()

    def _pump(self, src, dst, asks):
        try:
            while data := src.recv(65536):
                if asks and self.hold and self.hold in data and not self.holding.is_set():
                    self.holding.set()
                    self.release.wait()
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.listener.close()
        for s in self.socks:
            s.close()


class InterpreterLock(RedisCase):
    def test_waits_release_the_lock(self):
        parts = urlsplit(self.url)
        proxy = Proxy(parts.hostname, parts.port or 6379)
        self.addCleanup(proxy.close)
        url = f"redis://127.0.0.1:{proxy.port}/{TEST_DB}"
        m = CacheManager("redis", url)  # the connect goes through the proxy too
        m.set(self.key("p"), "through the proxy", None)
        self.assertEqual(m.get(self.key("p")), "through the proxy")
        self.assertEqual(self.server("GET", self.key("p")).decode(), '"through the proxy"')

    def test_module_over_redis(self):
        c = qelm.QELMCacheConfig()
        c.backend_type = qelm.QELMCacheBackendType.Redis
        c.redis_url = self.url
        m = qelm.QELMCacheModule(c)
        self.assertEqual(m.get_cache_manager_status(), "Cache manager initialized with backend: Redis")


class InsideAppRun(ProjectDir, RedisCase):
    def setUp(self):
        RedisCase.setUp(self)  # first: its skip leaves nothing to undo
        ProjectDir.setUp(self)

    def tearDown(self):
        RedisCase.tearDown(self)
        ProjectDir.tearDown(self)

    def test_redis_calls_in_py_run_callback(self):
        seen = []

        def callback():
            m = CacheManager("hybrid", self.url)
            m.set(self.key("run"), "inside", 60)
            seen.append(CacheManager("redis", self.url).get(self.key("run")))

        self.run_app(qelm.QELMAppBuilder(), callback)
        self.assertEqual(seen, ["inside"])


if __name__ == "__main__":
    unittest.main()
