"""python3-grpcio as the independent peer, run by the system Python.

  grpcio_peer.py serve echo          a server echoing every unary call's message
  grpcio_peer.py client PORT SIZE N  N echo round trips of SIZE bytes; prints seconds per call
  grpcio_peer.py rounds PORT         for each line "PATH SIZE N" on stdin: N calls to PATH carrying SIZE
                                     bytes; prints "CPU WALL RSS_KB": seconds per call and the resident size

The server prints its port on its first line and ends when stdin closes.
"""

import sys
import time

import grpc


def _echo(request, context):
    return request


class _Generic(grpc.GenericRpcHandler):
    def service(self, handler_call_details):
        return grpc.unary_unary_rpc_method_handler(_echo)


def serve():
    from concurrent import futures

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8), handlers=[_Generic()])
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print(port, flush=True)
    sys.stdin.read()
    server.stop(0.2).wait()


def bytes_value(data):
    n, head = len(data), bytearray(b"\x0a")
    if not n:
        return b""
    while n >= 0x80:
        head.append((n & 0x7F) | 0x80)
        n >>= 7
    head.append(n)
    return bytes(head) + data


def client(port, size, count):
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        call = channel.unary_unary("/bench.Echo/Say")
        message = bytes_value(b"x" * size)
        call(message, timeout=30)
        start = time.perf_counter()
        for _ in range(count):
            call(message, timeout=30)
        print((time.perf_counter() - start) / count)


def resident_kb():
    with open("/proc/self/status", encoding="ascii") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def rounds(port):
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        for line in sys.stdin:
            path, size, count = line.split()
            call = channel.unary_unary(path)
            message = bytes_value(b"x" * int(size))
            call(message, timeout=30)
            cpu, wall = time.process_time(), time.perf_counter()
            for _ in range(int(count)):
                call(message, timeout=30)
            cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
            print(cpu / int(count), wall / int(count), resident_kb(), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve()
    elif sys.argv[1] == "rounds":
        rounds(int(sys.argv[2]))
    else:
        client(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
