"""QELMWSServerPy.broadcast against websockets.broadcast (python3-websockets,
system Python) with 64 bytes to 10 / 100 / 1,000 connected sessions, the
same readers on each (ws_broadcast_readers: Beast clients on one thread of
a child process); interleaved rounds. Two times per broadcast: the call
itself, and until every reader has every frame of the round (from the
first call to the last frame read, on the machine's monotonic clock).
Printed: the medians, the ratio of the medians (websockets / qelm) and the
spread of the per-round ratios (lowest-highest). The write side: the CPU
time per broadcast of the server's whole process (all its threads, from
the scheduler's account) over the same span, and each server process's
resident memory after the rounds. The interpreter lock is held only for
converting the argument: the fan-out runs without it; the held time per
session is the call's time with no session, spread over the sessions.

    PYTHONPATH=build/rel/python $PY bench/ws/bench_ws_broadcast.py build/rel [rounds] [calls]
"""

import os
import select
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "python"))

import qelm  # noqa: E402
from wstest import Peer  # noqa: E402

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Readers:
    """n Beast clients of one server in a child process (ws_broadcast_readers);
    until() waits until they have read `frames` frames in all."""

    def __init__(self, port, n, stalled=0):
        self.p = subprocess.Popen([READERS, str(port), str(n), str(stalled)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        assert self.p.stdout.readline().strip() == "READY"
        self.frames = 0

    def arm(self, more):
        """Before a lone broadcast: the readers wait for `more` frames, and
        until() then returns when the last of them arrived."""
        self.frames += more
        self.p.stdin.write(f"arm {self.frames}\n")
        self.p.stdin.flush()
        assert self.p.stdout.readline().strip() == "ARMED"

    def until(self, more):
        self.frames += more
        if more:
            self.p.stdin.write(f"expect {self.frames}\n")
            self.p.stdin.flush()
        if not select.select([self.p.stdout], [], [], 120)[0]:
            raise AssertionError(f"the readers did not get {self.frames} frames in 120 s")
        word, at = self.p.stdout.readline().split()
        assert word == "DONE"
        return float(at)

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def time_ours(server, payload, calls, readers=None, reading=0):
    """Seconds per call, per call until each of the `reading` readers had
    every frame, the frames queued and the process's CPU seconds per call."""
    # One call (the isolated broadcast): the readers are armed first, so
    # that the time is the frames' own, not that of the readers' wake-up.
    armed = readers is not None and calls == 1
    if armed:
        readers.arm(reading)
    cpu = cpu_seconds()
    at = time.monotonic()
    started = time.perf_counter()
    frames = 0
    for _ in range(calls):
        frames += server.broadcast(payload)
    call = (time.perf_counter() - started) / calls
    if readers is None:
        return call
    delivered = (readers.until(0 if armed else reading * calls) - at) / calls
    return call, delivered, frames, (cpu_seconds() - cpu) / calls


def cpu_seconds(pid="self"):
    """CPU time of a process, all its threads, in nanoseconds of the
    scheduler's account (not clock ticks)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:  # a thread that ended meanwhile
            pass
    return total / 1e9


def rss_mib(pid="self"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def spread(values):
    return f"{min(values):.2f}-{max(values):.2f}"


def main():
    global READERS
    READERS = os.path.join(sys.argv[1], "bench", "ws", "ws_broadcast_readers")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    calls = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    payload = b"x" * 64
    idle = qelm.ws.QELMWSServerPy(qelm.ws.QELMWSServerConfig())
    held = statistics.median(time_ours(idle, payload, 20000) for _ in range(5))
    print(f"interpreter held per call (no session): {held * 1e6:.2f} us")
    # One case adds a reader that never reads: the write side's cost.
    for n, stalled in ((10, 0), (10, 1), (100, 0), (1000, 0)):
        config = qelm.ws.QELMWSServerConfig()
        config.port = free_port()
        server = qelm.ws.QELMWSServerPy(config)
        server.start()
        with Peer("ws", "--quiet") as peer:
            ours_readers = Readers(config.port, n, stalled)
            theirs_readers = Readers(peer.port, n, stalled)
            while server.get_active_session_count() < n + stalled:
                time.sleep(0.01)
            ours, theirs = [], []
            for r in range(rounds):
                for side in ("qelm", "peer") if r % 2 == 0 else ("peer", "qelm"):
                    if side == "qelm":
                        ours.append(time_ours(server, payload, calls, ours_readers, n))
                    else:
                        if calls == 1:
                            theirs_readers.arm(n)
                        cpu = cpu_seconds(peer.proc.pid)
                        peer.command(f"time 64 {calls}")
                        timed = peer.next_event("timed", timeout=60)
                        done = theirs_readers.until(0 if calls == 1 else n * calls)
                        theirs.append((timed["seconds"], (done - timed["at"]) / calls, 0,
                                       (cpu_seconds(peer.proc.pid) - cpu) / calls))
                    time.sleep(0.05)
            memory = (rss_mib(), rss_mib(peer.proc.pid))
            for readers in (ours_readers, theirs_readers):
                readers.close()
        server.stop()
        label = f"{n:5d}" + (f" + {stalled} stalled" if stalled else "")
        for i, what in ((0, "call     "), (1, "delivered")):
            q = statistics.median(o[i] for o in ours)
            w = statistics.median(t[i] for t in theirs)
            ratios = [t[i] / o[i] for o, t in zip(ours, theirs)]
            print(f"broadcast 64 B to {label} {what}  qelm {q * 1e6:9.1f} us  websockets {w * 1e6:9.1f} us  "
                  f"ratio {w / q:5.2f} (rounds {spread(ratios)})")
        q, w = (statistics.mean(r[3] for r in side) for side in (ours, theirs))
        print(f"broadcast 64 B to {label} CPU        qelm {q * 1e6:9.1f} us  websockets {w * 1e6:9.1f} us  "
              f"ratio {w / q if q else float('inf'):5.2f} (server process, all threads, mean of the rounds)")
        taken = sum(o[2] for o in ours) / (len(ours) * (n + stalled) * calls)
        print(f"  frames queued by qelm: {taken:.1%} (a session whose queue is full misses one); "
              f"interpreter held {held / n * 1e6:.3f} us per session; resident memory qelm {memory[0]:.1f} MiB, "
              f"websockets {memory[1]:.1f} MiB")


if __name__ == "__main__":
    main()
