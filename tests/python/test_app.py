"""A Python application run end to end through py_run."""

import gc
import os
import sys
import unittest
import warnings

import qelm
from app_support import BUILTINS, PHASES, ProjectDir, Recorder, recording

CONFIG = """\
log:
  level: info
  console_enabled: false
fs:
  app_data_root: appdata
analytics:
  enabled: true
"""

SYNC_START = ["init", "before_start", "start", "after_start"]
SHUTDOWN = ["before_shutdown", "shutdown", "after_shutdown"]


class CaptureUnraisable:
    def __enter__(self):
        self.seen = []
        self._old = sys.unraisablehook
        sys.unraisablehook = self.seen.append
        return self

    def __exit__(self, *exc):
        sys.unraisablehook = self._old


class ApplicationRun(ProjectDir):
    config_yaml = CONFIG

    def build(self, recorder, fail=None, critical=False):
        store = recording(qelm.QELMPythonServiceModule, "store", recorder, is_critical=critical)
        api = recording(qelm.QELMPythonAsyncServiceModule, "api", recorder, fail=fail, is_async=True,
                        dependencies=["store"], is_critical=critical)
        return qelm.QELMAppBuilder().py_with_async_module(api).py_with_module(store).py_build()

    def test_phases_logs_and_summary(self):
        rec = Recorder()
        runtime = self.build(rec)
        seen = []
        self.assertIsNone(runtime.py_run(lambda: seen.append(list(rec.calls))))
        self.assertEqual(seen, [[]], "the callback runs once, before any phase")
        expected = ([("store", p) for p in SYNC_START] + [("api", p) for p in SYNC_START] +
                    [("store", p) for p in SHUTDOWN] + [("api", p) for p in SHUTDOWN])
        self.assertEqual(rec.calls, expected)
        del runtime

        summary = self.summary(app_dir="appdata")
        self.assertEqual(list(summary), ["per_kind", "per_module", "per_phase", "timestamp", "total_events"])
        self.assertEqual(set(summary["per_module"]), {"store", "api", *BUILTINS})
        # Written in the synchronous shutdown pass: before the asynchronous module's shutdown events.
        self.assertEqual(summary["per_module"]["api"], 4)
        self.assertEqual(summary["per_kind"]["AfterModulesStart"], 2)
        self.assertEqual(summary["per_phase"]["async_start"], 1)
        self.assertGreater(summary["timestamp"], 0)

        lines = self.log_lines(app_dir="appdata")
        lifecycle = [line for line in lines if "QELM.Lifecycle" in line]
        for message in ["kind=BeforeModulesStart module=api phase=async_start",
                        "kind=BeforeModulesShutdown module=store phase=after_shutdown", "kind=Shutdown module=- phase=-"]:
            self.assertEqual(sum(message in line for line in lifecycle), 1, message)
        summary_path = self.data_path("observability", "lifecycle_analytics.json", app_dir="appdata")
        self.assertEqual(sum(f"summary_path={summary_path}" in line for line in lines), 1)

    def test_lifecycle_lines_begin_at_the_observer_init(self):
        # The log's lifecycle lines begin once the built-in observer is initialised: after every module that
        # depends on none and has a priority of 0 or more; the init of a synchronous module after it shows.
        S, A = qelm.QELMPythonServiceModule, qelm.QELMPythonAsyncServiceModule
        cases = [
            ("sync after sync", [(S, "b", {"dependencies": ["a"]}), (S, "a", {})],
             ["BeforeModulesInit module=b phase=init", "AfterModulesInit module=- phase=-"]),
            ("async after sync", [(A, "b", {"dependencies": ["a"]}), (S, "a", {})],
             ["AfterModulesInit module=- phase=-", "BeforeModulesStart module=- phase=-"]),
            ("below 0", [(S, "a", {"priority": -1}), (S, "b", {})],
             ["BeforeModulesInit module=a phase=init", "AfterModulesInit module=- phase=-"]),
            ("independent", [(S, "a", {"priority": 5}), (S, "b", {})],
             ["AfterModulesInit module=- phase=-", "BeforeModulesStart module=- phase=-"]),
        ]
        for name, modules, first in cases:
            with self.subTest(name):
                log = self.data_path("logs", "qlm.log", app_dir="appdata")
                seen = os.path.getsize(log) if os.path.exists(log) else 0
                builder = qelm.QELMAppBuilder()
                for base, module_name, values in modules:
                    module = recording(base, module_name, Recorder(), is_async=base is A, **values)
                    builder = builder.py_with_async_module(module) if base is A else builder.py_with_module(module)
                runtime = builder.py_build()
                runtime.py_run(lambda: None)
                del runtime, module, builder
                gc.collect()
                with open(log, encoding="utf-8") as f:
                    f.seek(seen)
                    kinds = [line.split("kind=")[1].split(" |")[0] for line in f.read().splitlines()
                             if "QELM.Lifecycle" in line]
                self.assertEqual(kinds[:2], first)

    def test_failing_critical_module_ends_run_after_shutting_down_started_ones(self):
        rec = Recorder()
        runtime = self.build(rec, fail="start", critical=True)
        with self.assertRaises(RuntimeError) as caught:
            runtime.py_run(lambda: None)
        self.assertEqual(str(caught.exception), "Module start failed for api: ValueError: start broke")
        api_calls = [("api", p) for p in ["init", "before_start", "start"]]
        self.assertEqual(rec.calls, [("store", p) for p in SYNC_START] + api_calls + [("store", p) for p in SHUTDOWN])
        del runtime
        lines = self.log_lines(app_dir="appdata")
        self.assertTrue(any("module=api phase=async_start error=Module start failed for api: ValueError: start broke"
                            in l for l in lines))
        self.assertTrue(self.summary(app_dir="appdata")["per_module"])  # written by the analytics shutdown

    def test_failed_non_critical_module_is_left_out_of_later_runs(self):
        rec = Recorder()
        flaky = recording(qelm.QELMPythonServiceModule, "flaky", rec, fail="init", is_critical=False)
        runtime = qelm.QELMAppBuilder().py_with_module(flaky).py_build()
        runtime.py_run(lambda: None)
        runtime.py_run(lambda: None)
        self.assertEqual(rec.calls, [("flaky", "init")])
        del runtime
        failures = [l for l in self.log_lines(app_dir="appdata") if "QELM.Runtime" in l]
        self.assertEqual(len(failures), 1)
        self.assertIn("module=flaky phase=init error=Module initialization failed for flaky: ValueError: init broke",
                      failures[0])


