"""A bare HTTP/2 gRPC peer that keeps to flow control and whose method names say what it sends:

  Plain_N          OK, a BytesValue of N bytes "a" as encoded
  Gzip_N           OK, a BytesValue of N bytes "a" as encoded, gzip-compressed
  Gzip_N_CODE      the same message, then status CODE
  Endless          a message announcing 4 GiB - 1 bytes, then bytes until the client ends the stream
  Stuck            a message announcing 1000 bytes, 10 of them, then nothing
  Interleaved      headers whose block a PING frame interrupts before its CONTINUATION (a protocol error)
  Padded           headers padded (0xff) and with a priority, then a CONTINUATION; a message of 200 bytes as
                   encoded in three DATA frames, its length prefix split across two; then OK in a padded
                   trailers frame (libgrpc++ refuses padded DATA frames)
  Drip_N_MS        a message of N bytes as encoded (a BytesValue), 1 byte every MS ms, then OK
  BigInitial_N[_MS]   after MS ms, headers with "x-big" of N bytes, a message "ok", then OK
  BigTrailers_N    a message "ok", then OK with trailers "x-big" of N bytes
  CutInitial_N     the first frame of headers with "x-big" of N bytes, then the connection closed
  StallInitial_N   the same frame, then nothing: the header block stays open, and the connection stuck
  Said_CODE        status CODE without a message (trailers only), the request's value its message
  SaidClose_CODE   the same, then GOAWAY and the connection closed
  Runs             OK, the handler runs since it was last called (as the value)

It prints its port on its first line and ends when stdin closes.
"""

import gzip
import socket
import struct
import sys
import threading
import time

from grpcio_peer import value_of
from h2_peer import frame, read_exact

DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
FRAME_MAX = 16384

runs = [0]
runs_lock = threading.Lock()


def hpack_int(n, prefix_bits, first=0):
    top = (1 << prefix_bits) - 1
    if n < top:
        return bytes([first | n])
    out = [first | top]
    n -= top
    while n >= 128:
        out.append(n % 128 + 128)
        n //= 128
    out.append(n)
    return bytes(out)


def literal(name, value):
    """A literal header field without indexing, new name, no Huffman coding."""
    return b"\x00" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


def headers_block(extra=()):
    out = b"\x88" + literal(b"content-type", b"application/grpc")
    for k, v in extra:
        out += literal(k, v)
    return out


def varint(n):
    out = b""
    while n >= 0x80:
        out += bytes([n & 0x7F | 0x80])
        n >>= 7
    return out + bytes([n])


