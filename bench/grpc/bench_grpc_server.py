"""Echo round trips and eight-connection throughput against qelm's gRPC server with a Python echo handler
(through the test extension), and against python3-grpcio's server with the same handler (system Python), in one
run; prints the times and ratios.

Both sides carry the same message (a bytes field of 64 B or 64 KiB) in the same 5-byte length-prefixed frame, and
both are driven by clients under the system Python: a raw socket client for qelm's line-based framing, grpcio's
client for grpcio's server. Throughput runs eight client processes, one connection (channel) each.

  PYTHONPATH=build/rel/python:tests/python $PY bench/grpc/bench_grpc_server.py [round_trips]
"""

import os
import socket
import subprocess
import sys
import time

SYSTEM_PYTHON = "/usr/bin/python3"
CONNECTIONS = 8
SIZES = (64, 65536)
HEAD = b"HTTP/2.0 200 OK\r\ncontent-type: application/grpc\r\n\r\n"
TRAILER = b"\r\ngrpc-status: 0\r\n\r\n"


def bytes_value(data):
    n, head = len(data), bytearray(b"\x0a")
    while n >= 0x80:
        head.append((n & 0x7F) | 0x80)
        n >>= 7
    head.append(n)
    return bytes(head) + data


# Client side, run by the system Python: `client qelm|grpcio PORT SIZE N` waits for a line on stdin, makes N
# round trips and prints its start and end on the monotonic clock (shared by every process).


def qelm_calls(port, message, count):
    body = b":path /bench.Echo/Say\r\ncontent-length: %d\r\n\r\n" % len(message) + message
    expected = HEAD + b"\x00" + len(message).to_bytes(3, "big") + message + TRAILER
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = bytearray(len(expected))
        view = memoryview(buf)

        def call():
            s.sendall(body)
            got = 0
            while got < len(buf):
                n = s.recv_into(view[got:])
                if not n:
                    raise RuntimeError("connection closed")
                got += n

        call()
        if bytes(buf) != expected:
            raise RuntimeError(f"unexpected reply {bytes(buf[:120])!r}")
        yield
        for _ in range(count):
            call()


def grpcio_calls(port, message, count):
    import grpc

    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        stub = channel.unary_unary("/bench.Echo/Say")
        if stub(message, timeout=30) != message:
            raise RuntimeError("unexpected reply")
        yield
        for _ in range(count):
            stub(message, timeout=30)


def client(kind, port, size, count):
    calls = (qelm_calls if kind == "qelm" else grpcio_calls)(port, bytes_value(b"x" * size), count)
    next(calls)  # connected, one checked call made
    print("ready", flush=True)
    sys.stdin.readline()
    start = time.monotonic()
    for _ in calls:
        pass
    print(start, time.monotonic(), flush=True)


# Driver side, run by python3.13.


def run_clients(kind, port, size, count, n):
    """n client processes started together; returns (seconds per call of the slowest, calls per second)."""
    procs = [
        subprocess.Popen([SYSTEM_PYTHON, os.path.abspath(__file__), "client", kind, str(port), str(size),
                          str(count)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for _ in range(n)
    ]
    try:
        for p in procs:
            if p.stdout.readline().strip() != "ready":
                raise RuntimeError(f"{kind} client did not start")
        for p in procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        spans = []
        for p in procs:
            out, _ = p.communicate(timeout=600)
            if p.returncode:
                raise RuntimeError(f"{kind} client failed")
            start, end = map(float, out.split())
            spans.append((start, end))
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    wall = max(e for _, e in spans) - min(s for s, _ in spans)
    return max(e - s for s, e in spans) / count, n * count / wall


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main(count):
    import qelm_grpctest
    from grpctest import grpcio_server

    registry = qelm_grpctest.Registry()
    registry.register("bench.Echo", lambda method, body: body)
    ours = qelm_grpctest.Server(registry, free_port(), 100)
    ours.start()
    try:
        with grpcio_server() as theirs:
            print(f"round trips: {count} per client; throughput: {CONNECTIONS} connections x {count // 2} calls")
            print(f"{'size':>8} {'qelm us':>9} {'grpcio us':>10} {'grpcio/qelm':>12}"
                  f" {'qelm calls/s':>13} {'grpcio calls/s':>15} {'qelm/grpcio':>12}")
            for size in SIZES:
                rt_ours, _ = run_clients("qelm", ours.port(), size, count, 1)
                rt_theirs, _ = run_clients("grpcio", theirs.port, size, count, 1)
                _, tp_ours = run_clients("qelm", ours.port(), size, count // 2, CONNECTIONS)
                _, tp_theirs = run_clients("grpcio", theirs.port, size, count // 2, CONNECTIONS)
                print(f"{size:>8} {rt_ours * 1e6:>9.1f} {rt_theirs * 1e6:>10.1f} {rt_theirs / rt_ours:>12.2f}"
                      f" {tp_ours:>13.0f} {tp_theirs:>15.0f} {tp_ours / tp_theirs:>12.2f}")
    finally:
        ours.stop()
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "client":
        client(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
        sys.exit(0)
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 2000))
