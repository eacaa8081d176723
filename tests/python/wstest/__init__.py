"""Loopback WebSocket peers for the tests: python3-websockets run by the
system Python in a subprocess, and a test CA made with openssl."""

import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

SYSTEM_PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))


def require_websockets():
    ok = os.path.exists(SYSTEM_PYTHON) and subprocess.run(
        [SYSTEM_PYTHON, "-c", "import websockets"], capture_output=True).returncode == 0
    if not ok:
        message = "python3-websockets missing: run scripts/install-deps"
        if os.environ.get("CI") == "true":
            raise AssertionError(message)
        raise unittest.SkipTest(message)


class Peer:
    """One peer process; events() come from its JSON lines."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "peer.py"), *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline()
        if not first.startswith("PORT "):
            self.stop()
            raise AssertionError(f"peer did not start: {first!r}")
        self.port = int(first.split()[1])
        self._events = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self._events.put(json.loads(line))

    def url(self, path="/", scheme="ws", host="127.0.0.1"):
        return f"{scheme}://{host}:{self.port}{path}"

    def next_event(self, kind=None, timeout=30.0):  # far past the work
        while True:
            event = self._events.get(timeout=timeout)
            if kind is None or event["event"] == kind:
                return event

    def pending(self):
        out = []
        while not self._events.empty():
            out.append(self._events.get_nowait())
        return out

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class TestCA:
    """A CA and a certificate for 127.0.0.1 and localhost, in a temp dir."""

    def __init__(self, self_signed=False):
        if not shutil.which("openssl"):
            raise unittest.SkipTest("openssl missing")
        self.dir = tempfile.mkdtemp(prefix="qelm-ws-ca-")
        d = self.dir

        def run(*args):
            subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)

        ext = os.path.join(d, "san.cnf")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=qelm test CA")
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj",
            "/CN=127.0.0.1")
        run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
            "server.pem", "-days", "2", "-extfile", "san.cnf")
        with open(os.path.join(d, "other.cnf"), "w") as f:
            f.write("subjectAltName=DNS:elsewhere.test\n")
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "other.key", "-out", "other.csr", "-subj",
            "/CN=elsewhere.test")
        run("x509", "-req", "-in", "other.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
            "other.pem", "-days", "2", "-extfile", "other.cnf")
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "self.key", "-out", "self.pem", "-days", "2",
            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost")
        self.ca_file = os.path.join(d, "ca.pem")
        self.cert = os.path.join(d, "server.pem")
        self.key = os.path.join(d, "server.key")
        self.other_cert = os.path.join(d, "other.pem")
        self.other_key = os.path.join(d, "other.key")
        self.self_cert = os.path.join(d, "self.pem")
        self.self_key = os.path.join(d, "self.key")

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)
