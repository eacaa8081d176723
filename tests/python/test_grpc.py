"""The gRPC settings, counters and client against real loopback peers."""

import gc
import os
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import qelm
from app_support import ProjectDir
from support import UNDER_SANITIZER
from grpctest import grpcio_server, h2_peer, test_server, wait_established, wire_peer

CLIENT_ERROR = "gRPC error: Client error: "

# A connect with just `free` descriptors left: the first (libgrpc's set-up
# with it) or one after a call. It works or fails with RuntimeError, which
# tells no descriptor as such.
FEW_DESCRIPTORS_CHILD = r"""
import os, resource, sys
import qelm
endpoint, phase, free = sys.argv[1], sys.argv[2], int(sys.argv[3])
c = qelm.QELMGrpcClientPy(endpoint)
c.with_timeout(3)
if phase == "after a call":
    c.connect()
    assert c.call("s", "Say", b"first") == b"first"
held = []
resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
try:
    while True:
        held.append(os.open("/dev/null", os.O_RDONLY))
except OSError:
    pass
for _ in range(free):
    os.close(held.pop())
try:
    c.connect()
    print("worked", c.call("s", "Say", b"x") == b"x")
except RuntimeError as e:
    print("RuntimeError", e)
"""


def status_text(name, message):
    return f'{CLIENT_ERROR}RPC call failed: status: {name}, message: "{message}", details: b"", metadata: {{}}'


class Config(unittest.TestCase):
    def test_defaults_and_registration(self):
        c = qelm.QELMGrpcConfig()
        self.assertEqual((c.addr, c.port, c.max_concurrent_requests, c.enable_tls, c.cert_path, c.key_path),
                         ("127.0.0.1", 50051, 100, False, None, None))
        for name in ("QELMGrpcConfig", "QELMGrpcStats", "QELMGrpcClientPy"):
            self.assertIs(getattr(qelm, name), getattr(qelm.grpc, name))

    def test_setters(self):
        c = qelm.QELMGrpcConfig()
        for value in (65536, -1):
            with self.assertRaises(OverflowError):
                c.port = value
            self.assertEqual(c.port, 50051)
        for value in (0, 65535):
            c.port = value
            self.assertEqual(c.port, value)
        with self.assertRaises(OverflowError):
            c.max_concurrent_requests = 4294967296
        c.max_concurrent_requests = 4294967295
        self.assertEqual(c.max_concurrent_requests, 4294967295)
        with self.assertRaisesRegex(TypeError, "enable_tls"):
            c.enable_tls = 1
        c.enable_tls = True
        self.assertIs(c.enable_tls, True)
        c.key_path = "/k.pem"
        self.assertEqual(c.key_path, "/k.pem")
        c.key_path = None
        self.assertIsNone(c.key_path)
        with self.assertRaisesRegex(TypeError, "addr"):
            c.addr = 1
        with self.assertRaisesRegex(AttributeError, "can't delete attribute"):
            del c.addr

    def test_stats_cannot_be_created(self):
        with self.assertRaises(TypeError):
            qelm.QELMGrpcStats()


class Peer(unittest.TestCase):
    """One scripted server for the class; each test has a connected client."""

    @classmethod
    def setUpClass(cls):
        cls.server = test_server()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        self.client = qelm.QELMGrpcClientPy(self.server.endpoint())
        self.client.connect()

    def counters(self, client=None):
        s = (client or self.client).get_stats()
        return (s.requests_received, s.requests_completed, s.requests_failed, s.bytes_received, s.bytes_sent,
                s.active_connections)


