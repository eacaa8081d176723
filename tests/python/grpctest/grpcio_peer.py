"""python3-grpcio as the independent peer, run by the system Python.

  grpcio_peer.py serve echo          a server echoing every unary call's message
  grpcio_peer.py serve scripted      a server whose method names say what to answer (_scripted); the
                                     method Runs answers the handler runs since it was last called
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


class _Scripted(grpc.GenericRpcHandler):
    """Status_CODE_N_HEX: that status, its message N characters of the code point HEX; Said_CODE: that
    status, the request's value its message; Trailers_N_CODE and Initial_N: metadata of a value of N bytes,
    with that status or OK."""

    def __init__(self):
        import threading

        self.runs, self.lock = 0, threading.Lock()

    def service(self, handler_call_details):
        words = handler_call_details.method.rsplit("/", 1)[-1].split("_")

        def answer(request, context):
            with self.lock:
                if words[0] == "Runs":
                    runs, self.runs = self.runs, 0
                    return bytes_value(str(runs).encode())
                self.runs += 1
            code = {c.value[0]: c for c in grpc.StatusCode}
            if words[0] == "Status":
                context.set_code(code[int(words[1])])
                context.set_details(chr(int(words[3], 16)) * int(words[2]))
                return None
            if words[0] == "Said":
                context.set_code(code[int(words[1])])
                context.set_details(value_of(request).decode())
                return None
            if words[0] == "Trailers":
                context.set_trailing_metadata((("x-big", "v" * int(words[1])),))
                context.set_code(code[int(words[2])])
                context.set_details("peer says no")
                return None if int(words[2]) else bytes_value(b"ok")
            if words[0] == "Initial":
                context.send_initial_metadata((("x-big", "i" * int(words[1])),))
                return bytes_value(b"ok")
            return request

        return grpc.unary_unary_rpc_method_handler(answer)


def serve(mode):
    from concurrent import futures

    handler = _Scripted() if mode == "scripted" else _Generic()
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8), handlers=[handler],
                         options=[("grpc.max_metadata_size", 64 << 20)])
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


def value_of(message):
    """Field 1 of a BytesValue as bytes_value() writes it."""
    if not message:
        return b""
    n, shift, i = 0, 0, 1
    while True:
        n |= (message[i] & 0x7F) << shift
        shift, i = shift + 7, i + 1
        if not message[i - 1] & 0x80:
            return message[i:i + n]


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
        serve(sys.argv[2])
    elif sys.argv[1] == "rounds":
        rounds(int(sys.argv[2]))
    else:
        client(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
