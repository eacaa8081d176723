"""The queue classes of qelm: messages, statistics, settings and the backend
type, with their argument conversions, defaults and copies."""

import re
import unittest

import qelm

UUID_V4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
Q = qelm.queue


def comparable(value):
    """A property's value in a form that compares by content."""
    if isinstance(value, Q.QELMQueueBackendType):
        return int(value)
    if isinstance(value, Q.QELMRetryPolicy):
        return (value.max_retries, value.initial_delay_ms, value.max_delay_ms, value.backoff_multiplier)
    return value


class Messages(unittest.TestCase):
    def test_payload_forms(self):
        for payload in (b"hi", bytearray(b"hi"), [104, 105], (104, 105)):
            with self.subTest(payload=payload):
                self.assertEqual(Q.QELMQueueMessage(payload).get_payload_string(), "hi")
        self.assertEqual(Q.QELMQueueMessage(b"").get_payload_string(), "")
        self.assertEqual(Q.QELMQueueMessage.py_new_with_string("\u00e9").get_payload_string(), "\u00e9")
        self.assertEqual(Q.QELMQueueMessage(b"\xffA").get_payload_string(), "\ufffdA")
        self.assertEqual(Q.QELMQueueMessage(b"a\xe2\x82b\xf0\x9f").get_payload_string(), "a\ufffdb\ufffd")

    def test_argument_errors(self):
        cases = [
            (lambda: Q.QELMQueueMessage("text"), TypeError, "argument 'payload'"),
            (lambda: Q.QELMQueueMessage(5), TypeError, "argument 'payload'"),
            (lambda: Q.QELMQueueMessage(["a"]), TypeError, "argument 'payload'"),
            (lambda: Q.QELMQueueMessage([256]), OverflowError, ""),
            (lambda: Q.QELMQueueMessage([-1]), OverflowError, ""),
            (lambda: Q.QELMQueueMessage.py_new_with_string(b"x"), TypeError, "argument 'payload'"),
            (lambda: Q.QELMQueueMessage(), TypeError, "payload"),
            (lambda: Q.QELMQueueStats(None), TypeError, "argument 'queue_name'"),
            (lambda: Q.QELMQueueStats(), TypeError, "queue_name"),
        ]
        for call, kind, text in cases:
            with self.subTest(text=text, kind=kind):
                with self.assertRaises(kind) as raised:
                    call()
                self.assertIn(text, str(raised.exception))

    def test_ids_are_fresh_uuid_v4(self):
        ids = {Q.QELMQueueMessage(b"x").get_id() for _ in range(100)}
        self.assertEqual(len(ids), 100)
        for i in ids:
            self.assertRegex(i, UUID_V4)

    def test_stats_only_construct(self):
        s = Q.QELMQueueStats("orders")
        self.assertEqual([n for n in dir(s) if not n.startswith("__")], [])


