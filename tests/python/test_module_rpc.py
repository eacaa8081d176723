"""The module RPC classes from Python: the call and response records and the
endpoint's two queries."""

import unittest

import qelm
from app_support import ProjectDir
from qelm import QELMMethodCall, QELMMethodResponse, QELMModuleClient, QELMModuleEndpoint, QELMModuleRPC


class BytesSub(bytes):
    pass


class MethodCall(unittest.TestCase):
    def test_accepted_params(self):
        for params in [b"\x00\xff", bytearray(b"ab"), [1, 2, 3], (0, 255), b"", [], BytesSub(b"x"), range(3)]:
            with self.subTest(params=params):
                self.assertIsInstance(QELMMethodCall("m", params), QELMMethodCall)
        self.assertIsInstance(QELMMethodCall(params=[1], method_name="m"), QELMMethodCall)

    def test_refused_arguments(self):
        cases = [
            (TypeError, "^argument 'params': ", ("m", "x")),
            (TypeError, "^argument 'params': ", ("m", [1, "2"])),
            (TypeError, "^argument 'params': ", ("m", [1.0])),
            (TypeError, "^argument 'params': ", ("m", 5)),
            (OverflowError, "^out of range", ("m", [256])),
            (OverflowError, "", ("m", [-1])),
            # method_name is converted first: params is not looked at
            (TypeError, "^argument 'method_name': ", (1, "x")),
            (TypeError, "^argument 'method_name': ", (b"m", [256])),
            (TypeError, "missing 1 required", ("m",)),
            (TypeError, "", ("m", b"", 1)),
        ]
        for error, pattern, args in cases:
            with self.subTest(args=args):
                with self.assertRaisesRegex(error, pattern):
                    QELMMethodCall(*args)

    def test_response_and_uncreatable_classes(self):
        self.assertIsInstance(QELMMethodResponse(), QELMMethodResponse)
        for call in [lambda: QELMMethodResponse(1), lambda: QELMMethodResponse(x=1), QELMModuleRPC, QELMModuleClient,
                     lambda: QELMModuleRPC(5)]:
            with self.assertRaises(TypeError):
                call()


class Endpoint(ProjectDir):
    def test_module_name_exactly(self):
        for name in ["", "orders", "caf\u00e9 \u4e2d\u6587 \U0001f600", "a\x00b"]:
            with self.subTest(name=name):
                self.assertEqual(QELMModuleEndpoint(name).get_module_name(), name)
        self.assertEqual(QELMModuleEndpoint(module_name="k").get_module_name(), "k")
        with self.assertRaisesRegex(TypeError, "^argument 'module_name': "):
            QELMModuleEndpoint(b"x")

    def test_list_methods_new_empty_list(self):
        e = QELMModuleEndpoint("m")
        a, b = e.list_methods(), e.list_methods()
        self.assertEqual(a, [])
        self.assertIs(type(a), list)
        self.assertIsNot(a, b)

    def test_list_methods_inside_run_callback(self):
        e = QELMModuleEndpoint("m")
        seen = []
        runtime = qelm.QELMAppBuilder().py_build()
        self.assertIsNone(runtime.py_run(lambda: seen.append(e.list_methods())))
        self.assertEqual(seen, [[]])


if __name__ == "__main__":
    unittest.main()