def bytes_value_of(encoded_size):
    """A BytesValue whose encoding is `encoded_size` bytes."""
    for head in range(2, 7):
        n = encoded_size - head
        if n >= 0 and 1 + len(varint(n)) == head:
            return b"\x0a" + varint(n) + b"a" * n
    raise ValueError(encoded_size)


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.lock = threading.Condition()
        self.conn_window = 65535
        self.initial = 65535
        self.windows = {}
        self.closed = set()
        self.requests = {}
        self.paths = {}
        self.table, self.table_max = [], 4096
        self.dead = False
        self.holder = None  # the thread whose header block is open
        self.pending = b""

    def send(self, data):
        with self.lock:
            while self.holder not in (None, threading.get_ident()):
                if self.dead:
                    raise ConnectionError
                self.lock.wait(1)
            self.sock.sendall(data)

    def send_later(self, data):
        """From the reading thread: at once, or once an open header block is done."""
        with self.lock:
            if self.holder is None:
                self.sock.sendall(data)
            else:
                self.pending += data

    def send_data(self, stream, data, end=False):
        """`data` within the peer's windows; False once the stream or connection is gone."""
        view = memoryview(data)
        while True:
            with self.lock:
                while not self.dead and stream not in self.closed and (
                        self.conn_window <= 0 or self.windows[stream] <= 0 or
                        self.holder not in (None, threading.get_ident())) and len(view):
                    self.lock.wait(1)
                if self.dead or stream in self.closed:
                    return False
                n = min(len(view), FRAME_MAX, self.conn_window, self.windows[stream])
                last = end and n == len(view)
                self.sock.sendall(frame(DATA, END_STREAM if last else 0, stream, bytes(view[:n])))
                self.conn_window -= n
                self.windows[stream] -= n
                view = view[n:]
                if not len(view):
                    return True

    def send_block(self, stream, block, end):
        """A header block in a HEADERS frame and as many CONTINUATION frames as it takes."""
        pieces = [block[i:i + FRAME_MAX] for i in range(0, len(block), FRAME_MAX)] or [b""]
        out = []
        for i, piece in enumerate(pieces):
            flags = (END_STREAM if end and i == 0 else 0) | (END_HEADERS if i == len(pieces) - 1 else 0)
            out.append(frame(HEADERS if i == 0 else CONTINUATION, flags, stream, piece))
        self.send(b"".join(out))

    def trailers(self, stream, code, message=b""):
        block = literal(b"grpc-status", str(code).encode())
        if message:
            block += literal(b"grpc-message", message)
        self.send(frame(HEADERS, END_HEADERS | END_STREAM, stream, block))

    def path_of(self, block):
        """The ":path" of a header block (libgrpc++ codes no header of a call with Huffman)."""
        path, i = "", 0

        def integer(bits):
            nonlocal i
            n = block[i] & ((1 << bits) - 1)
            i += 1
            if n == (1 << bits) - 1:
                shift = 0
                while True:
                    b = block[i]
                    i += 1
                    n += (b & 0x7F) << shift
                    shift += 7
                    if not b & 0x80:
                        break
            return n

        def string():
            nonlocal i
            n = integer(7)
            i += n
            return block[i - n:i]

        def name_at(index):
            if index <= 61:
                return b":path" if index in (4, 5) else b"?"
            return self.table[index - 62][0]

        while i < len(block):
            b = block[i]
            if b & 0x80:
                index = integer(7)
                name, value = (b":path", b"/") if index in (4, 5) else (
                    self.table[index - 62] if index > 61 else (b"?", b""))
            elif b & 0x40:
                index = integer(6)
                name = name_at(index) if index else string()
                value = string()
                self.table.insert(0, (name, value))
                while sum(len(n) + len(v) + 32 for n, v in self.table) > self.table_max:
                    self.table.pop()
            elif b & 0x20:
                self.table_max = integer(5)
                while sum(len(n) + len(v) + 32 for n, v in self.table) > self.table_max:
                    self.table.pop()
                continue
            else:
                index = integer(4)
                name = name_at(index) if index else string()
                value = string()
            if name == b":path":
                path = value.decode()
        return path.rsplit("/", 1)[-1]

    def answer(self, stream):
        method = self.paths.get(stream, "")
        request = self.requests.get(stream, b"")[5:]
        words = method.split("_")
        if words[0] == "Runs":
            with runs_lock:
                n, runs[0] = runs[0], 0
            self.send(frame(HEADERS, END_HEADERS, stream, headers_block()))
            body = b"\x0a" + varint(len(str(n))) + str(n).encode()
            self.send_data(stream, b"\x00" + struct.pack(">I", len(body)) + body)
            return self.trailers(stream, 0)
        with runs_lock:
            runs[0] += 1
        if words[0] == "Plain":
            message = bytes_value_of(int(words[1]))
            self.send(frame(HEADERS, END_HEADERS, stream, headers_block()))
            if self.send_data(stream, b"\x00" + struct.pack(">I", len(message)) + message):
                self.trailers(stream, 0)
        elif words[0] == "Gzip":
            packed = gzip.compress(bytes_value_of(int(words[1])), 1)
            self.send(frame(HEADERS, END_HEADERS, stream, headers_block([(b"grpc-encoding", b"gzip")])))
            if self.send_data(stream, b"\x01" + struct.pack(">I", len(packed)) + packed):
                self.trailers(stream, int(words[2]) if len(words) > 2 else 0, b"after" if len(words) > 2 else b"")
        elif words[0] == "Endless":
            self.send(frame(HEADERS, END_HEADERS, stream, headers_block()))
            chunk = b"a" * FRAME_MAX
            if self.send_data(stream, b"\x00\xff\xff\xff\xff"):
                while self.send_data(stream, chunk):
                    pass
        elif words[0] == "Stuck":
            self.send(frame(HEADERS, END_HEADERS, stream, headers_block()))
            self.send_data(stream, b"\x00" + struct.pack(">I", 1000) + b"a" * 10)
        elif words[0] == "Interleaved":
            block = headers_block()
            self.send(frame(HEADERS, 0, stream, block[:5]) + frame(PING, 0, 0, b"\x00" * 8) +
                      frame(CONTINUATION, END_HEADERS, stream, block[5:]))
        elif words[0] == "Padded":
            PADDED, PRIORITY = 0x8, 0x20
            block = headers_block()
            pad = b"\xff" * 7
            self.send(frame(HEADERS, PADDED | PRIORITY, stream,
                            bytes([len(pad)]) + b"\x00\x00\x00\x00\x10" + block[:5] + pad) +
                      frame(CONTINUATION, END_HEADERS, stream, block[5:]))
            data = b"\x00" + struct.pack(">I", 200) + bytes_value_of(200)
            self.send(frame(DATA, 0, stream, data[:3]) + frame(DATA, 0, stream, data[3:150]) +
                      frame(DATA, 0, stream, data[150:]))
            trailers = literal(b"grpc-status", b"0")
            self.send(frame(HEADERS, END_HEADERS | END_STREAM | PADDED, stream, bytes([len(pad)]) + trailers + pad))
        elif words[0] == "Drip":
            message = bytes_value_of(int(words[1]))
            self.send(frame(HEADERS, END_HEADERS, stream, headers_block()))
            data = b"\x00" + struct.pack(">I", len(message)) + message
            for i in range(len(data)):
                if not self.send_data(stream, data[i:i + 1]):
                    return
                time.sleep(int(words[2]) / 1000)
            self.trailers(stream, 0)
        elif words[0] in ("BigInitial", "BigTrailers"):
            if len(words) > 2:
                time.sleep(int(words[2]) / 1000)
            big = [(b"x-big", b"v" * int(words[1]))]
            self.send_block(stream, headers_block(big if words[0] == "BigInitial" else ()), False)
            body = b"\x0a\x02ok"
            self.send_data(stream, b"\x00" + struct.pack(">I", len(body)) + body)
            block = literal(b"grpc-status", b"0")
            self.send_block(stream, block + literal(*big[0]) if words[0] == "BigTrailers" else block, True)
        elif words[0] in ("CutInitial", "StallInitial"):
            block = headers_block([(b"x-big", b"v" * int(words[1]))])
            with self.lock:
                self.holder = threading.get_ident()
            self.send(frame(HEADERS, 0, stream, block[:FRAME_MAX]))
            if words[0] == "CutInitial":
                self.sock.shutdown(socket.SHUT_RDWR)
        elif words[0] in ("Said", "SaidClose"):
            block = b"\x88" + literal(b"content-type", b"application/grpc") + literal(
                b"grpc-status", words[1].encode()) + literal(b"grpc-message", value_of(request))
            self.send(frame(HEADERS, END_HEADERS | END_STREAM, stream, block))
            if words[0] == "SaidClose":
                self.send(frame(GOAWAY, 0, 0, struct.pack(">II", stream, 0)))
                self.sock.shutdown(socket.SHUT_RDWR)
        else:
            self.trailers(stream, 12, b"no such method")

    def serve(self):
        read_exact(self.sock, 24)
        self.send(frame(SETTINGS, 0, 0))
        while True:
            head = read_exact(self.sock, 9)
            length = int.from_bytes(head[:3], "big")
            kind, flags = head[3], head[4]
            stream = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
            payload = read_exact(self.sock, length)
            if kind == SETTINGS and not flags & ACK:
                for i in range(0, len(payload), 6):
                    ident, value = struct.unpack(">HI", payload[i:i + 6])
                    if ident == 4:
                        with self.lock:
                            for s in self.windows:
                                self.windows[s] += value - self.initial
                            self.initial = value
                            self.lock.notify_all()
                self.send_later(frame(SETTINGS, ACK, 0))
            elif kind == PING and not flags & ACK:
                self.send_later(frame(PING, ACK, 0, payload))
            elif kind == WINDOW_UPDATE:
                n = struct.unpack(">I", payload)[0] & 0x7FFFFFFF
                with self.lock:
                    if stream == 0:
                        self.conn_window += n
                    elif stream in self.windows:
                        self.windows[stream] += n
                    self.lock.notify_all()
            elif kind == RST_STREAM:
                with self.lock:
                    self.closed.add(stream)
                    self.lock.notify_all()
            elif kind == HEADERS:
                with self.lock:
                    self.windows[stream] = self.initial
                self.paths[stream] = self.path_of(payload)
                self.requests[stream] = b""
            elif kind == DATA:
                self.requests[stream] = self.requests.get(stream, b"") + payload
                if payload:
                    self.send_later(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", len(payload))) +
                              frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", len(payload))))
            if kind in (HEADERS, DATA) and flags & END_STREAM:
                threading.Thread(target=_quiet, args=(self.answer, stream), daemon=True).start()


def _quiet(fn, *args):
    try:
        fn(*args)
    except (ConnectionError, OSError):
        pass


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    print(listener.getsockname()[1], flush=True)

    def run(sock):
        conn = Conn(sock)
        try:
            conn.serve()
        except (ConnectionError, OSError):
            pass
        finally:
            with conn.lock:
                conn.dead = True
                conn.lock.notify_all()
            sock.close()

    def accept():
        while True:
            sock, _ = listener.accept()
            threading.Thread(target=run, args=(sock,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
