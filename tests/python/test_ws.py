"""WebSocket records, the session manager class and the client, against
python3-websockets peers on 127.0.0.1."""

import base64
import dis
import gc
import hashlib
import os
import re
import select
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import qelm
from support import UNDER_SANITIZER
from test_ws_server import free_port, wait_for
from wstest import Peer, TestCA, require_websockets

ws = qelm.ws
NOT_CONNECTED = "WebSocket error: Connection error: Not connected to WebSocket server"
INVALID_URL = "WebSocket error: Connection error: Invalid WebSocket URL: "
CONNECT_FAILED = "WebSocket error: Connection error: Failed to connect to WebSocket server: "


def quick_config(**values):
    config = ws.QELMWSClientConfig()
    config.connect_timeout = 2
    for k, v in values.items():
        setattr(config, k, v)
    return config


def accept_websocket(conn):
    """Answers a client's opening handshake on a raw socket."""
    request = b""
    while b"\r\n\r\n" not in request:
        request += conn.recv(1)
    key = re.search(rb"(?i)sec-websocket-key: *(\S+)", request).group(1)
    accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")


class RecordTest(unittest.TestCase):
    def test_server_config(self):
        c = ws.QELMWSServerConfig()
        self.assertEqual((c.addr, c.port), ("127.0.0.1", 8080))
        c.port, c.addr = 9000, "0.0.0.0"
        self.assertEqual((c.addr, c.port), ("0.0.0.0", 9000))
        with self.assertRaises(OverflowError):
            c.port = 70000
        with self.assertRaises(TypeError):
            c.addr = 1
        self.assertEqual((c.addr, c.port), ("0.0.0.0", 9000))
        with self.assertRaisesRegex(AttributeError, "can't delete attribute"):
            del c.port

    def test_events(self):
        self.assertIs(ws.QELMWSEvent.Message, type(ws.QELMWSEvent.Message("s", [0, 1])))
        m = ws.QELMWSEvent.Message("s", [0, 1])
        self.assertEqual(m.data, b"\x00\x01")
        self.assertIsInstance(m, ws.QELMWSEvent)
        with self.assertRaisesRegex(TypeError, "argument 'data'"):
            ws.QELMWSEvent.Message("s", "text")
        match ws.QELMWSEvent.Error("sid", "boom"):
            case ws.QELMWSEvent.Error(a, b):
                self.assertEqual((a, b), ("sid", "boom"))
        self.assertEqual(ws.QELMWSEvent.Disconnected("x").session_id, "x")
        with self.assertRaises(TypeError):
            ws.QELMWSEvent()

        class Mine(ws.QELMWSEvent):
            pass

        self.assertTrue(issubclass(Mine, ws.QELMWSEvent))

    def test_classes_without_constructor(self):
        for cls in (ws.QELMWSSessionInfo, ws.QELMWSServerStats, ws.QELMWSClientStats):
            with self.subTest(cls=cls.__name__), self.assertRaises(TypeError):
                cls()

    def test_handler_holds_anything(self):
        ws.QELMWSPythonHandler(1, "two", None, object())
        ws.QELMWSPythonHandler(on_connect=1, on_disconnect=2, on_message=3, on_error=4)
        with self.assertRaises(TypeError):
            ws.QELMWSPythonHandler(1, 2, 3)

    def test_client_config(self):
        c = ws.QELMWSClientConfig()
        names = ("heartbeat_interval", "heartbeat_timeout", "max_message_size", "connect_timeout",
                 "auto_reconnect", "reconnect_interval")
        self.assertEqual([getattr(c, n) for n in names], [30, 60, 65536, 10, False, 5])
        for bad, error in ((-1, OverflowError), (2**64, OverflowError), ("1", TypeError), (1.5, TypeError)):
            with self.subTest(bad=bad), self.assertRaises(error):
                c.max_message_size = bad
            self.assertEqual(c.max_message_size, 65536)
        c.connect_timeout = 2**64 - 1
        self.assertEqual(c.connect_timeout, 2**64 - 1)
        with self.assertRaises(TypeError):
            c.auto_reconnect = 1
        self.assertIs(c.auto_reconnect, False)

    def test_session_manager(self):
        m = ws.QELMWSSessionManagerPy(5)
        self.assertEqual((m.get_session_count(), m.get_all_sessions(), m.broadcast(b"x")), (0, [], 0))
        self.assertEqual(m.broadcast([1, 2]), 0)
        with self.assertRaisesRegex(TypeError, "argument 'data'"):
            m.broadcast("x")
        with self.assertRaises(OverflowError):
            ws.QELMWSSessionManagerPy(-1)
        with self.assertRaisesRegex(TypeError, "argument 'max_connections'"):
            ws.QELMWSSessionManagerPy("5")


