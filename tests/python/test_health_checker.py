"""QELMHealthChecker against loopback peers: the probe table, HTTPS
verification (through qelm_traffictest's checker with its own probe
settings), stopping, dropping, the summary and the classes."""

import os
import subprocess
import sys
import threading
import time
import unittest

import qelm
from mesh_peers import HttpPeer, TcpListener, TestCA, closed_port, wait_for
from qelm_traffictest import HealthChecker
from support import UNDER_SANITIZER


# A probe of a loopback peer gets far more time than the peer needs, even
# under a sanitizer on a loaded machine (qelm_traffictest's checker takes the
# timeout and the interval in ms); waits outlast qelm's own 5 s timeout.
GENEROUS_MS = 60_000
LONG_INTERVAL_MS = 120_000
WAIT = 90.0


def patient_checker(ca_file="", verify=True):
    return HealthChecker(LONG_INTERVAL_MS, GENEROUS_MS, ca_file, verify)


def first_result(checker, service, timeout=WAIT):
    wait_for(lambda: checker.get_health_status(service), timeout)
    results = checker.get_health_status(service)
    return results[0] if results else None


class Probes(unittest.TestCase):
    def setUp(self):
        self.http = HttpPeer()
        self.tcp = TcpListener()

    def tearDown(self):
        self.http.close()
        self.tcp.close()

    def test_probe_table(self):
        port = self.tcp.address.split(":")[1]
        closed = closed_port()
        creds = f"http://user:secret@127.0.0.1:{self.http.port}/auth"
        cases = [
            ("ok", self.http.url("/ok"), True, 200, None),
            ("down", self.http.url("/down"), False, 503, "Expected status code 200, got 503"),
            ("moved", self.http.url("/moved"), False, 302, "Expected status code 200, got 302"),
            ("closed", f"http://127.0.0.1:{closed}/", False, None, ...),
            # Healthy only if the body, which never ends, is not awaited.
            ("endless", self.http.url("/endless"), True, 200, None),
            ("creds", creds, True, 200, None),
            ("tcp", self.tcp.address, True, None, None),
            ("tcp-closed", f"127.0.0.1:{closed}", False, None, ...),
            ("grpc", f"grpc://127.0.0.1:{port}", True, None, None),
        ]
        checker = patient_checker()
        for name, endpoint, *_ in cases:
            self.assertIsNone(checker.start_health_check(name, endpoint))
        checker.start_health_check("bad-uri", "http://exa mple/")
        # qelm's own checker: its probe timeout is the interval when that is shorter than 5 s.
        timing_out = qelm.QELMHealthChecker(1)
        timing_out.start_health_check("silent", self.http.url("/silent"))
        r = first_result(timing_out, "silent")
        self.assertEqual(type(r).__name__, "QELMHealthCheckResult")
        self.assertEqual((r.get_endpoint(), r.get_is_healthy(), r.get_status_code(), r.get_error_message()),
                         (self.http.url("/silent"), False, None, "Health check timed out after 1000 ms"))
        for name, endpoint, healthy, status, error in cases:
            with self.subTest(name):
                r = first_result(checker, name)
                self.assertIsNotNone(r)
                self.assertEqual(r.get_service_name(), name)
                self.assertEqual(r.get_endpoint(), endpoint)
                self.assertIs(r.get_is_healthy(), healthy)
                self.assertEqual(r.get_status_code(), status)
                if error is ...:
                    self.assertTrue(r.get_error_message())
                    self.assertNotIn("secret", r.get_error_message())
                else:
                    self.assertEqual(r.get_error_message(), error)
        paths = [path for path, _ in self.http.requests()]
        self.assertIn("/moved", paths)
        self.assertNotIn("/redirected", paths)  # the redirect was not followed
        for path, headers in self.http.requests():
            self.assertNotIn("Authorization", headers, path)
        self.assertEqual(checker.get_health_status("bad-uri"), [])

    def test_stop_also_mid_probe(self):
        checker = patient_checker()
        checker.start_health_check("s", self.http.url("/silent"))
        checker.start_health_check("s", self.tcp.address)
        self.assertTrue(wait_for(lambda: checker.get_health_status("s"), WAIT))
        self.assertTrue(wait_for(lambda: "/silent" in [p for p, _ in self.http.requests()], WAIT))
        # A stop waits for its task far less long than the probe's timeout:
        # the task is gone on return only if the probe was cut short.
        self.assertIsNone(checker.stop_health_check("s", self.http.url("/silent")))
        self.assertEqual(checker.running_checks(), 1)  # the TCP endpoint's task goes on
        summary = checker.get_service_health_summary("s")
        self.assertEqual(summary.get_overall_status(), "Unknown")
        self.assertEqual(summary.get_total_checks(), 0)
        self.assertIsNone(checker.stop_health_check("never", "x"))
        # qelm's checker: the stopped pair is never probed again, the other one is.
        checker = qelm.QELMHealthChecker(1)
        checker.start_health_check("s", self.http.url("/ok"))
        checker.start_health_check("s", self.tcp.address)
        self.assertTrue(wait_for(lambda: len(checker.get_health_status("s")) >= 2, WAIT))
        checker.stop_health_check("s", self.http.url("/ok"))
        # The peer may accept a probe sent before the stop a little later: it is
        # counted once the other pair has been probed again.
        self.assertTrue(wait_for(lambda: len(checker.get_health_status("s")) >= 1, WAIT))
        seen = self.http.connections()
        self.assertTrue(wait_for(lambda: len(checker.get_health_status("s")) >= 3, WAIT))
        self.assertEqual(self.http.connections(), seen)
        for r in checker.get_health_status("s"):
            self.assertEqual(r.get_endpoint(), self.tcp.address)

    def test_dropping_the_checker_leaves_no_thread(self):
        # Threads of the process that are not Python's, by id: a Python thread
        # starting or ending between the two reads shows here for an instant,
        # so counts are waited for, never read once.
        def native_threads():
            python = {t.native_id for t in threading.enumerate()}
            return {int(tid) for tid in os.listdir("/proc/self/task")} - python

        before = native_threads()
        # The probe outlasts every wait below: a thread left behind by the
        # checker is still there when they end.
        checker = HealthChecker(LONG_INTERVAL_MS, 10 * GENEROUS_MS, "", True)
        checker.start_health_check("s", self.http.url("/silent"))
        self.assertTrue(wait_for(lambda: "/silent" in [p for p, _ in self.http.requests()], WAIT))
        self.assertTrue(wait_for(lambda: native_threads() - before, WAIT))
        start = time.monotonic()
        del checker
        # Well under the checker's own 10 s wait for its tasks.
        self.assertLess(time.monotonic() - start, 5)
        self.assertTrue(wait_for(lambda: not native_threads() - before, WAIT), native_threads() - before)

    def test_summary_over_real_results(self):
        checker = qelm.QELMHealthChecker(3600)  # a probe timeout of 5 s
        checker.start_health_check("s", self.http.url("/ok"))
        checker.start_health_check("s", self.http.url("/down"))
        self.assertTrue(wait_for(lambda: len(checker.get_health_status("s")) >= 2, WAIT))
        s = checker.get_service_health_summary("s")
        self.assertEqual(type(s), qelm.QELMHealthSummary)
        self.assertEqual(s.get_service_name(), "s")
        self.assertEqual((s.get_total_checks(), s.get_healthy_checks(), s.get_unhealthy_checks()), (2, 1, 1))
        self.assertEqual(s.get_success_rate(), 50.0)
        self.assertEqual(s.get_overall_status(), "Degraded")
        self.assertIsInstance(s.get_average_response_time_ms(), int)