class Calls(Peer):
    def test_echo(self):
        for data in (b"", b"a", bytes(range(256)) * 2, bytearray(b"ba"), [104, 105]):
            self.assertEqual(self.client.call("pkg.Echo", "Say", data), bytes(data))
        self.assertEqual(self.counters()[:3], (5, 5, 0))

    def test_large_messages_each_way(self):
        data = bytes(range(256)) * 4096 + b"end"  # 1 MiB and 3 bytes, in many pieces on the wire
        for given in (data, bytearray(data), memoryview(data).tolist()[:70000]):
            self.assertEqual(self.client.call("pkg.Echo", "Say", given), bytes(given))
        self.assertEqual(self.client.call("t", "Size1048580", b""), b"x" * 1048576)
        self.assertEqual(self.client.call("t", "Size6", data), b"xxxx")

    def test_cpu_per_call_grows_linearly_with_size(self):
        # Interleaved rounds of calls at 32 KiB and at 8 times that: linear stays at most near 8x (less with the
        # cost per call), a cost per byte that grows with the size goes far beyond.
        small, large = 32 * 1024, 256 * 1024

        def per_call(size, count=20):
            data = b"x" * size
            start = time.process_time()
            for _ in range(count):
                self.client.call("cost", "Say", data)
            return (time.process_time() - start) / count

        per_call(large, 5)
        samples = {small: [], large: []}
        for r in range(7):
            for size in (small, large) if r % 2 == 0 else (large, small):
                samples[size].append(per_call(size))
        ratio = statistics.median(samples[large]) / statistics.median(samples[small])
        self.assertLess(ratio, 14, {size: [round(t * 1e6) for t in ts] for size, ts in samples.items()})

    def test_counters_after_one_success(self):
        self.assertEqual(self.counters(), (0,) * 6)
        self.assertEqual(self.client.call("pkg.Echo", "Say", b"abc"), b"abc")
        # bytes_received counts the reply, bytes_sent the request.
        self.assertEqual(self.counters(), (1, 1, 0, 3, 3, 0))
        self.client.call("t", "Size100", b"x")
        self.assertEqual(self.counters(), (2, 2, 0, 3 + 98, 4, 0))

    def test_what_the_peer_sees(self):
        report = self.client.call("pkg.Echo", "Report", b"").decode().split("\n")
        self.assertEqual(report[0], "path=/pkg.Echo/Report")
        keys = set(report[1].removeprefix("metadata=").split(","))
        self.assertLessEqual(keys, {"user-agent", "grpc-accept-encoding", "accept-encoding", "te", "content-type"})
        deadline_ms = int(report[2].removeprefix("deadline_ms="))
        self.assertTrue(25_000 < deadline_ms <= 30_500, deadline_ms)  # grpc-timeout rounds up

    def test_messages_on_the_wire(self):
        self.assertEqual(self.client.call("t", "Raw", bytes(300)), b"\x0a\xac\x02" + bytes(300))
        self.assertEqual(self.client.call("t", "Raw", b""), b"")

    def test_replies(self):
        cases = [("Size4194304", None), ("Twice", b"second"), ("Other", b"")]
        for method, expected in cases:
            reply = self.client.call("t", method, b"")
            if expected is None:
                self.assertEqual(len(reply), 4194304 - 5)
            else:
                self.assertEqual(reply, expected, method)

    def test_reply_errors_are_not_retried(self):
        cases = [
            ("Size4194305", "OutOfRange", "Error, decoded message length too large: found 4194305 bytes, "
             "the limit is: 4194304 bytes"),
            ("Malformed", "Internal", "failed to decode Protobuf message: buffer underflow"),
        ]
        for method, name, message in cases:
            before = self.counters()[2]
            with self.assertRaises(RuntimeError) as e:
                self.client.call("t", method, b"")
            self.assertEqual(str(e.exception), status_text(name, message))
            self.assertEqual(self.counters()[2], before + 1)

    def test_ok_without_a_whole_message_fails(self):
        # A length prefix of 3,000 bytes with 4 delivered reaches the client as no message.
        for mode in ("missing", "truncated"):
            with h2_peer(mode) as peer:
                client = qelm.QELMGrpcClientPy(peer.endpoint())
                client.connect()
                with self.assertRaises(RuntimeError) as e:
                    client.call("t", "m", b"x")
                self.assertEqual(str(e.exception), status_text("Internal", "response message missing"), mode)
                self.assertEqual(self.counters(client)[:3], (0, 0, 1), mode)
                client.disconnect()

    def test_argument_errors_touch_nothing(self):
        for args, name in [((1, "m", b""), "service_name"), (("s", None, b""), "method"), (("s", "m", "str"), "data")]:
            with self.assertRaisesRegex(TypeError, name):
                self.client.call(*args)
        with self.assertRaises(OverflowError):
            self.client.call("s", "m", [256])
        self.assertEqual(self.counters(), (0,) * 6)

    def test_invalid_path(self):
        with self.assertRaises(RuntimeError) as e:
            self.client.call("pkg Echo", "Say", b"")
        self.assertEqual(str(e.exception), CLIENT_ERROR + "Invalid path: invalid uri character")
        self.assertEqual(self.counters()[2], 1)
        self.assertEqual(self.client.call("", "", b"x"), b"x")  # "//" is a path

    def test_deadline_cancels_without_retry(self):
        client = qelm.QELMGrpcClientPy(self.server.endpoint())
        client.with_timeout(1)
        client.connect()
        cancelled = int(self.client.call("t", "Cancelled", b""))
        start = time.monotonic()
        with self.assertRaises(RuntimeError) as e:
            client.call("slow", "Delay60000", b"x")
        self.assertLess(time.monotonic() - start, 30)  # the 1 s limit, not the peer's 60 s
        self.assertEqual(str(e.exception), status_text("Cancelled", "Timeout expired"))
        self.assertEqual(self.counters(client)[2], 1)
        until = time.monotonic() + 60
        while int(self.client.call("t", "Cancelled", b"")) == cancelled and time.monotonic() < until:
            time.sleep(0.01)
        self.assertEqual(int(self.client.call("t", "Cancelled", b"")), cancelled + 1)

    def test_peer_deadline_exceeded_is_retried(self):
        self.client.with_retry(2, 0)
        with self.assertRaises(RuntimeError) as e:
            self.client.call("dl", "Status4", b"")
        self.assertEqual(str(e.exception), status_text("DeadlineExceeded", "scripted 4"))
        self.assertEqual(self.counters()[2], 3)