class ClientStateTest(unittest.TestCase):
    def test_new_client(self):
        c = ws.QELMWSClientPy("anything at all")
        s = c.get_stats()
        self.assertEqual([s.total_connections, s.total_messages_sent, s.total_messages_received, s.total_bytes_sent,
                          s.total_bytes_received, s.connection_errors, s.message_errors], [0] * 7)
        self.assertIsNone(s.last_connected_at)
        self.assertFalse(c.is_connected())
        for call in (lambda: c.send(b"x"), lambda: c.send_text("x")):
            with self.assertRaises(RuntimeError) as e:
                call()
            self.assertEqual(str(e.exception), NOT_CONNECTED)
        self.assertIsNone(c.close())
        self.assertIsNone(c.close())
        with self.assertRaisesRegex(TypeError, "argument 'server_url'"):
            ws.QELMWSClientPy(b"ws://x")
        with self.assertRaisesRegex(TypeError, "argument 'config'"):
            ws.QELMWSClientPy.with_config("ws://x", ws.QELMWSServerConfig())


class ClientConnectErrorTest(unittest.TestCase):
    def assert_refused(self, url, prefix, **config):
        c = ws.QELMWSClientPy.with_config(url, quick_config(**config))
        with self.assertRaises(RuntimeError) as e:
            c.connect()
        self.assertTrue(str(e.exception).startswith(prefix), str(e.exception))
        self.assertFalse(c.is_connected())
        s = c.get_stats()
        self.assertEqual((s.total_connections, s.connection_errors, s.last_connected_at), (0, 0, None))
        return str(e.exception)

    def test_invalid_urls(self):
        for url in ("", "ws://a b/"):
            with self.subTest(url=url):
                self.assert_refused(url, INVALID_URL)
        # Without its scheme: an address is no URI, a name is read as the scheme.
        for url, text in (("127.0.0.1:1", INVALID_URL + "mismatch"),
                          ("localhost:1", CONNECT_FAILED + 'unsupported URL scheme "localhost"'),
                          # A scheme is shown in at most 256 bytes, "..." included.
                          ("A" * 100000 + "://h/", CONNECT_FAILED + 'unsupported URL scheme "' + "a" * 253 + '..."')):
            with self.subTest(url=url):
                self.assertEqual(self.assert_refused(url, text), text)

    def test_failed_connections(self):
        require_websockets()
        self.assert_refused("http://127.0.0.1:1/", CONNECT_FAILED)
        self.assert_refused("ws://127.0.0.1:1/", CONNECT_FAILED)
        for mode in ("raw200", "wrongaccept"):
            with self.subTest(mode=mode), Peer(mode) as peer:
                text = self.assert_refused(peer.url(), CONNECT_FAILED)
                self.assertEqual(peer.next_event("request")["target"], "/")
                if mode == "raw200":  # the status is not named
                    self.assertEqual(text, CONNECT_FAILED + "The WebSocket handshake was declined by the remote peer")

    def test_silent_peer_times_out_with_the_lock_released(self):
        require_websockets()
        ticks = []
        stop = threading.Event()

        def spin():
            while not stop.is_set():
                ticks.append(1)
                time.sleep(0.01)

        with Peer("silent") as peer:
            t = threading.Thread(target=spin)
            t.start()
            started = time.monotonic()
            try:
                text = self.assert_refused(peer.url(), CONNECT_FAILED, connect_timeout=1)
            finally:
                stop.set()
                t.join()
            elapsed = time.monotonic() - started
        self.assertIn("timed out", text)
        self.assertGreater(elapsed, 0.9)
        self.assertLess(elapsed, 10)  # without its limit the connect would wait for ever
        self.assertGreater(len(ticks), 20)


class ClientPeerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_websockets()

    def test_handshake(self):
        with Peer("ws") as peer:
            c = ws.QELMWSClientPy(peer.url("/chat/room?x=1&y=%20"))
            c.connect()
            h = peer.next_event("handshake")
            self.assertEqual(h["path"], "/chat/room?x=1&y=%20")
            headers = {k.lower(): v for k, v in h["headers"]}
            self.assertEqual(sorted(headers), ["connection", "host", "sec-websocket-key", "sec-websocket-version",
                                               "upgrade"])
            self.assertEqual(headers["host"], f"127.0.0.1:{peer.port}")
            self.assertEqual(headers["upgrade"], "websocket")
            self.assertEqual(headers["sec-websocket-version"], "13")
            stats = c.get_stats()
            self.assertEqual(stats.total_connections, 1)
            self.assertLessEqual(abs(stats.last_connected_at - time.time()), 2)
            c.connect()  # connected: no second handshake
            self.assertTrue(c.is_connected())
            c.close()
            self.assertFalse(c.is_connected())
            with self.assertRaises(RuntimeError):
                c.send(b"x")
            c.connect()
            self.assertEqual(c.get_stats().total_connections, 2)
            self.assertEqual(stats.total_connections, 1)  # snapshots are copies
            c.close()
            # The second handshake (the first was taken above); the peer reports
            # it from another process, so it is waited for.
            peer.next_event("handshake")
            self.assertEqual([e for e in peer.pending() if e["event"] == "handshake"], [])

    def test_messages_in_order_and_whole(self):
        with Peer("ws") as peer:
            c = ws.QELMWSClientPy(peer.url())
            c.connect()
            big = bytes(range(256)) * 400  # 100 KiB, over max_message_size: not checked on sending
            c.send(b"\x00\x01")
            c.send_text("héllo")
            c.send(big)
            c.send(b"")
            c.send([0, 255])
            c.send(bytearray(b"ab"))
            c.send((1, 2, 3))
            got = [peer.next_event("message") for _ in range(7)]
            self.assertEqual([(m["kind"], m["size"]) for m in got],
                             [("binary", 2), ("text", 6), ("binary", len(big)), ("binary", 0), ("binary", 2),
                              ("binary", 2), ("binary", 3)])
            self.assertEqual(got[0]["head"], "0001")
            self.assertEqual(got[2]["head"], big[:32].hex())
            s = c.get_stats()
            self.assertEqual((s.total_messages_sent, s.total_bytes_sent), (7, 2 + 6 + len(big) + 0 + 2 + 2 + 3))

            def many(i):
                for _ in range(10):
                    c.send(bytes([i]) * 20000)

            threads = [threading.Thread(target=many, args=(i,)) for i in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            got = [peer.next_event("message") for _ in range(80)]
            self.assertTrue(all(m["size"] == 20000 and len(set(m["head"][i:i + 2] for i in range(0, 64, 2))) == 1
                                for m in got))
            self.assertEqual(sorted(m["head"][:2] for m in got), sorted(f"{i:02x}" for i in range(8) for _ in range(10)))
            c.close()
            self.assertEqual(peer.next_event("close")["code"], 1000)

    def test_argument_errors(self):
        with Peer("ws") as peer:
            c = ws.QELMWSClientPy(peer.url())
            c.connect()
            cases = [
                (lambda: c.send("text"), TypeError, "argument 'data'"),
                (lambda: c.send_text(b"bytes"), TypeError, "argument 'text'"),
                (lambda: c.send([256]), OverflowError, ""),
                (lambda: c.send([-1]), OverflowError, ""),
                (lambda: c.send(5), TypeError, "argument 'data'"),
                (lambda: c.send_text("\ud800"), UnicodeEncodeError, ""),
            ]
            for call, error, text in cases:
                with self.subTest(error=error, text=text), self.assertRaisesRegex(error, text):
                    call()
            self.assertEqual(c.get_stats().total_messages_sent, 0)
            c.close()

    def test_peer_close_ping_and_dealloc(self):
        with Peer("ws") as peer:
            c = ws.QELMWSClientPy(peer.url())
            c.connect()
            peer.command("ping")
            peer.next_event("pong")
            peer.command("close")
            self.assertEqual(peer.next_event("close")["code"], 1000)
            deadline = time.monotonic() + 30
            while c.is_connected() and time.monotonic() < deadline:
                time.sleep(0.01)
            with self.assertRaises(RuntimeError) as e:
                c.send(b"x")
            self.assertEqual(str(e.exception), NOT_CONNECTED)
            c.close()

            d = ws.QELMWSClientPy(peer.url())
            d.connect()
            del d
            gc.collect()
            self.assertEqual(peer.next_event("close")["code"], 1000)

    def test_received_messages_are_counted(self):
        with Peer("ws", "--echo", "--quiet") as peer:
            c = ws.QELMWSClientPy(peer.url())
            c.connect()
            c.send(b"abc")
            c.send_text("de")
            deadline = time.monotonic() + 30
            while c.get_stats().total_messages_received < 2 and time.monotonic() < deadline:
                time.sleep(0.01)
            s = c.get_stats()
            self.assertEqual((s.total_messages_received, s.total_bytes_received, s.message_errors), (2, 5, 0))
            c.close()


    def wait_blocked_in_send(self, thread, body):
        """Returns once `thread` waits inside the send call of `body`: its frame
        stands on that call and the thread sleeps in an untimed condition wait
        (futex op 0x189; waiting for the interpreter lock is a timed wait), the
        send's wait for its writer."""
        code = list(dis.get_instructions(body))
        send = next(n for n, i in enumerate(code) if i.opname == "LOAD_ATTR" and i.argval == "send")
        call = next(i.offset for i in code[send:] if i.opname == "CALL")
        deadline = time.monotonic() + 30
        while True:
            frame = sys._current_frames().get(thread.ident)
            with open(f"/proc/self/task/{thread.native_id}/syscall") as f:
                syscall = f.read().split()
            if frame is not None and frame.f_code is body.__code__ and frame.f_lasti == call \
                    and syscall[:1] == ["202"] and int(syscall[2], 16) == 0x189:
                return
            self.assertTrue(thread.is_alive())
            self.assertLess(time.monotonic(), deadline, "the send did not begin to wait")
            time.sleep(0.01)

    def test_close_from_another_thread_ends_a_blocked_send(self):
        with Peer("deaf") as peer:
            c = ws.QELMWSClientPy.with_config(peer.url(), quick_config(heartbeat_interval=0, heartbeat_timeout=0,
                                                                       connect_timeout=1))
            c.connect()
            ended = []
            # More than the socket buffers hold: its write never ends while the
            # peer does not read, so the send waits until the close.
            chunk = b"x" * (32 << 20)

            def send():
                try:
                    c.send(chunk)
                    ended.append(("returned", time.monotonic()))
                except RuntimeError as e:
                    ended.append((str(e), time.monotonic()))

            t = threading.Thread(target=send)
            t.start()
            self.wait_blocked_in_send(t, send)
            self.assertFalse(ended, ended)
            started = time.monotonic()
            self.assertIsNone(c.close())
            t.join(30)
            self.assertFalse(t.is_alive())
            message, when = ended[0]
            self.assertEqual(message, "WebSocket error: Connection error: Failed to send message: connection closed")
            self.assertLess(when - started, 10.0)  # the close ended it: without it the send waits for ever
            self.assertFalse(c.is_connected())


    def test_a_loss_is_told_by_the_next_send_after_connect_or_close(self):
        # A raw peer with a small receive buffer reads nothing until a send
        # of the client has waited for room (the queue holds more than 512
        # KiB the socket never took: a loss is certain), then reads a little
        # and resets the first connection; the second it reads to the
        # client's close, which it answers. Whether connect() or close()
        # replaced the first connection, the next send raises its loss, once.
        loss = re.compile(r"WebSocket error: Connection error: Failed to send message: (\d+) of the messages sent "
                          r"before were not written: the peer reset the connection$")
        reset_text = "WebSocket error: Connection error: Failed to send message: the peer reset the connection"

        def serve(listener, blocked):
            first, _ = listener.accept()
            with first:
                accept_websocket(first)
                if not blocked.wait(60):
                    return
                got = 0
                while got < 8192:
                    got += len(first.recv(8192 - got))
                first.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            try:
                second, _ = listener.accept()
            except OSError:
                return
            with second:
                accept_websocket(second)
                second.settimeout(30)
                data = b""
                while True:  # frames up to the client's close (opcode 8), answered
                    while len(data) < 2:
                        data += second.recv(65536)
                    size, at = data[1] & 0x7F, 2
                    if size >= 126:
                        n = 2 if size == 126 else 8
                        while len(data) < 2 + n:
                            data += second.recv(65536)
                        size, at = int.from_bytes(data[2:2 + n], "big"), 2 + n
                    while len(data) < at + 4 + size:
                        data += second.recv(65536)
                    opcode, data = data[0] & 0x0F, data[at + 4 + size:]
                    if opcode == 8:
                        second.sendall(b"\x88\x02\x03\xe8")
                        return

        for then in ("connect()", "close(), connect()", "close()"):
            with self.subTest(then=then), socket.create_server(("127.0.0.1", 0)) as listener:
                listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # the sends outrun the peer
                blocked = threading.Event()
                peer = threading.Thread(target=serve, args=(listener, blocked), daemon=True)
                peer.start()
                url = "ws://127.0.0.1:%d/" % listener.getsockname()[1]
                c = ws.QELMWSClientPy.with_config(url, quick_config(connect_timeout=10, heartbeat_interval=0,
                                                                    heartbeat_timeout=0))
                c.connect()
                run = {"returned": 0, "since": None, "failed": None}

                def send_until_it_fails():
                    for _ in range(2000):  # 40 MB: past what the socket and the queue hold
                        run["since"] = time.monotonic()
                        try:
                            c.send(b"m" * 20000)
                        except RuntimeError as e:
                            run["failed"] = str(e)
                            return
                        run["since"] = None
                        run["returned"] += 1

                sender = threading.Thread(target=send_until_it_fails)
                sender.start()
                try:
                    # A send that has not returned for a second waits for room.
                    deadline = time.monotonic() + 60
                    while time.monotonic() < deadline:
                        since = run["since"]
                        if since is not None and time.monotonic() - since > 1:
                            break
                        time.sleep(0.01)
                finally:
                    blocked.set()
                    sender.join(60)
                self.assertFalse(sender.is_alive())
                self.assertEqual(run["failed"], reset_text)
                self.assertFalse(c.is_connected())
                if then != "connect()":
                    c.close()
                if then != "close()":
                    c.connect()
                sent = c.get_stats().total_messages_sent  # final: the first connection is replaced
                with self.assertRaises(RuntimeError) as told:
                    c.send(b"m" * 20000)
                m = loss.match(str(told.exception))
                self.assertIsNotNone(m, "sent %d: %s" % (sent, told.exception))
                self.assertGreater(int(m.group(1)), 0)
                self.assertEqual(sent + int(m.group(1)), run["returned"])
                if then == "close()":
                    with self.assertRaisesRegex(RuntimeError, "^" + re.escape(NOT_CONNECTED) + "$"):
                        c.send(b"m")
                    listener.shutdown(socket.SHUT_RDWR)  # ends the peer's wait for a second connection
                else:
                    c.send(b"m")  # told once
                    c.close()
                peer.join(30)
                self.assertFalse(peer.is_alive())

    def test_with_connect_timeout_0_a_close_answered_after_12_s_is_cut_at_10(self):
        # The peer reads the client's close frame and would answer it 12 s
        # later: close() lets go of the socket before that (the default
        # limit, 10 s), and the peer sees the socket's end first.
        seen = []

        def serve(listener):
            conn, _ = listener.accept()
            with conn:
                accept_websocket(conn)
                data = b""
                while len(data) < 2 or data[0] & 0x0F != 8:  # the close frame: 1000, unmasked size 2
                    data = conn.recv(2, socket.MSG_WAITALL)
                conn.recv(6, socket.MSG_WAITALL)
                conn.settimeout(12)
                try:
                    seen.append("let go" if conn.recv(1) == b"" else "more data")
                except TimeoutError:
                    conn.sendall(b"\x88\x02\x03\xe8")
                    seen.append("answered")
                except OSError:
                    seen.append("let go")

        with socket.create_server(("127.0.0.1", 0)) as listener:
            peer = threading.Thread(target=serve, args=(listener,), daemon=True)
            peer.start()
            url = "ws://127.0.0.1:%d/" % listener.getsockname()[1]
            c = ws.QELMWSClientPy.with_config(url, quick_config(connect_timeout=0, heartbeat_interval=0,
                                                                heartbeat_timeout=0))
            c.connect()
            self.assertIsNone(c.close())
            peer.join(40)
            self.assertFalse(peer.is_alive())
            self.assertEqual(seen, ["let go"])
            self.assertFalse(c.is_connected())


class ClientTlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_websockets()
        cls.ca = TestCA()
        cls.saved = os.environ.get("SSL_CERT_FILE")
        os.environ["SSL_CERT_FILE"] = cls.ca.ca_file

    @classmethod
    def tearDownClass(cls):
        if cls.saved is None:
            os.environ.pop("SSL_CERT_FILE", None)
        else:
            os.environ["SSL_CERT_FILE"] = cls.saved
        cls.ca.cleanup()

    def test_verified_peer(self):
        with Peer("ws", "--cert", self.ca.cert, "--key", self.ca.key) as peer:
            for host in ("127.0.0.1", "localhost"):
                with self.subTest(host=host):
                    # The close waits for the burst: a bound far past its writing.
                    config = quick_config(connect_timeout=60)
                    c = ws.QELMWSClientPy.with_config(peer.url(scheme="wss", host=host), config)
                    c.connect()
                    c.send(b"over tls")
                    self.assertEqual(peer.next_event("message")["size"], 8)
                    # A burst leaves in batches, encrypted together: whole, in
                    # order, and the close after it is clean.
                    burst = [bytes([i % 256]) * (1 + i * 997 % 40000) for i in range(120)]
                    for m in burst:
                        c.send(m)
                    c.close()
                    got = [peer.next_event("message") for _ in burst]
                    self.assertEqual([(e["size"], e["head"]) for e in got], [(len(m), m[:32].hex()) for m in burst])
                    self.assertEqual(peer.next_event("close")["code"], 1000)

    def test_a_frame_refused_while_a_send_waits_for_a_tls_peer_that_stopped_reading_ends_it(self):
        # The peer reads nothing; once the client's message begins to arrive
        # it sends a frame the client refuses (a reserved opcode): the send
        # waiting for room fails within the close's limit (connect_timeout).
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.ca.cert, self.ca.key)
        done = threading.Event()

        def serve(listener):
            raw, _ = listener.accept()
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            with context.wrap_socket(raw, server_side=True) as tls:
                accept_websocket(tls)
                select.select([tls], [], [], 30)
                tls.sendall(b"\x83\x00")
                done.wait(60)

        with socket.create_server(("127.0.0.1", 0)) as listener:
            peer = threading.Thread(target=serve, args=(listener,), daemon=True)
            peer.start()
            c = ws.QELMWSClientPy.with_config("wss://127.0.0.1:%d/" % listener.getsockname()[1],
                                              quick_config(connect_timeout=1, heartbeat_interval=0,
                                                           heartbeat_timeout=0))
            c.connect()
            failed = []

            def send():
                try:
                    c.send(b"m" * (16 << 20))
                except RuntimeError as e:
                    failed.append(str(e))

            sender = threading.Thread(target=send)
            sender.start()
            sender.join(30)  # unbounded, it waits for ever: far past the limit
            if sender.is_alive():
                c.close()
                sender.join()
            done.set()
            self.assertEqual(failed, ["WebSocket error: Connection error: Failed to send message: the client refused a "
                                      "frame of the peer"])
            self.assertFalse(c.is_connected())
            peer.join(30)

    def test_a_tls_peers_end_mid_batch_is_counted_or_told_once_with_its_own_cause(self):
        # A raw TLS peer reads the client's stream up to a byte and ends
        # there: close_notify, a FIN without it, or a reset. Every message
        # send() returned for is counted sent or told lost, once, by the
        # first call after the end, with that end's text.
        ended = "the peer ended the connection"
        reset = "the peer reset the connection"
        loss = re.compile(r"WebSocket error: Connection error: Failed to send message: (\d+) of the messages sent "
                          r"before were not written: (.*)$")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.ca.cert, self.ca.key)

        def serve(listener, position, end):
            raw, _ = listener.accept()
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            with context.wrap_socket(raw, server_side=True) as tls:  # raw's descriptor is tls's now
                accept_websocket(tls)  # read to the request's end, not past it
                got = 0
                while got < position:
                    got += len(tls.recv(min(65536, position - got)))
                if end == "close_notify":
                    try:
                        tls.unwrap().close()  # sends close_notify, then meets the client's data
                    except (ssl.SSLError, OSError):
                        pass
                elif end == "FIN":
                    socket.socket.shutdown(tls, socket.SHUT_WR)  # no close_notify
                    time.sleep(3)
                else:
                    tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

        frame = 1024 + 8
        for end, texts in (("close_notify", {ended}), ("FIN", {ended}), ("reset", {reset})):
            for position in (1, 5, frame, frame * 37 + 700, frame * 300 + 3):  # after the opening handshake
                with self.subTest(end=end, position=position), socket.create_server(("127.0.0.1", 0)) as listener:
                    peer = threading.Thread(target=serve, args=(listener, position, end), daemon=True)
                    peer.start()
                    url = "wss://127.0.0.1:%d/" % listener.getsockname()[1]
                    c = ws.QELMWSClientPy.with_config(url, quick_config(connect_timeout=10, heartbeat_interval=0,
                                                                        heartbeat_timeout=0))
                    c.connect()
                    returned, failures = 0, []
                    for _ in range(20000):
                        try:
                            c.send(b"m" * 1024)
                            returned += 1
                        except RuntimeError as e:
                            failures.append(str(e))
                            if len(failures) == 3:
                                break
                    peer.join(30)
                    lost, told, not_connected_first = 0, [], False
                    for f in failures:
                        m = loss.match(f)
                        if m:
                            lost += int(m.group(1))
                            told.append(m.group(2))
                            continue
                        not_connected_first = not_connected_first or (f == NOT_CONNECTED and not told)
                        self.assertTrue(f == NOT_CONNECTED or any(f.endswith("Failed to send message: " + t)
                                                                  for t in texts), f)
                    self.assertFalse(lost and not_connected_first, failures)
                    self.assertLessEqual(len(told), 1, failures)
                    self.assertTrue(set(told) <= texts, failures)
                    # Each message send() took is counted sent or told lost, once.
                    self.assertEqual(c.get_stats().total_messages_sent + lost, returned, failures)

    def test_refused_certificates(self):
        # The text says what to do: the trusted roots' variable, or the host name rule.
        refused = CONNECT_FAILED + "certificate verify failed (SSL routines): the peer's certificate is "
        for cert, key, why in (
                (self.ca.other_cert, self.ca.other_key,
                 "not for 127.0.0.1 (connect by a host name the certificate holds)"),
                (self.ca.self_cert, self.ca.self_key,
                 "not trusted (set SSL_CERT_FILE to a PEM file holding the CA that issued it)")):
            with self.subTest(cert=os.path.basename(cert)), Peer("ws", "--cert", cert, "--key", key) as peer:
                c = ws.QELMWSClientPy.with_config(peer.url(scheme="wss"), quick_config())
                with self.assertRaises(RuntimeError) as e:
                    c.connect()
                self.assertEqual(str(e.exception), refused + why)
                self.assertFalse(c.is_connected())


    def test_the_trusted_roots_are_the_file_every_client_reads(self):
        # Only the file SSL_CERT_FILE names (else the TLS library's default file) is read, as by every TLS
        # client here: an unreadable one says so, and a CA in a directory SSL_CERT_DIR names is not trusted.
        with tempfile.TemporaryDirectory() as d, Peer("ws", "--cert", self.ca.cert, "--key", self.ca.key) as peer:
            missing = os.path.join(d, "missing.pem")
            shutil.copy(self.ca.ca_file, os.path.join(d, "ca.pem"))
            subprocess.run(["openssl", "rehash", d], check=True, capture_output=True)
            for env, text in (
                    ({"SSL_CERT_FILE": missing}, CONNECT_FAILED + "TLS set-up failed: cannot read the trusted "
                     f"certificates in {missing} (set SSL_CERT_FILE to a readable PEM file)"),
                    ({"SSL_CERT_DIR": d}, CONNECT_FAILED + "certificate verify failed (SSL routines): the peer's "
                     "certificate is not trusted (set SSL_CERT_FILE to a PEM file holding the CA that issued it)")):
                with self.subTest(env=list(env)):
                    saved = {k: os.environ.pop(k, None) for k in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
                    os.environ.update(env)
                    try:
                        c = ws.QELMWSClientPy.with_config(peer.url(scheme="wss"), quick_config())
                        with self.assertRaises(RuntimeError) as e:
                            c.connect()
                        self.assertEqual(str(e.exception), text)
                    finally:
                        for k, v in saved.items():
                            os.environ.pop(k, None)
                            if v is not None:
                                os.environ[k] = v

FORK_SCRIPT = r"""
import os, sys, threading
import qelm
ws = qelm.ws
url, when, child_does = sys.argv[1:4]
config = ws.QELMWSClientConfig()
config.connect_timeout, config.heartbeat_interval, config.heartbeat_timeout = 5, 0, 0
c = ws.QELMWSClientPy.with_config(url, config)
c.connect()
sent = 0
if when != "before use":
    c.send(b"parent")
    sent += 1
stop, started = threading.Event(), threading.Event()
def sending():
    global sent
    while not stop.is_set():
        c.send(b"parent")
        sent += 1
        started.set()
sender = threading.Thread(target=sending)
if when == "during a send":
    sender.start()
    started.wait(30)
pid = os.fork()
if pid == 0:
    if child_does == "inherited":
        told = []
        for _ in range(2):
            try:
                c.send(b"child")
                told.append("sent")
            except RuntimeError as e:
                told.append(str(e))
        told.append(c.is_connected())
        print(repr(told))
    elif child_does == "new":
        mine = ws.QELMWSClientPy.with_config(url, config)
        mine.connect()
        mine.send(b"child")
        mine.close()
        print(repr([mine.is_connected()]))
    sys.stdout.flush()
    sys.exit(0)  # the inherited client's end runs here too
_, status = os.waitpid(pid, 0)
stop.set()
if sender.is_alive():
    sender.join()
c.send(b"parent")
sent += 1
print(c.is_connected(), os.waitstatus_to_exitcode(status), sent)
sys.stdout.flush()
c.close()
print(c.is_connected())
"""


# A server runs in the process that forks: the child ends, stopping it or
# not, and the parent's server still serves.
FORK_SERVER_SCRIPT = r"""
import os, sys, threading, time
import qelm
ws = qelm.ws
config = ws.QELMWSServerConfig()
config.port, child_does = int(sys.argv[1]), sys.argv[2]
server = ws.QELMWSServerPy(config)
server.start()


def settled():
    # The server's threads all asleep, waiting for work: none is inside the
    # allocator (whose lock the child would inherit, under ASan) at the fork.
    me = str(threading.get_native_id())
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/stat") as f:
                if task != me and f.read().rsplit(")", 1)[1].split()[0] != "S":
                    return False
        except FileNotFoundError:
            pass
    return True


while not settled():
    time.sleep(0.001)
pid = os.fork()
if pid == 0:
    # No thread is made here: under ASan the child of a process with threads
    # can find the sanitizer's allocator locked by one of them (GCC 12).
    if child_does == "stop":
        server.stop()
    sys.exit(0)  # the server's end runs here too
_, status = os.waitpid(pid, 0)
client_config = ws.QELMWSClientConfig()
client_config.connect_timeout, client_config.heartbeat_interval, client_config.heartbeat_timeout = 5, 0, 0
c = ws.QELMWSClientPy.with_config("ws://127.0.0.1:%d/" % config.port, client_config)
c.connect()
c.send(b"parent")
c.close()
print(os.waitstatus_to_exitcode(status), server.is_running(), server.get_stats().total_messages_received)
server.stop()
"""

class ClientForkTest(unittest.TestCase):
    def test_a_client_serves_only_the_process_that_made_it(self):
        if UNDER_SANITIZER:
            self.skipTest("a child forked beside the client's threads can find the sanitizer's allocator locked")
        # Every moment of a fork x what the child does: the child's sends on
        # the inherited client fail at once with their own text, a client the
        # child makes works there, and the parent's connection is untouched
        # and closes, whatever the child did.
        told_fork = re.compile(r"WebSocket error: Connection error: Failed to send message: the connection belongs to "
                               r"process \d+, which made it: connect\(\) opens one here$")
        for when in ("before use", "after use", "during a send"):
            for child_does in ("inherited", "new", "nothing"):
                with self.subTest(when=when, child=child_does):
                    config = ws.QELMWSServerConfig()
                    config.port = free_port()
                    server = ws.QELMWSServerPy(config)
                    server.start()
                    try:
                        run = subprocess.run(
                            [sys.executable, "-W", "ignore::DeprecationWarning", "-c", FORK_SCRIPT,
                             "ws://127.0.0.1:%d/" % config.port, when, child_does],
                            capture_output=True, text=True, timeout=120)  # far past the work
                        self.assertEqual(run.returncode, 0, run.stderr)
                        lines = run.stdout.split("\n")
                        parent = lines[-3].split()
                        self.assertEqual(parent[:2], ["True", "0"], run.stdout)
                        self.assertEqual(lines[-2], "False", run.stdout)  # closed
                        if child_does == "inherited":
                            first, second, connected = eval(lines[0])
                            self.assertRegex(first, told_fork)
                            self.assertEqual((second, connected), (NOT_CONNECTED, False))
                        if child_does == "new":
                            self.assertEqual(lines[0], "[False]", run.stdout)
                        expected = int(parent[2]) + (child_does == "new")
                        received = lambda: server.get_stats().total_messages_received
                        self.assertTrue(wait_for(lambda: received() == expected, 30),  # far past the work
                                        (received(), expected))
                    finally:
                        server.stop()


    def test_a_server_inherited_by_a_child_is_left_to_the_parent(self):
        # The child's end (or stop()) leaves the parent's threads alone:
        # joining them, which do not exist there, crashed the child.
        for child_does in ("nothing", "stop"):
            with self.subTest(child=child_does):
                run = subprocess.run(
                    [sys.executable, "-W", "ignore::DeprecationWarning", "-c", FORK_SERVER_SCRIPT,
                     str(free_port()), child_does], capture_output=True, text=True, timeout=120)  # far past the work
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stdout, "0 True 1\n", run.stderr)

if __name__ == "__main__":
    unittest.main()