class Https(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = TestCA()
        cls.right = HttpPeer(cls.ca.right)
        cls.wrong = HttpPeer(cls.ca.wrong)

    @classmethod
    def tearDownClass(cls):
        cls.right.close()
        cls.wrong.close()
        cls.ca.close()

    def test_verification(self):
        cases = [
            ("fixture CA", self.right, self.ca.ca_file, True, True),
            ("wrong name", self.wrong, self.ca.ca_file, True, False),
            ("untrusted", self.right, "", True, False),
            ("wrong name, unverified", self.wrong, "", False, True),
            ("untrusted, unverified", self.right, "", False, True),
        ]
        for name, peer, ca_file, verify, healthy in cases:
            with self.subTest(name):
                checker = patient_checker(ca_file, verify)
                checker.start_health_check("s", peer.url("/ok"))
                r = first_result(checker, "s")
                self.assertIsNotNone(r)
                self.assertIs(r.get_is_healthy(), healthy, r.get_error_message())
                self.assertEqual(r.get_status_code(), 200 if healthy else None)
        # qelm's checker uses the system store, which does not hold the test CA.
        checker = qelm.QELMHealthChecker(5)
        checker.start_health_check("s", self.right.url("/ok"))
        self.assertIs(first_result(checker, "s").get_is_healthy(), False)

# A checker across os.fork(), in a process of its own: argv is when (before
# any check, after a probe, or while a probe waits on a peer that holds its
# reply) and what the child does (inherited, new, nothing).
FORK_SCRIPT = r"""
import gc, socket, sys, threading
import qelm
from mesh_peers import HeldHttpPeer
from qelm_traffictest import HealthChecker
from support import told_by_a_child

when, child_does = sys.argv[1:3]

def first_result(checker, service):
    while not checker.get_health_status(service):
        threading.Event().wait(0.01)
    return [r.get_is_healthy() for r in checker.get_health_status(service)]

peer = HeldHttpPeer()
checker = HealthChecker(600_000, 600_000, "", True)
url = peer.url
if when == "after a probe":
    peer.release.set()
    checker.start_health_check("parent", url)
    first_result(checker, "parent")
elif when == "mid-probe":
    checker.start_health_check("parent", url)
    peer.got.wait(120)  # the peer holds the probe's request
seen = len(checker.get_health_status("parent"))

def child():
    global checker
    told = []
    own = socket.create_server(("127.0.0.1", 0))  # a TCP probe's peer in the child
    target = "127.0.0.1:%d" % own.getsockname()[1]
    if child_does == "inherited":
        checker.start_health_check("child", target)
        told.append(first_result(checker, "child"))
        told.append(checker.running_checks())  # the parent's check does not run here
        told.append(len(checker.get_health_status("parent")) == seen)  # no parent's probe filed here
        checker.stop_health_check("parent", url)
        checker.stop_health_check("child", target)
        del checker
        gc.collect()
    elif child_does == "new":
        mine = qelm.QELMHealthChecker(1)
        mine.start_health_check("child", target)
        told.append(first_result(mine, "child"))
        del mine
    return repr(told)

told = told_by_a_child(child)
peer.release.set()
parent = first_result(checker, "parent") if when != "before any check" else []
checker.stop_health_check("parent", url)
print(repr([told, parent, checker.running_checks()]))
"""


class ForkTest(unittest.TestCase):
    def test_a_checker_serves_only_the_process_that_made_it(self):
        if UNDER_SANITIZER:
            self.skipTest("a child forked beside the checker's threads can find the sanitizer's allocator locked")
        # Every moment of a fork x what the child does: the inherited checker
        # runs the child's own checks on threads of the child, leaves the
        # parent's probe to the parent, and ends there without waiting for
        # the parent's threads; the parent's held probe ends as released.
        told_by_child = {"inherited": "[[True], 1, True]", "new": "[[True]]", "nothing": "[]"}
        for when in ("before any check", "after a probe", "mid-probe"):
            for child_does in ("inherited", "new", "nothing"):
                with self.subTest(when=when, child=child_does):
                    run = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", FORK_SCRIPT, when,
                                          child_does], capture_output=True, text=True, timeout=300)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    parent = [] if when == "before any check" else [True]
                    self.assertEqual(eval(run.stdout), [told_by_child[child_does], parent, 0], run.stderr)