class Callback(ProjectDir):
    config_yaml = "log:\n  console_enabled: false\n"

    def setUp(self):
        super().setUp()
        self.runtime = qelm.QELMAppBuilder().py_build()

    def test_raising_or_odd_callbacks_are_reported_and_the_lifecycle_runs(self):
        def raises():
            raise ValueError("from callback")

        async def coroutine():
            raise AssertionError("never awaited")

        cases = [(raises, ValueError), (5, TypeError), (coroutine, None)]
        for callback, reported in cases:
            with self.subTest(callback=callback), CaptureUnraisable() as hook, warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)  # the coroutine is never awaited
                self.assertIsNone(self.runtime.py_run(callback))
                gc.collect()
                self.assertEqual([type(u.exc_value) for u in hook.seen], [reported] if reported else [])
                if reported:
                    self.assertIn("py_run callback", hook.seen[0].err_msg)
        # The analytics module keeps its counts across runs: one lifecycle per call.
        self.assertEqual(self.summary()["per_kind"]["AfterModulesInit"], len(cases))

    def test_qelm_calls_work_inside_the_callback(self):
        results = []

        def callback():
            ctx = self.runtime.get_context()
            results.append(type(ctx.fs()).__name__)
            results.append(type(self.runtime.logger()).__name__)
            inner = qelm.QELMAppBuilder().py_build()
            results.append(type(inner).__name__)

        with CaptureUnraisable() as hook:
            self.runtime.py_run(callback)
        self.assertEqual(hook.seen, [])
        self.assertEqual(results, ["QELMFileSystem", "QELMLogger", "QELMAppRuntime"])

    def test_argument_errors(self):
        with self.assertRaisesRegex(TypeError, r"^QELMAppRuntime\.py_run\(\) missing 1 required"):
            self.runtime.py_run()
        with self.assertRaisesRegex(TypeError, "unexpected keyword argument 'cb'"):
            self.runtime.py_run(cb=print)
        self.assertIsNone(self.runtime.py_run(callback=lambda: None))

    def test_runtime_cannot_be_constructed(self):
        with self.assertRaises(TypeError):
            qelm.QELMAppRuntime()

    def test_get_context_gives_new_objects_sharing_the_runtime_parts(self):
        a, b = self.runtime.get_context(), self.runtime.get_context()
        self.assertIsNot(a, b)
        self.assertEqual(a.fs().get_project_root(), self.root)
        self.assertIsNotNone(a.metrics_registry())
        del a, b
        gc.collect()


if __name__ == "__main__":
    unittest.main()
