"""Shared helpers of the Python suites: service settings and temp dirs."""

import os
import unittest


# The process runs under ASan or TSan (preloaded by the suite's runner).
UNDER_SANITIZER = any(name in os.environ.get("LD_PRELOAD", "") for name in ("libasan", "libtsan"))


def running_in_ci():
    return os.environ.get("CI") == "true"


def _load_settings():
    values = {}
    path = os.environ.get("QELM_SERVICES_ENV")
    if path and os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.rstrip("\n")
                if line and not line.startswith("#") and "=" in line:
                    k, v = line.split("=", 1)
                    values[k] = v
    return values


_SETTINGS = _load_settings()


def service_setting(key):
    """The setting, or a skip (a failure under CI) when the service is missing."""
    value = os.environ.get(key, _SETTINGS.get(key))
    if value is None:
        message = f"service setting {key} missing: run scripts/start-services"
        if running_in_ci():
            raise AssertionError(message)
        raise unittest.SkipTest(message)
    return value
