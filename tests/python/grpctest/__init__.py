"""Peers of the gRPC suites: the scripted libgrpc++ server of the build, and
python3-grpcio (run by the system Python) as an independent one."""

import os
import subprocess
import time

SYSTEM_PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))


class Peer:
    """A child process that prints its port on its first line and ends when its stdin closes."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.strip():
            self.close()
            raise RuntimeError(f"{argv[0]} did not start")
        self.port = int(line)

    def endpoint(self, host="127.0.0.1", scheme="http"):
        return f"{scheme}://{host}:{self.port}"

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def test_server(tls_dir=None):
    """The scripted server (tests/support/grpc_test_server.cpp)."""
    exe = os.path.join(os.environ["QELM_BUILD_DIR"], "tests", "qelm_grpc_test_server")
    return Peer([exe] + (["--tls", tls_dir] if tls_dir else []))


def grpcio_server(mode="echo"):
    """python3-grpcio's server: an echo, or "scripted" (grpcio_peer.py)."""
    return Peer([SYSTEM_PYTHON, os.path.join(HERE, "grpcio_peer.py"), "serve", mode])


def h2_peer(mode):
    """A bare HTTP/2 peer answering OK with no message or a cut-short one (h2_peer.py)."""
    return Peer([SYSTEM_PYTHON, os.path.join(HERE, "h2_peer.py"), mode])


def wire_peer():
    """A bare HTTP/2 peer keeping to flow control, sending compressed, dripping, endless or oversized
    replies and statuses in the transport's own words (wire_peer.py)."""
    return Peer([SYSTEM_PYTHON, os.path.join(HERE, "wire_peer.py")])


def established_at(port):
    """Established TCP connections whose local port is `port` (the server's ends)."""
    n = 0
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(name, encoding="ascii") as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "01" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    n += 1
    return n


def wait_established(port, n, timeout=60.0):
    until = time.monotonic() + timeout
    while established_at(port) != n and time.monotonic() < until:
        time.sleep(0.01)
    return established_at(port)
