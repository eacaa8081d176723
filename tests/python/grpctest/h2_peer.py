"""A bare HTTP/2 peer that answers every gRPC call with status OK and a reply
libgrpc++ would never send: none at all, or one cut short.

  h2_peer.py missing      headers, then trailers "grpc-status: 0" without a message
  h2_peer.py truncated    a message whose length prefix announces 3,000 bytes, 4 delivered, then the trailers

It prints its port on its first line and ends when stdin closes.
"""

import socket
import struct
import sys
import threading

DATA, HEADERS, SETTINGS, PING = 0, 1, 4, 6
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
# ":status: 200" (static entry 8), then "content-type" (static entry 31) as a literal.
REPLY_HEADERS = b"\x88" + b"\x0f\x10" + bytes([16]) + b"application/grpc"
TRAILERS = b"\x00" + bytes([11]) + b"grpc-status" + bytes([1]) + b"0"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def read_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            raise ConnectionError
        out += chunk
    return out


def serve(conn, mode):
    with conn:
        read_exact(conn, 24)  # the client preface
        conn.sendall(frame(SETTINGS, 0, 0))
        while True:
            head = read_exact(conn, 9)
            length = int.from_bytes(head[:3], "big")
            kind, flags = head[3], head[4]
            stream = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
            payload = read_exact(conn, length)
            if kind == SETTINGS and not flags & ACK:
                conn.sendall(frame(SETTINGS, ACK, 0))
            elif kind == PING and not flags & ACK:
                conn.sendall(frame(PING, ACK, 0, payload))
            elif kind in (HEADERS, DATA) and flags & END_STREAM:
                out = frame(HEADERS, END_HEADERS, stream, REPLY_HEADERS)
                if mode == "truncated":
                    out += frame(DATA, 0, stream, b"\x00" + struct.pack(">I", 3000) + b"abcd")
                conn.sendall(out + frame(HEADERS, END_HEADERS | END_STREAM, stream, TRAILERS))


def main():
    mode = sys.argv[1]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    print(listener.getsockname()[1], flush=True)

    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=lambda: _quiet(serve, conn, mode), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()


def _quiet(fn, *args):
    try:
        fn(*args)
    except (ConnectionError, OSError):
        pass


if __name__ == "__main__":
    main()
