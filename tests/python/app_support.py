"""Fixtures of the application suites: a scratch project directory and runs."""

import gc
import json
import os
import tempfile
import unittest

import qelm

BUILTINS = ["QELM.LogAnalytics", "QELM.LifecycleObserver"]


class ProjectDir(unittest.TestCase):
    """Each test runs in a fresh current directory, optionally with config/qlm.yaml."""

    config_yaml = None

    def setUp(self):
        self._old_cwd = os.getcwd()
        self._tmp = tempfile.TemporaryDirectory()
        os.chdir(self._tmp.name)
        self.root = os.path.realpath(self._tmp.name)
        if self.config_yaml is not None:
            os.mkdir("config")
            with open(os.path.join("config", "qlm.yaml"), "w", encoding="utf-8") as f:
                f.write(self.config_yaml)

    def tearDown(self):
        gc.collect()
        os.chdir(self._old_cwd)
        self._tmp.cleanup()

    def data_path(self, *parts, app_dir=".qlm"):
        return os.path.join(self.root, app_dir, *parts)

    def summary(self, app_dir=".qlm"):
        with open(self.data_path("observability", "lifecycle_analytics.json", app_dir=app_dir), encoding="utf-8") as f:
            return json.load(f)

    def log_lines(self, app_dir=".qlm"):
        # The writer writes what is buffered when the last logger copy goes.
        gc.collect()
        with open(self.data_path("logs", "qlm.log", app_dir=app_dir), encoding="utf-8") as f:
            return f.read().splitlines()

    def run_app(self, builder, callback=lambda: None):
        """Builds and runs once; returns the lifecycle summary's per_module counts."""
        runtime = builder.py_build()
        self.assertIsNone(runtime.py_run(callback))
        del runtime
        return self.summary()["per_module"]


class Recorder:
    """Collects (module, phase) pairs from recording modules."""

    def __init__(self):
        self.calls = []


PHASES = ["init", "before_start", "start", "after_start", "before_shutdown", "shutdown", "after_shutdown"]


def recording(base, name, recorder, fail=None, is_async=False, fail_with=None, **values):
    """A module of class `base` whose phases record themselves; `fail` names a phase that raises
    `fail_with` (a ValueError by default)."""

    def make(phase):
        def sync_phase(self, context):
            assert isinstance(context, qelm.QELMServiceContext)
            recorder.calls.append((self.name, phase))
            if phase == fail:
                raise fail_with if fail_with is not None else ValueError(f"{phase} broke")

        async def async_phase(self, context):
            sync_phase(self, context)

        return async_phase if is_async else sync_phase

    cls = type(f"Recording_{name}", (base,), {p: make(p) for p in PHASES})
    module = cls(name)
    for key, value in values.items():
        setattr(module, key, value)
    return module
