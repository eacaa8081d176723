"""64-byte echo round trips from a Beast client (bench/ws/ws_echo_client)
against QELMWSServerPy and against a python3-websockets echo server (system
Python): interleaved rounds, the medians, the ratio of the medians and the
spread of the per-round ratios (lowest-highest).

    PYTHONPATH=build/rel/python $PY bench/ws/bench_ws_server.py build/rel [round_trips] [rounds]
"""

import os
import socket
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "python"))

import qelm  # noqa: E402
from wstest import Peer  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/rel"
    n = sys.argv[2] if len(sys.argv) > 2 else "20000"
    client = os.path.join(build, "bench", "ws", "ws_echo_client")

    def rtt(port):
        return float(subprocess.run([client, str(port), n], check=True, capture_output=True, text=True).stdout)

    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    config = qelm.ws.QELMWSServerConfig()
    config.port = free_port()
    server = qelm.ws.QELMWSServerPy(config)
    server.start()
    ours, theirs = [], []
    try:
        with Peer("ws", "--echo", "--quiet") as peer:
            for r in range(rounds):
                for side in ("qelm", "peer") if r % 2 == 0 else ("peer", "qelm"):
                    if side == "qelm":
                        ours.append(rtt(config.port))
                    else:
                        theirs.append(rtt(peer.port))
    finally:
        server.stop()
    q, w = statistics.median(ours), statistics.median(theirs)
    ratios = [b / a for a, b in zip(ours, theirs)]
    print(f"64-byte echo round trip  qelm {q:7.1f} us   websockets {w:7.1f} us   "
          f"ratio (websockets/qelm) {w / q:5.2f} (rounds {min(ratios):.2f}-{max(ratios):.2f})")

if __name__ == "__main__":
    main()
