"""QELMWSClientPy against python3-websockets' client (system Python) on one
loopback peer (python3-websockets server, system Python): connect-and-close
cycles, and sustained 1 KiB sends, wall and CPU time per send (the process's
CPU, the connection's own thread included). Interleaved rounds, medians, the
ratio (websockets / qelm; > 1: qelm is faster) printed.

    PYTHONPATH=build/dev/python python3.13 bench/ws/bench_ws_client.py [rounds] [sends] [cycles]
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
        for _ in range(rounds):
            q.append(ours(url, cycles, sends))
            w.append(theirs(url, cycles, sends))
    qm = [statistics.median(r[i] for r in q) for i in range(3)]
    wm = [statistics.median(r[i] for r in w) for i in range(3)]
    print(f"connect+close      qelm {qm[0] * 1e6:8.1f} us  websockets {wm[0] * 1e6:8.1f} us  ratio {wm[0] / qm[0]:5.2f}")
    print(f"1 KiB send (wall)  qelm {qm[1] * 1e6:8.2f} us  websockets {wm[1] * 1e6:8.2f} us  ratio {wm[1] / qm[1]:5.2f}")
    print(f"1 KiB send (CPU)   qelm {qm[2] * 1e6:8.2f} us  websockets {wm[2] * 1e6:8.2f} us  ratio {wm[2] / qm[2]:5.2f}")


if __name__ == "__main__":
    main()