class Retries(Peer):
    def arrivals(self, path):
        text = self.client.call("t", "Arrivals", path.encode()).decode()
        return [int(t) for t in text.split(",")] if text else []

    def test_always_unavailable(self):
        start = time.monotonic()
        with self.assertRaises(RuntimeError) as e:
            self.client.call("always", "Status14", b"")
        elapsed = time.monotonic() - start
        self.assertEqual(str(e.exception), status_text("Unavailable", "scripted 14"))
        self.assertEqual(self.counters()[2], 4)
        t = self.arrivals("/always/Status14")
        self.assertEqual(len(t), 4)
        # At least each pause; a loaded machine stretches a gap by a call's own time, never shortens it. Pauses
        # one doubling ahead would make the last gap 800 ms and the three 1400 ms: the bounds leave the calls
        # the time of a pause.
        gaps = [b - a for a, b in zip(t, t[1:])]
        for gap, expected in zip(gaps, (100, 200, 400)):
            self.assertGreaterEqual(gap, expected - 5, gaps)
        self.assertLess(gaps[-1], 800, gaps)
        self.assertLess(sum(gaps), 1400, gaps)
        # No pause after the last attempt: outside the gaps only two attempts' own time, not another 800 ms.
        self.assertLess(elapsed - (t[-1] - t[0]) / 1000, 0.8)

    def test_not_retried(self):
        for code, name in ((3, "InvalidArgument"), (5, "NotFound"), (12, "Unimplemented"), (13, "Internal")):
            with self.assertRaises(RuntimeError) as e:
                self.client.call("once", f"Status{code}", b"")
            self.assertEqual(str(e.exception), status_text(name, f"scripted {code}"))
            self.assertEqual(len(self.arrivals(f"/once/Status{code}")), 1)
        self.assertEqual(self.counters()[2], 4)

    def test_unavailable_then_ok(self):
        self.assertEqual(self.client.call("flaky", "FailThenEcho1", b"hi"), b"hi")
        self.assertEqual(self.counters()[:3], (1, 1, 1))

    def test_retry_count_zero(self):
        self.client.with_retry(0)
        with self.assertRaises(RuntimeError):
            self.client.call("zero", "Status14", b"")
        self.assertEqual(len(self.arrivals("/zero/Status14")), 1)

    def test_with_retry_arguments(self):
        self.assertIsNone(self.client.with_retry(5, 1500))
        self.client.with_retry()
        for kwargs in ({"count": -1}, {"count": 4294967296}):
            with self.assertRaises(OverflowError):
                self.client.with_retry(**kwargs, delay_ms=0)
        # Nothing changed: the defaults still make four attempts.
        with self.assertRaises(RuntimeError):
            self.client.call("defaults", "Status14", b"")
        self.assertEqual(len(self.arrivals("/defaults/Status14")), 4)


