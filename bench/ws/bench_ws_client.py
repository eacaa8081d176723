"""QELMWSClientPy against python3-websockets' client (system Python) on one
loopback peer (python3-websockets server, system Python): connect-and-close
cycles, and sustained 1 KiB sends, wall and CPU time per send (the process's
CPU, the connection's own thread included). Interleaved rounds, medians, the
ratio of the medians (websockets / qelm; > 1: qelm is faster) and the spread
of the per-round ratios (lowest-highest) printed.

    PYTHONPATH=build/dev/python $PY bench/ws/bench_ws_client.py [rounds] [sends] [cycles]
"""

import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "python"))

import qelm  # noqa: E402
from wstest import SYSTEM_PYTHON, Peer  # noqa: E402

PEER_CLIENT = r"""
import asyncio, sys, time, websockets
url, cycles, sends = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
async def main():
    t = time.perf_counter()
    for _ in range(cycles):
        ws = await websockets.connect(url, compression=None, ping_interval=None)
        await ws.close()
    connect = (time.perf_counter() - t) / max(cycles, 1)
    ws = await websockets.connect(url, compression=None, ping_interval=None)
    payload = b"x" * 1024
    t, c = time.perf_counter(), time.process_time()
    for _ in range(sends):
        await ws.send(payload)
    wall, cpu = (time.perf_counter() - t) / sends, (time.process_time() - c) / sends
    await ws.close()
    print(connect, wall, cpu)
asyncio.run(main())
"""


def ours(url, cycles, sends):
    client = qelm.ws.QELMWSClientPy(url)
    t = time.perf_counter()
    for _ in range(cycles):
        client.connect()
        client.close()
    connect = (time.perf_counter() - t) / max(cycles, 1)
    client.connect()
    payload = b"x" * 1024
    t, c = time.perf_counter(), time.process_time()
    for _ in range(sends):
        client.send(payload)
    wall, cpu = (time.perf_counter() - t) / sends, (time.process_time() - c) / sends
    client.close()
    return connect, wall, cpu


def theirs(url, cycles, sends):
    out = subprocess.run([SYSTEM_PYTHON, "-c", PEER_CLIENT, url, str(cycles), str(sends)], check=True,
                         capture_output=True, text=True).stdout.split()
    return tuple(float(x) for x in out)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    sends = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    cycles = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    with Peer("ws", "--quiet") as peer:
        url = peer.url()
        ours(url, 5, 1000)  # warm-up
        q, w = [], []
        for r in range(rounds):
            for side in ("qelm", "peer") if r % 2 == 0 else ("peer", "qelm"):
                if side == "qelm":
                    q.append(ours(url, cycles, sends))
                else:
                    w.append(theirs(url, cycles, sends))
    for i, (label, scale, digits) in enumerate((("connect+close     ", 1e6, 1), ("1 KiB send (wall) ", 1e6, 2),
                                                ("1 KiB send (CPU)  ", 1e6, 2))):
        qm = statistics.median(r[i] for r in q)
        wm = statistics.median(r[i] for r in w)
        ratios = [b[i] / a[i] for a, b in zip(q, w)]
        print(f"{label} qelm {qm * scale:8.{digits}f} us  websockets {wm * scale:8.{digits}f} us  "
              f"ratio {wm / qm:5.2f} (rounds {min(ratios):.2f}-{max(ratios):.2f})")

if __name__ == "__main__":
    main()
