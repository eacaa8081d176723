"""The cache's Python classes: the manager over memory, the records and
events, configuration, policy, backend type and the cache module."""

import datetime
import threading
import time
import unittest

import qelm
from app_support import ProjectDir
from qelm import (QELMCacheBackendType, QELMCacheConfig, QELMCachedValue, QELMCacheEvent,
                  QELMCacheManager, QELMCacheModule, QELMCachePolicy, QELMCacheStats)

U64_MAX = 2**64 - 1

# Texts that JSON encoding must carry unchanged.
AWKWARD_VALUES = [
    "",
    'say "hi"',
    "back\\slash \\\\ and \\u0041 and \\n literally",
    "".join(chr(c) for c in range(0x20)) + "\x7f",
    "caf\u00e9 \u4e2d\u6587 \U0001f600 \u2028\u2029",
    '{"json": ["inside", 1, null]}',
    '"',
    "x" * 100_000,
]

STATS_FIELDS = ["hits", "misses", "entries", "memory_usage_bytes", "avg_hit_rate", "hit_count",
                "miss_count", "eviction_count"]


class StrSub(str):
    pass


class ManagerValues(unittest.TestCase):
    def setUp(self):
        self.m = QELMCacheManager()

    def test_round_trip_of_awkward_values(self):
        for i, value in enumerate(AWKWARD_VALUES):
            with self.subTest(value=value[:40]):
                self.m.set(f"k{i}", value, None)
                self.assertEqual(self.m.get(f"k{i}"), value)

    def test_reads_follow_writes_of_like_texts(self):
        # Texts of one length from two managers, plain and escaped, ASCII or
        # not, short and long.
        other = QELMCacheManager()
        for n in (1, 9, 64, 253, 254, 255, 300, 5000):
            a, b = "a" * n, "b" * (n - 1) + "a"
            with self.subTest(n=n):
                self.m.set("k", a, None)
                other.set("k", b, None)
                self.assertEqual((self.m.get("k"), other.get("k"), self.m.get("k")), (a, b, a))
                for value in (b, "\u00e9" * n, '"' * n, "\n" + a[1:]):
                    self.m.set("k", value, 60)
                    self.assertEqual(self.m.get("k"), value)
                    self.assertEqual(self.m.get("k"), value)

    def test_missing_key_and_empty_value(self):
        self.assertIsNone(self.m.get("never"))
        self.m.set("empty", "", None)
        self.assertEqual(self.m.get("empty"), "")

    def test_keys_are_texts_of_any_kind(self):
        for key in ["", "a b", "caf\u00e9", "\x00nul", StrSub("sub")]:
            with self.subTest(key=key):
                self.m.set(key, "v:" + key, None)
                self.assertEqual(self.m.get(key), "v:" + key)
                self.assertTrue(self.m.exists(key))
        self.assertEqual(self.m.get(StrSub("a b")), "v:a b")

    def test_a_key_is_its_text_whatever_str_carries_it(self):
        class OwnHash(str):
            def __hash__(self):
                return 7

        # Keys of each str kind (ASCII, Latin-1, two- and four-byte), each
        # written through one str object and used through another made anew.
        stems = ["plain", "caf\u00e9", "\u4e2d\u6587", "\U0001f600", ""]
        keys = [f"{stem}:{i}" for i in range(400) for stem in stems]
        for key in keys:
            self.m.set(key, key, None)
        for key in keys:
            again = "".join(list(key))  # an equal str whose hash is not yet known
            self.assertEqual(self.m.get(again), key)
            self.assertTrue(self.m.exists(OwnHash(key)))
        self.assertIsNone(self.m.get(OwnHash("absent")))
        for key in keys[::2]:
            self.assertTrue(self.m.delete(OwnHash(key)))
        self.assertEqual([self.m.exists("".join(list(k))) for k in keys[:4]], [False, True, False, True])
        self.m.set(OwnHash("own"), "v", None)
        self.assertEqual(self.m.get("own"), "v")

    def test_delete_and_exists(self):
        self.assertFalse(self.m.delete("absent"))
        self.m.set("k", "v", None)
        self.assertTrue(self.m.exists("k"))
        self.assertTrue(self.m.delete("k"))
        self.assertFalse(self.m.exists("k"))
        self.assertIsNone(self.m.get("k"))

    def test_zero_ttl_is_expired_at_once(self):
        self.m.set("k", "v", 0)
        self.assertIsNone(self.m.get("k"))
        self.m.set("k", "v", 0)
        self.assertFalse(self.m.exists("k"))

    def test_ttl_conversions(self):
        # Expiry counts whole seconds: a one-second lifetime ends as the next
        # second begins, so only a set and get within one second count.
        for _ in range(100):
            second = int(time.time())
            self.m.set("bool", "v", True)  # 1 second
            value = self.m.get("bool")
            if int(time.time()) == second:
                break
        self.assertEqual(value, "v")
        self.m.set("huge", "v", U64_MAX)  # saturates, never wraps into the past
        self.assertEqual(self.m.get("huge"), "v")
        self.m.set(key="kw", value="v", ttl_seconds=60)
        self.assertEqual(self.m.get(key="kw"), "v")

    def test_set_replaces_value_and_lifetime(self):
        self.m.set("k", "old", 0)
        self.m.set("k", "new", None)
        self.assertEqual(self.m.get("k"), "new")

    def test_clear(self):
        for i in range(10):
            self.m.set(f"k{i}", "v", None)
        self.assertIsNone(self.m.clear())
        self.assertFalse(any(self.m.exists(f"k{i}") for i in range(10)))

    def test_cleanup_expired(self):
        self.assertEqual(self.m.cleanup_expired(), 0)
        self.m.set("a", "v", 0)
        self.m.set("b", "v", 0)
        self.m.set("c", "v", None)
        self.assertEqual(self.m.cleanup_expired(), 2)
        self.assertEqual(self.m.get("c"), "v")

    def test_stats_count_hits_and_misses_and_are_copies(self):
        self.m.set("k", "v", None)
        self.m.get("k")
        self.m.get("k")
        self.m.get("nope")
        self.m.exists("k")
        s1, s2 = self.m.stats(), self.m.stats()
        self.assertIsInstance(s1, QELMCacheStats)
        self.assertIsNot(s1, s2)
        self.assertEqual((s1.hits, s1.misses, s1.entries), (2, 1, 0))
        s1.hits = 100
        self.assertEqual(s2.hits, 2)
        self.assertEqual(self.m.stats().hits, 2)

    def test_managers_share_nothing(self):
        a, b = QELMCacheManager(), QELMCacheManager()
        a.set("k", "v", None)
        self.assertIsNone(b.get("k"))

    def test_parallel_threads(self):
        errors = []

        def work(t):
            try:
                for i in range(500):
                    key = f"t{t}:{i}"
                    self.m.set(key, key * 2, None)
                    if self.m.get(key) != key * 2:
                        errors.append(key)
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

        threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual(self.m.stats().hits, 2000)