class IndependentPeer(unittest.TestCase):
    """python3-grpcio's statuses of each kind and length and its metadata
    around the client's bound; the handler's runs show what was retried."""

    @classmethod
    def setUpClass(cls):
        cls.server = grpcio_server("scripted")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        self.client = qelm.QELMGrpcClientPy(self.server.endpoint())
        self.client.with_timeout(600)  # far past the work, even loaded and under ASan
        self.client.connect()
        self.client.with_retry(3, 0)

    def outcome(self, method):
        """The error's text and the handler's runs for one call."""
        self.client.call("t", "Runs", b"")
        with self.assertRaises(RuntimeError) as e:
            self.client.call("t", method, b"")
        return str(e.exception), int(self.client.call("t", "Runs", b""))

    def test_a_peer_status_keeps_its_code_and_is_cut_at_its_shown_bound(self):
        names = {8: "ResourceExhausted", 14: "Unavailable", 2: "Unknown", 13: "Internal"}
        for code, name in names.items():
            for n, fill, shown in [(1024, "61", "a" * 1024), (1025, "61", "a" * 1021 + '..." (1025 bytes)'),
                                   (1 << 20, "61", "a" * 1021 + '..." (1048576 bytes)'),
                                   (600, "85", "\\u0085" * 170 + '\\..." (1200 bytes)'),
                                   (600, "1b", "\\x1b" * 255 + '\\..." (600 bytes)')]:
                with self.subTest(code=code, n=n, fill=fill):
                    text, runs = self.outcome(f"Status_{code}_{n}_{fill}")
                    want = f'{CLIENT_ERROR}RPC call failed: status: {name}, message: "{shown}'
                    if not shown.endswith(")"):
                        want += '"'
                    self.assertEqual(text, want + ', details: b"", metadata: {}')
                    self.assertEqual(runs, 4 if code in (8, 14) else 1)

    def test_a_peers_status_in_the_librarys_words_is_the_peers(self):
        self.client.with_retry(1, 0)
        for text in ("received initial metadata size exceeds limit", "received trailing metadata size exceeds limit",
                     "Received message larger than max (4194305 vs. 4194304)", "Received message larger than max (",
                     "Error received from peer ipv4:127.0.0.1:1"):
            with self.subTest(text=text):
                self.client.call("t", "Runs", b"")
                with self.assertRaises(RuntimeError) as e:
                    self.client.call("t", "Said_8", text.encode())
                self.assertEqual(str(e.exception), status_text("ResourceExhausted", text))
                self.assertEqual(int(self.client.call("t", "Runs", b"")), 2)

    def test_metadata_past_the_bound_is_the_clients_own_refusal(self):
        refused = (f'{CLIENT_ERROR}RPC call failed: status: ResourceExhausted, message: "Error, reply metadata too '
                   'large: the limit is: 2097152 bytes", details: b"", metadata: {}')
        for method, n, within in [("Trailers_{}_14", 2_000_000, True), ("Trailers_{}_14", 2_097_152, False),
                                  ("Trailers_{}_0", 2_097_152, False), ("Initial_{}", 2_097_152, False),
                                  ("Trailers_{}_14", 3_000_000, False), ("Initial_{}", 2_000_000, True)]:
            with self.subTest(method=method, n=n):
                self.client.call("t", "Runs", b"")
                try:
                    self.client.call("t", method.format(n), b"")
                    text = None
                except RuntimeError as e:
                    text = str(e)
                runs = int(self.client.call("t", "Runs", b""))
                if within:
                    if text is not None:
                        self.assertIn('message: "peer says no"', text)
                        self.assertIn(f"({n} bytes)", text)
                    self.assertEqual(runs, 4 if text else 1)
                else:
                    self.assertEqual(text, refused)
                    self.assertEqual(runs, 1)
                self.assertEqual(self.client.call("t", "Echo", b"hi"), b"hi")


