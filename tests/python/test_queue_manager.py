"""The queue module and manager classes, and the batch operations of the
queue backends (through the test extension, which can reach a manager)."""

import socket
import threading
import unittest
import uuid

import qelm
from qelm_queuetest import Backend, Manager, Message
from support import service_setting, told_by_a_child


class QueueModule(unittest.TestCase):
    def test_constructor(self):
        self.assertIsInstance(qelm.QELMQueueModule(), qelm.QELMQueueModule)
        self.assertIs(qelm.queue.QELMQueueModule, qelm.QELMQueueModule)
        self.assertEqual(qelm.QELMQueueModule.__text_signature__, "()")
        for args, kwargs in (((1,), {}), ((), {"config": None})):
            with self.assertRaises(TypeError):
                qelm.QELMQueueModule(*args, **kwargs)

    def test_inside_py_run(self):
        runtime = qelm.QELMAppBuilder().py_build()
        made = []
        runtime.py_run(lambda: made.append(qelm.QELMQueueModule()))
        self.assertIsInstance(made[0], qelm.QELMQueueModule)

    def test_manager_has_no_constructor(self):
        with self.assertRaises(TypeError):
            qelm.QELMQueueManager()
        self.assertIs(qelm.queue.QELMQueueManager, qelm.QELMQueueManager)
        for name, signature in (("get_queue", "($self, name)"), ("create_queue", "($self, name)"),
                                ("list_queues", "($self)"), ("delete_queue", "($self, name)")):
            method = getattr(qelm.QELMQueueManager, name)
            self.assertEqual((method.__text_signature__, method.__doc__), (signature, None))
        with self.assertRaises(TypeError):
            qelm.QELMQueueManager.get_queue(Manager("memory", ""), "x")


class MemoryManager(unittest.TestCase):
    def setUp(self):
        self.m = Manager("memory", "memory://localhost")

    def test_create_find_list_delete(self):
        m = self.m
        self.assertEqual(m.list_queues(), [])
        self.assertEqual(m.create_queue("orders"), "orders")
        m.backend("orders").create_producer().send(Message(b"x"))
        self.assertEqual(m.create_queue(name="orders"), "orders")
        self.assertEqual(m.backend("orders").get_queue_stats().message_count, 1)
        self.assertEqual(m.get_queue("orders"), ())
        self.assertIsNone(m.get_queue("Orders"))
        self.assertIsNone(m.get_queue(""))
        self.assertEqual(m.create_queue(""), "")
        self.assertEqual(m.get_queue(name=""), ())
        listed = m.list_queues()
        self.assertEqual(sorted(listed), ["", "orders"])
        self.assertIsNone(m.delete_queue("orders"))
        self.assertIsNone(m.delete_queue("orders"))
        self.assertIsNone(m.get_queue("orders"))
        self.assertEqual(sorted(listed), ["", "orders"])
        self.assertEqual(m.list_queues(), [""])

    def test_argument_errors(self):
        for method in (self.m.get_queue, self.m.create_queue, self.m.delete_queue):
            for args, kwargs in (((), {}), (("a", "b"), {}), ((1,), {}), ((None,), {}), ((), {"nam": "a"})):
                with self.subTest(method=method.__name__, args=args, kwargs=kwargs):
                    with self.assertRaises(TypeError):
                        method(*args, **kwargs)
        with self.assertRaisesRegex(TypeError, "argument 'name'"):
            self.m.create_queue(5)
        with self.assertRaises(TypeError):
            self.m.list_queues(1)

    def test_creation_errors(self):
        cases = (
            ("kafka", "kafka://localhost", "Failed to create queue: Configuration error: Kafka support is disabled. "
             "Enable the 'kafka' feature to use Kafka backend."),
            ("redis", "http://user:s3cret@localhost", "Failed to create queue: Redis error: "),
        )
        for kind, url, text in cases:
            with self.subTest(kind=kind):
                m = Manager(kind, url)
                with self.assertRaises(RuntimeError) as caught:
                    m.create_queue("q")
                self.assertTrue(str(caught.exception).startswith(text), str(caught.exception))
                self.assertNotIn("s3cret", str(caught.exception))
                self.assertIsNone(m.get_queue("q"))


class Batches(unittest.TestCase):
    """send_many, receive_batch and ack_batch on each backend."""

    def check(self, backend):
        p, c = backend.create_producer(), backend.create_consumer("c-" + uuid.uuid4().hex)
        self.assertEqual(c.receive_batch(0), [])
        sent = [Message(bytes([i])) for i in range(3)]
        p.send_many(sent)
        self.assertEqual([m.payload for m in sent], [b"\x00", b"\x01", b"\x02"])
        got = c.receive_batch(4)
        self.assertEqual(len(got), 4)
        self.assertEqual([m.payload for m in got[:3]], [m.payload for m in sent])
        self.assertIsNone(got[3])
        c.ack_batch([m.id for m in got[:3]])
        with self.assertRaises(RuntimeError):
            c.receive_batch(1 << 63)
        self.assertEqual(backend.get_queue_stats().message_count, 0)

    def test_memory(self):
        self.check(Backend("memory", "batch"))

    def test_redis(self):
        url = service_setting("QELM_TEST_REDIS_URL")
        b = Backend("redis", "qelm-test-batch-" + uuid.uuid4().hex, url, receive_wait_ms=100)
        try:
            self.check(b)
        finally:
            b.delete_queue()

    def test_rabbitmq(self):
        url = service_setting("QELM_TEST_AMQP_URL")
        b = Backend("rabbitmq", "qelm-test-batch-" + uuid.uuid4().hex, url, receive_wait_ms=300)
        try:
            self.check(b)
        finally:
            b.delete_queue()


