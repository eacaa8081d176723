"""Import facts of the extension module qelm."""

import importlib
import os
import subprocess
import sys
import tempfile
import unittest

import qelm

SUBMODULES = ["device", "cache", "fs", "hooks", "observability", "queue", "gateway", "service_mesh", "auth",
              "database", "validation", "protocol", "grpc", "ws"]


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                          env=os.environ.copy())


class ModuleFacts(unittest.TestCase):
    def test_name_doc_and_all(self):
        self.assertEqual(qelm.__name__, "qelm")
        self.assertEqual(qelm.__doc__, "Initialize the Python module")
        self.assertIsInstance(qelm.__all__, list)
        self.assertEqual(qelm.__all__[-14:], SUBMODULES)
        self.assertEqual(qelm.__all__[0], "QELMAppBuilder" if hasattr(qelm, "QELMAppBuilder") else qelm.__all__[0])
        self.assertIn("QELMError", qelm.__all__)
        self.assertFalse(hasattr(qelm, "__path__"))
        self.assertFalse(any(callable(v) and not isinstance(v, type) for v in vars(qelm).values()))

    def test_submodules_are_attributes_only(self):
        for name in SUBMODULES:
            with self.subTest(submodule=name):
                sub = getattr(qelm, name)
                self.assertEqual(sub.__name__, name)
                self.assertIsNone(sub.__doc__)
                self.assertNotIn(f"qelm.{name}", sys.modules)
        from qelm import fs  # noqa: F401 - an attribute import works
        with self.assertRaises(ModuleNotFoundError):
            importlib.import_module("qelm.fs")

    def test_second_import_returns_the_same_object(self):
        first = sys.modules.pop("qelm")
        try:
            again = importlib.import_module("qelm")
            self.assertIs(again, first)
        finally:
            sys.modules["qelm"] = first

    def test_variant_classes_are_not_module_attributes(self):
        self.assertFalse(hasattr(qelm, "QELMError_Io"))
        self.assertIs(qelm.QELMError.Io.__base__, qelm.QELMError)


class SubInterpreters(unittest.TestCase):
    # Runs `import qelm` in a sub-interpreter (legacy settings, so that the
    # module itself decides) and writes the outcome to a file.
    SUB_IMPORT = (
        "import _interpreters\n"
        "interp = _interpreters.create('legacy')\n"
        "_interpreters.run_string(interp, {script!r})\n"
        "_interpreters.destroy(interp)\n"
    )
    SCRIPT = (
        "try:\n"
        "    import qelm\n"
        "    result = 'imported'\n"
        "except ImportError as e:\n"
        "    result = 'ImportError: ' + str(e)\n"
        "open({path!r}, 'w').write(result)\n"
    )
    MAIN_IMPORT = (
        "try:\n"
        "    import qelm\n"
        "    print('main imported')\n"
        "except ImportError as e:\n"
        "    print('main ImportError:', e)\n"
    )

    def sub_import(self, first):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "result")
            sub = self.SUB_IMPORT.format(script=self.SCRIPT.format(path=path))
            code = self.MAIN_IMPORT + sub if first == "main" else sub + self.MAIN_IMPORT
            proc = run_python(code)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            with open(path) as f:
                return f.read(), proc.stdout

    def test_sub_interpreter_after_main_is_refused(self):
        result, stdout = self.sub_import("main")
        self.assertIn("main imported", stdout)
        self.assertTrue(result.startswith("ImportError"), result)
        self.assertIn("do not yet support subinterpreters", result)

    def test_sub_interpreter_first_is_refused_too(self):
        # CPython 3.13 runs a single-phase init function in the main
        # interpreter first, so the main interpreter is always the recorded one.
        result, stdout = self.sub_import("sub")
        self.assertTrue(result.startswith("ImportError"), result)
        self.assertIn("do not yet support subinterpreters", result)
        self.assertIn("main imported", stdout)

if __name__ == "__main__":
    unittest.main()
