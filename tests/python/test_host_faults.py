"""Faults of the process around the calls: no descriptor or thread to be had
is an ordinary exception (never PanicException), and a destruction that waits
on a peer does not hold the interpreter lock."""

import os
import resource
import socket
import subprocess
import sys
import threading
import unittest
from urllib.parse import urlsplit, urlunsplit

from support import service_setting

CHILD = r"""
import os, resource, socket, sys, threading
import qelm
from qelm_queuetest import Backend

limit, what, amqp_url = sys.argv[1], sys.argv[2], sys.argv[3]
listener = socket.create_server(("127.0.0.1", 0))  # a peer that takes the connection
url = f"ws://127.0.0.1:{listener.getsockname()[1]}/"
held = []
if limit == "descriptors":
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
    try:
        while True:
            held.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        pass
try:
    if what == "ws":
        qelm.ws.QELMWSClientPy(url).connect()
    else:
        Backend("rabbitmq", f"host-faults-{os.getpid()}", amqp_url)
    print("no failure")
except Exception as e:
    print("Exception", type(e).__name__, str(e)[:200])
except BaseException as e:
    print("not an Exception", type(e).__name__, str(e)[:200])
"""


def huge_thread_stacks():
    # Threads made without a stack size of their own take RLIMIT_STACK's:
    # no such stack fits, so no such thread can be made.
    resource.setrlimit(resource.RLIMIT_STACK, (1 << 44, resource.RLIM_INFINITY))


class NoDescriptorOrThread(unittest.TestCase):
    def test_ordinary_exception(self):
        amqp_url = service_setting("QELM_TEST_AMQP_URL")
        for limit, preexec in (("descriptors", None), ("threads", huge_thread_stacks)):
            for what in ("ws", "rabbitmq"):
                if limit == "descriptors" and what == "ws" and any(
                        name in os.environ.get("LD_PRELOAD", "") for name in ("libasan", "libtsan")):
                    # UBSan's vptr check tests that a vtable is readable by writing it into a
                    # pipe of its own: with no descriptor free it cannot make one and reports
                    # every such call as made on no object (pipe2 fails EMFILE just before).
                    continue
                with self.subTest(limit=limit, what=what):
                    done = subprocess.run([sys.executable, "-c", CHILD, limit, what, amqp_url], capture_output=True,
                                          text=True, timeout=300, preexec_fn=preexec)
                    self.assertEqual(done.returncode, 0, done.stderr[-2000:])
                    self.assertRegex(done.stdout, r"^Exception (RuntimeError|MemoryError) ", done.stderr[-2000:])


class StallingRelay:
    """A TCP relay to the broker. Once stalled, what the client sends is held
    back (the broker never answers it), and a basic.cancel among it is told
    by `cancel_seen`. Its pumps are Python threads: they run only while no
    call holds the interpreter lock."""

    BASIC_CANCEL = b"\x00\x3c\x00\x1e"  # class 60, method 30

    def __init__(self, host, port):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.target = (host, port)
        self.stalled = threading.Event()
        self.cancel_seen = threading.Event()
        self.socks = []
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(self.target)
            self.socks += [client, upstream]
            for src, dst, watch in ((client, upstream, True), (upstream, client, False)):
                t = threading.Thread(target=self._pump, args=(src, dst, watch), daemon=True)
                self.threads.append(t)
                t.start()

    def _pump(self, src, dst, watch):
        try:
            while data := src.recv(65536):
                if watch and self.stalled.is_set():
                    if self.BASIC_CANCEL in data:
                        self.cancel_seen.set()
                    continue
                dst.sendall(data)
        except OSError:
            pass

    def close(self):
        self.listener.close()
        for s in self.socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


class DestroyReleasesTheLock(unittest.TestCase):
    def test_consumer_destroyed_while_its_cancel_goes_unanswered(self):
        from qelm_queuetest import Backend

        parts = urlsplit(service_setting("QELM_TEST_AMQP_URL"))
        relay = StallingRelay(parts.hostname, parts.port or 5672)
        self.addCleanup(relay.close)
        netloc = parts.netloc.rsplit("@", 1)[0] + "@" if "@" in parts.netloc else ""
        url = urlunsplit(parts._replace(netloc=f"{netloc}127.0.0.1:{relay.port}"))
        backend = Backend("rabbitmq", f"destroy-{os.getpid()}", url)
        holder = [backend.create_consumer("c")]
        relay.stalled.set()
        done = threading.Event()

        def destroy():
            holder.clear()  # the last reference: the destruction cancels the consumer
            done.set()

        t = threading.Thread(target=destroy)
        t.start()
        try:
            # The relay, a Python thread, sees the cancel while the
            # destruction still waits for its answer.
            self.assertTrue(relay.cancel_seen.wait(timeout=120))
            self.assertFalse(done.is_set())
        finally:
            relay.close()  # the connection ends, and with it the wait
            t.join()
        del backend


if __name__ == "__main__":
    unittest.main()
