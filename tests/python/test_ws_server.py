"""The WebSocket server from Python, with the project's client and with
python3-websockets' client (system Python) on 127.0.0.1."""

import socket
import subprocess
import threading
import time
import unittest

import qelm
from wstest import SYSTEM_PYTHON, require_websockets

ws = qelm.ws
BIND_FAILED = "WebSocket error: Server error: Failed to bind: "
INVALID = "WebSocket error: Server error: Invalid address: "


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def server(addr="127.0.0.1", port=None):
    c = ws.QELMWSServerConfig()
    c.addr = addr
    c.port = free_port() if port is None else port
    return ws.QELMWSServerPy(c), c.port


def wait_for(pred, limit=5.0):
    end = time.monotonic() + limit
    while not pred():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


class ServerLifecycleTest(unittest.TestCase):
    def test_never_started(self):
        s, _ = server()
        self.assertFalse(s.is_running())
        self.assertEqual(s.get_active_session_count(), 0)
        self.assertEqual(s.broadcast(b"x"), 0)
        st = s.get_stats()
        self.assertEqual((st.total_messages_sent, st.total_bytes_sent, st.total_connections), (1, 0, 0))
        with self.assertRaisesRegex(TypeError, "argument 'data'"):
            s.broadcast("x")
        self.assertEqual(s.get_stats().total_messages_sent, 1)
        self.assertIsNone(s.stop())
        self.assertIsNone(s.stop())
        with self.assertRaisesRegex(TypeError, "argument 'config'"):
            ws.QELMWSServerPy(ws.QELMWSClientConfig())

    def test_start_stop_table(self):
        s, port = server()
        s.start()
        with self.assertRaises(RuntimeError) as e:
            s.start()
        self.assertTrue(str(e.exception).startswith(BIND_FAILED), str(e.exception))
        self.assertTrue(s.is_running())
        c = ws.QELMWSClientPy(f"ws://127.0.0.1:{port}/")
        c.connect()  # the first loop still serves
        c.close()
        s.stop()
        self.assertFalse(s.is_running())
        s.start()
        self.assertTrue(s.is_running())
        s.stop()
        for addr in ("localhost", "[::1", "::1]", "1.2.3"):
            with self.subTest(addr=addr), self.assertRaises(RuntimeError) as e:
                server(addr)[0].start()
            self.assertEqual(str(e.exception), INVALID + "invalid socket address syntax")
        for addr in ("::1", "[::1]"):  # an IPv6 address with or without its brackets
            with self.subTest(addr=addr):
                v6, port = server(addr)
                v6.start()
                try:
                    c = ws.QELMWSClientPy(f"ws://[::1]:{port}/")
                    c.connect()
                    c.close()
                finally:
                    v6.stop()

    def test_config_copied_at_construction(self):
        c = ws.QELMWSServerConfig()
        port = free_port()
        c.port = port
        s = ws.QELMWSServerPy(c)
        c.port = free_port()
        s.start()
        client = ws.QELMWSClientPy(f"ws://127.0.0.1:{port}/")
        client.connect()
        client.close()
        s.stop()


