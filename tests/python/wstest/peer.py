"""A loopback WebSocket peer for the tests, run by the system Python.

Prints "PORT <n>" first, then one JSON object a line for every event:
  {"event": "handshake", "path": ..., "headers": [[name, value], ...]}
  {"event": "message", "kind": "binary"|"text", "size": n, "head": hex of the first 32 bytes}
  {"event": "close", "code": n}
  {"event": "pong"}
  {"event": "request", "target": ..., "headers": [...]}   (the raw modes)
Commands on stdin, one a line: "close" (close every connection with 1000),
"ping" (ping every connection), "broadcast <size> <count>" (send to all),
"time <size> <count>" (time websockets.broadcast calls: {"event": "timed", ...}, "at"
the time.monotonic() of the first call).

Modes: ws (websockets server; --echo echoes messages), raw200 (answers 200),
wrongaccept (answers 101 with a wrong Sec-WebSocket-Accept), silent (reads
the request, never answers), deaf (completes the handshake, then never reads),
client (a websockets client for the benches).
"""

import argparse
import asyncio
import base64
import hashlib
import json
import ssl
import sys
import time

import websockets


WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def emit(**event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


async def serve_ws(args, tls):
    conns = set()

    async def process_request(path, headers):
        emit(event="handshake", path=path, headers=[[k, v] for k, v in headers.raw_items()])
        return None

    async def handler(ws, path=None):
        conns.add(ws)
        try:
            async for message in ws:
                data = message.encode() if isinstance(message, str) else message
                if not args.quiet:
                    emit(event="message", kind="text" if isinstance(message, str) else "binary", size=len(data),
                         head=data[:32].hex())
                if args.echo:
                    await ws.send(message)
        except websockets.ConnectionClosed:
            pass
        finally:
            conns.discard(ws)
            emit(event="close", code=ws.close_code)

    async def commands():
        loop = asyncio.get_running_loop()
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                return
            cmd = line.split()
            if cmd[0] == "close":
                for ws in list(conns):
                    await ws.close(1000)
            elif cmd[0] == "ping":
                for ws in list(conns):
                    waiter = await ws.ping()
                    await asyncio.wait_for(waiter, 5)
                    emit(event="pong")
            elif cmd[0] == "time":  # seconds per websockets.broadcast call
                payload = b"x" * int(cmd[1])
                count = int(cmd[2])
                at = time.monotonic()  # the clock every process on the machine shares
                started = time.perf_counter()
                for _ in range(count):
                    websockets.broadcast(conns, payload)
                emit(event="timed", seconds=(time.perf_counter() - started) / count, conns=len(conns), at=at)
            elif cmd[0] == "broadcast":
                size, count = int(cmd[1]), int(cmd[2])
                for _ in range(count):
                    websockets.broadcast(conns, b"x" * size)
                emit(event="broadcast-done")

    async with websockets.serve(handler, "127.0.0.1", args.port, ssl=tls, process_request=process_request,
                                max_size=None, ping_interval=None, compression=None) as server:
        emit_port(server.sockets[0].getsockname()[1])
        await commands()


async def serve_raw(args):
    async def handle(reader, writer):
        raw = await reader.readuntil(b"\r\n\r\n")
        lines = raw.decode("latin-1").split("\r\n")
        headers = [line.split(": ", 1) for line in lines[1:] if line]
        emit(event="request", target=lines[0].split(" ")[1], headers=headers)
        if args.mode == "raw200":
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        elif args.mode == "deaf":
            key = dict((k.lower(), v) for k, v in headers)["sec-websocket-key"]
            accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
            writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept.encode() + b"\r\n\r\n")
            await writer.drain()
            await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
            writer.close()
            return
        elif args.mode == "wrongaccept":
            writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n")
        await writer.drain()
        await reader.read()  # until the client goes
        writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", args.port)
    emit_port(server.sockets[0].getsockname()[1])
    async with server:
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


def emit_port(port):
    sys.stdout.write(f"PORT {port}\n")
    sys.stdout.flush()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["ws", "raw200", "wrongaccept", "silent", "deaf"])
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--echo", action="store_true")
    p.add_argument("--quiet", action="store_true")
    p.add_argument("--cert")
    p.add_argument("--key")
    args = p.parse_args()
    if args.mode == "ws":
        tls = None
        if args.cert:
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(args.cert, args.key)
        asyncio.run(serve_ws(args, tls))
    else:
        asyncio.run(serve_raw(args))


if __name__ == "__main__":
    main()
