"""Unary echo round trips from Python: qelm's QELMGrpcClientPy against python3-grpcio's client
(system Python), both to the scripted libgrpc++ server, in one run; prints the times and ratios.

  QELM_BUILD_DIR=build/rel PYTHONPATH=build/rel/python:tests/python python3.13 bench/grpc/bench_grpc_client.py
"""

import os
import subprocess
import sys
import time

import qelm
from grpctest import HERE, SYSTEM_PYTHON, test_server

COUNT = 2000


def qelm_round_trip(endpoint, size):
    client = qelm.QELMGrpcClientPy(endpoint)
    client.connect()
    data = b"x" * size
    client.call("bench.Echo", "Say", data)
    start = time.perf_counter()
    for _ in range(COUNT):
        client.call("bench.Echo", "Say", data)
    return (time.perf_counter() - start) / COUNT


def grpcio_round_trip(port, size):
    out = subprocess.run([SYSTEM_PYTHON, os.path.join(HERE, "grpcio_peer.py"), "client", str(port), str(size),
                          str(COUNT)], capture_output=True, text=True, check=True, timeout=300)
    return float(out.stdout)


def main():
    with test_server() as server:
        print(f"{'size':>8} {'qelm us':>9} {'grpcio us':>10} {'grpcio/qelm':>12}")
        for size in (64, 65536):
            ours = qelm_round_trip(server.endpoint(), size)
            theirs = grpcio_round_trip(server.port, size)
            print(f"{size:>8} {ours * 1e6:>9.1f} {theirs * 1e6:>10.1f} {theirs / ours:>12.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
