"""QELMAppBuilder's methods and the module description classes."""

import os
import unittest

import qelm
from app_support import BUILTINS, ProjectDir, Recorder, recording

QUIET = "log:\n  console_enabled: false\n"
MODULE_CLASSES = [qelm.QELMPythonModule, qelm.QELMPythonServiceModule, qelm.QELMPythonAsyncServiceModule,
                  qelm.QELMPythonModuleAdapter]


class BuilderMethods(ProjectDir):
    config_yaml = QUIET

    def test_argument_errors_leave_the_receiver_unchanged(self):
        svc = qelm.QELMPythonServiceModule("svc")
        cases = [
            ("py_with_config", (5,), r"^argument 'config_path': "),
            ("py_with_config", (), r"^QELMAppBuilder\.py_with_config\(\) missing 1 required positional argument"),
            ("py_with_config", ("a", "b"), r"^QELMAppBuilder\.py_with_config\(\) takes 1 positional argument"),
            ("py_with_module", (qelm.QELMPythonModuleAdapter("x"),),
             r"^argument 'module': 'QELMPythonModuleAdapter' object cannot be cast as 'QELMPythonServiceModule'"),
            ("py_with_async_module", (svc,), r"^argument 'module': .*'QELMPythonAsyncServiceModule'"),
            ("py_with_qlm_module", (qelm.QELMPythonModule("p"),), r"^argument 'module': .*'QELMPythonModuleAdapter'"),
            ("py_with_modules", ("ab",), r"^argument 'modules': Can't extract `str` to `Vec`"),
            ("py_with_modules", (5,), r"^argument 'modules': .*'Sequence'"),
            ("py_with_modules", ([svc, 5],), r"^argument 'modules': "),
            ("py_with_logging", (svc,), r"^argument 'logging_config': .*'QELMLogConfig'"),
            ("py_with_observability", (svc,), r"^argument 'observability_config': .*'QELMObservabilityConfig'"),
        ]
        rec = Recorder()
        builder = qelm.QELMAppBuilder().py_with_module(recording(qelm.QELMPythonServiceModule, "kept", rec))
        for method, args, message in cases:
            with self.subTest(method=method, args=args):
                with self.assertRaisesRegex(TypeError, message):
                    getattr(builder, method)(*args)
        with self.assertRaisesRegex(TypeError, "unexpected keyword argument 'path'"):
            builder.py_with_config(path="x")
        with self.assertRaises(TypeError):
            builder.py_build(1)
        self.assertEqual(set(self.run_app(builder)), {"kept", *BUILTINS})
        self.assertIn(("kept", "init"), rec.calls)

    def test_adding_moves_the_builder_and_leaves_the_receiver_empty(self):
        first = qelm.QELMAppBuilder()
        second = first.py_with_module(qelm.QELMPythonServiceModule("m"))
        self.assertIsNot(first, second)
        self.assertEqual(set(self.run_app(first)), set(BUILTINS))
        third = second.py_with_config("config/qlm.yaml")
        self.assertEqual(set(self.run_app(second)), set(BUILTINS))
        self.assertEqual(set(self.run_app(third)), {"m", *BUILTINS})

    def test_every_adding_method_accepts_its_classes(self):
        svc = qelm.QELMPythonServiceModule
        asvc = qelm.QELMPythonAsyncServiceModule
        adapter = qelm.QELMPythonModuleAdapter
        builder = (qelm.QELMAppBuilder()
                   .py_with_module(svc("s1"))
                   .py_with_modules((svc("s2"), svc("s3")))
                   .py_with_modules([])
                   .py_with_async_module(asvc("a1"))
                   .py_with_async_modules([asvc("a2")])
                   .py_with_qlm_module(adapter("q1"))
                   .py_with_qlm_modules([adapter("q2")])
                   .py_with_python_module(module=adapter("p1"))
                   .py_with_logging(qelm.QELMLogConfig())
                   .py_with_observability(qelm.QELMObservabilityConfig()))
        names = {"s1", "s2", "s3", "a1", "a2", "q1", "q2", "p1", *BUILTINS}
        self.assertEqual(set(self.run_app(builder)), names)

    def test_build_failures_consume_the_builder(self):
        cases = [
            ([("api", ["db"])], "Module api depends on missing module: db"),
            ([("x", ["y"]), ("y", ["x"]), ("z", [])], "Circular dependency detected: x -> y"),
            ([("s", ["s"])], "Circular dependency detected: s"),
        ]
        for modules, message in cases:
            with self.subTest(message=message):
                objects = []
                for name, deps in modules:
                    m = qelm.QELMPythonServiceModule(name)
                    m.dependencies = deps
                    objects.append(m)
                builder = qelm.QELMAppBuilder()
                built = builder.py_with_modules(objects)
                with self.assertRaises(RuntimeError) as caught:
                    built.py_build()
                self.assertEqual(str(caught.exception), message)
                self.assertEqual(set(self.run_app(built)), set(BUILTINS))

    def test_a_configuration_that_is_not_utf8_fails_the_build_as_an_io_error(self):
        for name, content, place in [("a.yaml", b"a: 1\rb: caf\xe9\n", "line 2 column 7"),
                                     ("b.json", b'\xef\xbb\xbf{"k": "caf\xe9"}', "line 1 column 11")]:
            with self.subTest(name=name):
                path = os.path.join(self.root, name)
                with open(path, "wb") as f:
                    f.write(content)
                with self.assertRaises(RuntimeError) as caught:
                    qelm.QELMAppBuilder().py_with_config(path).py_build()
                self.assertEqual(str(caught.exception), "IO error: I/O operation failed: " + path
                                 + ": stream did not contain valid UTF-8 at " + place)

    def test_the_module_values_are_copied_when_added(self):
        rec = Recorder()
        m = recording(qelm.QELMPythonServiceModule, "first", rec)
        builder = qelm.QELMAppBuilder().py_with_module(m).py_with_module(m)
        m.name = "renamed"
        m.dependencies = ["missing"]
        per_module = self.run_app(builder)
        self.assertEqual(per_module["first"], 2 * 3)  # the start events of two modules of the old name
        self.assertNotIn("renamed", per_module)

    def test_a_dependency_on_a_builtin_orders_after_it(self):
        rec = Recorder()
        late = recording(qelm.QELMPythonServiceModule, "late", rec, dependencies=["QELM.LifecycleObserver"])
        early = recording(qelm.QELMPythonServiceModule, "early", rec, priority=-1)
        self.run_app(qelm.QELMAppBuilder().py_with_modules([late, early]))
        self.assertEqual([c for c in rec.calls if c[1] == "init"], [("early", "init"), ("late", "init")])

    def test_logging_settings_replace_the_log_keys(self):
        with open("config/qlm.yaml", "w", encoding="utf-8") as f:
            f.write("log:\n  level: error\n  console_enabled: false\n")
        quiet_error, info = qelm.QELMLogConfig(), qelm.QELMLogConfig()
        quiet_error.level, quiet_error.console_enabled = qelm.QELMLogLevel.Error, False
        info.level, info.console_enabled = qelm.QELMLogLevel.Info, False
        builder = qelm.QELMAppBuilder().py_with_logging(quiet_error).py_with_logging(info)
        info.level = qelm.QELMLogLevel.Error  # changes nothing in the builder
        self.run_app(builder)
        self.assertTrue(any("kind=Shutdown" in line for line in self.log_lines()))

    def test_the_builder_is_final(self):
        with self.assertRaises(TypeError):
            type("Sub", (qelm.QELMAppBuilder,), {})