def redis_command(host, port, *words):
    """One command over a plain socket; the reply's first line."""
    with socket.create_connection((host, int(port)), timeout=60) as s:
        s.sendall(("*%d\r\n" % len(words) + "".join("$%d\r\n%s\r\n" % (len(w), w) for w in words)).encode())
        return s.recv(4096).split(b"\r\n")[0]


class ServerManagers(unittest.TestCase):
    def test_redis_queue_created_without_server_then_used(self):
        down = Manager("redis", "redis://127.0.0.1:1/0")
        self.assertEqual(down.create_queue("q"), "q")
        url = service_setting("QELM_TEST_REDIS_URL")
        host, port = service_setting("QELM_TEST_REDIS_HOST"), service_setting("QELM_TEST_REDIS_PORT")
        name = "qelm-test-mgr-" + uuid.uuid4().hex
        m = Manager("redis", url)
        self.assertEqual(m.create_queue(name), name)
        self.assertEqual(m.pool_idle(), 0)
        m.backend(name).create_producer().send(Message(b"hi"))
        self.assertEqual(redis_command(host, port, "LLEN", name), b":1")
        self.assertIsNone(m.delete_queue(name))
        self.assertEqual(redis_command(host, port, "EXISTS", name), b":0")

    def test_rabbitmq_wrong_password(self):
        url = service_setting("QELM_TEST_AMQP_URL")
        host, port = service_setting("QELM_TEST_AMQP_HOST"), service_setting("QELM_TEST_AMQP_PORT")
        user = service_setting("QELM_TEST_AMQP_USER")
        m = Manager("rabbitmq", "amqp://%s:wr0ng-pw@%s:%s/" % (user, host, port))
        with self.assertRaises(RuntimeError) as caught:
            m.create_queue("q")
        self.assertTrue(str(caught.exception).startswith("Failed to create queue: RabbitMQ error: "))
        self.assertNotIn("wr0ng-pw", str(caught.exception))
        self.assertEqual(m.pool_idle(), 0)
        ok = Manager("rabbitmq", url)
        name = "qelm-test-mgr-" + uuid.uuid4().hex
        self.assertEqual(ok.create_queue(name), name)
        self.assertIsNone(ok.delete_queue(name))

    def test_silent_broker_holds_up_nothing(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        listener.settimeout(90)
        port = listener.getsockname()[1]
        # The login waits far longer than the test: only the broker's leaving ends it.
        m = Manager("rabbitmq", "amqp://guest:guest@127.0.0.1:%d/" % port, connect_timeout_ms=120_000)
        outcome = []

        def create():
            try:
                m.create_queue("slow")
            except RuntimeError as e:
                outcome.append(str(e))

        worker = threading.Thread(target=create)
        worker.start()
        try:
            broker, _ = listener.accept()
            # This thread runs while the call waits on the broker: the call let
            # go of the interpreter lock, and the manager answers meanwhile.
            self.assertTrue(worker.is_alive())
            self.assertIsNone(m.get_queue("slow"))
            self.assertEqual(m.list_queues(), [])
            self.assertTrue(worker.is_alive())
            broker.close()
        finally:
            worker.join(90)
            listener.close()
        self.assertFalse(worker.is_alive())
        self.assertEqual(len(outcome), 1)
        self.assertTrue(outcome[0].startswith("Failed to create queue: RabbitMQ error: "), outcome[0])

    def test_fork_while_a_queue_is_being_created(self):
        # The child creates its own queue, of that name or another, and fails
        # within its own timeout: it never waits for the parent's creation.
        failure = "Failed to create queue: RabbitMQ error: login failed: timed out waiting for the broker"
        for name in ("slow", "other"):
            with self.subTest(name=name):
                listener = socket.create_server(("127.0.0.1", 0))
                self.addCleanup(listener.close)
                listener.settimeout(60)
                m = Manager("rabbitmq", "amqp://guest:guest@127.0.0.1:%d/" % listener.getsockname()[1],
                            connect_timeout_ms=2000)

                def create(queue):
                    try:
                        m.create_queue(queue)
                        return "created"
                    except RuntimeError as e:
                        return str(e)

                outcomes = []
                worker = threading.Thread(target=lambda: outcomes.append(create("slow")))
                worker.start()
                try:
                    broker, _ = listener.accept()  # the creation waits on the broker
                    self.addCleanup(broker.close)
                    child = told_by_a_child(lambda: create(name))
                finally:
                    worker.join()
                self.assertEqual(child, failure)
                self.assertEqual(outcomes, [failure])


if __name__ == "__main__":
    unittest.main()