class Surface(unittest.TestCase):
    def test_constructor_arguments(self):
        cases = [
            (0, ValueError, "check_interval must be greater than zero"),
            (-1, OverflowError, None),
            (2**64, OverflowError, None),
            ("1", TypeError, "argument 'check_interval'"),
            (1.5, TypeError, "argument 'check_interval'"),
        ]
        for value, error, text in cases:
            with self.subTest(value=value):
                with self.assertRaises(error) as cm:
                    qelm.QELMHealthChecker(value)
                if text:
                    self.assertIn(text, str(cm.exception))

    def test_huge_interval_saturates(self):
        listener = TcpListener()
        try:
            checker = qelm.QELMHealthChecker(2**64 - 1)
            checker.start_health_check("s", listener.address)
            self.assertTrue(first_result(checker, "s").get_is_healthy())
        finally:
            listener.close()

    def test_method_arguments(self):
        checker = qelm.QELMHealthChecker(30)
        cases = [
            (lambda: checker.start_health_check(1, "x"), "argument 'service_name'"),
            (lambda: checker.stop_health_check("s", None), "argument 'endpoint'"),
            (lambda: checker.get_health_status(b"s"), "argument 'service_name'"),
            (lambda: checker.get_service_health_summary(), "service_name"),
        ]
        for call, text in cases:
            with self.assertRaises(TypeError) as cm:
                call()
            self.assertIn(text, str(cm.exception))

    def test_empty_summary_and_status(self):
        checker = qelm.QELMHealthChecker(30)
        self.assertEqual(checker.get_health_status("nothing"), [])
        s = checker.get_service_health_summary(service_name="nothing")
        self.assertEqual(
            (s.get_service_name(), s.get_total_checks(), s.get_healthy_checks(), s.get_unhealthy_checks(),
             s.get_success_rate(), s.get_average_response_time_ms(), s.get_overall_status()),
            ("nothing", 0, 0, 0, 0.0, 0, "Unknown"))

    def test_classes(self):
        T = qelm.service_mesh.QELMHealthCheckType
        self.assertEqual(int(T.Grpc), 2)
        self.assertEqual(repr(T.Custom), "QELMHealthCheckType.Custom")
        self.assertIs(T.Http, T.Http)
        self.assertIs(qelm.service_mesh.QELMHealthChecker, qelm.QELMHealthChecker)
        for cls in (qelm.QELMHealthSummary, T):
            with self.assertRaises(TypeError):
                cls()
        listener = TcpListener()
        try:
            checker = qelm.QELMHealthChecker(30)
            checker.start_health_check("s", listener.address)
            r = first_result(checker, "s")
        finally:
            listener.close()
        self.assertIsNot(type(r), qelm.QELMHealthCheckResult)
        with self.assertRaises(TypeError):
            type(r)()


if __name__ == "__main__":
    unittest.main()
