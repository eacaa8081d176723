"""The service context, the built-in module classes and the lock error from Python."""

import gc
import os
import unittest

import qelm
from app_support import ProjectDir

QUIET = "log:\n  console_enabled: false\n"


class ServiceContext(ProjectDir):
    config_yaml = QUIET + "fs:\n  app_data_root: data\nanswer: '42'\n"

    def test_made_from_the_current_directory(self):
        ctx = qelm.QELMServiceContext()
        fs = ctx.fs()
        self.assertEqual(fs.get_project_root(), self.root)
        self.assertEqual(os.path.realpath(fs.get_app_dir()), os.path.join(self.root, "data"))
        self.assertEqual(ctx.config().get("answer"), "42")
        self.assertIsNone(ctx.metrics_registry())
        a, b = ctx.hooks(), ctx.hooks()
        self.assertIsInstance(a, qelm.QELMHookBus)
        self.assertIsNot(a, b)
        self.assertIsInstance(ctx.logger(), qelm.QELMLogger)
        with self.assertRaises(TypeError):
            qelm.QELMServiceContext(1)

    def test_copies_share_the_logger_and_the_metrics(self):
        runtime = qelm.QELMAppBuilder().py_build()
        first, second = runtime.get_context(), runtime.get_context()
        metric = qelm.QELMMetric(qelm.QELMMetricConfig("jobs_total", qelm.QELMMetricType.Counter))
        first.metrics_registry().register(metric)
        self.assertEqual(second.metrics_registry().get_all_metric_names(), ["jobs_total"])
        first.logger().info("test.one", "from the first copy")
        runtime.logger().info("test.two", "from the runtime")
        del first, second, runtime, metric
        lines = self.log_lines(app_dir="data")
        self.assertTrue(any("from the first copy" in l for l in lines))
        self.assertTrue(any("from the runtime" in l for l in lines))

    def test_analytics_switch_from_the_configuration(self):
        with open(os.path.join("config", "qlm.yaml"), "a", encoding="utf-8") as f:
            f.write("analytics:\n  enabled: false\n")
        qelm.QELMAppBuilder().py_build().py_run(lambda: None)
        gc.collect()
        self.assertFalse(os.path.exists(self.data_path("observability", "lifecycle_analytics.json", app_dir="data")))


class BuiltinModuleClasses(unittest.TestCase):
    def test_lifecycle_observer(self):
        o = qelm.QELMLifecycleObserver()
        self.assertEqual((o.name(), o.is_critical(), repr(o)), ("QELM.LifecycleObserver", False, "QELMLifecycleObserver"))

    def test_log_analytics_is_a_name_only(self):
        with self.assertRaises(TypeError):
            qelm.QELMLogAnalyticsModule()


class LockError(unittest.TestCase):
    def test_factories_and_texts(self):
        cases = [
            (qelm.QELMLockError.create_poisoned("cache"), True, "Lock poisoned during acquisition: cache",
             'QELMLockError { context: "cache", is_poisoned: true }'),
            (qelm.QELMLockError.create_from_context("cache"), False, "Lock acquisition failed: cache",
             'QELMLockError { context: "cache", is_poisoned: false }'),
            (qelm.QELMLockError("", False), False, "Lock acquisition failed: ",
             'QELMLockError { context: "", is_poisoned: false }'),
            (qelm.QELMLockError(context='a"b\n', is_poisoned=True), True, 'Lock poisoned during acquisition: a"b\n',
             'QELMLockError { context: "a\\"b\\n", is_poisoned: true }'),
        ]
        for err, poisoned, text, debug in cases:
            with self.subTest(text=text):
                self.assertEqual((err.is_poisoned, str(err), repr(err)), (poisoned, text, debug))
        self.assertIs(type(qelm.QELMLockError("x", True).create_poisoned("y")), qelm.QELMLockError)

    def test_errors(self):
        with self.assertRaisesRegex(TypeError, "^argument 'is_poisoned': "):
            qelm.QELMLockError("x", 1)
        with self.assertRaisesRegex(TypeError, "^argument 'context': "):
            qelm.QELMLockError.create_poisoned(None)
        err = qelm.QELMLockError("x", False)
        with self.assertRaises(AttributeError):
            err.context = "y"
        self.assertEqual(err.context, "x")
        self.assertFalse(issubclass(qelm.QELMLockError, BaseException))


if __name__ == "__main__":
    unittest.main()
