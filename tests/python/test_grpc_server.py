"""The gRPC service registry and its Python handlers."""

import sys
import threading
import unittest

import qelm
import qelm_grpctest
from app_support import ProjectDir


class Registry(unittest.TestCase):
    def test_entries(self):
        r = qelm.QELMGrpcServiceRegistryPy()
        self.assertIs(qelm.QELMGrpcServiceRegistryPy, qelm.grpc.QELMGrpcServiceRegistryPy)
        self.assertEqual(r.list_services(), [])
        for name in ("pkg.Svc", "PKG.SVC", "", "pkg.Svc"):
            self.assertIsNone(r.register(name, lambda m, b: b))
        listed = r.list_services()
        self.assertEqual(sorted(listed), ["", "PKG.SVC", "pkg.Svc"])
        listed.clear()
        self.assertEqual(len(r.list_services()), 3)
        self.assertIsNot(r.list_services(), r.list_services())
        with self.assertRaisesRegex(TypeError, "service_name"):
            r.register(b"x", print)

    def test_replacing_releases_the_first_handler(self):
        r = qelm.QELMGrpcServiceRegistryPy()
        first, second = object(), object()
        before = sys.getrefcount(first)
        r.register("s", first)
        self.assertEqual(sys.getrefcount(first), before + 1)
        r.register("s", second)
        self.assertEqual(sys.getrefcount(first), before)
        del r
        self.assertEqual(sys.getrefcount(second), before)


class InsidePyRun(ProjectDir):
    config_yaml = "log:\n  console_enabled: false\n"

    def test_register_and_list_in_a_callback(self):
        r = qelm.QELMGrpcServiceRegistryPy()
        seen = []

        def body():
            r.register("in.run", print)
            seen.append(r.list_services())

        qelm.QELMAppBuilder().py_build().py_run(body)
        self.assertEqual(seen, [["in.run"]])


class Handlers(unittest.TestCase):
    def dispatch(self, handler, body=b"hi", method="Say"):
        r = qelm_grpctest.Registry()
        r.register("svc", handler)
        return r.dispatch("svc", method, body)

    def test_replies(self):
        seen = []

        def record(method, body):
            seen.append((type(method), method, type(body), body))
            return body

        self.assertEqual(self.dispatch(record), b"hi")
        self.assertEqual(seen, [(str, "Say", bytes, b"hi")])
        for reply in (b"hi", bytearray(b"hi"), [104, 105]):
            self.assertEqual(self.dispatch(lambda m, b, reply=reply: reply), b"hi")

    def test_failures(self):
        def fails(method, body):
            raise ValueError("bad body")

        with self.assertRaises(RuntimeError) as e:
            self.dispatch(fails)
        text = str(e.exception)
        self.assertTrue(text.startswith("Python handler error: ValueError: ValueError('bad body')"), text)
        self.assertIn("in fails", text)  # the traceback
        for reply in ("hi", [256], 5):
            with self.assertRaises(RuntimeError) as e:
                self.dispatch(lambda m, b, reply=reply: reply)
            self.assertTrue(str(e.exception).startswith("Failed to extract response bytes: "), reply)
        with self.assertRaisesRegex(RuntimeError, "^Python handler error: TypeError"):
            self.dispatch(object())
        r = qelm_grpctest.Registry()
        with self.assertRaisesRegex(RuntimeError, "^gRPC error: Service not found: nope$"):
            r.dispatch("nope", "m", b"")

    def test_handler_runs_while_other_threads_hold_the_lock(self):
        # The handler thread waits for the interpreter lock like any other thread.
        results = []
        threads = [threading.Thread(target=lambda i=i: results.append(self.dispatch(lambda m, b: b, bytes([i]))))
                   for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(sorted(results), [bytes([i]) for i in range(8)])


if __name__ == "__main__":
    unittest.main()
