"""Unary round trips from Python: qelm's QELMGrpcClientPy against python3-grpcio's client (system Python, a
child process), both to the scripted libgrpc++ server, in one run; prints CPU and wall time per call and their
ratios (grpcio / qelm: above 1 qelm is faster).

Rounds interleave the two sides (the order alternating); each row gives the median over the rounds and, in
brackets, the lowest and highest round. CPU is each process's own (its gRPC threads included). Rows: echo (the
same size each way), write side (the size sent, a 4-byte reply: method Size6), read side (4 bytes sent, the size
received: method Size<n>). RSS is each process's resident size growth over the row, in KiB.

  QELM_BUILD_DIR=build/rel PYTHONPATH=build/rel/python:tests/python $PY bench/grpc/bench_grpc_client.py [rounds]
"""

import os
import statistics
import subprocess
import sys
import time

import qelm
from grpctest import HERE, SYSTEM_PYTHON, test_server

KIB = 1024
ROUNDS = 9


def calls_for(size):
    return max(20, min(400, 400 * 16 * KIB // max(size, 1)))


def head_len(n):
    return 0 if n == 0 else 2 + (n.bit_length() - 1) // 7


def rows():
    """(label, path, bytes sent, bytes moved one way)"""
    for size in (64, 16 * KIB, 32 * KIB, 64 * KIB, 128 * KIB, KIB * KIB):
        yield f"echo {size}", "/bench.Echo/Say", size, size
    for size in (128 * KIB, KIB * KIB):
        yield f"write side {size}", "/bench.Echo/Size6", size, size
    for size in (128 * KIB, KIB * KIB):
        yield f"read side {size}", f"/bench.Echo/Size{size + head_len(size)}", 4, size


def resident_kb():
    with open("/proc/self/status", encoding="ascii") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def qelm_round(client, path, size, count):
    service, method = path[1:].split("/")
    data = b"x" * size
    client.call(service, method, data)
    cpu, wall = time.process_time(), time.perf_counter()
    for _ in range(count):
        client.call(service, method, data)
    return (time.process_time() - cpu) / count, (time.perf_counter() - wall) / count, resident_kb()


class Grpcio:
    def __init__(self, port):
        self.proc = subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "grpcio_peer.py"), "rounds", str(port)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def round(self, path, size, count):
        self.proc.stdin.write(f"{path} {size} {count}\n")
        self.proc.stdin.flush()
        cpu, wall, rss = self.proc.stdout.readline().split()
        return float(cpu), float(wall), int(rss)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def spread(values, scale):
    return f"{statistics.median(values) * scale:8.1f} [{min(values) * scale:.1f}-{max(values) * scale:.1f}]"


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else ROUNDS
    with test_server() as server:
        client = qelm.QELMGrpcClientPy(server.endpoint())
        client.connect()
        peer = Grpcio(server.port)
        try:
            print(f"{'row':18} {'side':6} {'CPU us per call':>28} {'wall us per call':>28} {'RSS +KiB':>9}")
            for label, path, size, moved in rows():
                count = calls_for(moved)
                got = {"qelm": [], "grpcio": []}
                first = {"qelm": None, "grpcio": None}
                for r in range(rounds):
                    for side in ("qelm", "grpcio") if r % 2 == 0 else ("grpcio", "qelm"):
                        one = qelm_round(client, path, size, count) if side == "qelm" else peer.round(path, size, count)
                        got[side].append(one)
                        if first[side] is None:
                            first[side] = one[2]
                for side in ("grpcio", "qelm"):
                    cpu = [g[0] for g in got[side]]
                    wall = [g[1] for g in got[side]]
                    grown = max(g[2] for g in got[side]) - first[side]
                    print(f"{label:18} {side:6} {spread(cpu, 1e6):>28} {spread(wall, 1e6):>28} {grown:>9}")
                q = [statistics.median(g[i] for g in got["qelm"]) for i in (0, 1)]
                p = [statistics.median(g[i] for g in got["grpcio"]) for i in (0, 1)]
                print(f"{label:18} ratio  CPU {p[0] / q[0]:.2f}x  wall {p[1] / q[1]:.2f}x", flush=True)
        finally:
            peer.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