class WirePeer(unittest.TestCase):
    """A bare HTTP/2 peer (wire_peer.py): compressed, dripping and endless replies, metadata past the
    client's bound, and statuses in libgrpc++'s words; the handler's runs show what was retried."""

    @classmethod
    def setUpClass(cls):
        cls.peer = wire_peer()

    @classmethod
    def tearDownClass(cls):
        cls.peer.close()

    def client(self, retries=3, timeout=None):
        client = qelm.QELMGrpcClientPy(self.peer.endpoint())
        if timeout is not None:
            client.with_timeout(timeout)
        client.connect()
        client.with_retry(retries, 0)
        return client

    def outcome(self, client, method, value=b""):
        """The reply's length or the error's text, and the handler's runs."""
        client.call("t", "Runs", b"")
        try:
            out = len(client.call("t", method, value))
        except RuntimeError as e:
            out = str(e)
        return out, int(client.call("t", "Runs", b""))

    def test_compressed_replies_are_bounded_as_decompressed(self):
        too_large = ("OutOfRange", "Error, decoded message length too large: found {} bytes, the limit is: 4194304 bytes")
        client = self.client()
        for method, want, runs in [
                ("Gzip_4194304", 4_194_299, 1),
                ("Gzip_4194305", status_text(too_large[0], too_large[1].format(4_194_305)), 1),
                ("Gzip_67108864", status_text(too_large[0], too_large[1].format(67_108_864)), 1),
                ("Gzip_4194305_14", status_text("Unavailable", "after"), 4),
                ("Gzip_4194305_8", status_text("ResourceExhausted", "after"), 4),
                ("Gzip_4194305_13", status_text("Internal", "after"), 1)]:
            with self.subTest(method=method):
                self.assertEqual(self.outcome(client, method), (want, runs))
                self.assertEqual(client.call("t", "Gzip_100", b""), b"a" * 98)

    def test_a_dripping_reply_arrives_whole(self):
        client = self.client()
        self.assertEqual(self.outcome(client, "Drip_40_2"), (38, 1))

    def test_an_unfinished_reply_ends_at_the_deadline(self):
        client = self.client(timeout=1)
        self.assertEqual(self.outcome(client, "Stuck"), (status_text("Cancelled", "Timeout expired"), 1))
        self.assertEqual(client.call("t", "Gzip_100", b""), b"a" * 98)

    def test_a_reply_is_refused_at_the_length_it_announces(self):
        too_large = "Error, decoded message length too large: found {} bytes, the limit is: 4194304 bytes"
        client = self.client()
        for method, want in [("Plain_4194304", 4_194_299),
                             ("Plain_4194305", status_text("OutOfRange", too_large.format(4_194_305))),
                             ("Endless", status_text("OutOfRange", too_large.format(4_294_967_295)))]:
            with self.subTest(method=method):
                before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
                self.assertEqual(self.outcome(client, method), (want, 1))
                if method == "Endless":
                    # Held whole, 4 GiB - 1 would be read until the call's 30 s end.
                    grown_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
                    self.assertLess(grown_kb, 64 * 1024)
                self.assertEqual(client.call("t", "Gzip_100", b""), b"a" * 98)

    def test_padding_priorities_and_split_prefixes_reach_the_reply(self):
        client = self.client()
        self.assertEqual(self.outcome(client, "Padded"), (197, 1))
        # A frame inside a header block breaks the connection: retried as any broken connection is.
        text, runs = self.outcome(client, "Interleaved")
        self.assertTrue(text.startswith(f"{CLIENT_ERROR}RPC call failed: status: Unavailable, "), text)
        self.assertEqual(runs, 4)
        self.assertEqual(client.call("t", "Gzip_100", b""), b"a" * 98)

    def test_metadata_within_the_bound_costs_in_proportion_to_its_size(self):
        if any(name in os.environ.get("LD_PRELOAD", "") for name in ("libasan", "libtsan")):
            self.skipTest("under a sanitizer libgrpc++'s reading of a large header block costs more than linear")
        client = self.client()

        def cpu(n):
            client.call("t", "Runs", b"")
            start = time.process_time()
            self.assertEqual(client.call("t", f"BigInitial_{n}", b""), b"ok")
            return time.process_time() - start

        # Sizes below the one where libgrpc++'s own reading of a long value stops being linear (past 1 MB).
        cpu(100_000)
        small = min(cpu(250_000) for _ in range(3))
        large = min(cpu(1_000_000) for _ in range(3))
        # Four times the bytes: read in linear time about four times the work; quadratic, sixteen.
        self.assertLess(large, 8 * small + 0.05, (small, large))

    def test_a_call_timed_out_inside_a_header_block_leaves_no_stuck_connection(self):
        client = self.client(timeout=1)
        self.assertEqual(self.outcome(client, "StallInitial_100000"), (status_text("Cancelled", "Timeout expired"), 1))
        self.assertEqual(client.call("t", "Gzip_100", b""), b"a" * 98)

    def test_a_reply_cut_inside_its_headers_is_retried(self):
        client = self.client()
        text, runs = self.outcome(client, "CutInitial_2100000")
        self.assertTrue(text.startswith(f"{CLIENT_ERROR}RPC call failed: status: Unavailable, "), text)
        self.assertEqual(runs, 4)
        self.assertEqual(client.call("t", "Gzip_100", b""), b"a" * 98)

    def test_metadata_past_the_bound_is_refused_once(self):
        refused = status_text("ResourceExhausted", "Error, reply metadata too large: the limit is: 2097152 bytes")
        client = self.client()
        for method, want in [("BigInitial_2000000", 2), ("BigTrailers_2000000", 2), ("BigInitial_2100000", refused),
                             ("BigTrailers_2100000", refused), ("BigInitial_3000000", refused)]:
            with self.subTest(method=method):
                self.assertEqual(self.outcome(client, method), (want, 1))
                self.assertEqual(client.call("t", "Gzip_100", b""), b"a" * 98)

    def test_a_refusal_near_the_deadline_leaves_no_bad_connection(self):
        # The refusal lands ever closer to a 1 s deadline; once the wait for its closed connection is cut
        # short, the status stands as the peer's, and the next call must not meet that connection.
        words = status_text("ResourceExhausted", "received initial metadata size exceeds limit")
        client = self.client(retries=0, timeout=1)
        for delay in range(870, 912, 2):
            with self.subTest(delay=delay):
                try:
                    client.call("t", f"BigInitial_2100000_{delay}", b"")
                    text = None
                except RuntimeError as e:
                    text = str(e)
                try:
                    after = client.call("t", "Gzip_100", b"")
                except RuntimeError as e:
                    after = str(e)  # after a deadline that met the refusal, the connection is not known
                if text == words:
                    self.assertEqual(after, b"a" * 98)

    def test_many_clients_refused_at_once_each_see_their_own_refusal(self):
        refused = status_text("ResourceExhausted", "Error, reply metadata too large: the limit is: 2097152 bytes")
        n = 8
        clients = [self.client(timeout=600) for _ in range(n)]
        clients[0].call("t", "Runs", b"")
        results = [None] * n
        start = threading.Barrier(n)

        def work(i):
            start.wait(60)
            try:
                clients[i].call("t", "BigInitial_2100000", b"")
                results[i] = "ok"
            except RuntimeError as e:
                results[i] = str(e)
            results[i] = (results[i], clients[i].call("t", "Gzip_10", b""))

        threads = [threading.Thread(target=work, args=(i,)) for i in range(n)]
        try:
            for t in threads:
                t.start()
        finally:
            for t in threads:
                t.join(120)
        self.maxDiff = None
        self.assertEqual(results, [(refused, b"a" * 8)] * n)
        self.assertEqual(int(clients[0].call("t", "Runs", b"")), 2 * n)

    def test_the_transports_words_from_a_peer_are_the_peers(self):
        client = self.client(retries=1)
        text = "received trailing metadata size exceeds limit"
        self.assertEqual(self.outcome(client, "Said_8", text.encode()), (status_text("ResourceExhausted", text), 2))