class Settings(unittest.TestCase):
    def test_defaults(self):
        for c in (Q.QELMQueueConfig(), Q.QELMQueueConfig.py_new_with_memory_backend()):
            self.assertTrue(c.enabled)
            self.assertEqual(int(c.backend_type), 0)
            self.assertEqual(c.connection_string, "memory://localhost")
            self.assertEqual((c.max_connections, c.message_max_size), (10, 1048576))
            self.assertEqual((c.consumer_timeout_ms, c.producer_timeout_ms), (30000, 5000))
            self.assertIsNone(c.dead_letter_config)
            p = c.retry_policy
            self.assertEqual((p.max_retries, p.initial_delay_ms, p.max_delay_ms, p.backoff_multiplier),
                             (3, 1000, 60000, 2.0))
        r = Q.QELMQueueConfig.py_new_with_redis_backend(" redis://x:pw@h/1 ")
        self.assertEqual(r.connection_string, " redis://x:pw@h/1 ")
        self.assertEqual(int(r.backend_type), 3)
        self.assertEqual(r.producer_timeout_ms, 5000)
        d = Q.QELMDeadLetterConfig()
        self.assertEqual((d.enabled, d.max_retry_count, d.dead_letter_queue_name, d.ttl_hours),
                         (False, 3, "dead_letter", 24))
        e = Q.QELMDeadLetterConfig.py_new_enabled("dlq", 48)
        self.assertEqual((e.enabled, e.max_retry_count, e.dead_letter_queue_name, e.ttl_hours), (True, 3, "dlq", 48))
        v = Q.QELMRetryPolicy.py_new_with_values(9, 50, 10, 0.5)  # stored unchecked
        self.assertEqual((v.max_retries, v.initial_delay_ms, v.max_delay_ms, v.backoff_multiplier), (9, 50, 10, 0.5))

    def test_nested_values_are_copies(self):
        c = Q.QELMQueueConfig()
        p = c.retry_policy
        p.max_retries = 7
        self.assertEqual(c.retry_policy.max_retries, 3)
        c.retry_policy = p
        p.max_retries = 8
        self.assertEqual(c.retry_policy.max_retries, 7)
        d = Q.QELMDeadLetterConfig()
        c.dead_letter_config = d
        d.ttl_hours = 1
        self.assertEqual(c.dead_letter_config.ttl_hours, 24)
        self.assertIsNot(c.dead_letter_config, c.dead_letter_config)
        c.dead_letter_config = None
        self.assertIsNone(c.dead_letter_config)
        c.backend_type = Q.QELMQueueBackendType.Redis
        self.assertIsNot(c.backend_type, c.backend_type)
        self.assertEqual(int(c.backend_type), 3)

    def test_property_writes(self):
        c = Q.QELMQueueConfig()
        p = Q.QELMRetryPolicy()
        cases = [
            (c, "max_connections", -1, OverflowError), (c, "max_connections", 4294967296, OverflowError),
            (c, "message_max_size", 2**64, OverflowError), (c, "enabled", 1, TypeError),
            (c, "connection_string", b"x", TypeError), (c, "backend_type", 3, TypeError),
            (c, "retry_policy", None, TypeError), (c, "dead_letter_config", Q.QELMRetryPolicy(), TypeError),
            (p, "backoff_multiplier", "2", TypeError), (p, "max_retries", 1.5, TypeError),
        ]
        for obj, name, value, kind in cases:
            with self.subTest(name=name, value=value):
                before = getattr(obj, name)
                with self.assertRaises(kind) as raised:
                    setattr(obj, name, value)
                if kind is TypeError:
                    self.assertIn(f"argument '{name}'", str(raised.exception))
                self.assertEqual(comparable(getattr(obj, name)), comparable(before))
        c.max_connections = 4294967295
        c.message_max_size = 2**64 - 1
        p.backoff_multiplier = 3
        self.assertEqual((c.max_connections, c.message_max_size, p.backoff_multiplier), (4294967295, 2**64 - 1, 3.0))

    def test_properties_cannot_be_deleted(self):
        for obj in (Q.QELMQueueConfig(), Q.QELMRetryPolicy(), Q.QELMDeadLetterConfig()):
            for name in [n for n, v in vars(type(obj)).items() if type(v).__name__ == "getset_descriptor"]:
                with self.subTest(cls=type(obj).__name__, name=name):
                    before = getattr(obj, name)
                    with self.assertRaises(AttributeError) as raised:
                        delattr(obj, name)
                    self.assertEqual(str(raised.exception), "can't delete attribute")
                    self.assertEqual(type(getattr(obj, name)), type(before))


class BackendType(unittest.TestCase):
    def test_from_string(self):
        T = Q.QELMQueueBackendType
        cases = {"memory": "Memory", "RabbitMQ": "RabbitMQ", "REDIS": "Redis", "kafka": "Kafka",
                 "\u212Aafka": "Kafka", "kafka ": "Memory", "rabbit": "Memory", "": "Memory"}
        for text, name in cases.items():
            with self.subTest(text=text):
                self.assertEqual(repr(T.from_string(text)), f"QELMQueueBackendType.{name}")
        with self.assertRaises(TypeError):
            T.from_string(None)
        with self.assertRaises(TypeError):
            T()

    def test_values_compare_by_value(self):
        T = Q.QELMQueueBackendType
        self.assertEqual([int(v) for v in (T.Memory, T.RabbitMQ, T.Kafka, T.Redis)], [0, 1, 2, 3])
        c = Q.QELMQueueConfig()
        self.assertEqual(c.backend_type, T.Memory)
        self.assertEqual(T.from_string("redis"), T.Redis)
        self.assertNotEqual(T.Redis, T.Kafka)
        self.assertIs(qelm.QELMQueueBackendType, T)


if __name__ == "__main__":
    unittest.main()
