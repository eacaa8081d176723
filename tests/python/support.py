"""Shared helpers of the Python suites: service settings and temp dirs."""

import os
import select
import signal
import unittest
import warnings


# The process runs under ASan or TSan (preloaded by the suite's runner).
UNDER_SANITIZER = any(name in os.environ.get("LD_PRELOAD", "") for name in ("libasan", "libtsan"))


def told_by_a_child(tell, meanwhile=lambda: None, deadline=120):
    """Forks: the child writes tell() (a str) and ends; the parent runs
    meanwhile() and returns what the child told, or "hung" once `deadline`
    seconds passed (the child is killed then)."""
    reader, writer = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork beside a thread
        pid = os.fork()
    if pid == 0:
        os.close(reader)
        try:
            os.write(writer, tell().encode())
        finally:
            os._exit(0)
    os.close(writer)
    told = "hung"
    try:
        meanwhile()
        if select.select([reader], [], [], deadline)[0]:
            told = os.read(reader, 4096).decode()
    finally:
        os.close(reader)
        if told == "hung":
            os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    return told


def outcomes(*calls):
    """What each call returned (its repr) or raised (a RuntimeError's text), in turn."""
    told = []
    for call in calls:
        try:
            told.append(repr(call()))
        except RuntimeError as e:
            told.append(str(e))
    return told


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