class Connection(unittest.TestCase):
    def expect_error(self, fn, text):
        with self.assertRaises(RuntimeError) as e:
            fn()
        self.assertEqual(str(e.exception), text)

    def test_bad_endpoints(self):
        client = qelm.QELMGrpcClientPy("")
        self.assertEqual(client.get_endpoint(), "")
        self.expect_error(client.connect, "gRPC error: Connection failed: Invalid endpoint: invalid URI")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
            client = qelm.QELMGrpcClientPy(f"http://127.0.0.1:{port}")
            self.expect_error(client.connect, "gRPC error: Connection failed: Connection failed: transport error")
        self.assertFalse(client.is_connected())

    def test_not_connected(self):
        with test_server() as server:
            client = qelm.QELMGrpcClientPy(server.endpoint())
            self.expect_error(lambda: client.call("a", "b", b""), CLIENT_ERROR + "Not connected to gRPC server")
            client.connect()
            client.disconnect()
            client.disconnect()
            self.assertFalse(client.is_connected())
            self.expect_error(lambda: client.call("a", "b", b""), CLIENT_ERROR + "Not connected to gRPC server")
            self.assertEqual(client.get_stats().requests_failed, 0)

    def test_connections_at_the_server(self):
        with test_server() as server:
            client = qelm.QELMGrpcClientPy(server.endpoint())
            client.connect()
            client.connect()
            self.assertEqual(wait_established(server.port, 1), 1)
            # A failed connect keeps the old channel.
            client_bad = qelm.QELMGrpcClientPy("")
            self.assertRaises(RuntimeError, client_bad.connect)
            self.assertTrue(client.is_connected())
            self.assertEqual(client.call("a", "b", b"x"), b"x")
            del client
            gc.collect()
            self.assertEqual(wait_established(server.port, 0), 0)

    def test_connect_and_disconnect_leave_no_threads_or_descriptors(self):
        def held():
            return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))

        with test_server() as server:
            client = qelm.QELMGrpcClientPy(server.endpoint())
            for _ in range(20):  # libgrpc++'s own threads start
                client.connect()
                self.assertEqual(client.call("a", "b", b"x"), b"x")
                client.disconnect()
            before = held()
            for _ in range(200):
                client.connect()
                self.assertEqual(client.call("a", "b", b"x"), b"x")
                client.disconnect()
            self.assertEqual(wait_established(server.port, 0), 0)
            threads, fds = held()
            # libgrpc++'s pool may grow by a thread or two under load; a relay's per cycle would be 200.
            self.assertLess(threads, before[0] + 8, (before, threads))
            self.assertLess(fds, before[1] + 8, (before, fds))

    def test_a_connect_with_few_descriptors_left_works_or_fails_with_runtime_error(self):
        if UNDER_SANITIZER:
            self.skipTest("UBSan's vptr check needs a pipe of its own: with no descriptor free it reports every call")
        # Every margin around what libgrpc's set-up (two pollers, each with
        # its wake-up descriptor), the relay and the certificates take.
        with tempfile.TemporaryDirectory() as tmp, test_server(tls_dir=tmp) as tls, test_server() as plain:
            env = dict(os.environ, SSL_CERT_FILE=os.path.join(tmp, "ca.pem"))
            for endpoint in (plain.endpoint(), tls.endpoint("localhost", "https")):
                for phase in ("first", "after a call"):
                    for free in range(13):
                        with self.subTest(endpoint=endpoint, phase=phase, free=free):
                            done = subprocess.run([sys.executable, "-c", FEW_DESCRIPTORS_CHILD, endpoint, phase,
                                                   str(free)], capture_output=True, text=True, env=env,
                                                  timeout=120)  # far past the work
                            self.assertEqual(done.returncode, 0, done.stderr[-2000:])
                            self.assertRegex(done.stdout, r"^(worked True|RuntimeError gRPC error: Connection "
                                             r"failed: Connection failed: (Too many open files|transport error))\n$", done.stderr[-2000:])

    def test_failed_connect_keeps_the_channel(self):
        with test_server() as server:
            client = qelm.QELMGrpcClientPy(server.endpoint())
            client.connect()
            server.close()
            self.assertRaises(RuntimeError, client.connect)
            self.assertTrue(client.is_connected())

    def test_timeout_acts_from_the_next_connect(self):
        with test_server() as server:
            client = qelm.QELMGrpcClientPy(server.endpoint())
            client.connect()
            client.with_timeout(5)
            deadline = lambda: int(client.call("a", "Report", b"").decode().split("deadline_ms=")[1])
            self.assertGreater(deadline(), 25_000)
            client.connect()
            self.assertLessEqual(deadline(), 5_500)

    def test_grpcio_server(self):
        with grpcio_server() as server:
            client = qelm.QELMGrpcClientPy(server.endpoint())
            client.connect()
            for data in (b"", b"z", bytes(range(256)) * 300):
                self.assertEqual(client.call("pkg.Echo", "Say", data), data)

    def test_tls(self):
        with tempfile.TemporaryDirectory() as tmp, test_server(tls_dir=tmp) as server:
            old = os.environ.get("SSL_CERT_FILE")
            os.environ["SSL_CERT_FILE"] = os.path.join(tmp, "ca.pem")
            try:
                client = qelm.QELMGrpcClientPy(server.endpoint("localhost", "https"))
                client.connect()
                self.assertEqual(client.call("pkg.Echo", "Say", b"secret"), b"secret")
                other = qelm.QELMGrpcClientPy(server.endpoint("127.0.0.1", "https"))
                self.expect_error(other.connect, "gRPC error: Connection failed: TLS handshake failed: the peer's "
                                  "certificate is not for 127.0.0.1 (connect by a host name the certificate holds)")
                plain = qelm.QELMGrpcClientPy(server.endpoint("localhost", "http"))
                self.assertRaises(RuntimeError, plain.connect)
            finally:
                if old is None:
                    del os.environ["SSL_CERT_FILE"]
                else:
                    os.environ["SSL_CERT_FILE"] = old


