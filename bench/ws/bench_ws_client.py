"""QELMWSClientPy against python3-websockets' client (system Python) on one
loopback peer: connect-and-close cycles, and the rate of 1 KiB sends.

    PYTHONPATH=build/rel/python python3.13 bench/ws/bench_ws_client.py [cycles] [sends]
"""

import os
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
    connect = (time.perf_counter() - t) / cycles
    ws = await websockets.connect(url, compression=None, ping_interval=None)
    payload = b"x" * 1024
    t = time.perf_counter()
    for _ in range(sends):
        await ws.send(payload)
    rate = sends / (time.perf_counter() - t)
    await ws.close()
    print(connect, rate)
asyncio.run(main())
"""


def ours(url, cycles, sends):
    client = qelm.ws.QELMWSClientPy(url)
    t = time.perf_counter()
    for _ in range(cycles):
        client.connect()
        client.close()
    connect = (time.perf_counter() - t) / cycles
    client.connect()
    payload = b"x" * 1024
    t = time.perf_counter()
    for _ in range(sends):
        client.send(payload)
    rate = sends / (time.perf_counter() - t)
    client.close()
    return connect, rate


def main():
    cycles = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    sends = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    with Peer("ws", "--quiet") as peer:
        url = peer.url()
        ours(url, 10, 1000)  # warm-up
        q_connect, q_rate = ours(url, cycles, sends)
        out = subprocess.run([SYSTEM_PYTHON, "-c", PEER_CLIENT, url, str(cycles), str(sends)], check=True,
                             capture_output=True, text=True).stdout.split()
        w_connect, w_rate = float(out[0]), float(out[1])
    print(f"connect+close  qelm {q_connect * 1e6:8.0f} us   websockets {w_connect * 1e6:8.0f} us   "
          f"ratio (websockets/qelm) {w_connect / q_connect:5.2f}")
    print(f"1 KiB send     qelm {q_rate:8.0f} /s   websockets {w_rate:8.0f} /s   "
          f"ratio (qelm/websockets) {q_rate / w_rate:5.2f}")


if __name__ == "__main__":
    main()
