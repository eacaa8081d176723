"""QELMWSServerPy.broadcast against websockets.broadcast (python3-websockets,
system Python) with 64 bytes to 10 / 100 / 1,000 connected sessions, the
same readers (websockets clients, system Python) on each; interleaved
rounds, the median per call and the ratio (websockets / qelm) printed. The
interpreter lock is held only for converting the argument: the fan-out runs
without it; the held time per session is the call's time with no session,
spread over the sessions.

    PYTHONPATH=build/dev/python python3.13 bench/ws/bench_ws_broadcast.py [rounds] [calls]
"""

import os
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "python"))

import qelm  # noqa: E402
from wstest import SYSTEM_PYTHON, Peer  # noqa: E402

READERS = r"""
import asyncio, sys, websockets
url, n = sys.argv[1], int(sys.argv[2])
async def drain(ws):
    try:
        async for _ in ws:
            pass
    except websockets.ConnectionClosed:
        pass
async def main():
    conns = [await websockets.connect(url, compression=None, ping_interval=None, max_queue=None) for _ in range(n)]
    tasks = [asyncio.create_task(drain(c)) for c in conns]
    print("READY", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    for c in conns:
        await c.close()
asyncio.run(main())
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def readers(url, n):
    p = subprocess.Popen([SYSTEM_PYTHON, "-c", READERS, url, str(n)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         text=True)
    assert p.stdout.readline().strip() == "READY"
    return p


def time_ours(server, payload, calls):
    started = time.perf_counter()
    for _ in range(calls):
        server.broadcast(payload)
    return (time.perf_counter() - started) / calls


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    payload = b"x" * 64
    idle = qelm.ws.QELMWSServerPy(qelm.ws.QELMWSServerConfig())
    held = statistics.median(time_ours(idle, payload, 20000) for _ in range(5))
    print(f"interpreter held per call (no session): {held * 1e6:.2f} us")
    for n in (10, 100, 1000):
        config = qelm.ws.QELMWSServerConfig()
        config.port = free_port()
        server = qelm.ws.QELMWSServerPy(config)
        server.start()
        with Peer("ws", "--quiet") as peer:
            ours_readers = readers(f"ws://127.0.0.1:{config.port}/", n)
            theirs_readers = readers(peer.url(), n)
            while server.get_active_session_count() < n:
                time.sleep(0.01)
            ours, theirs = [], []
            for _ in range(rounds):
                ours.append(time_ours(server, payload, calls))
                time.sleep(0.05)
                peer.command(f"time 64 {calls}")
                theirs.append(peer.next_event("timed", timeout=60)["seconds"])
                time.sleep(0.05)
            for p in (ours_readers, theirs_readers):
                p.stdin.close()
                p.wait()
        server.stop()
        q, w = statistics.median(ours), statistics.median(theirs)
        print(f"broadcast 64 B to {n:5d}  qelm {q * 1e6:9.1f} us  websockets {w * 1e6:9.1f} us  "
              f"ratio {w / q:5.2f}  interpreter held {held / n * 1e6:.3f} us per session")


if __name__ == "__main__":
    main()