class Threads(ProjectDir):
    config_yaml = "log:\n  console_enabled: false\n"

    @classmethod
    def setUpClass(cls):
        cls.server = test_server()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_other_threads_run_while_a_call_waits(self):
        client = qelm.QELMGrpcClientPy(self.server.endpoint())
        client.connect()
        ticks = []
        stop = threading.Event()

        def tick():
            while not stop.is_set():
                ticks.append(1)
                time.sleep(0.01)

        t = threading.Thread(target=tick)
        t.start()
        try:
            before = len(ticks)
            self.assertEqual(client.call("s", "Delay2000", b"x"), b"x")
            during = len(ticks) - before
        finally:
            stop.set()
            t.join()
        # Holding the lock, the call would leave the ticker at most the tick it was taking; a loaded machine only
        # makes ticks rarer, and 2 s leaves room for many.
        self.assertGreaterEqual(during, 2)

    def test_call_inside_py_run(self):
        seen = []

        def body():
            client = qelm.QELMGrpcClientPy(self.server.endpoint())
            client.connect()
            seen.append(client.call("s", "Say", b"in run"))

        qelm.QELMAppBuilder().py_build().py_run(body)
        self.assertEqual(seen, [b"in run"])

    def test_eight_threads_with_a_client_each(self):
        results, errors = {}, []

        def work(i):
            try:
                client = qelm.QELMGrpcClientPy(self.server.endpoint())
                client.connect()
                for j in range(20):
                    data = f"{i}-{j}".encode()
                    assert client.call("s", "Say", data) == data
                results[i] = client.get_stats().requests_completed
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(errors, [])
        self.assertEqual(results, {i: 20 for i in range(8)})


if __name__ == "__main__":
    unittest.main()