class ManagerArgumentErrors(unittest.TestCase):
    def setUp(self):
        self.m = QELMCacheManager()

    def test_binding_messages(self):
        cases = [
            (lambda: self.m.get(), "QELMCacheManager.get() missing 1 required positional argument: 'key'"),
            (lambda: self.m.get("a", "b"), "QELMCacheManager.get() takes 1 positional arguments but 2 were given"),
            (lambda: self.m.get("a", key="b"), "QELMCacheManager.get() got multiple values for argument 'key'"),
            (lambda: self.m.get(name="a"), "QELMCacheManager.get() got an unexpected keyword argument 'name'"),
            (lambda: self.m.set("k", "v"),
             "QELMCacheManager.set() missing 1 required positional argument: 'ttl_seconds'"),
            (lambda: self.m.set("k"),
             "QELMCacheManager.set() missing 2 required positional arguments: 'value' and 'ttl_seconds'"),
            (lambda: self.m.set(1, "v", None), "argument 'key': 'int' object cannot be cast as 'str'"),
            (lambda: self.m.set("k", 5, None), "argument 'value': 'int' object cannot be cast as 'str'"),
            (lambda: self.m.delete(b"k"), "argument 'key': 'bytes' object cannot be cast as 'str'"),
            (lambda: self.m.exists(None), "argument 'key': 'NoneType' object cannot be cast as 'str'"),
            (lambda: QELMCacheManager(1), None),
            (lambda: QELMCacheManager(x=1), None),
            (lambda: self.m.clear(1), None),
            (lambda: self.m.stats(1), None),
            (lambda: self.m.cleanup_expired(1), None),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(TypeError) as cm:
                    call()
                if message:
                    self.assertEqual(str(cm.exception), message)
        self.assertIsNone(self.m.get("k"), "a failed set stores nothing")

    def test_ttl_errors(self):
        with self.assertRaises(OverflowError):
            self.m.set("k", "v", -1)
        with self.assertRaises(OverflowError):
            self.m.set("k", "v", 2**64)
        with self.assertRaises(TypeError) as cm:
            self.m.set("k", "v", 1.5)
        self.assertTrue(str(cm.exception).startswith("argument 'ttl_seconds': "), str(cm.exception))
        self.assertIsNone(self.m.get("k"))

    def test_unencodable_text(self):
        with self.assertRaises(UnicodeEncodeError):
            self.m.set("\ud800", "v", None)
        with self.assertRaises(UnicodeEncodeError):
            self.m.set("k", "\udfff", None)
        self.assertIsNone(self.m.get("k"))

    def test_method_docs_and_subclassing(self):
        docs = {
            "get": "($self, key)", "set": "($self, key, value, ttl_seconds)", "delete": "($self, key)",
            "exists": "($self, key)", "clear": "($self)", "stats": "($self)", "cleanup_expired": "($self)",
        }
        self.assertEqual([n for n in vars(QELMCacheManager) if not n.startswith("__")], list(docs))
        for name, sig in docs.items():
            self.assertEqual(getattr(QELMCacheManager, name).__text_signature__, sig)
            self.assertIsNone(getattr(QELMCacheManager, name).__doc__)
        with self.assertRaises(TypeError):
            type("Sub", (QELMCacheManager,), {})
        with self.assertRaises(TypeError):
            QELMCacheManager.get(QELMCacheStats(), "k")


class CachedValues(unittest.TestCase):
    def test_built_from_ttl(self):
        before = int(time.time())
        v = QELMCachedValue("text", 3600)
        self.assertEqual(v.value, "text")
        self.assertGreaterEqual(v.last_accessed, before)
        self.assertEqual(v.expires_at, v.last_accessed + 3600)
        self.assertFalse(v.is_expired())
        self.assertEqual(QELMCachedValue.value.__doc__, "The cached value as a string")

    def test_expiry_rule(self):
        self.assertTrue(QELMCachedValue("x", 0).is_expired())
        never = QELMCachedValue("x", None)
        self.assertIsNone(never.expires_at)
        self.assertFalse(never.is_expired())
        never.expires_at = 0
        self.assertTrue(never.is_expired())
        never.expires_at = None
        self.assertFalse(never.is_expired())
        huge = QELMCachedValue(ttl_seconds=U64_MAX, value="x")
        self.assertEqual(huge.expires_at, U64_MAX)
        self.assertFalse(huge.is_expired())

    def test_touch_changes_last_accessed_only(self):
        v = QELMCachedValue("x", 10)
        expires = v.expires_at
        v.last_accessed = 0
        self.assertIsNone(v.touch())
        self.assertGreater(v.last_accessed, 0)
        self.assertEqual(v.expires_at, expires)

    def test_default(self):
        d = QELMCachedValue.default()
        self.assertEqual((d.value, d.expires_at), ("", None))
        self.assertIsInstance(d.last_accessed, int)
        self.assertFalse(d.is_expired())

    def test_argument_and_property_errors(self):
        with self.assertRaises(TypeError) as cm:
            QELMCachedValue("x")
        self.assertIn("'ttl_seconds'", str(cm.exception))
        v = QELMCachedValue("x", None)
        for name, bad, exc, start in [
            ("value", 1, TypeError, "argument 'value': "),
            ("expires_at", "1", TypeError, "argument 'expires_at': "),
            ("last_accessed", 1.0, TypeError, "argument 'last_accessed': "),
            ("expires_at", -1, OverflowError, ""),
        ]:
            with self.subTest(name=name, bad=bad):
                with self.assertRaises(exc) as cm:
                    setattr(v, name, bad)
                self.assertTrue(str(cm.exception).startswith(start), str(cm.exception))
        for name in ["value", "expires_at", "last_accessed"]:
            with self.assertRaises(AttributeError) as cm:
                delattr(v, name)
            self.assertEqual(str(cm.exception), "can't delete attribute")
        self.assertEqual((v.value, v.expires_at), ("x", None))


class Stats(unittest.TestCase):
    def test_new_records_are_zero(self):
        for s in [QELMCacheStats(), QELMCacheStats.default_stats()]:
            self.assertEqual([getattr(s, f) for f in STATS_FIELDS], [0, 0, 0, 0, 0.0, 0, 0, 0])
            self.assertIsInstance(s.avg_hit_rate, float)

    def test_field_writes(self):
        s = QELMCacheStats()
        s.hits = U64_MAX
        self.assertEqual(s.hits, U64_MAX)
        s.avg_hit_rate = 1
        self.assertEqual(s.avg_hit_rate, 1.0)
        with self.assertRaises(OverflowError):
            s.hits = -1
        with self.assertRaises(TypeError) as cm:
            s.hits = "1"
        self.assertTrue(str(cm.exception).startswith("argument 'hits': "))
        with self.assertRaises(AttributeError) as cm:
            del s.hits
        self.assertEqual(str(cm.exception), "can't delete attribute")
        self.assertEqual(s.hits, U64_MAX)
        for f in STATS_FIELDS:
            self.assertIsNone(getattr(QELMCacheStats, f).__doc__)


class Events(unittest.TestCase):
    def test_variants(self):
        inv = QELMCacheEvent.Invalidate("k\u00e9")
        self.assertIsInstance(inv, QELMCacheEvent)
        self.assertEqual(inv.key, "k\u00e9")
        pat = QELMCacheEvent.InvalidatePattern(pattern="user:.*")
        self.assertEqual(pat.pattern, "user:.*")
        clear = QELMCacheEvent.Clear()
        self.assertEqual(len(clear), 0)
        self.assertEqual(list(clear), [])

    def test_clear_indexing(self):
        clear = QELMCacheEvent.Clear()
        with self.assertRaises(IndexError) as cm:
            clear[0]
        self.assertEqual(str(cm.exception), "tuple index out of range")
        with self.assertRaises(OverflowError):
            clear[-1]
        with self.assertRaises(TypeError) as cm:
            clear["a"]
        self.assertTrue(str(cm.exception).startswith("argument 'idx': "))

    def test_pattern_matching(self):
        def kind(event):
            match event:
                case QELMCacheEvent.Invalidate(k):
                    return ("key", k)
                case QELMCacheEvent.InvalidatePattern(p):
                    return ("pattern", p)
                case QELMCacheEvent.Clear():
                    return ("clear",)

        self.assertEqual(kind(QELMCacheEvent.Invalidate("a")), ("key", "a"))
        self.assertEqual(kind(QELMCacheEvent.InvalidatePattern("b*")), ("pattern", "b*"))
        self.assertEqual(kind(QELMCacheEvent.Clear()), ("clear",))

    def test_argument_errors(self):
        with self.assertRaises(TypeError) as cm:
            QELMCacheEvent.Invalidate(1)
        self.assertTrue(str(cm.exception).startswith("argument 'key': "))
        with self.assertRaises(TypeError):
            QELMCacheEvent.Invalidate()
        with self.assertRaises(TypeError):
            QELMCacheEvent.Clear(1)
        with self.assertRaises(AttributeError):
            QELMCacheEvent.Invalidate("a").key = "b"


class BackendType(unittest.TestCase):
    def test_values(self):
        for name, number in [("Memory", 0), ("Redis", 1), ("Hybrid", 2)]:
            value = getattr(QELMCacheBackendType, name)
            self.assertIs(getattr(QELMCacheBackendType, name), value)
            self.assertEqual(int(value), number)
            self.assertEqual(repr(value), f"QELMCacheBackendType.{name}")
            self.assertEqual(str(value), f"QELMCacheBackendType.{name}")
        with self.assertRaises(TypeError):
            QELMCacheBackendType()

    def test_value_comparison(self):
        read = QELMCacheConfig().backend_type
        self.assertIsInstance(read, QELMCacheBackendType)
        self.assertTrue(read == QELMCacheBackendType.Memory)
        self.assertFalse(read == QELMCacheBackendType.Redis)
        self.assertIsNot(QELMCacheConfig().backend_type, read)
        cfg = QELMCacheConfig()
        cfg.backend_type = QELMCacheBackendType.Redis
        self.assertTrue(cfg.backend_type == QELMCacheBackendType.Redis)
        self.assertEqual(len({read, QELMCacheBackendType.Memory, QELMCacheBackendType.Redis}), 2)

CONFIG_DEFAULTS = [
    ("enabled", True, "Whether caching is enabled"),
    ("default_ttl_secs", 3600, "Default time-to-live in seconds"),
    ("max_memory_mb", 512, "Maximum memory usage in megabytes"),
    ("cleanup_interval_secs", 300, "Interval for cleaning up expired entries in seconds"),
    ("backend_type", 0, "Type of cache backend to use"),
    ("redis_url", "redis://127.0.0.1:6379", "Redis connection URL (if using Redis or Hybrid backend)"),
    ("redis_pool_size", 10, "Redis connection pool size"),
]


class Config(unittest.TestCase):
    def test_defaults_and_docs(self):
        for c in [QELMCacheConfig(), QELMCacheConfig.default_config()]:
            for name, default, doc in CONFIG_DEFAULTS:
                with self.subTest(name=name):
                    value = getattr(c, name)
                    self.assertEqual(int(value) if name == "backend_type" else value, default)
                    self.assertIs(type(value), QELMCacheBackendType if name == "backend_type" else type(default))
                    self.assertEqual(getattr(QELMCacheConfig, name).__doc__, doc)

    def test_writes(self):
        c = QELMCacheConfig()
        c.backend_type = QELMCacheBackendType.Hybrid
        self.assertEqual(int(c.backend_type), 2)
        c.default_ttl_secs = 0
        c.enabled = False
        c.redis_url = "redis://127.0.0.1:6380/2"
        self.assertEqual((c.default_ttl_secs, c.enabled, c.redis_url), (0, False, "redis://127.0.0.1:6380/2"))
        bad = [
            ("backend_type", 1, TypeError), ("default_ttl_secs", -1, OverflowError),
            ("max_memory_mb", 2**64, OverflowError), ("enabled", 1, TypeError), ("redis_url", b"x", TypeError),
            ("redis_pool_size", "10", TypeError),
        ]
        for name, value, exc in bad:
            with self.subTest(name=name):
                with self.assertRaises(exc) as cm:
                    setattr(c, name, value)
                if exc is TypeError:
                    self.assertTrue(str(cm.exception).startswith(f"argument '{name}': "), str(cm.exception))
        self.assertEqual((int(c.backend_type), c.default_ttl_secs, c.enabled), (2, 0, False))
        with self.assertRaises(AttributeError) as cm:
            del c.redis_url
        self.assertEqual(str(cm.exception), "can't delete attribute")
        self.assertEqual(c.redis_url, "redis://127.0.0.1:6380/2")


class Policy(unittest.TestCase):
    def test_defaults(self):
        for p in [QELMCachePolicy(), QELMCachePolicy.default_policy()]:
            self.assertEqual(p.ttl, datetime.timedelta(seconds=3600))
            self.assertIs(p.refresh_on_access, False)
            self.assertIsNone(p.max_size)
        self.assertEqual(QELMCachePolicy.ttl.__doc__, "Time-to-live for cache entries")
        self.assertEqual(QELMCachePolicy.refresh_on_access.__doc__, "Whether to refresh TTL on access")
        self.assertEqual(QELMCachePolicy.max_size.__doc__, "Maximum size for cached data in bytes")

    def test_ttl(self):
        p = QELMCachePolicy()
        for span in [datetime.timedelta(days=1, microseconds=30), datetime.timedelta(0),
                     datetime.timedelta(days=999_999_999, seconds=86399, microseconds=999_999)]:
            p.ttl = span
            self.assertEqual(p.ttl, span)
        p.ttl = None
        self.assertIsNone(p.ttl)
        with self.assertRaises(ValueError):
            p.ttl = datetime.timedelta(seconds=-1)
        with self.assertRaises(TypeError) as cm:
            p.ttl = 5
        self.assertTrue(str(cm.exception).startswith("argument 'ttl': "), str(cm.exception))
        self.assertIsNone(p.ttl)
        with self.assertRaises(AttributeError):
            del p.ttl

    def test_other_fields(self):
        p = QELMCachePolicy()
        p.refresh_on_access = True
        p.max_size = U64_MAX
        self.assertEqual((p.refresh_on_access, p.max_size), (True, U64_MAX))
        p.max_size = None
        self.assertIsNone(p.max_size)
        with self.assertRaises(TypeError):
            p.refresh_on_access = 1
        with self.assertRaises(OverflowError):
            p.max_size = -1
        with self.assertRaises(AttributeError):
            del p.max_size


class Module(unittest.TestCase):
    PREFIX = "Cache manager initialized with backend: "

    def test_default_configuration(self):
        m = QELMCacheModule(QELMCacheConfig())
        self.assertEqual(m.get_cache_manager_status(), self.PREFIX + "Memory")
        self.assertEqual(QELMCacheModule(config=QELMCacheConfig()).get_cache_manager_status(),
                         self.PREFIX + "Memory")

    def test_keeps_its_own_copy(self):
        c = QELMCacheConfig()
        m = QELMCacheModule(c)
        c.backend_type = QELMCacheBackendType.Redis
        self.assertEqual(m.get_cache_manager_status(), self.PREFIX + "Memory")

    def test_fallback_names_the_backend_in_use_and_logs_the_cause(self):
        for kind in ["Redis", "Hybrid"]:
            with self.subTest(kind=kind):
                c = QELMCacheConfig()
                c.backend_type = getattr(QELMCacheBackendType, kind)
                c.redis_url = "not a redis url"
                with self.assertLogs("QELM.Cache", level="WARNING") as logs:
                    m = QELMCacheModule(c)
                self.assertEqual(m.get_cache_manager_status(), self.PREFIX + "Memory")
                (record,) = logs.records
                self.assertTrue(record.getMessage().startswith(
                    f"Falling back to the Memory cache backend: cannot use {kind}: "), record.getMessage())

    def test_argument_errors(self):
        with self.assertRaises(TypeError):
            QELMCacheModule()
        with self.assertRaises(TypeError) as cm:
            QELMCacheModule(QELMCachePolicy())
        self.assertEqual(str(cm.exception),
                         "argument 'config': 'QELMCachePolicy' object cannot be cast as 'QELMCacheConfig'")
        with self.assertRaises(TypeError):
            QELMCacheModule.get_cache_manager_status(QELMCacheConfig())


class Registration(unittest.TestCase):
    def test_cache_submodule(self):
        names = ["QELMCacheModule", "QELMCacheManager", "QELMCacheConfig", "QELMCacheBackendType",
                 "QELMCachePolicy", "QELMCacheStats", "QELMCachedValue", "QELMCacheEvent"]
        self.assertEqual(qelm.cache.__all__, names)
        for n in names:
            self.assertIs(getattr(qelm.cache, n), getattr(qelm, n))


class InsideAppRun(ProjectDir):
    def test_cache_calls_in_py_run_callback(self):
        seen = []
        m = QELMCacheManager()

        def callback():
            m.set("inside", "run", None)
            seen.append(m.get("inside"))
            seen.append(QELMCacheModule(QELMCacheConfig()).get_cache_manager_status())

        self.run_app(qelm.QELMAppBuilder(), callback)
        self.assertEqual(seen, ["run", "Cache manager initialized with backend: Memory"])


if __name__ == "__main__":
    unittest.main()