class ModuleDescriptions(unittest.TestCase):
    def test_defaults_and_round_trips(self):
        for cls in MODULE_CLASSES:
            with self.subTest(cls=cls.__name__):
                m = cls(name="m")
                self.assertEqual((m.name, m.is_critical, m.priority, m.dependencies), ("m", True, 0, []))
                m.dependencies.append("x")
                self.assertEqual(m.dependencies, [], "every read is a fresh list")
                m.dependencies = ("a", "b")
                self.assertEqual(m.dependencies, ["a", "b"])
                m.priority, m.is_critical, m.name = 2147483647, False, ""
                self.assertEqual((m.name, m.is_critical, m.priority), ("", False, 2147483647))
                m.priority = True
                self.assertEqual(m.priority, 1)

    def test_bad_writes_keep_the_value(self):
        cases = [
            ("dependencies", "ab", TypeError), ("dependencies", ["a", 1], TypeError), ("dependencies", 5, TypeError),
            ("is_critical", 1, TypeError), ("priority", 2147483648, OverflowError), ("priority", 1.5, TypeError),
            ("name", b"x", TypeError),
        ]
        m = qelm.QELMPythonServiceModule("m")
        m.dependencies = ["keep"]
        for attr, value, error in cases:
            with self.subTest(attr=attr, value=value):
                before = getattr(m, attr)
                with self.assertRaises(error) as caught:
                    setattr(m, attr, value)
                if error is TypeError:
                    self.assertTrue(str(caught.exception).startswith(f"argument '{attr}': "), caught.exception)
                self.assertEqual(getattr(m, attr), before)
                with self.assertRaisesRegex(AttributeError, "^can't delete attribute$"):
                    delattr(m, attr)

    def test_constructor_errors(self):
        with self.assertRaisesRegex(TypeError, r"^argument 'name': "):
            qelm.QELMPythonModule(5)
        with self.assertRaises(TypeError):
            qelm.QELMPythonModuleAdapter()
        with self.assertRaises(TypeError):
            qelm.QELMPythonServiceModule("a", "b")

    def test_which_classes_can_be_subclassed(self):
        for cls, allowed in zip(MODULE_CLASSES, [False, True, True, False]):
            with self.subTest(cls=cls.__name__):
                if allowed:
                    self.assertIsInstance(type("Sub", (cls,), {})("n"), cls)
                else:
                    with self.assertRaises(TypeError):
                        type("Sub", (cls,), {})


if __name__ == "__main__":
    unittest.main()