class ServerTrafficTest(unittest.TestCase):
    def test_with_our_client(self):
        s, port = server()
        s.start()
        try:
            a = ws.QELMWSClientPy(f"ws://127.0.0.1:{port}/")
            b = ws.QELMWSClientPy(f"ws://127.0.0.1:{port}/")
            a.connect()
            b.connect()
            self.assertTrue(wait_for(lambda: s.get_active_session_count() == 2))
            a.send(b"\x01\x02")
            a.send_text("hi")
            self.assertTrue(wait_for(lambda: a.get_stats().total_messages_received == 1))
            before = s.get_stats()
            self.assertEqual(s.broadcast(b"abc"), 2)
            self.assertEqual(s.broadcast(b""), 2)
            after = s.get_stats()
            self.assertEqual(after.total_messages_sent - before.total_messages_sent, 2)
            self.assertEqual(after.total_bytes_sent - before.total_bytes_sent, 6)
            self.assertTrue(wait_for(lambda: b.get_stats().total_messages_received == 2))
            st = s.get_stats()
            self.assertEqual((st.total_connections, st.active_connections, st.total_messages_received,
                              st.total_bytes_received), (2, 2, 2, 4))
            a.close()
            self.assertTrue(wait_for(lambda: s.get_active_session_count() == 1))
            self.assertEqual(s.get_stats().active_connections, 1)

            def churn():
                for _ in range(5):
                    c = ws.QELMWSClientPy(f"ws://127.0.0.1:{port}/")
                    c.connect()
                    c.close()

            def shout():
                for _ in range(50):
                    s.broadcast(b"x")

            threads = [threading.Thread(target=f) for f in (churn, churn, shout, shout)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertTrue(b.is_connected())
        finally:
            s.stop()
        self.assertEqual(s.get_active_session_count(), 0)
        self.assertTrue(wait_for(lambda: not b.is_connected()))

    def test_with_websockets_client(self):
        require_websockets()
        s, port = server()
        s.start()
        script = (
            "import asyncio, sys, websockets\n"
            "async def main():\n"
            "    async with websockets.connect(sys.argv[1], compression=None) as w:\n"
            "        await w.send(bytes(range(256)))\n"
            "        echo = await w.recv()\n"
            "        await w.send('text')\n"
            "        pong = await w.ping(b'pp')\n"
            "        payload = await w.recv()\n"
            "        await asyncio.wait_for(pong, 5)\n"
            "        print(echo == bytes(range(256)), payload == b'pp')\n"
            "asyncio.run(main())\n")
        try:
            out = subprocess.run([SYSTEM_PYTHON, "-c", script, f"ws://127.0.0.1:{port}/"], capture_output=True,
                                 text=True, timeout=20)
            self.assertEqual(out.stdout.split(), ["True", "True"], out.stderr)
            self.assertTrue(wait_for(lambda: s.get_active_session_count() == 0))
            st = s.get_stats()
            self.assertEqual((st.total_messages_received, st.total_bytes_received, st.total_messages_sent),
                             (2, 260, 1))
        finally:
            s.stop()

    def test_dealloc_of_a_running_server(self):
        s, port = server()
        s.start()
        c = ws.QELMWSClientPy(f"ws://127.0.0.1:{port}/")
        c.connect()
        del s
        self.assertTrue(wait_for(lambda: not c.is_connected()))
        with socket.socket() as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            probe.bind(("127.0.0.1", port))  # no listener is left on the port
            probe.listen()


def raw_peer(port, rcvbuf=4096):
    """A WebSocket peer on a bare socket, past its opening handshake; it reads nothing more."""
    peer = socket.socket()
    peer.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    peer.settimeout(20)
    peer.connect(("127.0.0.1", port))
    peer.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = peer.recv(1)
        if not chunk:
            raise AssertionError(f"no handshake reply: {reply!r}")
        reply += chunk
    assert reply.startswith(b"HTTP/1.1 101"), reply
    return peer


class ServerMemoryTest(unittest.TestCase):
    def test_large_broadcasts_to_a_peer_that_never_reads(self):
        # Broadcasts of 1 MiB to a peer that never reads: the server takes
        # them for it while its queue holds less than 6,400 KiB (7 of them),
        # past what the sockets hold and the one being written, then misses
        # it; not 100 of them.
        s, port = server()
        s.start()
        peer = raw_peer(port)
        try:
            self.assertTrue(wait_for(lambda: s.get_active_session_count() == 1))
            payload = bytes(1 << 20)
            counted = misses = 0
            while misses < 20:
                n = s.broadcast(payload)
                counted += n
                if n == 0:
                    misses += 1
                    time.sleep(0.005)
            with open("/proc/sys/net/ipv4/tcp_wmem") as f:
                in_sockets = -(-int(f.read().split()[2]) // len(payload))
            self.assertGreaterEqual(counted, 7)
            self.assertLessEqual(counted, 7 + 1 + in_sockets + 1)
            self.assertEqual(s.get_active_session_count(), 1)
        finally:
            peer.close()
            s.stop()


if __name__ == "__main__":
    unittest.main()
